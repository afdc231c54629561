#!/usr/bin/python3
"""Builds the tiny SenseVoice-shaped speech model folder the speech tests load (Debian's
python3-onnx).

make_speech_model.py OUT_DIR

Writes OUT_DIR/tiny-speech/ with model.int8.onnx, tokens.txt and manifest.json. The network has
the four inputs of the recogniser ("x" float [1, R, 560], "x_length", "language", "text_norm"
int32 [1]) and one output "logits" [1, R + 4, 9]:
  - positions 0 to 3 are the tags: the one-hot of the language id, <|NEUTRAL|>, <|Speech|> and
    the one-hot of the text-normalisation id;
  - every later position r scores token 6 ("\u2581voice") with mean(x[r]) + 8 + 1000 * (language - 2)
    and every other token 0, so with the English id (2) a row whose mean log-mel feature is above
    -8 (speech) reads as "voice" and a silent row (about -15.9) as the blank; the Chinese id (1)
    gives only blanks, the automatic id (3) "voice" on every row.
The custom metadata holds the keys the loader reads (LFR window 7, shift 6, neutral CMVN).
No randomness: two runs write identical files.
"""
import hashlib
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
IR_VERSION = 8
LFR_M = 7
LFR_N = 6
DIM = 80 * LFR_M
TOKENS = ["<blk>", "<|zh|>", "<|en|>", "<|auto|>", "<|withitn|>", "<|NEUTRAL|>",
          "\u2581voice", "<|woitn|>", "<|Speech|>"]
V = len(TOKENS)


def const(name, array):
    return helper.make_node("Constant", [], [name], value=numpy_helper.from_array(array, name))


def graph():
    nodes = []
    nodes.append(const("one_hot_values", np.array([0.0, 1.0], dtype=np.float32)))
    nodes.append(const("depth", np.array(V, dtype=np.int32)))
    # Tag rows.
    nodes.append(helper.make_node("OneHot", ["language", "depth", "one_hot_values"], ["lang_row"],
                                  axis=-1))  # [1, V]
    nodes.append(helper.make_node("OneHot", ["text_norm", "depth", "one_hot_values"], ["norm_row"],
                                  axis=-1))
    nodes.append(const("row_shape", np.array([1, 1, V], dtype=np.int64)))
    nodes.append(helper.make_node("Reshape", ["lang_row", "row_shape"], ["lang_row3"]))
    nodes.append(helper.make_node("Reshape", ["norm_row", "row_shape"], ["norm_row3"]))
    middle = np.zeros((1, 2, V), dtype=np.float32)
    middle[0, 0, 5] = 1.0
    middle[0, 1, 8] = 1.0
    nodes.append(const("middle_rows", middle))
    # Body rows: mean feature of each row, shifted by the language term.
    nodes.append(helper.make_node("ReduceMean", ["x"], ["row_mean"], axes=[2], keepdims=1))
    nodes.append(helper.make_node("Cast", ["language"], ["language_f"], to=TensorProto.FLOAT))
    nodes.append(const("two", np.array([2.0], dtype=np.float32)))
    nodes.append(const("thousand", np.array([1000.0], dtype=np.float32)))
    nodes.append(const("eight", np.array([8.0], dtype=np.float32)))
    nodes.append(helper.make_node("Sub", ["language_f", "two"], ["lang_delta"]))
    nodes.append(helper.make_node("Mul", ["lang_delta", "thousand"], ["lang_term"]))
    nodes.append(helper.make_node("Add", ["row_mean", "eight"], ["shifted"]))
    nodes.append(helper.make_node("Add", ["shifted", "lang_term"], ["score"]))  # [1, R, 1]
    pick = np.zeros((1, V), dtype=np.float32)
    pick[0, 6] = 1.0
    nodes.append(const("pick", pick))
    nodes.append(helper.make_node("MatMul", ["score", "pick"], ["body"]))  # [1, R, V]
    nodes.append(helper.make_node("Concat", ["lang_row3", "middle_rows", "norm_row3", "body"],
                                  ["logits"], axis=1))
    inputs = [
        helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, "frames", DIM]),
        helper.make_tensor_value_info("x_length", TensorProto.INT32, [1]),
        helper.make_tensor_value_info("language", TensorProto.INT32, [1]),
        helper.make_tensor_value_info("text_norm", TensorProto.INT32, [1]),
    ]
    outputs = [helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, "positions", V])]
    return helper.make_graph(nodes, "tiny-speech", inputs, outputs)


def metadata():
    return {
        "model_type": "sense_voice_ctc",
        "lfr_window_size": str(LFR_M),
        "lfr_window_shift": str(LFR_N),
        "neg_mean": ",".join(["0"] * DIM),
        "inv_stddev": ",".join(["1"] * DIM),
        "vocab_size": str(V),
        "normalize_samples": "1",
        "lang_auto": "3", "lang_zh": "1", "lang_en": "2", "lang_ja": "3", "lang_ko": "3",
        "lang_yue": "3",
        "with_itn": "4", "without_itn": "7",
        "blank_id": "0",
    }


def write_model(path, meta):
    model = helper.make_model(graph(), opset_imports=[helper.make_opsetid("", OPSET)],
                              producer_name="lorvex-test-fixtures")
    model.ir_version = IR_VERSION
    for key, value in meta.items():
        entry = model.metadata_props.add()
        entry.key = key
        entry.value = value
    onnx.checker.check_model(model)
    with open(path, "wb") as f:
        f.write(model.SerializeToString())


def main(out):
    folder = os.path.join(out, "tiny-speech")
    os.makedirs(folder, exist_ok=True)
    write_model(os.path.join(folder, "model.int8.onnx"), metadata())
    with open(os.path.join(folder, "tokens.txt"), "w", encoding="utf-8") as f:
        for i, token in enumerate(TOKENS):
            f.write(f"{token} {i}\n")
    files = []
    for name in ("model.int8.onnx", "tokens.txt"):
        with open(os.path.join(folder, name), "rb") as f:
            data = f.read()
        files.append({"name": name, "size": len(data), "sha256": hashlib.sha256(data).hexdigest()})
    manifest = {"schema": 1, "modelId": "sensevoice-small-int8", "revision": "1", "files": files}
    with open(os.path.join(folder, "manifest.json"), "w", encoding="utf-8") as f:
        json.dump(manifest, f, indent=2, sort_keys=True)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: make_speech_model.py OUT_DIR")
    main(sys.argv[1])
