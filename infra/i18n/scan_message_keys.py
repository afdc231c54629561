#!/usr/bin/env python3
"""Checks that every message key written in the sources has a text in both languages.

Usage: scan_message_keys.py REPO_ROOT

Scans every *.cpp and *.h under core/, infra/, cli/ and gui/ (and every *.js and *.html of the
page under ui/, with any quote) for string literals that look like message keys: a first segment of backend, common, cli, gui, error, quality, capability or
diagnosis, followed by one or more '.'-separated segments of lower-case letters, digits and '_'.
Each key must be a member of its part's catalogue (infra/i18n/catalogs/<part>.<locale>.json) in
both en-US and zh-CN. Keys assembled at run time from codes are not seen here; their families'
own tests cover them. A line holding the marker i18n-not-a-key is skipped (for tests that use
a key which must not exist).

A key that ends in a hash segment is named in C++ through its generated constant
(i18n::keys::backend::error::invalid_input_6b1fb07eff, see generate_message_keys.py); such a
constant is read back into its key and checked like a literal, and the same key written as a
string literal in a *.cpp or *.h file is refused, so that a mistyped hash cannot hide in one.
"""
import json
import os
import re
import sys

from generate_message_keys import constant_of, keys_in_code

KEY = re.compile(
    r'"((?:backend|common|cli|gui|error|quality|capability|diagnosis)(?:\.[a-z0-9_]+)+)"')
PART_OF_SEGMENT = {"gui": "gui", "cli": "cli", "backend": "backend", "error": "backend",
                   "quality": "backend"}
LOCALES = ["en-US", "zh-CN"]
UI_KEY = re.compile(
    r"""["'`](gui(?:\.[a-z0-9_]+)+)["'`]""")
SCANNED = ["core", "infra", "cli", "gui", "ui"]
MARKER = "i18n-not-a-key"
# Keys the error records of internal failures carry on purpose without a text in any catalogue;
# they are shown as the key itself.
KEYS_WITHOUT_TEXT = {"backend.error.internal", "error.general_next_step"}


def load_catalogs(root):
    catalogs = {}
    folder = os.path.join(root, "infra", "i18n", "catalogs")
    for part in ("gui", "cli", "backend", "common"):
        for locale in LOCALES:
            path = os.path.join(folder, "%s.%s.json" % (part, locale))
            if os.path.exists(path):
                with open(path, encoding="utf-8") as f:
                    catalogs[(part, locale)] = json.load(f)
            else:
                catalogs[(part, locale)] = {}
    return catalogs


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    root = sys.argv[1]
    catalogs = load_catalogs(root)
    found, missing = 0, []
    for top in SCANNED:
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs.sort()
            for name in sorted(files):
                page_file = top == "ui" and name.endswith((".js", ".html"))
                if not name.endswith((".cpp", ".h")) and not page_file:
                    continue
                pattern = UI_KEY if page_file else KEY
                path = os.path.join(folder, name)
                rel = os.path.relpath(path, root)
                with open(path, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        if MARKER in line:
                            continue
                        literals = pattern.findall(line)
                        constants = [] if page_file else keys_in_code(line)
                        for key in literals + constants:
                            found += 1
                            part = PART_OF_SEGMENT.get(key.split(".", 1)[0], "common")
                            lacking = [l for l in LOCALES if key not in catalogs[(part, l)]]
                            if lacking and key not in KEYS_WITHOUT_TEXT:
                                missing.append("%s:%d: %s has no %s text in the %s part" % (
                                    rel, number, key, " or ".join(lacking), part))
                        for key in [] if page_file else literals:
                            constant = constant_of(key)
                            if constant is not None:
                                missing.append("%s:%d: %s is written as a literal; name it "
                                               "i18n::keys::%s (infra/i18n/message_keys.h)" % (
                                                   rel, number, key,
                                                   "::".join(constant[0] + [constant[1]])))
    for line in missing:
        print(line)
    print("%d message key uses checked" % found)
    print("%d passed, %d failed" % (found - len(missing), len(missing)))
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
