"""Judges the reports that AddressSanitizer, LeakSanitizer and UBSan wrote
during a test run (tools/test.sh points their log_path at one directory).

Any memory error or undefined-behaviour report fails the run. Leak reports
are sorted by who allocated the memory: the interpreter and the libraries it
loads (pyarrow among them) keep allocations of their own until the process
ends, and the leak checker reports those too (it cannot see the pointers
that the interpreter's own arenas hold). A leak counts only when the innermost
frame that is not the allocator, the C++ or C library or the interpreter
belongs to the engine or to a test. Memory that Python code allocated while
running (an import, a callable) belongs to the interpreter, and so does its
start-up in the tests' main().

Usage: python tools/sanitizer_logs.py ROOT LOG...   (exit status 1: failed)
"""

from __future__ import annotations

import re
import sys

FRAME = re.compile(r"^\s+#\d+ ")
RECORD_START = re.compile(r"^(Direct|Indirect) leak of ")
ERRORS = re.compile(r"ERROR: AddressSanitizer|runtime error:")
PYTHON_CODE = re.compile(r"_PyEval_EvalFrameDefault|PyImport_|PyEval_EvalCode")
PASSED_OVER = re.compile(
    r"libsanitizer|asan_|__interceptor_|libstdc\+\+|/usr/include/c\+\+/|libc\.so|libgcc|libpython3"
    r"| (?:Objects|Python|Modules|Parser|Include)/[^ ]+:\d+"
)


def owner(frame: str, root: str) -> str:
    """'engine', 'test', 'startup' or 'other' for a frame that decides."""
    if "tarnvel::" in frame or "tarnvel_native.cpython" in frame or f"{root}/src/" in frame:
        return "engine"
    if f"{root}/tests/" in frame:
        return "startup" if "test_main.cpp" in frame else "test"
    return "other"


def leak_records(text: str):
    record: list[str] = []
    for line in text.splitlines():
        if RECORD_START.match(line):
            if record:
                yield record
            record = [line]
        elif record and FRAME.match(line):
            record.append(line)
        elif record:
            yield record
            record = []
    if record:
        yield record


def deciding_owner(record: list[str], root: str) -> str:
    for frame in record[1:]:
        if PYTHON_CODE.search(frame):
            return "other"
        if PASSED_OVER.search(frame):
            continue
        return owner(frame, root)
    return "other"


def main(argv: list[str]) -> int:
    root = argv[1].rstrip("/")
    failed = False
    ignored = 0
    for path in argv[2:]:
        with open(path, encoding="utf-8", errors="replace") as log:
            text = log.read()
        if ERRORS.search(text):
            print(f"{path}:\n{text}")
            failed = True
            continue
        for record in leak_records(text):
            if deciding_owner(record, root) in ("engine", "test"):
                print("\n".join(record) + "\n")
                failed = True
            else:
                ignored += 1
    if ignored:
        print(f"sanitizer logs: {ignored} leak report(s) of the interpreter and its libraries passed over")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
