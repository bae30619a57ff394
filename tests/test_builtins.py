"""The numeric, date and string builtins through real steps: arguments
read from Arrow columns of many types (nulls included), Unicode and
ill-formed UTF-8 text from string columns, and the diagnostics a failing
builtin call becomes."""

import datetime
import math
import struct
from decimal import Decimal

import pyarrow as pa
import pytest

import tarnvel_native as tn
from builtin_steps import column, failure
from steps import diagnostic, payload
from typed_program import assign, assign_shown, call, concat, if_, keep, num, set_, string

D = datetime.date
T = datetime.time


def results(expression, table):
    """y = expression over every row of the table; the values of y (the
    only output column). Output floats are snapped to at most 13 decimals."""
    return column([assign("y", expression), keep("y")], "y", [("in", table)])


def failure_message(statements, table):
    return failure(statements, [("in", table)])


# --- numbers from Arrow columns of several types ------------------------------

MIXED = pa.table({
    "i": pa.array([1, None, -3, None], pa.int64()),
    "u": pa.array([16, None, 4, None], pa.uint32()),
    "f": pa.array([2.5, None, float("nan"), None], pa.float64()),
    "h": pa.array([0.1, None, -0.5, None], pa.float32()),
    "s": pa.array(["3", "", "1e1", None], pa.string()),
    "b": pa.array([True, None, False, None], pa.bool_()),
    "m": pa.array([Decimal("0.25"), None, Decimal("-1.50"), None], pa.decimal128(5, 2)),
    "k": pa.array(["4", None, "", "7"]).dictionary_encode(),
})


@pytest.mark.parametrize(
    "expression, expected",
    [
        # Every present argument counts, whatever its Arrow type; nulls and
        # empty texts are left out.
        (call("sum", "i", "u", "f", "s", "b", "m", "k"), [27.75, 0.0, math.nan, 7.0]),
        (call("sum", "i", "u", "s", "b", "m", "k"), [25.25, 0.0, 9.5, 7.0]),
        (call("mean", "i", "u", "b", "m"), [4.5625, math.nan, -0.125, math.nan]),
        # A NaN among the values never decides max or min.
        (call("max", "i", "f", "u"), [16.0, None, 4.0, None]),
        (call("min", "f", "i", "s"), [1.0, None, -3.0, None]),
        (call("nmiss", "i", "u", "f", "h", "s", "b", "m", "k"), [0.0, 8.0, 1.0, 7.0]),
        (call("CMISS", "s", "k"), [0.0, 2.0, 1.0, 1.0]),
        (call("missing", "f"), [False, True, False, True]),
        (call("missing", "s"), [False, True, False, True]),
        # Missing arguments read as 0 here ...
        (call("abs", "i"), [1.0, 0.0, 3.0, 0.0]),
        (call("exp", "m"), [1.284025416688, 1.0, 0.223130160148, 1.0]),
        (call("sqrt", "u"), [4.0, 0.0, 2.0, 0.0]),
        (call("sign", "f"), [1.0, 0.0, 0.0, 0.0]),
        (call("round", "f", "i"), [3.0, 0.0, math.nan, 0.0]),
        # ... and give a missing result here.
        (call("pow", "i", 2), [1.0, None, 9.0, None]),
        (call("mod", 7, "u"), [7.0, None, 3.0, None]),
        # Float32 values are widened exactly (not read back as 0.1).
        (call("abs", "h"), [0.10000000149, 0.0, 0.5, 0.0]),
        (call("int", "m"), [0.0, 0.0, -1.0, 0.0]),
    ],
)
def test_numeric_builtins_over_arrow_columns(expression, expected):
    out = results(expression, MIXED)
    assert len(out) == len(expected)
    for got, want in zip(out, expected):
        if isinstance(want, float) and math.isnan(want):
            assert isinstance(got, float) and math.isnan(got), out
        else:
            assert got == want, out


# --- dates and times from Arrow columns -----------------------------------------

DATES = pa.table({
    "d": pa.array([D(2024, 2, 29), D(2024, 1, 31), D(2024, 12, 31)], pa.date32()),
    "e": pa.array([D(2024, 3, 1), D(2025, 2, 1), D(2024, 1, 1)], pa.date64()),
    "t": pa.array([T(12, 30), T(0, 0, 36), None], pa.time32("s")),
    "tm": pa.array([T(13, 45, 0, 999000), T(23, 59, 59), T(0, 0)], pa.time32("ms")),
    "ds": pa.array(["2024-02-29", "0001-01-01", "9999-12-31"]),
    "iv": pa.array(["DAY", "Month", "yEaR"]),
    "mo": pa.array([2, 1, 12], pa.int64()),
    "dy": pa.array([29.9, 1.9, 31], pa.float64()),
    "yr": pa.array([2024, None, -262143], pa.int64()),
})


@pytest.mark.parametrize(
    "expression, expected",
    [
        (call("year", "d"), [2024.0, 2024.0, 2024.0]),
        (call("year", "e"), [2024.0, 2025.0, 2024.0]),
        (call("year", "ds"), [2024.0, 1.0, 9999.0]),
        (call("hour", "t"), [12.5, 0.01, None]),
        (call("hour", "tm"), [13.75, 23.9997222222, 0.0]),
        (call("intck", string("day"), "d", "e"), [1.0, 367.0, -365.0]),
        (call("intck", "iv", "e", string("2024-02-29")), [-1.0, -12.0, 0.0]),
        (call("intck", string("month"), "ds", "e"), [1.0, 24289.0, -95711.0]),
        # A missing year reads as 0; the calendar's first year is reachable.
        (call("year", call("mdy", "mo", "dy", "yr")), [2024.0, 0.0, -262143.0]),
        (call("mdy", "mo", "dy", 2024), [D(2024, 2, 29), D(2024, 1, 1), D(2024, 12, 31)]),
    ],
)
def test_date_builtins_over_arrow_columns(expression, expected):
    assert results(expression, DATES) == expected


# --- text from Arrow string columns -------------------------------------------------

@pytest.mark.parametrize(
    "expression, values, expected",
    [
        (call("upcase", "s"), ["straße", None], ["STRASSE", ""]),
        (call("lowcase", "s"), ["ΟΔΟΣ ΚΑΛΟΣ"], ["οδος καλος"]),
        (call("length", "s"), ["e\u0301", "", None, "   ", "日本"], [2.0, 0.0, 0.0, 3.0, 2.0]),
        (call("propcase", "s"), ["hello  wORLD o'neil", "ßa"], ["Hello  World O'neil", "SSa"]),
        (call("trim", "s"), ["\u00a0\u3000 a b\u2003\t"], ["a b"]),
        (call("compress", "s"), ["a\u00a0b\u3000c d"], ["abcd"]),
        (call("reverse", "s"), ["añb日"], ["日bña"]),
        (call("substr", "s", 3, 2), ["日本語テキスト"], ["語テ"]),
        (call("index", "s", string("テ")), ["日本語テキスト"], [4.0]),
        # The position of a case-insensitive match counts characters of the
        # text as given, although İ lowers to two characters.
        (call("find", "s", string("Y"), 1, string("i")), ["xİy", "İİy"], [3.0, 3.0]),
        (call("find", "s", string("i"), 1, string("I")), ["xİy"], [2.0]),
        (call("scan", "s", 2), ["a b\tc d"], ["b\tc"]),
        (call("countw", "s", string(",")), ["a,b,,c", None], [3.0, 0.0]),
        (call("tranwrd", "s", string("ß"), string("ss")), ["straße"], ["strasse"]),
        (call("translate", "s", string("xy"), string("ßö")), ["ßöß"], ["xyx"]),
        (call("repeat", "s", 2.9), ["é", None], ["éé", ""]),
        (call("cat", "s", string("|")), [None, "a "], ["|", "a |"]),
        (call("cats", "s", string("|")), ["\u3000a ", None], ["a|", "|"]),
    ],
)
@pytest.mark.parametrize("arrow_type", ["string", "large_string", "dictionary"])
def test_string_builtins_over_arrow_text(expression, values, expected, arrow_type):
    if arrow_type == "dictionary":
        array = pa.array(values, pa.string()).dictionary_encode()
    else:
        array = pa.array(values, getattr(pa, arrow_type)())
    assert results(expression, pa.table({"s": array})) == expected


def test_values_of_several_arrow_types_as_text():
    table = pa.table({
        "s": ["a", None],
        "i": pa.array([-1, None], pa.int64()),
        "u": pa.array([18446744073709551615, None], pa.uint64()),
        "f": pa.array([2.5, None], pa.float64()),
        "b": pa.array([True, None], pa.bool_()),
        "d": pa.array([D(2024, 1, 15), None], pa.date32()),
        "t": pa.array([T(9, 5, 7), None], pa.time32("s")),
        "m": pa.array([Decimal("1.50"), None], pa.decimal128(5, 2)),
    })
    out = results(call("catx", string("/"), "s", "i", "u", "f", "b", "d", "t", "m"), table)
    assert out == ["a/-1/18446744073709551615/2.5/true/2024-01-15/09:05:07/1.50", ""]
    assert results(call("cat", "i", "s", "f"), table) == ["-1a2.5", ""]


def ill_formed_strings(*items):
    """A string array holding the given bytes unchecked (pyarrow validates
    nothing when an array is built from buffers)."""
    offsets = [0]
    for item in items:
        offsets.append(offsets[-1] + len(item))
    buffers = [None, pa.py_buffer(struct.pack(f"<{len(offsets)}i", *offsets)), pa.py_buffer(b"".join(items))]
    return pa.Array.from_buffers(pa.string(), len(items), buffers)


ILL_FORMED = pa.table({"s": ill_formed_strings(b"a\xffb", b"\xe6\x97x", b"\xc3", b"\xf0\x9f\x98")})


@pytest.mark.parametrize(
    "expression, expected",
    [
        # Each ill-formed sequence counts as one character.
        (call("length", "s"), [3.0, 2.0, 1.0, 1.0]),
        (call("length", call("substr", "s", 2)), [2.0, 1.0, 0.0, 0.0]),
        (call("index", "s", string("b")), [3.0, 0.0, 0.0, 0.0]),
        (call("find", "s", string("X"), 1, string("i")), [0.0, 2.0, 0.0, 0.0]),
        (call("countw", "s"), [1.0, 1.0, 1.0, 1.0]),
        (call("upcase", "s"), ["A\ufffdB", "\ufffdX", "\ufffd", "\ufffd"]),
        (call("reverse", "s"), ["b\ufffda", "x\ufffd", "\ufffd", "\ufffd"]),
    ],
)
def test_ill_formed_utf8_from_a_string_column(expression, expected):
    assert results(expression, ILL_FORMED) == expected


def test_ill_formed_text_kept_by_a_builtin_fails_at_export_not_before():
    statements = [set_("in"), assign("y", call("trim", "s")), keep("y")]
    d = diagnostic(tn.execute_block(payload(statements, {"in": ILL_FORMED})))
    assert (d["code"], d["location"]) == ("RUNTIME_VORN_NATIVE_EXECUTION_FAILED", "output_streams")
    assert d["message"].startswith("Vorn native runtime failed to export output streams: ")


# --- failures as diagnostics ----------------------------------------------------------

def wrapped(shown, text):
    return f"Vorn statement execution failed: assignment expression failed: '{shown}': {text}"


@pytest.mark.parametrize(
    "shown, expression, table, message",
    [
        ("abs(s)", call("abs", "s"), pa.table({"s": ["1", "abc"]}), "numeric value required, got 'abc'"),
        ("abs(i)", call("abs", "i"), pa.table({"i": pa.array([2**53, 2**53 + 1], pa.int64())}),
         "exact integer requires lossless numeric coercion during numeric coercion: Integer(9007199254740993) "
         "cannot be represented losslessly as f64"),
        ("sum(m)", call("sum", "m"), pa.table({"m": pa.array([Decimal("1e30")], pa.decimal128(38, -2))}),
         "invalid source binding for logical column 'm' (source_id=SourceId(0), slot=0): "
         "unsupported Arrow source column type for native cursor: Decimal128(38, -2)"),
        ("substr(s, p)", call("substr", "s", "p"), pa.table({"s": ["abc"], "p": ["x"]}),
         "numeric value required, got 'x'"),
        ("repeat(s, n)", call("repeat", "s", "n"), pa.table({"s": ["ab", "ab"], "n": [3.0, 1e300]}),
         "repeat() result would exceed 2147483648 bytes"),
        ("repeat(s, n)", call("repeat", "s", "n"), pa.table({"s": ["ab"], "n": pa.array([2**62], pa.int64())}),
         "repeat() result would exceed 2147483648 bytes"),
        ("cat(s, ts)", call("cat", "s", "ts"), pa.table({"s": ["a"], "ts": pa.array([5], pa.timestamp("ms", "UTC"))}),
         'raw timestamp (value=5, unit=Millisecond, timezone=Some("UTC")) cannot be converted to text'),
        ("year(d)", call("year", "d"), pa.table({"d": pa.array([D(2024, 1, 1), None], pa.date32())}),
         "date value required"),
        ("year(ts)", call("year", "ts"), pa.table({"ts": pa.array([0], pa.timestamp("s"))}),
         "raw timestamp (value=0, unit=Second, timezone=None) cannot be converted to date"),
        ("hour(t)", call("hour", "t"), pa.table({"t": pa.array([T(1, 0)], pa.time64("us"))}),
         "hour() requires a time-like value"),
        ("hour(s)", call("hour", "s"), pa.table({"s": [" 25:00 "]}), "time value required, got '25:00'"),
        ("intck(iv, d, d)", call("intck", "iv", "d", "d"),
         pa.table({"iv": ["day", " day"], "d": pa.array([D(2024, 1, 1)] * 2, pa.date32())}),
         "unsupported intck interval:  day"),
        ("mdy(m, d, y)", call("mdy", "m", "d", "y"), pa.table({"m": [2, 2], "d": [29, 29], "y": [2024, 2023]}),
         "invalid date in mdy()"),
        ("mdy(m, d, y)", call("mdy", "m", "d", "y"), pa.table({"m": [12], "d": [31], "y": [262143]}),
         "invalid date in mdy()"),
        ("Foo(1)", call("Foo", 1), pa.table({"k": [1]}), "unsupported function: Foo"),
        ("SUBSTR(s)", call("SUBSTR", "s"), pa.table({"s": ["a"]}), "substr() expects 2 or 3 arguments"),
    ],
)
def test_builtin_failures_become_statement_diagnostics(shown, expression, table, message):
    assert failure_message([assign_shown("y", expression, shown)], table) == wrapped(shown, message)


def test_failure_of_an_inline_assignment_is_not_wrapped():
    table = pa.table({"s": ["1", "abc"]})
    statements = [if_(1, then=assign("y", call("abs", "s")))]
    assert failure_message(statements, table) == "Vorn statement execution failed: numeric value required, got 'abc'"


# --- arguments read in place ---------------------------------------------------
# A name argument is read where the row view keeps it (a text written by the
# step, a decoded source value) rather than copied; what a call sees must
# not change with that, whatever kind the value has and wherever it sits in
# a concatenation chain.

READ_IN_PLACE = pa.table({"t": ["src ", None], "x": [1.5, None], "d": pa.array(["k", "k"]).dictionary_encode()})


@pytest.mark.parametrize(
    "expression, expected",
    [
        (concat("w", "w"), ["ww", "ww"]),
        (concat("w", "x"), ["w1.5", "w"]),
        (concat("w", "x", "w", "t"), ["w1.5wsrc ", "ww"]),
        (concat("x", "w"), ["1.5w", "w"]),
        (concat("nothing", "w"), ["w", "w"]),
        (concat("t", "t", "d"), ["src src k", "k"]),
        (concat("w", string("!"), num(2)), ["w!2", "w!2"]),
        (call("catx", string("-"), "w", "x", "t", "w"), ["w-1.5-src-w", "w-w"]),
        (call("cats", "t", "w", "x"), ["srcw1.5", "w"]),
        (call("tranwrd", "w", "w", "t"), ["src ", ""]),
        (call("lowcase", call("cat", "t", "d")), ["src k", "k"]),
    ],
)
def test_arguments_read_in_place(expression, expected):
    out = column([assign("w", string("w")), assign("y", expression), keep("y")], "y", [("in", READ_IN_PLACE)])
    assert out == expected
