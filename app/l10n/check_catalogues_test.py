#!/usr/bin/env python3
"""The catalogue checker refuses each kind of fault, naming the file, the key and the rule
(ctest entry l10n.catalogue_check_fixtures). Each case copies the real catalogues, breaks one
thing and runs the checker on the copy."""

import shutil
import subprocess
import sys
import tempfile
import unicodedata
from pathlib import Path

HERE = Path(__file__).resolve().parent
CHECKER = HERE / "check_catalogues.py"


def edit_line(path, key, change):
    """Replaces the entry's line by what `change` gives (none: the line goes)."""
    lines = path.read_text(encoding="utf-8").split("\n")
    for i, line in enumerate(lines):
        if line.startswith(key + "\t"):
            lines[i:i + 1] = [] if change(line) is None else [change(line)]
            break
    else:
        raise AssertionError(f"{key} not in {path}")
    path.write_text("\n".join(lines), encoding="utf-8")


def remove_key(path, key):
    edit_line(path, key, lambda line: None)


def swap_keys(path, first, second):
    lines = path.read_text(encoding="utf-8").split("\n")
    a = next(i for i, l in enumerate(lines) if l.startswith(first + "\t"))
    b = next(i for i, l in enumerate(lines) if l.startswith(second + "\t"))
    lines[a], lines[b] = lines[b], lines[a]
    path.write_text("\n".join(lines), encoding="utf-8")


CASES = [
    ("a missing key", lambda d: remove_key(d / "ja.tsv", "about"),
     ["ja.tsv", "about", "key missing"], None),
    ("an extra {1}", lambda d: edit_line(d / "ko.tsv", "emptyTip", lambda l: l + " {1}"),
     ["ko.tsv", "emptyTip", "placeholders {0}, {1}, expected 1 each once"], None),
    ("two keys swapped", lambda d: swap_keys(d / "ru.tsv", "add", "addRule"),
     ["ru.tsv", "addRule", "key order"], None),
    ("Vietnamese not composed",
     lambda d: edit_line(d / "vi.tsv", "vi", lambda l: unicodedata.normalize("NFD", l)),
     ["vi.tsv", ": vi: not in NFC"], None),
    ("a placeholder twice", lambda d: edit_line(d / "zh_CN.tsv", "daysAgo", lambda l: l + "{0}"),
     ["zh_CN.tsv", "daysAgo", "placeholders {0}, {0}"], None),
    ("a tab in a text", lambda d: edit_line(d / "en.tsv", "zoom", lambda l: l + "\tin"),
     ["en.tsv", "zoom", "tab in the text"], None),
    ("a literal text on a widget", lambda d: None,
     ["literal_text.cpp:5", "Start", "literal text reaches a widget"], HERE / "testdata" / "checker"),
]


def run(catalogues, sources):
    return subprocess.run([sys.executable, str(CHECKER), "--catalogues", str(catalogues),
                           "--sources", str(sources), "--no-fonts"],
                          capture_output=True, text=True)


def main():
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        empty = Path(tmp) / "no-sources"
        empty.mkdir()
        clean = Path(tmp) / "clean"
        shutil.copytree(HERE / "catalogues", clean)
        result = run(clean, empty)
        if result.returncode != 0:
            print(f"FAIL the real catalogues: {result.stdout}")
            failures += 1
        for name, breaks, expected, sources in CASES:
            work = Path(tmp) / name.replace(" ", "_")
            shutil.copytree(HERE / "catalogues", work)
            breaks(work)
            result = run(work, sources or empty)
            faults = [l for l in result.stdout.split("\n") if all(e in l for e in expected)]
            if result.returncode != 1 or not faults:
                print(f"FAIL {name}: exit {result.returncode}, wanted a line with {expected}:\n"
                      f"{result.stdout}{result.stderr}")
                failures += 1
            else:
                print(f"ok   {name}: {faults[0]}")
    total = len(CASES) + 1
    print(f"{total - failures} passed, {failures} failed")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
