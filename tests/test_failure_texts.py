"""Failing steps through the frame loop and the general loop (the
reference): the same failure, word for word, naming the same column and
cause. Each case also names what the text must mention, so that a change
that moved both loops the same wrong way is caught as well.

The cases are steps whose failure depends on the order in which names are
looked up: RETAIN lists with automatic variables, blank names and list
columns; binary operators whose right operand is a name that cannot be
read while the left one fails; BY of a name an automatic variable shadows;
columns of types the engine does not read (binary, duration), shown under
another name by RENAME.
"""

from __future__ import annotations

import pyarrow as pa
import pytest

from test_frame_statements import undecodable_table
from test_loop_differential import outcome
from typed_program import (add, and_, assign, by, call, dataset_options, dataset_ref, drop, fmt, ge, gt, if_, inline,
                           lt, mul, or_, output_stmt, rename, retain, set_, string, sub, sum_, where, where_null)

BINARY = "invalid source binding for logical column 'v'"
DURATION = "invalid source binding for logical column 'du'"
BLANK = "invalid logical column alias ' '"


def unread_table() -> pa.Table:
    """Two rows, in two batches: numbers and texts, a list column, and a
    binary and a duration column, which the engine does not read."""
    table = pa.table({
        "g": pa.array([1, 1], pa.int64()),
        "x": pa.array([1.0, 2.0], pa.float64()),
        "s": pa.array(["a", "b"], pa.string()),
        "lst": pa.array([[1], [2, 3]], pa.list_(pa.int64())),
        "v": pa.array([b"a", None], pa.binary()),
        "du": pa.array([1, None], pa.duration("s")),
    })
    return pa.Table.from_batches([b for part in (table.slice(0, 1), table.slice(1)) for b in part.to_batches()])


def options(suppress=False, **target):
    return {"output_targets": ("OUT",), "effective_output_options": {"OUT": dataset_options(**target)},
            "suppress_implicit_output": suppress}


def with_in(in_var):
    return set_(dataset_ref("t", in_var=in_var))


def failing_left():
    """year() of a name no source binds: 'date value required'."""
    return add(call("year", "d"), 1)


# {case: (statements, options, what the failure must mention)}
CASES = {
    # RETAIN saving a list cell names the list column, wherever automatic
    # variables stand before it in the list.
    "RETAIN: IN= variable, then a list column": (
        [with_in("e"), retain("E", "x", "lst")], options(), "column 'lst' must be scalar"),
    "RETAIN: END= variable, then a list column": (
        [set_("t", end="e"), retain("e", "lst")], options(), "column 'lst' must be scalar"),
    "RETAIN: INDSNAME= variable, then a list column": (
        [set_("t", indsname="src"), retain("src", "x", "lst")], options(), "column 'lst' must be scalar"),
    "RETAIN: _N_ and _ERROR_, then a list column": (
        [set_("t"), retain("_N_", "_error_", "x", "lst")], options(), "column 'lst' must be scalar"),
    "RETAIN: a FIRST. flag, then a list column": (
        [set_("t"), by("g"), retain("first.g", "lst")], options(), "column 'lst' must be scalar"),
    # RETAIN looks its names up in order: the first that fails is reported.
    "RETAIN: a binary column, then a blank name": ([set_("t"), retain("v", " ")], options(), BINARY),
    "RETAIN: a duration column after a list, then a blank name": (
        [set_("t"), retain("lst", "du", " ")], options(), DURATION),
    "RETAIN: a blank name, then a binary column": ([set_("t"), retain(" ", "v")], options(), BLANK),
    "RETAIN: a blank IN= variable before both": (
        [with_in(" "), retain("v", " ")], options(), "invalid logical column alias ''"),
    # A binary operator looks up both operands' names before it evaluates
    # a left operand that is not a name or literal.
    "IF: failing left, binary column right": (
        [set_("t"), if_(gt(failing_left(), "v"), then=inline(assign("y", 1)))], options(), BINARY),
    "IF: failing left, blank name right": (
        [set_("t"), if_(gt(failing_left(), " "), then=inline(assign("y", 1)))], options(), BLANK),
    "IF: swapped operands": (
        [set_("t"), if_(gt("v", failing_left()), then=inline(assign("y", 1)))], options(), BINARY),
    "assignment: input() failing, duration column right": (
        [set_("t"), assign("y", add(call("input", string("z"), fmt("best.")), "du"))], options(), DURATION),
    "assignment: apply() raising, binary column right": (
        [set_("t"), assign("y", mul(call("apply", string("boom")), "v"))], options(), BINARY),
    "assignment: 'a' - 1, AND a binary column": (
        [set_("t"), assign("y", and_(sub(string("a"), 1), "v"))], options(), BINARY),
    "assignment: nested failing left, comparison": (
        [set_("t"), assign("y", ge(mul(failing_left(), 2), "v"))], options(), BINARY),
    "assignment: a list cell left, blank name right": ([set_("t"), assign("y", add("lst", " "))], options(), BLANK),
    "assignment: a binary column left, blank name right": (
        [set_("t"), assign("y", add("v", " "))], options(), BINARY),
    "WHERE: 'a' - 1, OR a binary column": ([set_("t"), where(or_(sub(string("a"), 1), "v"))], options(), BINARY),
    "SUM: failing left, blank name right": (
        [set_("t"), sum_("tot", lt(sub(string("a"), 1), " "))], options(), BLANK),
    # The left operand's own failure where the right name reads.
    "assignment: failing left, a float column right": (
        [set_("t"), assign("y", gt(failing_left(), "x"))], options(), "date value required"),
    "assignment: failing left, a binary column written before": (
        [set_("t"), assign("v", 1), assign("y", gt(failing_left(), "v"))], options(), "date value required"),
    # BY of a name an automatic variable shadows compares the automatic
    # value with the neighbouring rows' source cells, which fail.
    "BY of an END= variable's name, a binary column": ([set_("t", end="v"), by("v")], options(), BINARY),
    "BY of an IN= variable's name, a list column": (
        [with_in("lst"), by("lst")], options(), "column 'lst' during BY"),
    # A column that does not decode names its name in the output's view.
    "RENAME statement of a binary column": ([set_("t"), rename({"v": "v_r"})], options(), "column 'v_r'"),
    "RENAME statement of a duration column": (
        [set_("t"), drop("v"), rename({"du": "du_r"})], options(), "column 'du_r'"),
    "RENAME= of the target": ([set_("t")], options(rename={"v": "v_r"}), "column 'v_r'"),
    "RENAME statement, then RENAME= of the target": (
        [set_("t"), rename({"v": "a"})], options(rename={"a": "b"}), "column 'b'"),
    "RENAME statement, the row written by OUTPUT": (
        [set_("t"), rename({"v": "v_r"}), output_stmt()], options(suppress=True), "column 'v_r'"),
    "RENAME=, a column showing an IN= variable": (
        [with_in("x"), assign("y", 1)], options(rename={"v": "v_r"}), "column 'v_r'"),
    "RENAME= and WHERE= of the renamed column": (
        [set_("t")], options(rename={"v": "v_r"}, where=where_null("v_r")), "column 'v_r'"),
}


@pytest.mark.parametrize("case", CASES)
def test_failures_name_the_general_loops_column_and_cause(monkeypatch, case):
    statements, step_options, named = CASES[case]
    registry = {"boom": lambda *args: 1 / 0}
    frame = outcome(monkeypatch, "frame", statements, unread_table(), step_options, apply_registry=registry)
    general = outcome(monkeypatch, "general", statements, unread_table(), step_options, apply_registry=registry)
    assert frame == general
    kind, detail = frame
    assert kind in ("ValueError", "diagnostics"), frame
    text = detail if kind == "ValueError" else detail[0]["message"]
    assert named in text, text


# A date column that fails to decode in one batch of two: the first row
# fails on it only when its batch is the first.
@pytest.mark.parametrize("later", [False, True], ids=["first batch", "second batch"])
@pytest.mark.parametrize("statements, first, second", [
    ([retain("x", "d", " ")], "column 'd'", BLANK),
    ([assign("y", add(sub(string("a"), 1), "d"))], "column 'd'", "numeric value required"),
    ([if_(gt(add(sub(string("a"), 1), 1), " "), then=inline(assign("y", 1)))], BLANK, BLANK),
], ids=["RETAIN before a blank name", "operand", "blank operand"])
def test_a_column_failing_in_one_batch(monkeypatch, statements, first, second, later):
    frame = outcome(monkeypatch, "frame", [set_("t"), *statements], undecodable_table(later), options())
    assert frame == outcome(monkeypatch, "general", [set_("t"), *statements], undecodable_table(later), options())
    kind, detail = frame
    text = detail if kind == "ValueError" else detail[0]["message"]
    assert (second if later else first) in text, text
