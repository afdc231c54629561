#!/usr/bin/python3
"""Builds tokenizer.json documents and input texts for the tokenizer's differential tests.

make_tokenizer_fixtures.py OUT_DIR [LLAMA_SRC_DIR]

Writes OUT_DIR/tokenizers/<name>.json for every kind the system needs (BERT WordPiece in two
settings, XLM-R style Unigram with the precompiled charsmap and Metaspace, a legacy Unigram with
byte fallback, byte-level BPE with the GPT-2 and the Qwen split expressions, classic BPE,
WordLevel), OUT_DIR/texts.json (a few hundred mixed Chinese / English / emoji strings, fixed
seed) and OUT_DIR/cases.json (which tokenizer runs with which settings).

With the llama.cpp source folder (the GGUF vocabularies in its models/), it also converts real
vocabularies into tokenizer.json: the BGE WordPiece vocabulary, the Qwen2 and Qwen3.5 byte-level
BPE vocabularies and the XLM-R Unigram vocabulary with its precompiled charsmap, and writes
OUT_DIR/goldens.json with the expected ids of the vocabularies' own test inputs.
"""
import base64
import collections
import json
import math
import os
import random
import re
import sys
import unicodedata

SEED = 1216

ENGLISH = ("the quick brown fox jumps over lazy dog knowledge base search answer question "
           "document vector index retrieval embedding model local tiny hello world testing "
           "running jumped cats dogs unbelievable reranker token tokens tokenizer lorvex "
           "Hello World OpenAI GPT BERT XLM Ångström café naïve résumé façade Zürich").split()
CHINESE = ["知识库", "检索", "向量", "文档", "问题", "回答", "模型", "本地", "中文", "测试",
           "你好", "世界", "嵌入", "重排序", "搜索引擎", "数据", "我们", "学习", "北京", "上海"]
OTHER = ["😀", "👍🏽", "👨‍👩‍👧", "🇨🇳", "🙂", "❤️", "✅", "ｆｕｌｌ", "ＡＢＣ", "１２３",
         "こんにちは", "カタカナ", "안녕하세요", "مرحبا", "Привет", "ß", "ǅ", "İstanbul",
         "e\u0301", "a\u0308\u0304", "ﬁ", "①", "½", "x²", "™", "…", "—", "«»", "¿¡",
         "\u00a0", "\u3000", "\u200b", "\u200d", "\ufeff", "\x07", "\t", "\n", "\r\n", "  ",
         "'s", "'LL", "I'm", "don't", "3.14159", "2026-12-16", "100%", "$42", "#tag", "@user",
         "a.b.c", "C++", "[CLS]", " [SEP] ", "<mask>", " <s>", "</s>", "<|endoftext|>", "[UNK]",
         "http://example.com/a?b=1", "snake_case", "CamelCase", "ALLCAPS", "123456789"]


def make_texts(rng):
    texts = ["", " ", "  ", "\t", "\n", "Hello world", "hello world", "中文文本", "😀😀", "a",
             "Hello, world! How are you?", "  leading and trailing  ", "don't stop'S'LL",
             "知识库检索 knowledge base 😀 检索", "[CLS] inside [SEP] text", "<mask> and <s>"]
    pools = [ENGLISH, CHINESE, OTHER]
    while len(texts) < 320:
        n = rng.randint(1, 14)
        parts = []
        for _ in range(n):
            pool = pools[rng.choice([0, 0, 1, 1, 2])]
            parts.append(rng.choice(pool))
        seps = [" ", "", " ", "  ", ", ", ". ", "\n", "\t", "!", "?", " - "]
        text = parts[0]
        for p in parts[1:]:
            text += rng.choice(seps) + p
        texts.append(text)
    long_text = " ".join(rng.choice(ENGLISH + CHINESE) for _ in range(200))
    texts.append(long_text)
    return texts


def added(content, tid, special=True, lstrip=False, rstrip=False, normalized=False):
    return {"id": tid, "content": content, "single_word": False, "lstrip": lstrip,
            "rstrip": rstrip, "normalized": normalized, "special": special}


def template(single, pair, specials):
    def piece(p):
        if p in ("$A", "$B"):
            return {"Sequence": {"id": p[1], "type_id": 0}}
        if p in ("$B:1",):
            return {"Sequence": {"id": "B", "type_id": 1}}
        tok, _, t = p.partition(":")
        return {"SpecialToken": {"id": tok, "type_id": int(t or 0)}}
    return {"type": "TemplateProcessing", "single": [piece(p) for p in single.split()],
            "pair": [piece(p) for p in pair.split()],
            "special_tokens": {k: {"id": k, "ids": [v], "tokens": [k]} for k, v in specials.items()}}


def doc(model, normalizer=None, pre=None, post=None, added_tokens=()):
    return {"version": "1.0", "truncation": None, "padding": None,
            "added_tokens": list(added_tokens), "normalizer": normalizer,
            "pre_tokenizer": pre, "post_processor": post, "decoder": None, "model": model}


def words_of(texts):
    out = collections.Counter()
    for t in texts:
        for w in re.findall(r"\w+|[^\w\s]", t):
            out[w] += 1
    return out


# ---------------------------------------------------------------- WordPiece

def bert_vocab(texts, lower):
    specials = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"]
    vocab = list(specials)
    seen = set(vocab)

    def add(t):
        if t not in seen:
            seen.add(t)
            vocab.append(t)
    counts = words_of(texts)
    chars = collections.Counter()
    for w, c in counts.items():
        w2 = w.lower() if lower else w
        if lower:
            w2 = "".join(ch for ch in unicodedata.normalize("NFD", w2)
                         if unicodedata.category(ch) != "Mn")
        for ch in w2:
            chars[ch] += c
    for ch, _ in chars.most_common():
        if len(vocab) % 9 != 0:  # leave some characters out: unknown words
            add(ch)
            add("##" + ch)
    for w, _ in counts.most_common(150):
        w2 = w.lower() if lower else w
        if len(w2) > 3:
            add(w2[: len(w2) // 2])
            add("##" + w2[len(w2) // 2:])
        add(w2)
    return {t: i for i, t in enumerate(vocab)}


def bert_doc(texts, lower, processing):
    vocab = bert_vocab(texts, lower)
    specials = {t: vocab[t] for t in ("[CLS]", "[SEP]")}
    if processing == "template":
        post = template("[CLS] $A [SEP]", "[CLS] $A [SEP] $B:1 [SEP]:1", specials)
    else:
        post = {"type": "BertProcessing", "sep": ["[SEP]", vocab["[SEP]"]],
                "cls": ["[CLS]", vocab["[CLS]"]]}
    return doc({"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
                "max_input_chars_per_word": 12 if not lower else 100, "vocab": vocab},
               {"type": "BertNormalizer", "clean_text": True, "handle_chinese_chars": True,
                "strip_accents": None if lower else False, "lowercase": lower},
               {"type": "BertPreTokenizer"}, post,
               [added(t, vocab[t]) for t in ("[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]")])


# ---------------------------------------------------------------- Unigram

def unigram_pieces(texts, rng, byte_fallback):
    counts = collections.Counter()
    for t in texts:
        t = unicodedata.normalize("NFKC", t)
        for w in t.split():
            w = "\u2581" + w
            for i in range(len(w)):
                for j in range(i + 1, min(len(w), i + 6) + 1):
                    counts[w[i:j]] += 1
    pieces = [p for p, c in counts.most_common(1500) if c > 1]
    rng.shuffle(pieces)
    total = sum(counts[p] for p in pieces)
    scored = [(p, math.log(counts[p] / total) - 0.3 * len(p) + rng.uniform(-0.5, 0.5))
              for p in pieces if p]
    if byte_fallback:
        scored += [("<0x%02X>" % b, -20.0) for b in range(256)]
    return scored


def charsmap_of(src):
    path = os.path.join(src or "", "models", "ggml-vocab-nomic-bert-moe.gguf")
    if not src or not os.path.isfile(path):
        return None  # no vocabulary bundle: the synthetic Unigram uses NFKC instead
    return read_gguf(path)[4]


def xlmr_doc(texts, rng, charsmap):
    specials = [("<s>", 0.0), ("<pad>", 0.0), ("</s>", 0.0), ("<unk>", 0.0)]
    vocab = specials + unigram_pieces(texts, rng, False) + [("<mask>", 0.0)]
    ids = {p: i for i, (p, _) in enumerate(vocab)}
    if charsmap:
        norm = {"type": "Sequence", "normalizers": [
            {"type": "Precompiled", "precompiled_charsmap": base64.b64encode(charsmap).decode()},
            {"type": "Replace", "pattern": {"Regex": " {2,}"}, "content": " "}]}
    else:
        norm = {"type": "NFKC"}
    return doc({"type": "Unigram", "unk_id": 3, "vocab": [[p, s] for p, s in vocab],
                "byte_fallback": False},
               norm,
               {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always",
                "split": True},
               template("<s> $A </s>", "<s> $A </s> </s> $B </s>",
                        {"<s>": 0, "</s>": 2}),
               [added("<s>", 0), added("<pad>", 1), added("</s>", 2), added("<unk>", 3),
                added("<mask>", ids["<mask>"], lstrip=True)])


def legacy_unigram_doc(texts, rng):
    vocab = [("<unk>", 0.0), ("<s>", 0.0), ("</s>", 0.0)] + unigram_pieces(texts, rng, True)
    return doc({"type": "Unigram", "unk_id": 0, "vocab": [[p, s] for p, s in vocab],
                "byte_fallback": True},
               {"type": "Sequence", "normalizers": [{"type": "NFKD"}, {"type": "StripAccents"},
                                                    {"type": "Lowercase"}]},
               {"type": "Sequence", "pretokenizers": [
                   {"type": "WhitespaceSplit"},
                   {"type": "Metaspace", "replacement": "\u2581", "add_prefix_space": True}]},
               {"type": "RobertaProcessing", "sep": ["</s>", 2], "cls": ["<s>", 1],
                "trim_offsets": True, "add_prefix_space": True},
               [added("<unk>", 0), added("<s>", 1), added("</s>", 2)])


# ---------------------------------------------------------------- BPE

def byte_alphabet():
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAD)) + list(range(0xAE, 0x100))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return {b: chr(c) for b, c in zip(bs, cs)}


GPT2_RE = r"""'s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+"""
QWEN2_RE = (r"""(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+"""
            r"""[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+""")
QWEN35_RE = (r"""(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?[\p{L}\p{M}]+|\p{N}| ?"""
             r"""[^\s\p{L}\p{M}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+""")


def train_bpe(words, merges_wanted, alphabet):
    """Plain BPE over symbol tuples; returns (vocab list, merges)."""
    seqs = collections.Counter()
    for w, c in words.items():
        seqs[tuple(w)] += c
    vocab = sorted(set(alphabet))
    merges = []
    for _ in range(merges_wanted):
        pairs = collections.Counter()
        for s, c in seqs.items():
            for a, b in zip(s, s[1:]):
                pairs[(a, b)] += c
        if not pairs:
            break
        best = max(pairs.items(), key=lambda kv: (kv[1], kv[0]))[0]
        merges.append(best)
        new = best[0] + best[1]
        if new not in vocab:
            vocab.append(new)
        merged = collections.Counter()
        for s, c in seqs.items():
            out, i = [], 0
            while i < len(s):
                if i + 1 < len(s) and (s[i], s[i + 1]) == best:
                    out.append(new)
                    i += 2
                else:
                    out.append(s[i])
                    i += 1
            merged[tuple(out)] += c
        seqs = merged
    return vocab, merges


def byte_words(texts, splitter):
    table = byte_alphabet()
    words = collections.Counter()
    for t in texts:
        for w in splitter(t):
            words["".join(table[b] for b in w.encode("utf-8"))] += 1
    return words, list(table.values())


def bpe_doc(texts, pattern, normalizer, specials_at_end, prefix_space):
    # Training splits approximately (on spaces); the tokenizer itself applies the real pattern.
    words, alphabet = byte_words(texts, lambda t: re.findall(r" ?\w+| ?[^\w\s]+|\s+", t))
    vocab, merges = train_bpe(words, 400, alphabet)
    ids = {t: i for i, t in enumerate(vocab)}
    extra = [added(t, len(ids) + k) for k, t in enumerate(specials_at_end)]
    if pattern is None:
        pre = {"type": "ByteLevel", "add_prefix_space": prefix_space, "trim_offsets": True,
               "use_regex": True}
        post = {"type": "ByteLevel", "add_prefix_space": prefix_space, "trim_offsets": True,
                "use_regex": True}
    else:
        pre = {"type": "Sequence", "pretokenizers": [
            {"type": "Split", "pattern": {"Regex": pattern}, "behavior": "Isolated",
             "invert": False},
            {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": False,
             "use_regex": False}]}
        eos = len(ids)
        post = template("$A <|endoftext|>", "$A <|endoftext|> $B:1 <|endoftext|>:1",
                        {"<|endoftext|>": eos})
    return doc({"type": "BPE", "dropout": None, "unk_token": None,
                "continuing_subword_prefix": None, "end_of_word_suffix": None,
                "fuse_unk": False, "byte_fallback": False, "ignore_merges": False,
                "vocab": ids, "merges": [[a, b] for a, b in merges]},
               normalizer, pre, post, extra)


def classic_bpe_doc(texts):
    words = collections.Counter()
    for t in texts:
        for w in re.findall(r"\w+|[^\w\s]+", t.lower()):
            if len(w) > 1:
                words[(w[0],) + tuple("##" + ch for ch in w[1:-1]) + ("##" + w[-1] + "</w>",)] += 1
            else:
                words[(w + "</w>",)] += 1
    # Train on pre-split symbols.
    seq_words = collections.Counter({"\x00".join(k): v for k, v in words.items()})
    symbols = set()
    for k in words:
        symbols.update(k)
    vocab = ["<unk>"] + sorted(symbols)
    seqs = collections.Counter({k: v for k, v in words.items()})
    merges = []
    for _ in range(200):
        pairs = collections.Counter()
        for s, c in seqs.items():
            for a, b in zip(s, s[1:]):
                pairs[(a, b)] += c
        if not pairs:
            break
        a, b = max(pairs.items(), key=lambda kv: (kv[1], kv[0]))[0]
        new = a + b[2:]
        merges.append((a, b))
        if new not in vocab:
            vocab.append(new)
        merged = collections.Counter()
        for s, c in seqs.items():
            out, i = [], 0
            while i < len(s):
                if i + 1 < len(s) and (s[i], s[i + 1]) == (a, b):
                    out.append(new)
                    i += 2
                else:
                    out.append(s[i])
                    i += 1
            merged[tuple(out)] += c
        seqs = merged
    vocab = [v for v in vocab if not (v.startswith("##") and len(v) > 2 and v[2] == "\u0301")]
    ids = {t: i for i, t in enumerate(vocab)}
    merges = [m for m in merges if m[0] in ids and m[1] in ids and (m[0] + m[1][2:]) in ids]
    return doc({"type": "BPE", "dropout": None, "unk_token": "<unk>",
                "continuing_subword_prefix": "##", "end_of_word_suffix": "</w>",
                "fuse_unk": True, "byte_fallback": False, "vocab": ids,
                "merges": [a + " " + b for a, b in merges if " " not in a + b]},
               {"type": "Lowercase"}, {"type": "Whitespace"}, None,
               [added("<unk>", 0)])


def wordlevel_doc(texts):
    counts = words_of([t.lower() for t in texts])
    vocab = {"<unk>": 0}
    for w, _ in counts.most_common(300):
        vocab.setdefault(w, len(vocab))
    for d in "0123456789":
        vocab.setdefault(d, len(vocab))
    return doc({"type": "WordLevel", "vocab": vocab, "unk_token": "<unk>"},
               {"type": "Sequence", "normalizers": [{"type": "Strip", "strip_left": True,
                                                     "strip_right": True},
                                                    {"type": "NFC"}, {"type": "Lowercase"}]},
               {"type": "Sequence", "pretokenizers": [
                   {"type": "WhitespaceSplit"},
                   {"type": "Punctuation", "behavior": "Isolated"},
                   {"type": "Digits", "individual_digits": True}]},
               None, [])


# ---------------------------------------------------------------- real vocabularies

def gguf_metadata(path):
    """The key/value section of a GGUF file (header, then typed values; tensors not read)."""
    import struct
    data = open(path, "rb").read()
    if data[:4] != b"GGUF":
        raise ValueError(path + " is not a GGUF file")
    pos = 8 + 8  # magic, version, tensor count
    (count,) = struct.unpack_from("<Q", data, pos)
    pos += 8
    scalars = {0: "<B", 1: "<b", 2: "<H", 3: "<h", 4: "<I", 5: "<i", 6: "<f", 7: "<?",
               10: "<Q", 11: "<q", 12: "<d"}

    def text(p):
        (n,) = struct.unpack_from("<Q", data, p)
        return data[p + 8:p + 8 + n].decode("utf-8"), p + 8 + n

    def value(kind, p):
        if kind == 8:
            return text(p)
        if kind == 9:
            item, n = struct.unpack_from("<IQ", data, p)
            p += 12
            if item in scalars:
                fmt = scalars[item]
                size = struct.calcsize(fmt)
                values = list(struct.unpack_from("<%d%s" % (n, fmt[1]), data, p))
                return values, p + n * size
            out = []
            for _ in range(n):
                v, p = value(item, p)
                out.append(v)
            return out, p
        fmt = scalars[kind]
        return struct.unpack_from(fmt, data, p)[0], p + struct.calcsize(fmt)

    meta = {}
    for _ in range(count):
        key, pos = text(pos)
        (kind,) = struct.unpack_from("<I", data, pos)
        meta[key], pos = value(kind, pos + 4)
    return meta


def read_gguf(path):
    m = gguf_metadata(path)
    charsmap = m.get("tokenizer.ggml.precompiled_charsmap")
    return (m["tokenizer.ggml.tokens"], m["tokenizer.ggml.token_type"],
            m.get("tokenizer.ggml.scores"), m.get("tokenizer.ggml.merges"),
            bytes(charsmap) if charsmap else None)


def goldens(path):
    with open(path + ".inp", encoding="utf-8") as f:
        inputs = f.read().split("\n__ggml_vocab_test__\n")[:-1]
    with open(path + ".out", encoding="utf-8") as f:
        outputs = [[int(x) for x in line.split()] for line in f.read().split("\n")]
    return [{"text": t, "ids": ids} for t, ids in zip(inputs, outputs)]


def real_bert(src):
    path = os.path.join(src, "models", "ggml-vocab-bert-bge.gguf")
    toks, types, _, _, _ = read_gguf(path)
    # The GGUF form marks word-initial pieces with a leading U+2581 and leaves continuation
    # pieces bare; WordPiece writes word-initial pieces bare and continuations with "##".
    names = []
    for t, ty in zip(toks, types):
        if ty == 3:
            names.append(t)
        elif t.startswith("\u2581"):
            names.append(t[1:])
        else:
            names.append("##" + t)
    vocab = {}
    for i, t in enumerate(names):
        vocab.setdefault(t, i)
    specials = [t for t, ty in zip(toks, types) if ty == 3]
    d = doc({"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
             "max_input_chars_per_word": 100, "vocab": vocab},
            {"type": "BertNormalizer", "clean_text": True, "handle_chinese_chars": True,
             "strip_accents": None, "lowercase": True},
            {"type": "BertPreTokenizer"},
            template("[CLS] $A [SEP]", "[CLS] $A [SEP] $B:1 [SEP]:1",
                     {"[CLS]": vocab["[CLS]"], "[SEP]": vocab["[SEP]"]}),
            [added(t, vocab[t]) for t in specials])
    return d, goldens(path)


def real_qwen(src, name, pattern, normalizer):
    path = os.path.join(src, "models", name)
    toks, types, _, merges, _ = read_gguf(path)
    vocab = {t: i for i, (t, ty) in enumerate(zip(toks, types)) if ty == 1}
    extra = [added(t, i) for i, (t, ty) in enumerate(zip(toks, types))
             if ty in (3, 4) and not t.startswith("[PAD")]
    d = doc({"type": "BPE", "dropout": None, "unk_token": None,
             "continuing_subword_prefix": "", "end_of_word_suffix": "", "fuse_unk": False,
             "byte_fallback": False, "ignore_merges": False, "vocab": vocab, "merges": merges},
            normalizer,
            {"type": "Sequence", "pretokenizers": [
                {"type": "Split", "pattern": {"Regex": pattern}, "behavior": "Isolated",
                 "invert": False},
                {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": False,
                 "use_regex": False}]},
            {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": False,
             "use_regex": False},
            extra)
    return d, goldens(path)


def real_xlmr(src):
    path = os.path.join(src, "models", "ggml-vocab-nomic-bert-moe.gguf")
    toks, types, scores, _, charsmap = read_gguf(path)
    vocab = [[t, s] for t, s in zip(toks, scores)]
    d = doc({"type": "Unigram", "unk_id": 3, "vocab": vocab, "byte_fallback": False},
            {"type": "Sequence", "normalizers": [
                {"type": "Precompiled",
                 "precompiled_charsmap": base64.b64encode(charsmap).decode()},
                {"type": "Replace", "pattern": {"Regex": " {2,}"}, "content": " "}]},
            {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always",
             "split": True},
            template("<s> $A </s>", "<s> $A </s> </s> $B </s>", {"<s>": 0, "</s>": 2}),
            [added("<s>", 0), added("<pad>", 1), added("</s>", 2), added("<unk>", 3),
             added("<mask>", toks.index("<mask>"), lstrip=True)])
    return d


def main(out, src):
    rng = random.Random(SEED)
    texts = make_texts(rng)
    os.makedirs(os.path.join(out, "tokenizers"), exist_ok=True)
    charsmap = charsmap_of(src)
    docs = {
        "bert-lower": bert_doc(texts, True, "template"),
        "bert-cased": bert_doc(texts, False, "bert"),
        "unigram-xlmr": xlmr_doc(texts, rng, charsmap),
        "unigram-legacy": legacy_unigram_doc(texts, rng),
        "bpe-gpt2": bpe_doc(texts, None, None, ["<|endoftext|>"], False),
        "bpe-gpt2-prefix": bpe_doc(texts, None, None, [], True),
        "bpe-qwen2": bpe_doc(texts, QWEN2_RE, {"type": "NFC"}, ["<|endoftext|>", "<|im_start|>"],
                             False),
        "bpe-qwen35": bpe_doc(texts, QWEN35_RE, {"type": "NFC"}, ["<|endoftext|>"], False),
        "bpe-classic": classic_bpe_doc(texts),
        "wordlevel": wordlevel_doc(texts),
    }
    gold = {}
    if src and os.path.isfile(os.path.join(src, "models", "ggml-vocab-bert-bge.gguf")):
        docs["real-bert-bge"], gold["real-bert-bge"] = real_bert(src)
        # Qwen2 normalises to NFC; Qwen3.5 leaves the text as it is.
        docs["real-qwen2"], gold["real-qwen2"] = real_qwen(src, "ggml-vocab-qwen2.gguf", QWEN2_RE,
                                                            {"type": "NFC"})
        docs["real-qwen35"], gold["real-qwen35"] = real_qwen(src, "ggml-vocab-qwen35.gguf",
                                                              QWEN35_RE, None)
        docs["real-xlmr"] = real_xlmr(src)
    for name, d in docs.items():
        with open(os.path.join(out, "tokenizers", name + ".json"), "w", encoding="utf-8") as f:
            json.dump(d, f, ensure_ascii=False)
    with open(os.path.join(out, "texts.json"), "w", encoding="utf-8") as f:
        json.dump(texts, f, ensure_ascii=False)
    with open(os.path.join(out, "goldens.json"), "w", encoding="utf-8") as f:
        json.dump(gold, f, ensure_ascii=False)
    with open(os.path.join(out, "cases.json"), "w") as f:
        json.dump(sorted(docs), f)


if __name__ == "__main__":
    if len(sys.argv) not in (2, 3):
        sys.exit("usage: make_tokenizer_fixtures.py OUT_DIR [LLAMA_SRC_DIR]")
    main(sys.argv[1], sys.argv[2] if len(sys.argv) == 3 else None)
