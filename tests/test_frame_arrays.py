"""Arrays in the frame loop against the general row loop: ARRAY statements,
element reads and targets, calls that an array shadows, dim() and vname(),
each edge case run through both loops, which must give the same output
tables or the same diagnostic. The expected kind of outcome (and a part of
the failure's text) makes sure each case reaches what it is meant to, and
that the frame loop runs it rather than handing it to the general loop.
"""

from __future__ import annotations

import datetime

import pyarrow as pa
import pytest

from test_loop_differential import outcome
from typed_program import (add, and_, array, assign, by, call, concat, dataset_options, div, do, element_target,
                           else_, end, eq, gt, if_, inline, lt, missing, mul, ne, neg, not_, num, or_, output_stmt,
                           retain, set_, string, sub, subscript, sum_, where)


def table() -> pa.Table:
    # Three batches, so that reads and writes cross batch edges; h picks
    # elements (12 is beyond every array here), big is beyond 2**53.
    columns = {
        "x": pa.array([1.5, None, -2.0, 4.0, float("nan"), 0.0], pa.float64()),
        "y": pa.array([None, 2.5, None, 1.0, 3.0, None], pa.float64()),
        "h": pa.array([1, 2, None, 3, 2, 1], pa.int64()),
        "s": pa.array(["a", "", None, "b c", "z", " "], pa.string()),
        "d": pa.array([datetime.date(2024, 1, k) for k in range(1, 7)], pa.date32()),
        "flag": pa.array([True, None, False, True, False, True], pa.bool_()),
        "big": pa.array([2**53 + 1, 1, 2, 3, 4, 5], pa.int64()),
        "lst": pa.array([[1], [], None, [2, 3], [4], [5]], pa.list_(pa.int64())),
    }
    whole = pa.table(columns)
    return pa.Table.from_batches(whole.slice(0, 2).to_batches() + whole.slice(2, 3).to_batches()
                                 + whole.slice(5).to_batches())


def loop(variable, start, stop, *body):
    return [do(variable, start, stop), *body, end()]


def if_do(condition, *body):
    return [if_(condition, then_do=True), *body, end()]


NUMS = array("a", ["x", "y", "v1"])
CASES = {
    # The common idiom: missing elements set to 0 and summed.
    "fill and total": [NUMS, assign("total", 0),
                       *loop("i", 1, call("dim", "a"),
                             if_(call("missing", subscript("a", "i")), then=inline(assign(element_target("a", "i"), 0))),
                             assign("total", add("total", subscript("a", "i"))))],
    "sum statement over elements": [NUMS, *loop("i", 1, 3, sum_("total", subscript("a", "i"))),
                                    assign(element_target("a", 2), 10), sum_("y", 1)],
    "character array": [array("t", ["s", "v3"]), assign("v3", string("q")),
                        *loop("i", 1, 2, assign(element_target("t", "i"), call("upcase", concat(subscript("t", "i"), "i"))))],
    "nested loops over two arrays": [NUMS, array("b", ["h", "v2"]),
                                     *loop("i", 1, 2, *loop("j", 1, 3, sum_("total", mul(subscript("b", "i"),
                                                                                         subscript("a", "j")))))],
    "element compared in an IF chain": [array("a", ["y", "h", "v1"]),
                                        *loop("i", 1, 3, if_(gt(subscript("a", "i"), 1), then=inline(sum_("n", 1))),
                                              else_(inline(sum_("m", 1))))],
    "element compared with NaN": [NUMS, *loop("i", 1, 3, if_(lt(subscript("a", "i"), 5), then=inline(sum_("n", 1))))],
    "subsetting IF on an element inside a loop": [NUMS, *loop("i", 1, 2, if_(ne(subscript("a", "i"), 2.5), subset=True))],
    "element written then read in the same iteration": [
        NUMS, *loop("i", 1, 3, assign(element_target("a", "i"), add(subscript("a", "i"), "i")),
                    assign("total", add(subscript("a", "i"), mul(subscript("a", "i"), 2))))],
    "constant, name, automatic and expression indexes": [
        NUMS, assign("p", subscript("a", 2)), if_(not_(call("missing", "h")), then=inline(assign("q", subscript("a", "h")))),
        assign("r", subscript("a", call("min", "_N_", 3))), assign("w", add(subscript("a", 1), subscript("a", 3.9)))],
    "negated and inverted elements": [NUMS, assign("p", neg(subscript("a", 1))), assign("q", not_(subscript("a", 2)))],
    "element of a date, a boolean and a text": [array("m", ["d", "flag", "s"]),
                                                *loop("i", 1, 3, if_(call("missing", subscript("m", "i")),
                                                                     then=inline(sum_("n", 1))))],
    "missing() of NaN, names and literals": [NUMS, if_(call("missing", "x"), then=inline(assign("p", 1))),
                                             if_(call("missing", subscript("a", 2)), then=inline(assign("q", 1))),
                                             if_(call("missing", missing()), then=inline(assign("r", 1))),
                                             if_(call("missing", "s"), then=inline(assign("w", 1)))],
    "redefined in the same row": [NUMS, assign("p", subscript("a", 1)), array("a", ["y", "x"]),
                                  assign("q", subscript("a", 1)), assign("n", call("dim", "a"))],
    "definition kept for later rows": [if_(gt("_N_", 1), then=inline(assign("p", subscript("a", 1)))),
                                       *if_do(eq("_N_", 1), array("a", ["y"])), array("b", ["x"]),
                                       if_(eq("_N_", 3), then=inline(assign("q", subscript("b", 1))))],
    "array defined in a loop body": [*loop("i", 1, 2, array("a", ["x", "y"]), sum_("total", subscript("a", "i")))],
    "array of no elements": [array("z", []), assign("n", call("dim", "z"))],
    "dim forms": [NUMS, assign("p", call("dim", subscript("a", 99))), assign("q", call("dim", call("a", 99))),
                  assign("r", sub(call("dim", "a"), 1)), if_(gt(call("dim", "a"), 2), then=inline(assign("w", 1)))],
    "vname forms": [array("a", ["X", " y ", "v1"]), assign("p", call("vname", subscript("a", 2))),
                    assign("q", call("vname", call("a", 1))), assign("r", call("vname", subscript("a", string("3"))))],
    "elements named with another case": [array("a", ["X", "Y"]), assign(element_target("a", 2), subscript("a", 1))],
    # Row 1 calls the builtin, the later rows read element 1.
    "an array shadows a builtin once defined": [assign("p", call("abs", 1)), array("abs", ["x", "y"]),
                                                assign("q", call("abs", 2)), assign("r", call("max", "x", -2))],
    "the next row reads abs(-2) as an element": [assign("p", call("abs", -2)), array("abs", ["x", "y"])],
    "an array named missing shadows missing()": [array("missing", ["y"]),
                                                 if_(call("missing", 1), then=inline(assign("p", 1)))],
    "an element that is the loop variable": [array("a", ["i", "x"]), *loop("i", 1, 3, assign(element_target("a", 1), 5),
                                                                           sum_("n", 1))],
    "retained element": [retain("v1"), NUMS, if_(eq("_N_", 2), then=inline(assign(element_target("a", 3), 7))),
                         sum_("n", subscript("a", 3))],
    "SUM of a name written through its element": [NUMS, assign(element_target("a", 3), 4), sum_("v1", 1)],
    "element named like a format": [array("a", ["best.", "x"]), assign("p", subscript("a", 1))],
    "big integer element in arithmetic": [array("a", ["big", "x"]), assign("p", add(subscript("a", 1), 0))],
    "element written with a text": [NUMS, assign(element_target("a", 1), string("t"))],
    # A column that an element target writes is never read from its batch
    # in place, in a chunk of rows or by the output.
    "a column an element writes, read as a column": [
        NUMS, if_(eq("h", 2), then=inline(assign(element_target("a", 1), 100))), assign("p", add(mul("x", 2), 1)),
        if_(gt("x", 50), then=inline(assign("q", 1))), if_(call("missing", "x"), then=inline(assign("r", 1)))],
    # Failures: the text, at the first row that reaches them.
    "index beyond the array": [NUMS, assign("p", subscript("a", mul("h", 2)))],
    "missing index": [NUMS, if_(eq("_N_", 2), then=inline(assign("p", subscript("a", "x"))))],
    "NaN index": [NUMS, assign("p", subscript("a", div(0, 0)))],
    "huge index": [NUMS, assign("p", subscript("a", 1e30))],
    "huge negative index": [NUMS, assign(element_target("a", -1e30), 1)],
    "text index": [NUMS, assign("p", subscript("a", string("2"))), assign("q", subscript("a", string("two")))],
    "boolean index": [NUMS, assign("p", subscript("a", "flag"))],
    "index beyond doubles": [NUMS, assign("p", subscript("a", "big"))],
    "read before the ARRAY statement": [assign("p", subscript("a", 1)), NUMS],
    "array names are case-sensitive": [NUMS, assign("p", subscript("A", 1))],
    "dim of a name without ARRAY statement": [assign("p", call("dim", "nope"))],
    "dim of a literal": [NUMS, assign("p", call("dim", 1))],
    "dim of two arguments": [NUMS, assign("p", call("dim", "a", "a"))],
    "vname of a name": [NUMS, assign("p", call("vname", "x"))],
    "vname of a call before the array": [assign("p", call("vname", call("a", 1))), NUMS],
    "vname without argument": [NUMS, assign("p", call("vname"))],
    "vname beyond the array": [NUMS, assign("p", call("vname", subscript("a", 4)))],
    "element target: the value fails first": [NUMS, assign(element_target("a", call("nosuch")), call("nosuch2"))],
    "element target: the index fails": [NUMS, assign(element_target("a", string("two")), 1)],
    "element target beyond the array": [NUMS, *loop("i", 1, 4, assign(element_target("a", "i"), "i"))],
    "element in the WHERE statement": [where(gt(subscript("a", 1), 0)), NUMS],
    "name that trims to nothing, read": [array("a", ["x", "  "]), assign("p", subscript("a", 2))],
    "name that trims to nothing, written": [array("a", ["x", "  "]), assign(element_target("a", 2), 1)],
    "name that trims to nothing, vname and dim": [array("a", ["x", "  "]), assign("p", call("vname", subscript("a", 2))),
                                                  assign("q", call("dim", "a"))],
}
FAILS = {
    "the next row reads abs(-2) as an element": "array index out of bounds: abs[-2]",
    "element compared with NaN": "comparison failed",
    "index beyond the array": "array index out of bounds: a[4]",
    "missing index": "array index out of bounds: a[0]",
    "NaN index": "array index out of bounds: a[0]",
    "huge index": "array index out of bounds: a[9223372036854775807]",
    "huge negative index": "array index out of bounds: a[-9223372036854775808]",
    "text index": "numeric value required, got 'two'",
    "boolean index": "array index out of bounds: a[0]",
    "index beyond doubles": "9007199254740993",
    "read before the ARRAY statement": "array is not defined: a",
    "array names are case-sensitive": "array is not defined: A",
    "dim of a name without ARRAY statement": "array is not defined: nope",
    "dim of a literal": "dim() expects an array name",
    "dim of two arguments": "dim() expects 1 argument",
    "vname of a name": "vname() expects an array element",
    "vname of a call before the array": "vname() expects an array element",
    "vname without argument": "vname() expects 1 argument",
    "vname beyond the array": "array index out of bounds: a[4]",
    "element target: the value fails first": "unsupported function: nosuch2",
    "element target: the index fails": "numeric value required, got 'two'",
    "element target beyond the array": "array index out of bounds: a[4]",
    "element in the WHERE statement": "array is not defined: a",
    "name that trims to nothing, read": "logical name must not be empty",
    "name that trims to nothing, written": "logical name must not be empty",
    "big integer element in arithmetic": "9007199254740993",
}

OPTIONS = {"output_targets": ("OUT",), "effective_output_options": {"OUT": dataset_options()}}


@pytest.mark.parametrize("name", CASES)
@pytest.mark.parametrize("sources", [("t",), ("t", "t2")], ids=["one source", "two sources"])
def test_arrays_agree_with_the_general_loop(monkeypatch, name, sources):
    # The second source has no x and no s: their elements read as missing there.
    statements = [set_(*sources), *CASES[name]]
    frame = outcome(monkeypatch, "frame", statements, table(), OPTIONS)
    if name in FAILS:
        assert frame[0] == "diagnostics" and FAILS[name] in frame[1][0]["message"], frame
    else:
        assert frame[0] == "tables", frame
    assert frame == outcome(monkeypatch, "general", statements, table(), OPTIONS)


@pytest.mark.parametrize("statements, kind", [
    ([array("a", ["lst", "x"]), assign("p", subscript("a", 2))], "tables"),
    ([array("a", ["lst", "x"]), assign("p", subscript("a", 1))], "diagnostics"),
    ([array("a", ["lst", "x"]), if_(call("missing", subscript("a", 1)), subset=True)], "diagnostics"),
    ([array("a", ["lst", "x"]), assign(element_target("a", 1), 5), assign("p", subscript("a", 1))], "tables"),
    ([array("a", ["_N_", "x"]), assign(element_target("a", 1), 5)], "tables"),
    ([array("a", ["_N_", "x"]), assign("p", add(subscript("a", 1), 1))], "tables"),
], ids=["an element beside a nested one", "a nested column read through an element",
        "missing() of a nested element", "a nested column written through an element, then read",
        "an element named like an automatic variable, written", "an element named like an automatic variable, read"])
def test_arrays_over_nested_and_automatic_names_agree_with_the_general_loop(monkeypatch, statements, kind):
    # A nested cell read through an element fails as a name read on its own
    # does; an element named like an automatic variable reads the automatic.
    statements = [set_("t"), *statements]
    frame = outcome(monkeypatch, "frame", statements, table(), OPTIONS)
    assert frame[0] == kind, frame
    assert frame == outcome(monkeypatch, "general", statements, table(), OPTIONS)
