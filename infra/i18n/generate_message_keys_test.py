#!/usr/bin/env python3
"""Tests of generate_message_keys.py: the naming rule, its reading back by the key scan, and the
catalogues the generator refuses.

Usage: generate_message_keys_test.py REPO_ROOT
"""
import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import generate_message_keys as gen  # noqa: E402

ROOT = None


def write_catalogs(folder, english, chinese):
    for locale, keys in (("en-US", english), ("zh-CN", chinese)):
        with open(os.path.join(folder, "backend.%s.json" % locale), "w", encoding="utf-8") as f:
            json.dump({key: "text" for key in keys}, f)


def run_generator(folder):
    output = os.path.join(folder, "out", "message_keys.h")
    result = subprocess.run(
        [sys.executable, os.path.join(HERE, "generate_message_keys.py"), output, folder],
        capture_output=True, text=True)
    text = None
    if os.path.exists(output):
        with open(output, encoding="utf-8") as f:
            text = f.read()
    return result.returncode, result.stderr, text


class NamingRule(unittest.TestCase):
    def test_hashed_keys_get_namespaces_and_a_joined_name(self):
        self.assertEqual(gen.constant_of("backend.error.invalid_input.6b1fb07eff"),
                         (["backend", "error"], "invalid_input_6b1fb07eff"))
        self.assertEqual(gen.constant_of("backend.a.b.c.0123456789"),
                         (["backend", "a", "b"], "c_0123456789"))

    def test_keys_without_a_hash_segment_get_none(self):
        for key in ["backend.error.invalid_input", "backend.error.invalid_input.6b1fb07ef",
                    "backend.error.invalid_input.6B1FB07EFF", "backend.6b1fb07eff",
                    "backend.error.x.6b1fb07effa"]:
            self.assertIsNone(gen.constant_of(key), key)

    def test_the_scan_reads_every_constant_back_into_its_key(self):
        folder = os.path.join(ROOT, "infra", "i18n", "catalogs")
        keys = gen.load(folder)["en-US"]
        hashed = [k for k in keys if gen.constant_of(k)]
        self.assertGreater(len(hashed), 0)
        for key in hashed:
            namespaces, name = gen.constant_of(key)
            for spelling in ["i18n::keys::", "lorvex::i18n::keys::", "keys::"]:
                line = "f(%s%s, x);" % (spelling, "::".join(namespaces + [name]))
                self.assertEqual(gen.keys_in_code(line), [key], line)
        self.assertEqual(gen.keys_in_code("monkeys::backend::error::x_6b1fb07eff"), [])


class Generator(unittest.TestCase):
    def test_writes_one_constant_per_hashed_key(self):
        with tempfile.TemporaryDirectory() as folder:
            keys = ["backend.error.a.0123456789", "backend.next.a.abcdef0123", "backend.plain"]
            write_catalogs(folder, keys, keys)
            code, err, text = run_generator(folder)
            self.assertEqual(code, 0, err)
            self.assertIn("namespace lorvex::i18n::keys::backend::error {", text)
            self.assertIn('inline constexpr std::string_view a_0123456789 = '
                          '"backend.error.a.0123456789";', text)
            self.assertIn('inline constexpr std::string_view a_abcdef0123 = '
                          '"backend.next.a.abcdef0123";', text)
            self.assertNotIn("plain", text)

    def test_refuses_what_would_not_compile_or_not_resolve(self):
        cases = {
            "a key in one language": (["backend.error.a.0123456789", "backend.only"],
                                      ["backend.error.a.0123456789"], "one language only"),
            "a keyword segment": (["backend.delete.a.0123456789"],
                                  ["backend.delete.a.0123456789"], "cannot name"),
            "a segment starting with a digit": (["backend.1st.a.0123456789"],
                                                ["backend.1st.a.0123456789"], "cannot name"),
            "a constant that is a namespace": (
                ["backend.error.a.0123456789", "backend.error.a_0123456789.b.abcdef0123"],
                ["backend.error.a.0123456789", "backend.error.a_0123456789.b.abcdef0123"],
                "also namespaces"),
        }
        for label, (english, chinese, message) in cases.items():
            with tempfile.TemporaryDirectory() as folder:
                write_catalogs(folder, english, chinese)
                code, err, text = run_generator(folder)
                self.assertNotEqual(code, 0, label)
                self.assertIn(message, err, label)
                self.assertIsNone(text, label)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    ROOT = sys.argv.pop(1)
    unittest.main()
