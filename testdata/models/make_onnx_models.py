#!/usr/bin/python3
"""Builds the tiny ONNX model folders the engine tests load (run with Debian's python3-onnx).

make_onnx_models.py OUT_DIR

Writes into OUT_DIR:
  tiny-embed/    an embedding model: token table -> masked mean pooling -> L2 normalisation,
                 inputs input_ids, attention_mask, token_type_ids (ignored); output
                 "sentence_embedding" [batch, 8]; fp32 and int8 weight files, a BERT WordPiece
                 tokenizer.json and manifest.json (the int8 file negates the table).
  tiny-embed-2/  the same network with inputs input_ids and attention_mask only.
  tiny-rerank/   a pair classifier: token table -> masked mean -> linear -> "logits" [batch, 1].
  no-mask/       a model whose only input is input_ids.
  corrupt/       manifest and tokenizer of tiny-embed, but weight bytes that are not a model.
  bench-embed/   the tiny-embed network with a maximum sequence of 512 tokens (benchmarks).
  expected.json  reference outputs computed with numpy for fixed token ids.
All numbers come from a fixed seed, so two runs write identical files.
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
DIM = 8
WORDS = ["hello", "world", "lorvex", "knowledge", "base", "search", "vector", "answer",
         "question", "document", "chunk", "index", "local", "model", "tiny", "test",
         "中", "文", "检", "索"]
SPECIALS = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"]
VOCAB = SPECIALS + WORDS + ["##s", "##ing", "##ed"]


def tokenizer_json():
    vocab = {tok: i for i, tok in enumerate(VOCAB)}
    added = [{"id": i, "content": t, "single_word": False, "lstrip": False, "rstrip": False,
              "normalized": False, "special": True} for i, t in enumerate(SPECIALS)]
    tpl = lambda seq, type_id: {"Sequence": {"id": seq, "type_id": type_id}}
    sp = lambda tok, type_id: {"SpecialToken": {"id": tok, "type_id": type_id}}
    return {
        "version": "1.0",
        # Deliberately odd: the loader must replace both with its own settings.
        "truncation": {"direction": "Left", "max_length": 3, "strategy": "OnlyFirst", "stride": 0},
        "padding": {"strategy": {"Fixed": 99}, "direction": "Left", "pad_to_multiple_of": None,
                    "pad_id": 7, "pad_type_id": 1, "pad_token": "[MASK]"},
        "added_tokens": added,
        "normalizer": {"type": "BertNormalizer", "clean_text": True, "handle_chinese_chars": True,
                       "strip_accents": None, "lowercase": True},
        "pre_tokenizer": {"type": "BertPreTokenizer"},
        "post_processor": {
            "type": "TemplateProcessing",
            "single": [sp("[CLS]", 0), tpl("A", 0), sp("[SEP]", 0)],
            "pair": [sp("[CLS]", 0), tpl("A", 0), sp("[SEP]", 0), tpl("B", 1), sp("[SEP]", 1)],
            "special_tokens": {t: {"id": t, "ids": [vocab[t]], "tokens": [t]}
                               for t in ("[CLS]", "[SEP]")},
        },
        "decoder": None,
        "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
                  "max_input_chars_per_word": 100, "vocab": vocab},
    }


def pooled(inputs, table):
    """Gather the rows of the ids and take the mean over the masked positions: [B, D]."""
    nodes = [
        helper.make_node("Gather", ["table", "input_ids"], ["emb"], axis=0),
        helper.make_node("Cast", ["attention_mask"], ["maskf"], to=TensorProto.FLOAT),
        helper.make_node("Unsqueeze", ["maskf", "axis_last"], ["mask3"]),
        helper.make_node("Mul", ["emb", "mask3"], ["masked"]),
        helper.make_node("ReduceSum", ["masked", "axis_seq"], ["summed"], keepdims=0),
        helper.make_node("ReduceSum", ["mask3", "axis_seq"], ["count"], keepdims=0),
        helper.make_node("Max", ["count", "one"], ["count1"]),
        helper.make_node("Div", ["summed", "count1"], ["mean"]),
    ]
    inits = [
        numpy_helper.from_array(table, "table"),
        numpy_helper.from_array(np.array([-1], dtype=np.int64), "axis_last"),
        numpy_helper.from_array(np.array([1], dtype=np.int64), "axis_seq"),
        numpy_helper.from_array(np.array([1.0], dtype=np.float32), "one"),
    ]
    return nodes, inits


def int64_input(name):
    return helper.make_tensor_value_info(name, TensorProto.INT64, ["batch", "seq"])


def save(graph, path):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                              producer_name="lorvex-test-fixtures")
    model.ir_version = IR_VERSION
    onnx.checker.check_model(model)
    with open(path, "wb") as f:
        f.write(model.SerializeToString())


def embed_graph(table, with_type_ids):
    nodes, inits = pooled(None, table)
    nodes.append(helper.make_node("LpNormalization", ["mean"], ["sentence_embedding"], axis=-1,
                                  p=2))
    inputs = [int64_input("input_ids"), int64_input("attention_mask")]
    if with_type_ids:
        inputs.append(int64_input("token_type_ids"))
    out = helper.make_tensor_value_info("sentence_embedding", TensorProto.FLOAT, ["batch", DIM])
    return helper.make_graph(nodes, "tiny_embed", inputs, [out], inits)


def rerank_graph(table, w, b):
    nodes, inits = pooled(None, table)
    nodes += [helper.make_node("MatMul", ["mean", "w"], ["proj"]),
              helper.make_node("Add", ["proj", "b"], ["logits"])]
    inits += [numpy_helper.from_array(w, "w"), numpy_helper.from_array(b, "b")]
    inputs = [int64_input("input_ids"), int64_input("attention_mask")]
    out = helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["batch", 1])
    return helper.make_graph(nodes, "tiny_rerank", inputs, [out], inits)


def no_mask_graph(table):
    nodes = [helper.make_node("Gather", ["table", "input_ids"], ["emb"], axis=0),
             helper.make_node("ReduceMean", ["emb"], ["out"], axes=[1], keepdims=0)]
    out = helper.make_tensor_value_info("out", TensorProto.FLOAT, ["batch", DIM])
    return helper.make_graph(nodes, "no_mask", [int64_input("input_ids")], [out],
                             [numpy_helper.from_array(table, "table")])


def write_folder(folder, model_id, weights, task, pooling, dims, query_prefix, max_seq=16):
    """weights: {file name: model bytes path already written}"""
    with open(os.path.join(folder, "tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(tokenizer_json(), f, ensure_ascii=False, indent=1)
    files = []
    for name in sorted(os.listdir(folder)):
        if name == "manifest.json":
            continue
        data = open(os.path.join(folder, name), "rb").read()
        files.append({"name": name, "size": len(data), "sha256": hashlib.sha256(data).hexdigest()})
    manifest = {"schema": 1, "modelId": model_id, "revision": "1", "task": task,
                "pooling": pooling, "queryPrefix": query_prefix, "dimensions": dims,
                "maxSeq": max_seq, "files": files}
    with open(os.path.join(folder, "manifest.json"), "w", encoding="utf-8") as f:
        json.dump(manifest, f, indent=1)


def reference_embed(table, ids, mask):
    emb = table[ids] * mask[..., None]
    mean = emb.sum(1) / np.maximum(mask.sum(1, keepdims=True), 1)
    return mean / np.linalg.norm(mean, axis=-1, keepdims=True)


def main(out):
    rng = np.random.default_rng(20261216)
    table = rng.standard_normal((len(VOCAB), DIM)).astype(np.float32)
    w = rng.standard_normal((DIM, 1)).astype(np.float32)
    b = np.array([0.25], dtype=np.float32)

    specs = {
        "tiny-embed": (embed_graph(table, True), ["tiny-embed.onnx"], "", "mean", DIM,
                       "query: "),
        "tiny-embed-2": (embed_graph(table, False), ["tiny-embed-2.onnx"], "", "cls", DIM, ""),
        "tiny-rerank": (rerank_graph(table, w, b), ["tiny-rerank.onnx"], "rerank", "none", 1, ""),
        "no-mask": (no_mask_graph(table), ["no-mask.onnx"], "", "mean", DIM, ""),
        "corrupt": (None, ["corrupt.onnx"], "", "mean", DIM, ""),
        "bench-embed": (embed_graph(table, True), ["bench-embed.onnx"], "", "mean", DIM, ""),
    }
    for model_id, (graph, files, task, pooling, dims, prefix) in specs.items():
        folder = os.path.join(out, model_id)
        os.makedirs(folder, exist_ok=True)
        for name in files:
            path = os.path.join(folder, name)
            if graph is None:
                with open(path, "wb") as f:
                    f.write(b"\x08\x07this is not an ONNX model\xff\xfe" * 8)
            else:
                save(graph, path)
        if model_id == "tiny-embed":
            # The int8 variant negates the table, so a test can tell which file was loaded.
            save(embed_graph(-table, True), os.path.join(folder, "tiny-embed.int8.onnx"))
        write_folder(folder, model_id, files, task, pooling, dims, prefix,
                     512 if model_id == "bench-embed" else 16)

    # Reference outputs for ids with padding, computed independently with numpy.
    ids = np.array([[2, 5, 6, 3, 0, 0], [2, 7, 8, 9, 10, 3]], dtype=np.int64)
    mask = (ids != 0).astype(np.int64)
    mask[0, 4:] = 0
    emb = reference_embed(table, ids, mask.astype(np.float32))
    pooled_mean = (table[ids] * mask[..., None]).sum(1) / mask.sum(1, keepdims=True)
    logits = pooled_mean @ w + b
    with open(os.path.join(out, "expected.json"), "w") as f:
        json.dump({"ids": ids.tolist(), "mask": mask.tolist(), "embedding": emb.tolist(),
                   "logits": logits.tolist()}, f)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: make_onnx_models.py OUT_DIR")
    main(sys.argv[1])
