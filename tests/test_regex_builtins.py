"""prxmatch() and prxchange() through real steps."""

import pyarrow as pa
import pytest

from builtin_steps import column, failure
from typed_program import assign, call, string

TEXTS = [("in", pa.table({"t": ["äb", "xyz", "hello world", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!"]}))]


@pytest.mark.parametrize(
    "value, expected",
    [
        pytest.param(call("prxmatch", string("/B/i"), "t"), [2, 0, 0, 0], id="positions_in_characters"),
        pytest.param(call("prxmatch", string("/(a+)+$/"), "t"), [0, 0, 0, 0], id="no_backtracking_blowup"),
        pytest.param(call("prxmatch", string(r"/\w\s\w/"), "t"), [0, 0, 5, 0], id="classes"),
        pytest.param(
            call("prxchange", string(r"s/(?<first>\w+) (\w+)/$2 ${first}!/"), -1, "t"),
            ["äb", "xyz", "world hello!", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!"],
            id="template",
        ),
        pytest.param(
            call("prxchange", string("s/x*/-/"), 0, "t"),
            ["-ä-b-", "-y-z-", "-h-e-l-l-o- -w-o-r-l-d-", "-" + "-".join("a" * 30) + "-!-"],
            id="empty_matches",
        ),
        pytest.param(call("prxchange", string("s/[ab]/c/"), 2, "t"),
                     ["äc", "xyz", "hello world", "cc" + "a" * 28 + "!"], id="rounds"),
    ],
)
def test_patterns(value, expected):
    assert column([assign("y", value)], "y", TEXTS) == expected


@pytest.mark.parametrize(
    "value, message",
    [
        pytest.param(call("prxmatch", string("/a/q"), "t"), "Unsupported PRX flag: q", id="flag"),
        pytest.param(call("prxmatch", string("/(/"), "t"), "Invalid prxmatch pattern: missing ): (", id="syntax"),
        pytest.param(call("prxchange", string("s/a/b"), 0, "t"), "prxchange pattern is missing closing separator",
                     id="closing_separator"),
        pytest.param(call("prxmatch", string("(" * 251 + "a" + ")" * 251), "t"),
                     "Invalid prxmatch pattern: pattern nesting limit exceeded: the pattern nests 251 levels deep, "
                     "more than 250", id="nesting"),
        pytest.param(call("prxchange", string("s/x*/y/"), 1e18, "t"),
                     "prxchange() rounds would process more than 2147483648 bytes of text", id="endless_rounds"),
    ],
)
def test_failures(value, message):
    assert failure([assign("y", value)], TEXTS).endswith(message)
