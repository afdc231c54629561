#!/usr/bin/env bash
# Runs the reference tokenizers library (the Hugging Face tokenizers Node addon) once over the
# differential-test fixtures and keeps its ids in testdata/models/hf_expected.json.gz, with the
# digest of the fixtures they were made from in hf_expected.inputs.sha256. The C++ test compares
# against these files, so it needs neither node nor the addon; it fails when the fixtures no
# longer match the digest, which means this script must be run again:
#
#   source scripts/env.sh && testdata/models/make_hf_expected.sh
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
ADDON="${LORVEX_HF_TOKENIZERS_DIR:-$ROOT/.deps/tokenizers-node}"
LLAMA_SRC="${LORVEX_LLAMA_SRC_DIR:-$ROOT/.deps/llama-src}"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
/usr/bin/python3 "$ROOT/testdata/models/make_tokenizer_fixtures.py" "$WORK" "$LLAMA_SRC" >/dev/null
node "$ROOT/testdata/models/hf_tokenize.js" "$ADDON" "$WORK"
/usr/bin/python3 - "$WORK" "$ROOT/testdata/models" <<'PY'
import gzip, hashlib, os, sys
work, out = sys.argv[1], sys.argv[2]
# The same digest the test computes: every input file in path order, each as its path, a NUL,
# its bytes and a NUL.
names = ["cases.json", "texts.json"] + sorted(
    "tokenizers/" + n for n in os.listdir(os.path.join(work, "tokenizers")))
h = hashlib.sha256()
for n in sorted(names):
    h.update(n.encode() + b"\0" + open(os.path.join(work, n), "rb").read() + b"\0")
with open(os.path.join(work, "hf.json"), "rb") as f:
    data = f.read()
with open(os.path.join(out, "hf_expected.json.gz"), "wb") as f:
    f.write(gzip.compress(data, compresslevel=9, mtime=0))
with open(os.path.join(out, "hf_expected.inputs.sha256"), "w") as f:
    f.write(h.hexdigest() + "\n")
PY
echo "wrote testdata/models/hf_expected.json.gz" >&2
