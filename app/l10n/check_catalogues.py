#!/usr/bin/env python3
"""Checks the message catalogues and the app's sources; run by CI (ctest entry
l10n.catalogue_check).

Usage: check_catalogues.py [--catalogues DIR] [--sources DIR] [--fixed-texts FILE]
                           [--font FILE ...]

Catalogues: every file holds exactly the English catalogue's 992 keys in order (ascending UTF-16
code units), none twice; no text holds a tab or a backslash; the parameterised keys take the
arguments of their table, each placeholder exactly once, and no other text holds one; every text
is in the composed normal form (NFC); every character has a glyph in the app's text family (the
desktop's sans-serif) or in the CJK fonts. Sources: no string literal reaches a widget's text
setter in app/ beyond the fixed texts listed in fixed_texts.txt (the product's own fixed words);
every other text comes from the message accessor.

Each fault is printed as "file:line: key: rule"; the exit status is 1 when there is any."""

import argparse
import re
import subprocess
import sys
import unicodedata
from pathlib import Path

HERE = Path(__file__).resolve().parent
# The build and CI run from the source tree: leave no byte-code there.
sys.dont_write_bytecode = True
sys.path.insert(0, str(HERE))
from catalogue_data import (ARGUMENTS, LOCALES, CatalogueError,  # noqa: E402
                            catalogue_files, placeholders, read_catalogue)

KEY_COUNT = 992
CJK_FONTS = ["Noto Sans CJK SC"]

# A widget text setter or a constructor that takes the shown text, followed by a literal (bare,
# or through QStringLiteral, QString::fromUtf8, QLatin1String or tr).
LITERAL = r'\s*(?:(?:QStringLiteral|QString::fromUtf8|QLatin1String|QObject::tr|tr)\(\s*)?"((?:[^"\\]|\\.)*)"'
SETTERS = re.compile(
    r"(?:\b(?:setText|setWindowTitle|setToolTip|setPlaceholderText|setStatusTip|setWhatsThis|"
    r"setTitle|setTabText|setItemText|setLabelText|setInformativeText|setDetailedText|"
    r"addAction|addMenu|addTab|addItem|addRow)\(|"
    r"\bnew\s+(?:QLabel|QPushButton|QCheckBox|QRadioButton|QToolButton|QGroupBox|QAction|QMenu|"
    r"QListWidgetItem)\(|"
    r"\bQMessageBox::(?:question|information|warning|critical)\([^,]*,)" + LITERAL)


class Report:
    def __init__(self):
        self.faults = []

    def add(self, path, line, key, rule):
        self.faults.append(f"{path}:{line}: {key or '-'}: {rule}")


def check_catalogues(directory, fonts, report):
    files = catalogue_files(directory)
    for locale in LOCALES:
        if locale not in files:
            report.add(Path(directory) / f"{locale}.tsv", 0, None, "catalogue missing")
    catalogues = {}
    for locale, path in files.items():
        if locale not in LOCALES:
            report.add(path, 0, None, "not a supported locale")
            continue
        try:
            catalogues[locale] = (path, read_catalogue(path))
        except CatalogueError as e:
            report.faults.append(str(e))
    if "en" not in catalogues:
        return
    en_path, english = catalogues["en"]
    keys = [k for k, _, _ in english]
    if len(keys) != KEY_COUNT:
        report.add(en_path, 0, None, f"{len(keys)} keys, not {KEY_COUNT}")
    for (key, _, line), after in zip(english, keys[1:]):
        if key.encode("utf-16-be") >= after.encode("utf-16-be"):
            report.add(en_path, line, after, f"key order: not after {key}")
    parameterised = {k for k in keys if k in ARGUMENTS}
    for key in sorted(set(ARGUMENTS) - parameterised):
        report.add(en_path, 0, key, "parameterised key missing")
    glyphs = font_coverage(fonts) if fonts else None
    for locale, (path, entries) in catalogues.items():
        check_entries(path, entries, keys, report)
        for key, text, line in entries:
            check_text(path, key, text, line, report)
            if glyphs is not None:
                for ch in text:
                    if ch != "\n" and ord(ch) not in glyphs:
                        report.add(path, line, key, f"no glyph for U+{ord(ch):04X} in the fonts")


def check_entries(path, entries, keys, report):
    seen, index = set(), 0
    want = set(keys)
    for key, _, line in entries:
        if key in seen:
            report.add(path, line, key, "duplicate key")
            continue
        seen.add(key)
        if key not in want:
            report.add(path, line, key, "key not in the English catalogue")
            continue
        expected = keys[index] if index < len(keys) else None
        if key != expected:
            report.add(path, line, key, f"key order: {expected} expected here")
        index = keys.index(key) + 1
    last = entries[-1][2] if entries else 0
    for key in keys:
        if key not in seen:
            report.add(path, last, key, "key missing")


def check_text(path, key, text, line, report):
    if "\t" in text:
        report.add(path, line, key, "tab in the text")
    if "\\" in text:
        report.add(path, line, key, "backslash in the text")
    if unicodedata.normalize("NFC", text) != text:
        report.add(path, line, key, "not in NFC")
    found = placeholders(text)
    arity = len(ARGUMENTS.get(key, []))
    if sorted(found) != list(range(arity)):
        shown = ", ".join("{%d}" % n for n in found) or "none"
        report.add(path, line, key, f"placeholders {shown}, expected {arity} each once")
    if re.search(r"\{[^0-9}]*\}|\{[0-9]+[^0-9}]", text) and arity:
        report.add(path, line, key, "malformed placeholder")


def font_files(families):
    files = []
    for family in families:
        out = subprocess.run(["fc-match", "-f", "%{file}", family], capture_output=True,
                             text=True, check=True).stdout.strip()
        if out:
            files.append(out)
    return files


def font_coverage(files):
    covered = set()
    for path in files:
        out = subprocess.run(["fc-query", "--format=%{charset}\n", path], capture_output=True,
                             text=True, check=True).stdout
        for face in out.split("\n"):
            for part in face.split():
                lo, _, hi = part.partition("-")
                covered.update(range(int(lo, 16), int(hi or lo, 16) + 1))
    return covered


def check_sources(directory, fixed_texts, report):
    allowed = set()
    if fixed_texts:
        for line in Path(fixed_texts).read_text(encoding="utf-8").split("\n"):
            if line and not line.startswith("#"):
                allowed.add(line)
    for path in sorted(Path(directory).rglob("*.cpp")):
        if path.name.endswith("_test.cpp") or "testdata" in path.relative_to(directory).parts:
            continue
        source = path.read_text(encoding="utf-8")
        for m in SETTERS.finditer(source):
            literal = m.group(1)
            # Universal character names stand for their character: "\u203A" is a glyph, not
            # the letters u, A.
            shown = re.sub(r"\\u([0-9A-Fa-f]{4})|\\U([0-9A-Fa-f]{8})",
                           lambda u: chr(int(u.group(1) or u.group(2), 16)), literal)
            # A literal without a letter is layout ("%1  ·  %2"), not a text to translate.
            if not any(ch.isalpha() for ch in shown) or literal in allowed:
                continue
            line = source.count("\n", 0, m.start(1)) + 1
            report.add(path, line, literal, "literal text reaches a widget: use the accessor")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--catalogues", default=str(HERE / "catalogues"))
    parser.add_argument("--sources", default=str(HERE.parent))
    parser.add_argument("--fixed-texts", default=str(HERE / "fixed_texts.txt"))
    parser.add_argument("--font", action="append", help="font files (default: the app's "
                        "sans-serif and the CJK fonts)")
    parser.add_argument("--no-fonts", action="store_true")
    args = parser.parse_args()
    report = Report()
    fonts = [] if args.no_fonts else (args.font or font_files(["sans-serif"] + CJK_FONTS))
    if not args.no_fonts and len(fonts) < 2:
        report.add("fonts", 0, None, "the app's sans-serif or the CJK font is not installed")
    check_catalogues(args.catalogues, fonts, report)
    if args.sources:
        check_sources(args.sources, args.fixed_texts, report)
    for fault in report.faults:
        print(fault)
    print(f"catalogue check: {len(report.faults)} faults")
    sys.exit(1 if report.faults else 0)


if __name__ == "__main__":
    main()
