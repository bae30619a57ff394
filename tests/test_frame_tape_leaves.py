"""lag(), lead() and shift() beside every other kind of leaf in one
arithmetic expression: array elements (by a literal, a column and a loop
counter, in and out of range), dim(), automatic variables, constants and
calls, as values and as the values of element stores. A lag() of a leaf
makes its expression's tape a lagged one, which reads each kind of leaf in
its own way; lead() and shift() of a name take the long tape. Each case
runs through both loops, which must agree bit for bit, and gives the
values (or the failure) worked out by hand.
"""

from __future__ import annotations

import pyarrow as pa
import pytest

from exact_outputs import agree, floats_of
from typed_program import (add, array, assign, call, do, element_target, end, gt, if_, inline, mul, neg, num, set_,
                           string, sub, subscript)


def table() -> pa.Table:
    # Two batches, so that lag() and lead() cross a batch edge. i picks
    # q[1] or q[2]; h is out of q's range on the second and fourth rows.
    whole = pa.table({
        "x": pa.array([1.0, 2.0, 3.0, 4.0], pa.float64()),
        "a": pa.array([10.0, 20.0, 30.0, 40.0], pa.float64()),
        "b": pa.array([5, 6, 7, 8], pa.int64()),
        "i": pa.array([1, 2, 1, 2], pa.int64()),
        "h": pa.array([1, 3, 2, 0], pa.int64()),
        "s": pa.array(["5", "x", None, "2.5"], pa.string()),
    })
    return pa.Table.from_batches(whole.slice(0, 2).to_batches() + whole.slice(2).to_batches())


Q = array("q", ["a", "b"])
LAG = call("lag", "x")

# name: (statements after SET and ARRAY q{2} a b, {column: expected values}
# or the failure's text).
CASES = {
    "lag + literal element": ([assign("y", add(LAG, subscript("q", 1)))], {"y": [None, 21, 32, 43]}),
    "literal element + lag": ([assign("y", add(subscript("q", 2), LAG))], {"y": [None, 7, 9, 11]}),
    "lag + element below the range": ([assign("y", add(LAG, subscript("q", 0)))], "array index out of bounds: q[0]"),
    "lag + element beyond the range": ([assign("y", add(LAG, subscript("q", 3)))], "array index out of bounds: q[3]"),
    "lag * element by a column": ([assign("y", mul(LAG, subscript("q", "i")))], {"y": [None, 6, 60, 24]}),
    "lag + element by a column out of range on a row": ([assign("y", add(LAG, subscript("q", "h")))],
                                                        "array index out of bounds: q[3]"),
    "lag + element by a loop counter": ([do("j", 1, 2), assign("y", add(LAG, subscript("q", "j"))), end()],
                                        {"y": [6, 8, 10, 12]}),
    "lag + dim()": ([assign("y", add(LAG, call("dim", "q")))], {"y": [None, 3, 4, 5]}),
    "lag + automatic variable": ([assign("y", add(LAG, "_N_"))], {"y": [None, 3, 5, 7]}),
    "lag * constant": ([assign("y", mul(LAG, 2))], {"y": [None, 2, 4, 6]}),
    "lag + call": ([assign("y", add(LAG, call("abs", "b")))], {"y": [None, 7, 9, 11]}),
    "lag + lead": ([assign("y", add(LAG, call("lead", string("x"))))], {"y": [None, 4, 6, None]}),
    "lag - shift of a name": ([assign("y", sub(LAG, call("shift", string("x"), num(-1))))], {"y": [None, 0, 0, 0]}),
    "shift of a value + lag": ([assign("y", add(call("shift", "x", num(-2)), LAG))], {"y": [None, None, 3, 5]}),
    "lag of an automatic variable + element": ([assign("y", add(call("lag", "_N_"), subscript("q", 1)))],
                                               {"y": [None, 21, 32, 43]}),
    "lag with a default + element": ([assign("y", add(call("lag", "x", 1, 0), subscript("q", 1)))],
                                     {"y": [10, 21, 32, 43]}),
    "negated lag + element * constant": ([assign("y", add(neg(LAG), mul(subscript("q", 1), 2)))],
                                         {"y": [None, 39, 58, 77]}),
    "two lags and two elements": ([assign("y", sub(add(LAG, subscript("q", 1)),
                                                   mul(call("lag", "b", 2), subscript("q", 2))))],
                                  {"y": [None, None, -3, -5]}),
    "lead + element": ([assign("y", add(call("lead", string("x")), subscript("q", 1)))], {"y": [12, 23, 34, None]}),
    "shift of a name + element below the range": ([assign("y", add(call("shift", string("x"), num(-1)),
                                                                   subscript("q", 0)))],
                                                  "array index out of bounds: q[0]"),
    "lag + element of a text": ([array("r", ["s", "a"]), assign("y", add(LAG, subscript("r", 1)))], None),
    # Element references enough that a misread index lies past the automatic variables.
    "lag + element after many element references": (
        [*(assign(f"e{k}", subscript("q", 1 + k % 2)) for k in range(40)), assign("y", add(LAG, subscript("q", 2)))],
        {"y": [None, 7, 9, 11], "e39": [5, 6, 7, 8]}),
    "lag + element in a condition": ([if_(gt(add(LAG, subscript("q", 1)), 25), then=inline(assign("z", 1)))],
                                     {"z": [None, None, 1, 1]}),
    # Element stores: the value holds lag(), lead() or shift().
    "element = lag + element": ([assign(element_target("q", 1), add(LAG, subscript("q", 2)))],
                                {"a": [None, 7, 9, 11]}),
    "element by a column = lag + element": ([assign(element_target("q", "i"), add(LAG, subscript("q", 1)))],
                                            {"a": [None, 20, 32, 40], "b": [5, 21, 7, 43]}),
    "element below the range = lag + constant": ([assign(element_target("q", 0), add(LAG, 1))],
                                                 "array index out of bounds: q[0]"),
    "element = lag + element below the range": ([assign(element_target("q", 1), add(LAG, subscript("q", 0)))],
                                                "array index out of bounds: q[0]"),
    "elements by a loop counter = lag + element": (
        [do("j", 1, 2), assign(element_target("q", "j"), add(LAG, subscript("q", "j"))), end()],
        {"a": [None, 21, 32, 43], "b": [6, 8, 10, 12]}),
    "element = lead * element": ([assign(element_target("q", 2), mul(call("lead", string("x")), subscript("q", 1)))],
                                 {"b": [20, 60, 120, None]}),
}


@pytest.mark.parametrize("name", CASES)
def test_lag_lead_and_shift_beside_other_leaves(monkeypatch, name):
    statements, expected = CASES[name]
    outcome = agree(monkeypatch, [set_("t"), Q, *statements], {"t": table()})
    if expected is None:
        return
    if isinstance(expected, str):
        assert outcome[0] == "diagnostics"
        assert expected in outcome[1][0]["message"]
        return
    assert outcome[0] == "tables", outcome
    _schema, cells = outcome[1]["OUT"]
    for column, values in expected.items():
        got = [floats_of([cell])[0] if isinstance(cell, str) else cell for cell in cells[column]]
        assert got == values, column
