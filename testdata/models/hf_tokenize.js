#!/usr/bin/env node
// Encodes the differential-test texts with the reference tokenizers library (the Node addon of
// Hugging Face tokenizers), so the C++ test can compare its own ids with the reference's.
//
// node hf_tokenize.js ADDON_DIR FIXTURE_DIR
// Reads FIXTURE_DIR/cases.json, texts.json and tokenizers/<name>.json; writes
// FIXTURE_DIR/hf.json: {name: {plain, special, special_types, pairs, pair_types, truncated,
// truncated_pairs, truncated_pair_types}} with one id list per input.
'use strict';
const fs = require('fs');
const path = require('path');

async function main() {
  const [addonDir, dir] = process.argv.slice(2);
  const { Tokenizer } = require(path.resolve(addonDir));
  const names = JSON.parse(fs.readFileSync(path.join(dir, 'cases.json'), 'utf8'));
  const texts = JSON.parse(fs.readFileSync(path.join(dir, 'texts.json'), 'utf8'));
  const pairs = texts.slice(0, -1).map((t, i) => [t, texts[i + 1]]);
  const out = {};
  const ids = (encs) => encs.map((e) => e.getIds());
  const types = (encs) => encs.map((e) => e.getTypeIds());
  for (const name of names) {
    const tok = Tokenizer.fromFile(path.join(dir, 'tokenizers', name + '.json'));
    const r = {};
    r.plain = ids(await tok.encodeBatch(texts, { addSpecialTokens: false }));
    const special = await tok.encodeBatch(texts, { addSpecialTokens: true });
    r.special = ids(special);
    r.special_types = types(special);
    const encodePairs = () =>
      Promise.all(pairs.map(([a, b]) => tok.encode(a, b, { addSpecialTokens: true })));
    const p = await encodePairs();
    r.pairs = ids(p);
    r.pair_types = types(p);
    tok.setTruncation(24, { strategy: 'LongestFirst', direction: 'right' });
    r.truncated = ids(await tok.encodeBatch(texts, { addSpecialTokens: true }));
    const tp = await encodePairs();
    r.truncated_pairs = ids(tp);
    r.truncated_pair_types = types(tp);
    out[name] = r;
  }
  fs.writeFileSync(path.join(dir, 'hf.json'), JSON.stringify(out));
}

main().catch((e) => {
  console.error(e && e.stack ? e.stack : String(e));
  process.exit(1);
});
