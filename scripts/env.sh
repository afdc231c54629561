# Sourced by the scripts: where the native libraries of .deps/ are, for the programs and tests.
LORVEX_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
LORVEX_DEPS="${LORVEX_DEPS_DIR:-$LORVEX_ROOT/.deps}"
export ORT_DYLIB_PATH="${ORT_DYLIB_PATH:-$LORVEX_DEPS/onnxruntime/libonnxruntime.so.1}"
export LORVEX_LLAMA_LIB_DIR="${LORVEX_LLAMA_LIB_DIR:-$LORVEX_DEPS/llama}"
export LORVEX_LLAMA_SRC_DIR="${LORVEX_LLAMA_SRC_DIR:-$LORVEX_DEPS/llama-src}"
export LORVEX_HF_TOKENIZERS_DIR="${LORVEX_HF_TOKENIZERS_DIR:-$LORVEX_DEPS/tokenizers-node}"
export LORVEX_REAL_PDF_DIR="${LORVEX_REAL_PDF_DIR:-$LORVEX_DEPS/real-pdfs}"
