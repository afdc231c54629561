// Test support for the local reranker and the model checks: tiny ONNX model folders built by a
// script the tests run with Debian's python3-onnx (it reuses the shared fixture builder of
// testdata/models), and the guard that skips a test when the runtime or python3-onnx is missing.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "testing/temp_dir.h"

namespace lorvex::embedding::test {

// Folders written into the output folder:
//   rr-good    pair classifier: mean of token rows -> linear -> logits [batch, 1]
//   rr-int8    the same weights listed only as the int8 variant (no length ordering)
//   rr-two     two logits per pair
//   rr-nan     a NaN logit for every pair
//   rr-zero    logit 0 for every pair
//   no-mask    a model whose only input is input_ids (any run with a mask fails)
inline constexpr const char* kRerankModelScript = R"PY(
import os, sys
import numpy as np
from onnx import TensorProto, helper, numpy_helper
sys.path.insert(0, sys.argv[2])
import make_onnx_models as m

out = sys.argv[1]
rng = np.random.default_rng(11)
table = rng.standard_normal((len(m.VOCAB), m.DIM)).astype(np.float32)

def graph(w, b, width):
    nodes, inits = m.pooled(None, table)
    nodes += [helper.make_node("MatMul", ["mean", "w"], ["proj"]),
              helper.make_node("Add", ["proj", "b"], ["logits"])]
    inits += [numpy_helper.from_array(w, "w"), numpy_helper.from_array(b, "b")]
    inputs = [m.int64_input("input_ids"), m.int64_input("attention_mask")]
    o = helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["batch", width])
    return helper.make_graph(nodes, "rr", inputs, [o], inits)

def folder(name, g, file_name=None):
    d = os.path.join(out, name)
    os.makedirs(d, exist_ok=True)
    m.save(g, os.path.join(d, file_name or (name + ".onnx")))
    m.write_folder(d, name, None, "rerank", "none", 1, "", max_seq=32)

w = rng.standard_normal((m.DIM, 1)).astype(np.float32)
folder("rr-good", graph(w, np.array([0.1], dtype=np.float32), 1))
folder("rr-int8", graph(w, np.array([0.1], dtype=np.float32), 1), "rr-int8.int8.onnx")
folder("rr-two", graph(rng.standard_normal((m.DIM, 2)).astype(np.float32),
                       np.zeros(2, dtype=np.float32), 2))
folder("rr-nan", graph(w, np.array([np.nan], dtype=np.float32), 1))
folder("rr-zero", graph(np.zeros((m.DIM, 1), dtype=np.float32),
                        np.zeros(1, dtype=np.float32), 1))
d = os.path.join(out, "no-mask")
os.makedirs(d, exist_ok=True)
m.save(m.no_mask_graph(table), os.path.join(d, "no-mask.onnx"))
m.write_folder(d, "no-mask", None, "rerank", "none", 1, "", max_seq=32)
)PY";

// Runs a python script with the output folder and the fixture folder as its arguments; false
// when python3-onnx is not there or the script fails.
inline bool run_model_script(const std::filesystem::path& out, const char* script_text) {
  const std::filesystem::path script = out / "build_models.py";
  {
    std::ofstream f(script);
    f << script_text;
  }
  const std::filesystem::path fixtures = lorvex::testing::source_dir() / "testdata/models";
  const std::string cmd = "/usr/bin/python3 '" + script.string() + "' '" + out.string() + "' '" +
                          fixtures.string() + "' > '" + (out / "build.log").string() + "' 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Empty when the ONNX Runtime library can be used, else why not.
inline std::string onnx_runtime_missing() {
  const char* lib = std::getenv("ORT_DYLIB_PATH");
  if (lib == nullptr || !std::filesystem::is_regular_file(lib)) {
    return "ORT_DYLIB_PATH does not name the ONNX Runtime library (source scripts/env.sh)";
  }
  return {};
}

}  // namespace lorvex::embedding::test
