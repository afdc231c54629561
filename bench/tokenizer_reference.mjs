// The reference tokenizers library's side of bench_tokenizer: encodes the same documents with the
// Hugging Face tokenizers Node addon, timed round by round, and writes the ids of the last round
// so the benchmark can check that both sides agree.
//
// node tokenizer_reference.mjs ADDON_DIR TOKENIZER_JSON DOCS_JSON ROUNDS OUT_JSON
// Writes OUT_JSON: {"seconds": [per round], "ids": [[...] per document]}. Run it with
// RAYON_NUM_THREADS=1 so the library encodes on one thread, as the benchmark's own side does.
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';

const [addonDir, tokenizerPath, docsPath, roundsText, outPath] = process.argv.slice(2);
const require = createRequire(import.meta.url);
const { Tokenizer } = require(path.resolve(addonDir));
const tok = Tokenizer.fromFile(tokenizerPath);
const docs = JSON.parse(fs.readFileSync(docsPath, 'utf8'));
const rounds = Number(roundsText);

await tok.encodeBatch(docs, { addSpecialTokens: true });  // warm-up
const seconds = [];
let encodings = [];
for (let r = 0; r < rounds; ++r) {
  const start = process.hrtime.bigint();
  encodings = await tok.encodeBatch(docs, { addSpecialTokens: true });
  seconds.push(Number(process.hrtime.bigint() - start) / 1e9);
}
fs.writeFileSync(outPath, JSON.stringify({ seconds, ids: encodings.map((e) => e.getIds()) }));
