#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets that have no real sample files of their own.

Run from anywhere: python3 testdata/fuzz/make_seeds.py. The output is deterministic, so running it
again changes nothing unless this script changed. Seeds are small hand-made inputs, plus the
small forms of the memory bombs that once made the parsers allocate hundreds of times a file's
size (a workbook whose cells all name one long shared string, a Markdown file of headings only,
a text of line feeds only, short sections under a long heading).
"""
import io
import json
import os
import struct
import zipfile
import zlib

ROOT = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(ROOT))
FIXED_TIME = (2024, 1, 1, 0, 0, 0)


def write(target, name, data):
    folder = os.path.join(ROOT, target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("utf-8")
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def zip_bytes(entries):
    """entries: (name, bytes-or-str, compress) tuples, in order, with a fixed time stamp."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        for name, data, compress in entries:
            info = zipfile.ZipInfo(name, FIXED_TIME)
            info.compress_type = zipfile.ZIP_DEFLATED if compress else zipfile.ZIP_STORED
            if isinstance(data, str):
                data = data.encode("utf-8")
            z.writestr(info, data)
    return buf.getvalue()


# ---- text and Markdown -------------------------------------------------------------------------

def text_markdown():
    write("text_markdown", "notes.md",
          "\ufeff# Title\n\n  ## Second ##\n#word\n####### seven\n#\n```python\n# not\n```\n"
          "![chart](data:image/png;base64,AQID) ![x](data:image/png;base64,AQ==)\n"
          "![](data:image/jpeg;base64,AQI=)\n![bad](data:image/png;base64,AR==)\n")
    write("text_markdown", "lines.txt", "a\r\nb\rc\n\n\xe4\xb8\xad\n")
    write("text_markdown", "invalid.txt", b"abc\xe9z\xff\xfe")
    # Memory bombs, small forms: headings only, line feeds only.
    write("text_markdown", "bomb_headings.md", "#a\n" * 1365)
    write("text_markdown", "bomb_feeds.txt", "\n" * 4096)


# ---- chunker and terms -------------------------------------------------------------------------

def chunker_terms():
    for name in ("blocks.md", "sections.md"):
        with open(os.path.join(REPO, "testdata", "chunker", name), "rb") as f:
            write("chunker_terms", name, f.read())
    write("chunker_terms", "table.md",
          "# Sales\n\n| region | amount |\n| --- | ---: |\n" +
          "".join(f"| r{i} | {i * 7}.5 |\n" for i in range(40)) +
          "\nAfter the table. Another sentence! And a question?\n")
    write("chunker_terms", "mixed.md",
          "## 第一章 概述\r\n\r\n中文句子。English words, state-of-the-art v1.2/x_y.\r\n"
          "> quote\n- item one\n- item two\n1. first\n~~~\ncode\n~~~\n![img](a.png)\n")
    # Memory bombs, small forms: headings only; short sections under a long heading.
    write("chunker_terms", "bomb_headings.md", "# a\n" * 1024)
    write("chunker_terms", "bomb_long_path.md", "# " + "x" * 2000 + "\n" + "## b\n" * 400)


# ---- Excel: the shared-string bombs (small forms) ----------------------------------------------

def workbook(sheet_xml, shared):
    return zip_bytes([
        ("xl/workbook.xml",
         '<workbook xmlns:r="r"><sheets><sheet name="S" sheetId="1" r:id="rId1"/></sheets>'
         "</workbook>", True),
        ("xl/_rels/workbook.xml.rels",
         '<Relationships><Relationship Id="rId1" Target="worksheets/sheet1.xml"/>'
         "</Relationships>", True),
        ("xl/sharedStrings.xml",
         "<sst>" + "".join(f"<si><t>{s}</t></si>" for s in shared) + "</sst>", True),
        ("xl/worksheets/sheet1.xml", "<worksheet><sheetData>" + sheet_xml +
         "</sheetData></worksheet>", True),
    ])


def col(i):
    out = ""
    i += 1
    while i:
        i, r = divmod(i - 1, 26)
        out = chr(65 + r) + out
    return out


def xlsx():
    long = "a" * 60000
    cells = "".join(
        f'<row r="{r}">' + "".join(f'<c r="{col(c)}{r}" t="s"><v>0</v></c>' for c in range(16)) +
        "</row>" for r in range(1, 151))
    write("xlsx", "bomb_shared_string.xlsx", workbook(cells, [long, "y"]))
    header = ('<row r="1"><c r="A1" t="s"><v>1</v></c><c r="B1" t="s"><v>0</v></c></row>'
              '<row r="2"><c r="A2" t="s"><v>1</v></c><c r="B2" t="s"><v>1</v></c>'
              '<c r="C2" t="s"><v>1</v></c></row><row r="3"><c r="XFD3" t="s"><v>1</v></c></row>')
    write("xlsx", "bomb_merged_header.xlsx", workbook(header, [long, "y"]))
    merged = ('<row r="1"><c r="A1" t="s"><v>0</v></c></row></sheetData><mergeCells>'
              '<mergeCell ref="A1:A1000000"/></mergeCells><sheetData>')
    write("xlsx", "bomb_merged_copies.xlsx", workbook(merged, [long]))


# ---- server-sent events ------------------------------------------------------------------------

def sse():
    write("sse", "chat.txt",
          'data: {"choices":[{"delta":{"content":"Hel"}}]}\n\n'
          'data: {"choices":[{"delta":{"content":"lo"}}]}\r\n\r\n'
          ": keep-alive\n\nevent: done\ndata: line one\ndata: line two\nid: 7\nretry: 10\n\n"
          "data: [DONE]\n\n")
    write("sse", "split_utf8.txt", "data: \xe4\xb8\xad\xe6\x96\x87\n\ndata\n\n:\n\nevent:x\n\n")
    write("sse", "invalid.txt", b"data: \xff\xfe\xe4\xb8\n\ndata: ok\n\nunterminated")


# ---- table queries -----------------------------------------------------------------------------

def table_query():
    q = {"table": "T1", "filters": [{"column": "region", "op": "eq", "value": "East"}],
         "group_by": ["region"], "aggregates": [{"fn": "sum", "column": "amount"},
                                                {"fn": "count"}],
         "order_by": [{"key": "sum(amount)", "direction": "desc"}], "limit": 10}
    write("table_query", "plan.txt",
          "Plan:\n```json\n" + json.dumps({"queries": [q]}) + "\n```\nDone.")
    write("table_query", "query.json", json.dumps(q))
    write("table_query", "listing.json",
          json.dumps({"table": "T1", "filters": [
              {"column": "month", "op": "between", "value": ["2024-01-01", "2024-02-28"]},
              {"column": "amount", "op": "gt", "value": "5"}], "include_summary_rows": True}))
    write("table_query", "positional.json",
          '{"queries":[["T1",[["region","contains","st"]],[],[["avg","amount"]],[],5,false]]}')
    write("table_query", "hostile.txt", '{"queries":[' + "[" * 40 + "]" * 40 + "]}")


# ---- config.toml -------------------------------------------------------------------------------

def config_toml():
    write("config_toml", "config.toml",
          '# Lorvex\n[ui]\nlanguage = "en-US"  # chosen\ntheme = "dark"\n\n'
          "[performance]\naccelerator = \"auto\"\nindex_threads = 4\nmemory_budget_mb = 0\n\n"
          '[embedding.local]\nmodel = ""\n\n[rerank]\nmodel = "bge"\n\n'
          '[[mcp_rag.profiles]]\nid = "local"\nendpoint = "http://127.0.0.1:8080/mcp"\n')
    write("config_toml", "dotted.toml",
          'ui.language = "zh_CN"\n"quoted key" = 1\nperformance = { accelerator = "gpu" }\n'
          "arr = [1, 2.5, [true, false], { a = 'b' }]\nmulti = \"\"\"\nline\n\"\"\"\n"
          "lit = '''x'''\ndate = 1979-05-27T07:32:00Z\n")
    write("config_toml", "broken.toml", "[ui\nlanguage = = 1\n[ui]\n[ui]\nx = \"\\u12\"\n")
    write("config_toml", "deep.toml", "x = " + "[" * 80 + "]" * 80 + "\n")


# ---- tokenizer.json ----------------------------------------------------------------------------

def added(tokens):
    return [{"id": i, "content": c, "single_word": False, "lstrip": False, "rstrip": False,
             "normalized": False, "special": True} for c, i in tokens]


def tokenizer_json():
    bert = {
        "version": "1.0", "truncation": None, "padding": None,
        "added_tokens": added([("[PAD]", 0), ("[UNK]", 1), ("[CLS]", 2), ("[SEP]", 3)]),
        "normalizer": {"type": "BertNormalizer", "clean_text": True, "handle_chinese_chars": True,
                       "strip_accents": None, "lowercase": True},
        "pre_tokenizer": {"type": "BertPreTokenizer"},
        "post_processor": {"type": "BertProcessing", "sep": ["[SEP]", 3], "cls": ["[CLS]", 2]},
        "decoder": None,
        "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
                  "max_input_chars_per_word": 100,
                  "vocab": {"[PAD]": 0, "[UNK]": 1, "[CLS]": 2, "[SEP]": 3, "hello": 4,
                            "world": 5, "##s": 6, "un": 7, "##aff": 8, "##able": 9, ",": 10,
                            "!": 11, "中": 12, "文": 13, "cafe": 14}}}
    write("tokenizer_json", "wordpiece.json", json.dumps(bert))
    bpe = {
        "version": "1.0", "added_tokens": added([("<s>", 0), ("</s>", 1)]),
        "normalizer": {"type": "NFC"},
        "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True,
                          "use_regex": True},
        "post_processor": {"type": "RobertaProcessing", "sep": ["</s>", 1], "cls": ["<s>", 0],
                           "trim_offsets": True, "add_prefix_space": True},
        "model": {"type": "BPE", "dropout": None, "unk_token": None,
                  "continuing_subword_prefix": None, "end_of_word_suffix": None,
                  "fuse_unk": False, "byte_fallback": False,
                  "vocab": {"<s>": 0, "</s>": 1, "H": 2, "e": 3, "l": 4, "o": 5, "Ġ": 6,
                            "He": 7, "ll": 8, "Hell": 9, "Hello": 10, "w": 11, "r": 12, "d": 13},
                  "merges": ["H e", "l l", "He ll", "Hell o"]}}
    write("tokenizer_json", "bpe_bytelevel.json", json.dumps(bpe))
    unigram = {
        "version": "1.0", "added_tokens": added([("<pad>", 0), ("</s>", 1), ("<unk>", 2)]),
        "normalizer": {"type": "Sequence", "normalizers": [
            {"type": "Replace", "pattern": {"String": "``"}, "content": "\""},
            {"type": "Lowercase"}, {"type": "NFKC"}]},
        "pre_tokenizer": {"type": "Metaspace", "replacement": "▁", "add_prefix_space": True,
                          "prepend_scheme": "always"},
        "post_processor": {"type": "TemplateProcessing",
                           "single": [{"Sequence": {"id": "A", "type_id": 0}},
                                      {"SpecialToken": {"id": "</s>", "type_id": 0}}],
                           "pair": [{"Sequence": {"id": "A", "type_id": 0}},
                                    {"Sequence": {"id": "B", "type_id": 1}},
                                    {"SpecialToken": {"id": "</s>", "type_id": 1}}],
                           "special_tokens": {"</s>": {"id": "</s>", "ids": [1],
                                                       "tokens": ["</s>"]}}},
        "model": {"type": "Unigram", "unk_id": 2, "byte_fallback": False,
                  "vocab": [["<pad>", 0.0], ["</s>", 0.0], ["<unk>", 0.0], ["▁", -2.0],
                            ["▁hello", -3.0], ["he", -4.0], ["llo", -4.5], ["▁w", -5.0],
                            ["orld", -5.5], ["中", -6.0], ["文", -6.0]]}}
    write("tokenizer_json", "unigram.json", json.dumps(unigram))
    wordlevel = {
        "version": "1.0", "added_tokens": [],
        "pre_tokenizer": {"type": "Whitespace"},
        "model": {"type": "WordLevel", "unk_token": "[UNK]",
                  "vocab": {"[UNK]": 0, "hello": 1, "world": 2}}}
    write("tokenizer_json", "wordlevel.json", json.dumps(wordlevel) + "\0Hello extra text")


# ---- catalogues and stamps ---------------------------------------------------------------------

DIGEST = "0123456789abcdef" * 4


def catalogs():
    with open(os.path.join(REPO, "infra", "catalog", "data", "models.json"), "rb") as f:
        models = json.load(f)
    small = {k: (v[:2] if isinstance(v, list) else v) for k, v in models.items()}
    write("catalogs", "models_small.json", json.dumps(small, ensure_ascii=False, indent=1))
    with open(os.path.join(REPO, "infra", "catalog", "data", "engines.json"), "rb") as f:
        write("catalogs", "engines.json", f.read())
    write("catalogs", "installed_stamp.json", json.dumps(
        {"version": "b11633", "manifestSha256": DIGEST,
         "files": [{"name": "libllama.so", "size": 5}, {"name": "lib/ggml.so", "size": 3}]}))
    write("catalogs", "verified_stamp.json", json.dumps(
        {"schema": 1, "manifestSha256": DIGEST,
         "files": [{"name": "model.onnx", "size": 12, "modifiedNanos": 1700000000000000000}]}))
    write("catalogs", "verified_stamp_array.json", json.dumps([1, DIGEST, [["a", 2, 5]]]))
    write("catalogs", "model_manifest.json", json.dumps(
        {"schema": 1, "modelId": "bge-small-zh", "revision": "1", "task": "embedding",
         "pooling": "cls", "queryPrefix": "", "dimensions": 512, "maxSeq": 512,
         "files": [{"name": "tokenizer.json", "size": 10, "sha256": DIGEST},
                   {"name": "bge-small-zh.onnx", "size": 20, "sha256": DIGEST}]}))


# ---- engine packages ---------------------------------------------------------------------------

def engine_package():
    manifest = json.dumps({"schema": 1, "package": "ort", "version": "1.24.0",
                           "files": [{"name": "lib/libonnxruntime.so.1", "size": 4,
                                      "sha256": DIGEST}]})
    write("engine_package", "package.zip", zip_bytes([
        ("manifest.json", manifest, True), ("lib/", b"", False),
        ("lib/libonnxruntime.so.1", b"\x7fELF", False), ("docs\\readme.txt", "read me", True)]))
    write("engine_package", "unsafe.zip", zip_bytes([
        ("ok.txt", "fine", True), ("../escape.txt", "no", True), ("/abs.txt", "no", True),
        ("C:/drive.txt", "no", True), ("a/./b/../../../c.txt", "no", True)]))
    # A symbolic link entry (Unix mode 0120777 in the external attributes).
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        info = zipfile.ZipInfo("link", FIXED_TIME)
        info.create_system = 3
        info.external_attr = (0o120777 << 16)
        z.writestr(info, "/etc/passwd")
    write("engine_package", "link.zip", buf.getvalue())
    write("engine_package", "manifest.json", manifest)


# ---- backup packages ---------------------------------------------------------------------------

EMPTY_BLAKE3 = "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"


def backup_package():
    manifest = json.dumps({"format": "lorvex-backup", "vault_id": "v-1", "version": 2},
                          separators=(",", ":"))
    snapshot = b"SQLite format 3\0" + bytes(84)
    write("backup_package", "package.zip", zip_bytes([
        ("manifest.json", manifest, True), ("snapshot.db", snapshot, True),
        (f"blobs/{EMPTY_BLAKE3}.blob", b"", False)]))
    write("backup_package", "wrong_blob.zip", zip_bytes([
        ("manifest.json", manifest, False), ("snapshot.db", snapshot, False),
        ("blobs/" + "0" * 64 + ".blob", "not that", True)]))
    write("backup_package", "bad_names.zip", zip_bytes([
        ("manifest.json", '{"format":"lorvex-backup","vault_id":"x","version":1}', True),
        ("../snapshot.db", snapshot, True)]))


# ---- lock files, stored texts, images ----------------------------------------------------------

def vault_lock():
    for i, content in enumerate(["12345", "+1\n", " \u3000 4294967295 \n", "4294967296", "abc",
                                 "", "0", "+", "1 2"]):
        write("vault_lock", f"seed_{i + 1}", content)
    write("vault_lock", "seed_invalid", b"\xff12")


def stored_text():
    text = ("Stored text " * 40).encode("utf-8")
    write("stored_text", "plain", b"\x00" + "中文 plain".encode("utf-8"))
    write("stored_text", "zlib", b"\x01" + zlib.compress(text, 6))
    write("stored_text", "cut", b"\x01" + zlib.compress(text, 6)[:-6])
    write("stored_text", "bad_tag", b"\x02abc")
    write("stored_text", "invalid_utf8", b"\x00\xe4\xb8")


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(
        ">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def image():
    ihdr = struct.pack(">IIBBBBB", 1, 1, 8, 0, 0, 0, 0)
    png = (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", ihdr) + png_chunk(b"tEXt", b"a\0b") +
           png_chunk(b"IDAT", zlib.compress(b"\0\0")) + png_chunk(b"IEND", b""))
    write("image", "tiny.png", png)
    write("image", "padded.png", png + b"\0\0")
    write("image", "truncated.png", png[:40])
    write("image", "jpeg.jpg", b"\xff\xd8\xff\xe0\0\x10JFIF\0" + bytes(8) + b"\xff\xd9")
    write("image", "gif.gif", b"GIF89a\1\0\1\0\0\0\0;")
    write("image", "bmp.bmp", b"BM" + bytes(24))
    # A header declaring more pixels than a decoder may be asked for: a resource-limit rejection.
    write("image", "bmp_too_many_pixels.bmp",
          b"BM" + bytes(12) + struct.pack("<Iii", 40, 5083, 3145728) + b"\1\0\x18\0")
    write("image", "webp.webp", b"RIFF\x1a\0\0\0WEBPVP8 " + bytes(14))
    write("image", "tiff.tif", b"II*\0\x08\0\0\0")


# ---- answers of providers and services ---------------------------------------------------------

def ocr_answer():
    def completion(content):
        return json.dumps({"choices": [{"message": {"role": "assistant", "content": content}}]},
                          ensure_ascii=False)
    write("ocr_answer", "page.json", completion("```markdown\n# 标题\n\n正文 text\n```"))
    write("ocr_answer", "refusal.json", completion("抱歉，我无法识别这张图片。"))
    write("ocr_answer", "blank.json", completion("  \n"))
    write("ocr_answer", "not_string.json", '{"choices":[{"message":{"content":[1,2]}}]}')
    write("ocr_answer", "deep.json", "[" * 300 + "]" * 300)
    write("ocr_answer", "fence_only.txt", "```md\r\nline\n")


def decision_answer():
    write("decision_answer", "noul.json", json.dumps({"answers": {
        "web_needed": {"noul": 0.9}, "followup_needed": {"noul": 0.1},
        "solve_needed": {"noul": 0.6000000001}, "agent_task_needed": {"noul": 2.5}}}))
    write("decision_answer", "durar.json", json.dumps({"answer": "yes", "probability": 0.8,
                                                       "choice": "web", "confidence": -3}))
    write("decision_answer", "judge.txt",
          "Here you go:\n```json\n{\"web_needed\": true, \"tool_intent\": \"Knowledge \", "
          "\"solve_needed\": false, \"followup_needed\": \"true\"}\n```")
    write("decision_answer", "region.txt", "\x80 unavailable in region")
    write("decision_answer", "nan.json", '{"answers":{"web_needed":{"noul":1e999}}}')


def model_limits():
    write("model_limits", "gemini.json", json.dumps({
        "name": "models/gemini-2.5-pro", "inputTokenLimit": 1048576, "outputTokenLimit": 65536}))
    write("model_limits", "openrouter.json", json.dumps({"data": [
        {"id": "m", "context_length": 4096, "top_provider": {"max_completion_tokens": None},
         "max_completion_tokens": 1024},
        {"id": "openai/gpt-4o", "context_length": 128000,
         "top_provider": {"max_completion_tokens": 16384}},
        {"id": "google/gemini-2.5-pro", "context_length": 2e6,
         "top_provider": {"max_completion_tokens": 511}}]}))
    write("model_limits", "negative.json", '{"inputTokenLimit":-1,"outputTokenLimit":1e3}')


def platform_reply():
    write("platform_reply", "error.json", '{"code":"credit.exhausted","message":"x"}')
    write("platform_reply", "envelope.json", '{"code":1000,"data":{"token":"t"}}')
    write("platform_reply", "catalog.json", json.dumps({
        "items": [{"catalogId": "c1", "operation": "chat", "label": "L", "maxOutputTokens": -1,
                   "capabilities": {"vision": True}, "thinkingLevels": [" High", "LOW"],
                   "thinkingDefault": None},
                  ["c2", "embedding"],
                  {"catalogId": "c3", "operation": "chat", "dimensions": 1024}],
        "aliases": [["chat", "old", "c1"]]}))
    write("platform_reply", "execution.json",
          '{"request_id":"r1","executionState":"succeeded","resultRefs":null,'
          '"reviewRequired":null,"x":{"y":1}}')
    write("platform_reply", "credential_jwt.json",
          '{"mode":"jwt","token":"eyJ.a.b","refreshToken":"r"}')
    write("platform_reply", "credential_key.json",
          '{"mode":"api_key","accessKey":"ak","secretKey":"sk"}')


def tool_arguments():
    write("tool_arguments", "object.txt", b"\x00" + b'{"query":" \xe5\x8f\x91\xe7\xa5\xa8 ","limit":5}')
    write("tool_arguments", "text.txt", b"\x05" + b"not json at all")
    write("tool_arguments", "deep.txt", b"\x07" + b"[" * 80 + b"]" * 80)
    write("tool_arguments", "text_call.txt", b"\x02" +
          b"<tool_call>\n<function=calculator>\n<parameter=expression>\n1 + 2\n</parameter>\n"
          b"<parameter=n>\n  42 \n</parameter>\n<parameter=flags>\n[1,\"a\"]\n</parameter>\n"
          b"</function>\n</tool_call>")
    # A malformed call (a broken function tag, bytes that are not UTF-8, no closing tags): the
    # reader marks it as malformed, with no arguments.
    write("tool_arguments", "malformed_call.txt", b"\x02" +
          b"<tool_call>\n<fu[nction=calculator>\n<parameter=expression>\n1 + 2\n</parameter>\n"
          b"<parameter=n>\n  \xbe\x07[42 \n<")
    # A call a model names like the marker of a malformed call, with arguments.
    write("tool_arguments", "marker_named_call.txt", b"\x07" +
          b"<tool_call>\n<function=invalid_tool_call>\n<parameter=x>\n[1,\n</parameter>\n"
          b"</function>\n</tool_call>")


def probe_protocol():
    write("probe_protocol", "devices_request.json", '{"op":"devices"}')
    write("probe_protocol", "bench_request.json",
          '{"op":"bench","model":"/m/x.gguf","device":"CUDA0","nUbatch":512,"threads":4}')
    write("probe_protocol", "devices_reply.json",
          '{"ok":true,"devices":[{"key":"CUDA0|GPU Model X","name":"GPU Model X",'
          '"integrated":false,"memoryTotal":8589934592,"fallbackKeys":["Vulkan0|GPU Model X"]}],'
          '"greedy":[{"id":5,"runnerUp":7,"gap":0.1},{"id":9,"runnerUp":3,"gap":0}],'
          '"prefillMs":12.5,"decodeMsPerToken":0.3333333333333333}')
    write("probe_protocol", "cuda_reply.json",
          '{"ok":true,"cuda":{"driverVersion":12040,"devices":[{"name":"A\\u0001","ccMajor":8,'
          '"ccMinor":9}]}}')
    write("probe_protocol", "failed_reply.json", '{"ok":false,"code":"bad_request"}')


def download():
    import gzip
    write("download", "manifest.json.gz",
          gzip.compress(b'{"schema":1,"files":[{"name":"model.onnx","size":10,"sha256":"' +
                        b"a" * 64 + b'"}]}', mtime=0))
    write("download", "bomb.gz", gzip.compress(b"\0" * 200000, mtime=0))
    write("download", "stamp.json", '{"schema":1,"manifestSha256":"' + "b" * 64 +
          '","files":[{"name":"model.onnx","size":10,"modifiedNanos":1700000000000000000}]}')
    write("download", "truncated.gz", gzip.compress(b"hello world" * 10, mtime=0)[:30])


def secrets_file():
    def text(t):
        b = t.encode("utf-8")
        return struct.pack("<I", len(b)) + b
    entries = [("com.corvane.lorvex.provider", "p1", "sk-123"), ("svc", "", "")]
    plain = struct.pack("<I", len(entries)) + b"".join(
        text(a) + text(b) + text(c) for a, b, c in entries)
    write("secrets_file", "two_entries.bin", plain)
    write("secrets_file", "huge_count.bin", struct.pack("<I", 0xFFFFFFFF) + text("a"))
    write("secrets_file", "sealed_shape.bin", b"LXS1" + bytes(12) + bytes(16))


def hand_over():
    write("hand_over", "args.bin", b"/home/u\0/usr/bin/lorvex-gui\0--open\0\xe6\x96\x87.pdf")
    write("hand_over", "empty_args.bin", b"/\0\0\0")


def chat_stream():
    def event(obj):
        return "data: " + json.dumps(obj, ensure_ascii=False) + "\n\n"
    write("chat_stream", "answer.sse",
          event({"choices": [{"delta": {"reasoning_content": "想"}}]}) +
          event({"choices": [{"delta": {"content": "Hel"}}]}) +
          event({"choices": [{"delta": {"content": "lo"}, "finish_reason": "stop"}],
                 "usage": {"prompt_tokens": 3, "completion_tokens": 2}}) + "data: [DONE]\n\n")
    write("chat_stream", "tool_calls.sse",
          event({"choices": [{"delta": {"tool_calls": [
              {"index": 0, "id": "c1", "function": {"name": "calc", "arguments": "{\"a\""}}]}}]}) +
          event({"choices": [{"delta": {"tool_calls": [
              {"index": 0, "function": {"arguments": ":1}"}}]}}]}) +
          event({"choices": [{"finish_reason": "tool_calls", "delta": {}}]}) + "data: [DONE]\n\n")
    write("chat_stream", "error.sse", event({"error": {"message": "over  capacity"}}))


# ---- the page's Markdown renderer (Jazzer.js, scripts/fuzz-page) -------------------------------

def markdown_render():
    folder = os.path.join(REPO, "testdata", "page_fuzz", "markdown_render")
    os.makedirs(folder, exist_ok=True)

    def put(name, text):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(text.encode("utf-8"))
    put("document.md",
        "---\ntitle: x\n---\n# Intro\n## Intro\n\n<!--wlt:large-->\n"
        "Text with **bold**, *em*, ~~del~~, `code <b>`, $x^2$ and $$E=mc^2$$.\n\n"
        "[site](https://example.org \"t\") [top](#intro) [bad](javascript:alert(1)) "
        "![Chart|1200|center](media/pic.png \"Title\") ![](x.png)\n\n"
        "[ref link][Label] and ![ref image][img]\n\n[label]: https://example.org/a \"T\"\n"
        "[img]: pic.png\n\n"
        "| a | b:|\n|:-:|--:|\n| 1 |\n| 2 | 3 | 4 |\n\n- one\n  - two\n- [x] done\n- [ ] open\n"
        "3. third\n\n> q1\n>\n> q2\n\n---\n"
        "```mermaid\ngraph TD\nA-->B\n```\n\n```python\n# not a heading\n```\n"
        "<!-- hidden\nmetadata -->\nafter <script>alert(1)</script>\n")
    put("chat.md", "Answer: see [1](https://a.example/x?y=\"z\") and `a` `b` $a$ $b$ "
                   "[x](#a/b) [y](http://h/p) ![i](data:image/png;base64,AA)\n")
    put("nested.md", "[**[in](https://x)**](https://y) ![a [b](https://c)](d.png) "
                     "`[e](https://f)` $[g](https://h)$\n")


def main():
    text_markdown()
    chunker_terms()
    xlsx()
    sse()
    table_query()
    config_toml()
    tokenizer_json()
    catalogs()
    engine_package()
    backup_package()
    vault_lock()
    stored_text()
    image()
    ocr_answer()
    decision_answer()
    model_limits()
    platform_reply()
    tool_arguments()
    probe_protocol()
    download()
    secrets_file()
    hand_over()
    chat_stream()
    markdown_render()


if __name__ == "__main__":
    main()
