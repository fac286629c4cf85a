"""Reads the message catalogues of app/l10n/catalogues: one UTF-8 file per locale, named by its
locale name ("zh_CN.tsv"). Each entry is a line "key<TAB>text"; a text of several lines goes on
with lines that begin with a tab, one per further line. "{0}" and "{1}" mark the arguments.

Shared by the generator (the build) and the checker (CI), so both read the files alike."""

import re
from pathlib import Path

# The locale names, in the registry's order (ascending UTF-16 code units, as the keys).
LOCALES = ["en", "ja", "ko", "ru", "vi", "zh_CN", "zh_TW"]

# What the parameterised messages take, in order: "number" (a whole number, inserted as its
# decimal digits) or "text" (inserted unchanged). Every other message is plain. A getter takes
# these arguments, except the counts that are fixed (`FIXED`), which it supplies itself.
ARGUMENTS = {
    "applyScriptFailed": [("text", "error")],
    "campusOperatorSwitchAppliedLater": [("text", "line")],
    "daysAgo": [("number", "days")],
    "deleteMultipTip": [("text", "kind")],
    "deleteTip": [("text", "kind")],
    "details": [("text", "item")],
    "emptyTip": [("text", "label")],
    "existsTip": [("text", "label")],
    "getCustomerServiceConfigFailed": [("text", "error")],
    "hoursAgo": [("number", "hours")],
    "iHavePaidCountdown": [("number", "seconds")],
    "initCrispChatFailed": [("text", "error")],
    "landingProxyDeleteConfirm": [("text", "name")],
    "minutesAgo": [("number", "minutes")],
    "monthsAgo": [("number", "months")],
    "nullTip": [("text", "kind")],
    "numberTip": [("text", "label")],
    "pleaseWaitSeconds": [("number", "seconds")],
    "portTip": [("text", "label")],
    "refreshFailed": [("text", "error")],
    "remainingDaysPrefix": [("text", "days")],
    "removeScriptFailed": [("text", "error")],
    "requestFailedRetries": [("number", "retries")],
    "retryWithCount": [("number", "attempt"), ("number", "limit")],
    "selectedCountTitle": [("number", "count")],
    "trafficResetDate": [("text", "days")],
    "updateApiNoDownloadLink": [("text", "platform")],
    "urlTip": [("text", "label")],
    "yearsAgo": [("number", "years")],
}
# Arguments whose value never changes: (key, argument index) -> value.
FIXED = {("requestFailedRetries", 0): 3, ("retryWithCount", 1): 3}

PLACEHOLDER = re.compile(r"\{([0-9]+)\}")


class CatalogueError(Exception):
    def __init__(self, path, line, key, rule):
        super().__init__(f"{path}:{line}: {key or '-'}: {rule}")


def read_catalogue(path):
    """The entries of one file, in file order: a list of (key, text, line number)."""
    path = Path(path)
    entries = []
    raw = path.read_bytes()
    try:
        content = raw.decode("utf-8")
    except UnicodeDecodeError as e:
        raise CatalogueError(path, 0, None, f"not UTF-8 ({e})")
    if content and not content.endswith("\n"):
        raise CatalogueError(path, content.count("\n") + 1, None, "the last line has no line end")
    for number, line in enumerate(content.split("\n")[:-1], start=1):
        if "\r" in line:
            raise CatalogueError(path, number, None, "carriage return")
        if line.startswith("\t"):
            if not entries:
                raise CatalogueError(path, number, None, "continuation line before any entry")
            key, text, first = entries[-1]
            entries[-1] = (key, text + "\n" + line[1:], first)
            continue
        key, sep, text = line.partition("\t")
        if not sep:
            raise CatalogueError(path, number, key, "no tab between key and text")
        entries.append((key, text, number))
    for key, text, number in entries:
        if "\t" in text:
            raise CatalogueError(path, number, key, "tab in the text")
    return entries


def segments(text):
    """The text as a list of pieces: str for constant text, int for an argument's index."""
    out, pos = [], 0
    for m in PLACEHOLDER.finditer(text):
        if m.start() > pos:
            out.append(text[pos:m.start()])
        out.append(int(m.group(1)))
        pos = m.end()
    if pos < len(text):
        out.append(text[pos:])
    return out


def placeholders(text):
    return [int(m.group(1)) for m in PLACEHOLDER.finditer(text)]


def catalogue_files(directory):
    return {p.stem: p for p in sorted(Path(directory).glob("*.tsv"))}
