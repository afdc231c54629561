#!/usr/bin/python3
"""Builds the tiny model folders the local embedding engine tests load (Debian's python3-onnx).

make_embedding_models.py OUT_DIR

The networks return last hidden states [batch, tokens, width], as sentence-embedding models
exported for feature extraction do; the engine pools and normalises them itself. Tokenizer,
graph saving and manifest writing are those of testdata/models/make_onnx_models.py.

Writes into OUT_DIR:
  hidden-mean/  token table lookup (width 8), inputs input_ids, attention_mask, token_type_ids;
                mean pooling, query prefix "query: "; fp32 weights and int8 weights whose table
                is negated, so a test can tell which file was loaded.
  hidden-cls/   the same lookup with inputs input_ids and attention_mask only; first-token
                pooling, no query prefix, fp16 weights only.
  probe/        width 3: every token of row r in a batch of B rows is [1, B, r], so a pooled
                vector tells the size of the batch it ran in and its row there. Extra files:
                probe-max16.onnx fails at run time for batches over 16 rows, probe-broken.onnx
                fails for every batch (an out-of-range Gather), standing in for a failing device.
  wide/         hidden-mean's network (width 8) under a manifest that says 16 dimensions.
  pooled/       a network that already pools: output [batch, 8] (rank 2).
  zero/         hidden states that are all zero.
  wide-384/     hidden-mean's network at width 384 (the width of small sentence models) with a
                maximum sequence of 512 tokens, for benchmarks.
  table.json    the token table of hidden-mean and hidden-cls, row per token id.
Two runs write identical files.
"""
import json
import os
import sys

import numpy as np
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "..", "testdata", "models"))
import make_onnx_models as base  # noqa: E402

WIDTH = 8


def inputs(with_type_ids):
    names = ["input_ids", "attention_mask"] + (["token_type_ids"] if with_type_ids else [])
    return [base.int64_input(n) for n in names]


def hidden_graph(table, with_type_ids, scale=1.0):
    nodes = [helper.make_node("Gather", ["table", "input_ids"], ["emb"], axis=0),
             helper.make_node("Mul", ["emb", "scale"], ["last_hidden_state"])]
    inits = [numpy_helper.from_array(table, "table"),
             numpy_helper.from_array(np.array([scale], dtype=np.float32), "scale")]
    out = helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT,
                                        ["batch", "seq", table.shape[1]])
    return helper.make_graph(nodes, "hidden", inputs(with_type_ids), [out], inits)


def probe_graph(guard_size):
    """Tokens of row r in a batch of B rows are [1, B, r]; with a guard, the batch size indexes
    a zero vector of guard_size elements, which fails for B >= guard_size."""
    c = lambda name, arr: numpy_helper.from_array(arr, name)
    nodes = [
        helper.make_node("Shape", ["input_ids"], ["shape"]),
        helper.make_node("Gather", ["shape", "zero_i"], ["rows_n"], axis=0),
        helper.make_node("Cast", ["rows_n"], ["rows_f"], to=TensorProto.FLOAT),
        helper.make_node("Cast", ["input_ids"], ["ids_f"], to=TensorProto.FLOAT),
        helper.make_node("Mul", ["ids_f", "zero_f"], ["zeros"]),
        helper.make_node("Add", ["zeros", "one_f"], ["ones"]),
        helper.make_node("Unsqueeze", ["ones", "axis_2"], ["ones3"]),
        helper.make_node("Range", ["zero_i", "rows_n", "one_i"], ["row_ids"]),
        helper.make_node("Cast", ["row_ids"], ["row_f"], to=TensorProto.FLOAT),
        helper.make_node("Unsqueeze", ["row_f", "axes_12"], ["row3"]),
        helper.make_node("Mul", ["ones3", "rows_f"], ["col_b"]),
        helper.make_node("Mul", ["ones3", "row3"], ["col_r"]),
        helper.make_node("Concat", ["ones3", "col_b", "col_r"], ["probe"], axis=2),
    ]
    inits = [c("zero_i", np.array(0, dtype=np.int64)), c("one_i", np.array(1, dtype=np.int64)),
             c("zero_f", np.array(0.0, dtype=np.float32)),
             c("one_f", np.array(1.0, dtype=np.float32)),
             c("axis_2", np.array([2], dtype=np.int64)),
             c("axes_12", np.array([1, 2], dtype=np.int64))]
    if guard_size is None:
        nodes.append(helper.make_node("Identity", ["probe"], ["last_hidden_state"]))
    else:
        nodes += [helper.make_node("Gather", ["guard", "rows_n"], ["guard_v"], axis=0),
                  helper.make_node("Add", ["probe", "guard_v"], ["last_hidden_state"])]
        inits.append(c("guard", np.zeros(guard_size, dtype=np.float32)))
    out = helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT,
                                        ["batch", "seq", 3])
    return helper.make_graph(nodes, "probe", inputs(False), [out], inits)


def main(out):
    rng = np.random.default_rng(20261217)
    table = rng.standard_normal((len(base.VOCAB), WIDTH)).astype(np.float32)
    wide = rng.standard_normal((len(base.VOCAB), 384)).astype(np.float32)

    folders = {
        # id: ({file: graph}, pooling, dims, query prefix)
        "hidden-mean": ({"hidden-mean.onnx": hidden_graph(table, True),
                         "hidden-mean.int8.onnx": hidden_graph(-table, True)},
                        "mean", WIDTH, "query: "),
        "hidden-cls": ({"hidden-cls.fp16.onnx": hidden_graph(table, False)}, "cls", WIDTH, ""),
        "probe": ({"probe.onnx": probe_graph(None), "probe-max16.onnx": probe_graph(17),
                   "probe-broken.onnx": probe_graph(1)}, "cls", 3, ""),
        "wide": ({"wide.onnx": hidden_graph(table, True)}, "mean", 16, ""),
        "pooled": ({"pooled.onnx": base.embed_graph(table, True)}, "mean", WIDTH, ""),
        "zero": ({"zero.onnx": hidden_graph(table, True, 0.0)}, "mean", WIDTH, ""),
        "wide-384": ({"wide-384.onnx": hidden_graph(wide, True)}, "mean", 384, ""),
    }
    for model_id, (graphs, pooling, dims, prefix) in folders.items():
        folder = os.path.join(out, model_id)
        os.makedirs(folder, exist_ok=True)
        for name, graph in graphs.items():
            base.save(graph, os.path.join(folder, name))
        base.write_folder(folder, model_id, list(graphs), "", pooling, dims, prefix,
                          512 if model_id == "wide-384" else 16)
    with open(os.path.join(out, "table.json"), "w") as f:
        json.dump(table.tolist(), f)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: make_embedding_models.py OUT_DIR")
    main(sys.argv[1])
