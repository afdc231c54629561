#!/usr/bin/python3
"""Builds a tiny random-weight GGUF chat model for the local engine tests (gguf-py + numpy).

make_gguf_model.py GGUF_PY_DIR OUT_FILE [--variant NAME] [--seed N]

GGUF_PY_DIR is the gguf-py folder of the llama.cpp source bundle the engine binds
(LORVEX_LLAMA_SRC_DIR/gguf-py). The model is a "llama" network (n_embd 64, 2 layers, 4 heads,
2 KV heads, feed-forward 128) with a byte-level BPE vocabulary in the GPT-2 byte encoding: the
256 byte tokens, merges learnt from a fixed text, then the special tokens. Variants:
  full        <|endoftext|>, <|im_start|>, <|im_end|> (control) and <think>, </think> (user
              defined): every special text is one token.
  no-think    without the two thinking tags ("</think>" splits into byte tokens).
  no-im-end   without <|im_end|> ("<|im_end|>" splits; <|endoftext|> ends generation).
  no-eog      without <|im_end|> and <|endoftext|>: the loader must refuse it.
All numbers come from the seed, so two runs write identical files (about 0.5 MB).
"""
import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_tokenizer_fixtures import byte_alphabet  # noqa: E402  (the GPT-2 byte alphabet)

N_EMBD = 64
N_LAYER = 2
N_HEAD = 4
N_HEAD_KV = 2
N_FF = 128
N_CTX_TRAIN = 4096
MERGES = 96

TEXT = (
    "the quick brown fox jumps over the lazy dog. a knowledge base answers questions "
    "from documents. the local model reads the question and writes the answer. "
    "search the index, rank the chunks, then cite the sources in the answer. "
    "知识库问答需要把检索到的内容放进提示词，再由本地模型根据这些内容回答问题。 "
    "你好，请用一句话介绍你自己。 hello world, this is a tiny test model for lorvex."
)


def learn_merges(text, count):
    enc = byte_alphabet()
    words = []
    for i, w in enumerate(text.split(" ")):
        raw = (" " if i else "") + w
        words.append([enc[b] for b in raw.encode("utf-8")])
    merges = []
    for _ in range(count):
        pairs = {}
        for w in words:
            for a, b in zip(w, w[1:]):
                pairs[(a, b)] = pairs.get((a, b), 0) + 1
        if not pairs:
            break
        # Most frequent pair; ties broken by the pair text so the result is stable.
        best = min(pairs.items(), key=lambda kv: (-kv[1], kv[0]))[0]
        merges.append(best)
        for w in words:
            i = 0
            while i < len(w) - 1:
                if (w[i], w[i + 1]) == best:
                    w[i:i + 2] = [w[i] + w[i + 1]]
                else:
                    i += 1
    return merges


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("gguf_py")
    ap.add_argument("out")
    ap.add_argument("--variant", default="full", choices=["full", "no-think", "no-im-end", "no-eog"])
    ap.add_argument("--seed", type=int, default=20240607)
    args = ap.parse_args()
    sys.path.insert(0, args.gguf_py)
    import gguf

    enc = byte_alphabet()
    tokens = [enc[b] for b in range(256)]
    types = [gguf.TokenType.NORMAL] * 256
    merges = learn_merges(TEXT, MERGES)
    for a, b in merges:
        if a + b not in tokens:
            tokens.append(a + b)
            types.append(gguf.TokenType.NORMAL)
    specials = [("<|endoftext|>", gguf.TokenType.CONTROL),
                ("<|im_start|>", gguf.TokenType.CONTROL),
                ("<|im_end|>", gguf.TokenType.CONTROL),
                ("<think>", gguf.TokenType.USER_DEFINED),
                ("</think>", gguf.TokenType.USER_DEFINED)]
    drop = {"no-think": {"<think>", "</think>"}, "no-im-end": {"<|im_end|>"},
            "no-eog": {"<|im_end|>", "<|endoftext|>"}}.get(args.variant, set())
    for text, kind in specials:
        if text not in drop:
            tokens.append(text)
            types.append(kind)
    n_vocab = len(tokens)

    w = gguf.GGUFWriter(args.out, "llama")
    w.add_name("lorvex-tiny")
    w.add_context_length(N_CTX_TRAIN)
    w.add_embedding_length(N_EMBD)
    w.add_block_count(N_LAYER)
    w.add_feed_forward_length(N_FF)
    w.add_head_count(N_HEAD)
    w.add_head_count_kv(N_HEAD_KV)
    w.add_layer_norm_rms_eps(1e-5)
    w.add_rope_dimension_count(N_EMBD // N_HEAD)
    w.add_vocab_size(n_vocab)
    w.add_file_type(gguf.LlamaFileType.ALL_F32)
    w.add_tokenizer_model("gpt2")
    w.add_tokenizer_pre("qwen2")
    w.add_token_list(tokens)
    w.add_token_types(types)
    w.add_token_merges([a + " " + b for a, b in merges])
    end = tokens.index("<|im_end|>") if "<|im_end|>" in tokens else (
        tokens.index("<|endoftext|>") if "<|endoftext|>" in tokens else 0)
    w.add_bos_token_id(end)
    w.add_eos_token_id(end)
    w.add_add_bos_token(False)

    rng = np.random.RandomState(args.seed)

    def t(*shape, scale=0.5):
        return (rng.standard_normal(shape) * scale).astype(np.float32)

    n_embd_kv = N_EMBD // N_HEAD * N_HEAD_KV
    w.add_tensor("token_embd.weight", t(n_vocab, N_EMBD, scale=1.0))
    for i in range(N_LAYER):
        p = "blk.%d." % i
        w.add_tensor(p + "attn_norm.weight", np.ones(N_EMBD, dtype=np.float32))
        w.add_tensor(p + "attn_q.weight", t(N_EMBD, N_EMBD))
        w.add_tensor(p + "attn_k.weight", t(n_embd_kv, N_EMBD))
        w.add_tensor(p + "attn_v.weight", t(n_embd_kv, N_EMBD))
        w.add_tensor(p + "attn_output.weight", t(N_EMBD, N_EMBD))
        w.add_tensor(p + "ffn_norm.weight", np.ones(N_EMBD, dtype=np.float32))
        w.add_tensor(p + "ffn_gate.weight", t(N_FF, N_EMBD))
        w.add_tensor(p + "ffn_up.weight", t(N_FF, N_EMBD))
        w.add_tensor(p + "ffn_down.weight", t(N_EMBD, N_FF))
    w.add_tensor("output_norm.weight", np.ones(N_EMBD, dtype=np.float32))
    w.add_tensor("output.weight", t(n_vocab, N_EMBD))
    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()


if __name__ == "__main__":
    main()
