"""Steps the frame loop once left to the general loop, run by the frame loop
and compared with the general loop: nested columns read by the program, the
dot rule, concatenation chains and deep expressions, deferred and malformed
statements, columns that fail to decode, and BY and RETAIN variables that
are written, retained, unbound, owned or nested.

Every case runs in both loops (TARNVEL_NATIVE_LOOP=frame, which would fail a
step the frame loop refuses, and =general) and must give the same tables or
the same failure; the expected kind of outcome is asserted too, so that a
case meant to fail at some row does not pass by failing earlier in both.
"""

from __future__ import annotations

import struct

import pyarrow as pa
import pytest

from test_loop_differential import outcome
from typed_program import (add, and_, assign, by, call, concat, dataset_options, deferred, deferred_expr, delete, do,
                           drop, else_, else_if, end, eq, gt, if_, inline, inline_deferred, keep, lt, missing, mul,
                           name, neg, not_, num, or_, output_stmt, retain, set_, stop, string, sum_, where)

ONE_TARGET = {"output_targets": ("OUT",), "effective_output_options": {"OUT": dataset_options()}}


def compare(monkeypatch, statements, table, expected, options=ONE_TARGET):
    frame = outcome(monkeypatch, "frame", statements, table, options)
    assert frame == outcome(monkeypatch, "general", statements, table, options)
    assert frame[0] == expected, frame
    return frame


def nested_table() -> pa.Table:
    # Two batches; x is missing on the first row, so that an operator whose
    # left operand is missing never looks at its right one there.
    first = pa.record_batch({
        "x": pa.array([None, 2.0, 3.0], pa.float64()),
        "lst": pa.array([[1], None, [2, 3]], pa.list_(pa.int64())),
        "rec": pa.array([{"a": 1}, {"a": 2}, None], pa.struct([("a", pa.int64())])),
        "f": pa.array([True, False, None], pa.bool_()),
    })
    second = pa.record_batch({
        "x": pa.array([4.0], pa.float64()),
        "lst": pa.array([[4]], pa.list_(pa.int64())),
        "rec": pa.array([{"a": 4}], pa.struct([("a", pa.int64())])),
        "f": pa.array([True], pa.bool_()),
    })
    return pa.Table.from_batches([first, second])


# The readers of a nested cell, each with its own text and order.
NESTED_READS = {
    "expression read": ([assign("y", "lst")], "diagnostics"),
    "expression read keeps the name as written": ([assign("y", call("max", name(" Lst ")))], "diagnostics"),
    "operand read trims the name": ([assign("y", add(name(" Lst "), 1))], "diagnostics"),
    "arithmetic: a missing left operand ends before the cell": ([if_(gt(add("x", "lst"), 0), subset=True)],
                                                                "diagnostics"),
    "arithmetic over rows where the left is missing": ([where(eq("x", missing())), assign("y", mul("x", "rec"))],
                                                       "tables"),
    "or: a true left operand decides": ([where(eq("f", True)), assign("y", or_("f", "lst"))], "tables"),
    "or: a false left operand reads the cell": ([assign("y", or_("f", "lst"))], "diagnostics"),
    "and: the cell on the left": ([assign("y", and_("rec", "f"))], "diagnostics"),
    "comparison": ([assign("y", eq(num(1), "lst"))], "diagnostics"),
    "not": ([assign("y", not_("lst"))], "diagnostics"),
    "unary minus": ([assign("y", neg("rec"))], "diagnostics"),
    "call argument": ([assign("y", call("missing", "lst"))], "diagnostics"),
    "concatenation part": ([assign("y", concat(string("a"), "lst", string("b")))], "diagnostics"),
    "compound operand": ([assign("y", mul(add("x", 1), "lst"))], "diagnostics"),
    "never reached": ([if_(gt("x", 100), then=inline(assign("y", "lst")))], "tables"),
    "written before it is read": ([assign("lst", 5), assign("y", add("lst", 1))], "tables"),
    "written on some rows": ([if_(gt("x", 2), then=inline(assign("lst", 1))), assign("y", add("lst", 1))],
                             "diagnostics"),
    "step WHERE": ([where(gt("lst", 1))], "diagnostics"),
    "SUM target": ([sum_("lst", 1)], "diagnostics"),
    "SUM increment": ([sum_("total", "lst")], "diagnostics"),
    "RETAIN": ([retain("lst")], "ValueError"),
    "RETAIN written on every row": ([retain("lst"), assign("lst", "x")], "tables"),
    "RETAIN of a deleted row": ([retain("rec"), if_(gt("x", 0), subset=True), assign("rec", 1)], "ValueError"),
    "BY": ([by("lst")], "ValueError"),
    "BY of a struct": ([by("rec")], "ValueError"),
    "output only": ([assign("y", "x")], "tables"),
}


@pytest.mark.parametrize("case", NESTED_READS)
def test_nested_columns_read_by_the_program(monkeypatch, case):
    statements, expected = NESTED_READS[case]
    compare(monkeypatch, [set_("t"), *statements], nested_table(), expected)


def test_a_nested_by_variable_of_one_row_compares_nothing(monkeypatch):
    compare(monkeypatch, [set_("t"), by("lst")], nested_table().slice(0, 1), "tables")


def dotted_table() -> pa.Table:
    # A column whose name ends in a dot, missing on every row.
    return pa.table({"best.": pa.array([None, None], pa.float64()), "x": pa.array([1.0, 2.0], pa.float64())})


# A bound name ending in a dot reads as its own text where an expression
# read finds it missing, and as missing where an operator resolves it.
DOT_RULE = {
    "expression read": ([assign("y", name("best."))], "tables"),
    "operand read": ([assign("y", add(name("best."), 1))], "tables"),
    "comparison operand": ([assign("y", eq(name("best."), missing()))], "tables"),
    "unary minus operand": ([assign("y", neg(name("best.")))], "tables"),
    "call argument": ([assign("y", call("cats", name("best."), string("!")))], "tables"),
    "compound operand": ([assign("y", mul(name("best."), add("x", 1)))], "diagnostics"),
    "concatenation part": ([assign("y", concat(name("best."), string("|")))], "tables"),
    "written missing": ([assign("v.", missing()), assign("y", call("cats", name("v."))),
                         assign("z", add(name("v."), 1))], "tables"),
    "absent": ([assign("y", name("fmt.")), assign("z", call("cats", name("fmt."))),
                assign("w", eq(name("fmt."), string("fmt.")))], "tables"),
    "absent in arithmetic": ([assign("y", add(name("fmt."), 1))], "diagnostics"),
}


@pytest.mark.parametrize("case", DOT_RULE)
def test_the_dot_rule_of_names(monkeypatch, case):
    statements, expected = DOT_RULE[case]
    compare(monkeypatch, [set_("t"), *statements], dotted_table(), expected)


def texts_table() -> pa.Table:
    return pa.table({"s": pa.array(["a", None, "ccc"], pa.string()), "n": pa.array([1, 2, None], pa.int64()),
                     "x": pa.array([0.5, None, 3.0], pa.float64())})


def chain(parts: int, *pieces):
    return concat(*[pieces[k % len(pieces)] for k in range(parts)])


DEEP = {
    "a long concatenation of texts": assign("y", chain(600, "s", string("-"), "s")),
    "a long concatenation of mixed parts": assign("y", chain(400, "s", "n", missing(), "x", string("é"))),
    "a concatenation starting with a number": assign("y", chain(50, "n", "s")),
    "concatenations nested in parts": assign("y", concat(chain(30, "s", "n"), call("upcase", chain(30, "s")), "x")),
    "a failing part after texts": assign("y", chain(70, "s", string("z"))
                                         | {"parts": [*chain(70, "s", string("z"))["parts"],
                                                      deferred_expr("part failed")]}),
    "a concatenation written as a call": assign("y", call("__DSL_CONCAT__", call("__dsl_concat__", "s", "n"), "x")),
}


def nested_sums(depth):
    expression = name("x")
    for k in range(depth):
        expression = add(num(k), expression) if k % 2 else add(expression, "n")
    return expression


@pytest.mark.parametrize("case", DEEP)
def test_deep_concatenations(monkeypatch, case):
    failing = case == "a failing part after texts"
    compare(monkeypatch, [set_("t"), DEEP[case]], texts_table(), "diagnostics" if failing else "tables")


@pytest.mark.parametrize("depth", [63, 64, 65, 110])
def test_deeply_nested_arithmetic(monkeypatch, depth):
    # Past the long tape's stack the expression is evaluated node by node.
    compare(monkeypatch, [set_("t"), assign("y", nested_sums(depth)),
                          if_(gt(nested_sums(depth), 0), then=inline(assign("z", 1)))], texts_table(), "tables")


def test_a_long_not_chain(monkeypatch):
    expression = name("x")
    for _ in range(115):
        expression = not_(expression)
    compare(monkeypatch, [set_("t"), assign("y", expression)], texts_table(), "tables")


def small_table() -> pa.Table:
    return pa.table({"x": pa.array([1.0, 5.0, None, 7.0], pa.float64()), "h": pa.array([1, 2, 3, 4], pa.int64())})


# Deferred statements and malformed blocks, with the row and statement at
# which each fails (or the rows it passes over).
STATEMENTS = {
    "deferred statement": [assign("y", 1), deferred("KEEP", "cannot type this")],
    "deferred assignment": [deferred("ASSIGN", "bad value", display_text="y = ?;")],
    "deferred DO without END": [deferred("DO", "bad loop")],
    "deferred DO with END": [deferred("DO", "bad loop"), assign("y", 1), end()],
    "deferred after a branch that deletes": [if_(gt("x", 3), then=inline(delete())), deferred("RUN", "late")],
    "deferred inline action": [if_(gt("x", 3), then=inline_deferred("action failed"))],
    "deferred inline action never taken": [if_(gt("x", 100), then=inline_deferred("action failed"))],
    "deferred ELSE IF untaken": [if_(gt("x", 3), then=inline(assign("y", 1))),
                                 deferred("ELSE IF", "else if failed"), else_(inline(assign("y", 2)))],
    "deferred ELSE IF after a taken IF": [if_(eq("h", "h"), then=inline(assign("y", 1))),
                                          deferred("ELSE IF", "else if failed"), else_if(gt("x", 0)),
                                          else_(inline(assign("y", 2))), assign("z", 3)],
    "deferred ELSE": [if_(gt("x", 3), then=inline(assign("y", 1))), deferred("ELSE", "else failed")],
    "deferred expression in a condition": [if_(deferred_expr("condition failed"), then=inline(assign("y", 1)))],
    "deferred expression in an assignment": [assign("y", add("x", deferred_expr("value failed",
                                                                                 display_text="x + ?")))],
    "deferred expression in a step WHERE": [where(deferred_expr("where failed", where_syntax_summary="x ? 1"))],
    "ELSE outside a chain": [assign("y", 1), else_(inline(assign("y", 2))), assign("y", 3), assign("z", "y")],
    "ELSE outside a chain before an IF": [else_(), if_(gt("x", 0), then_do=True), assign("y", 1), end(),
                                          assign("z", 2)],
    "END that closes nothing": [assign("y", 1), end(), assign("y", 2)],
    "END inside a taken block": [if_(gt("x", 3), then_do=True), assign("y", 1), end(), end(), assign("z", 2)],
    "plain DO block": [do(), assign("y", 1), end()],
    "partial DO loop": [do("i", 1), assign("y", "i"), end()],
    "DO loop without END": [do("i", 1, 2), assign("y", "i")],
    "IF THEN DO without END": [if_(gt("x", 3), then_do=True), assign("y", 1)],
    "IF THEN DO without END, untaken": [if_(gt("x", 100), then_do=True), assign("y", 1)],
    "ELSE IF THEN DO without END after a taken IF": [if_(gt("x", 0), then=inline(assign("y", 1))),
                                                     else_if(gt("x", 5), then_do=True), assign("y", 2)],
    "ELSE IF after a deleting IF": [if_(gt("x", 3), then=inline(delete())), else_if(gt("x", 5), then_do=True),
                                    assign("y", 2)],
    "ELSE IF after a deleting ELSE IF": [if_(gt("x", 6), then=inline(delete())),
                                         else_if(gt("h", 0), then=inline(delete())),
                                         else_if(gt("x", 5), then_do=True), assign("y", 2)],
    "ELSE DO without END": [if_(gt("x", 3), then=inline(assign("y", 1))), else_(do()), assign("y", 2)],
    "THEN DO with a partial loop": [if_(gt("x", 3), then=do("i", 1), then_do=True), assign("y", 1), end()],
    "THEN DO with a deferred DO": [if_(gt("x", 3), then=deferred("DO", "do failed"), then_do=True),
                                   assign("y", 1), end()],
    "THEN DO with a deferred action": [if_(gt("x", 3), then=inline_deferred("then do failed"), then_do=True),
                                       assign("y", 1), end()],
    "ELSE DO with an iterative loop": [if_(gt("x", 3), then=inline(assign("y", 1))), else_(do("i", 1, 3)),
                                       sum_("y", "i"), end()],
    "inline IF action": [if_(gt("x", 3), then=if_(gt("x", 1), then=inline(assign("y", 1))))],
    "inline KEEP action": [if_(gt("x", 3), then=keep("x"))],
    "inline DO that is not THEN DO": [if_(gt("x", 3), then=do("i", 1, 2))],
    "inline deferred statement": [if_(gt("x", 3), then=deferred("SUM", "sum failed"))],
    "subsetting IF followed by ELSE": [if_(gt("x", 3), subset=True), else_(inline(assign("y", 1))),
                                       assign("z", 1)],
    "subsetting IF followed by ELSE IF": [if_(gt("x", 3), subset=True), else_if(gt("x", 5),
                                                                                  then=inline(assign("y", 1)))],
    "STOP before a deferred statement": [if_(gt("x", 3), then=inline(stop())),
                                         if_(gt("x", 3), then_do=True), deferred("RUN", "late"), end()],
    "output before the failure": [output_stmt(), if_(gt("h", 3), then=inline_deferred("fourth row"))],
}

FAILING = {"deferred statement", "deferred assignment", "deferred DO without END", "deferred DO with END",
           "deferred after a branch that deletes", "deferred inline action", "deferred ELSE IF untaken",
           "deferred ELSE", "deferred expression in a condition", "deferred expression in an assignment",
           "deferred expression in a step WHERE", "plain DO block", "partial DO loop", "DO loop without END",
           "IF THEN DO without END", "IF THEN DO without END, untaken",
           "ELSE IF THEN DO without END after a taken IF", "ELSE IF after a deleting IF", "ELSE DO without END",
           "THEN DO with a partial loop", "THEN DO with a deferred DO", "THEN DO with a deferred action",
           "inline IF action", "inline KEEP action", "inline DO that is not THEN DO", "inline deferred statement",
           "output before the failure"}


@pytest.mark.parametrize("case", STATEMENTS)
def test_deferred_and_malformed_statements(monkeypatch, case):
    compare(monkeypatch, [set_("t"), *STATEMENTS[case]], small_table(),
            "diagnostics" if case in FAILING else "tables")


@pytest.mark.parametrize("depth", [255, 256, 300])
def test_blocks_nested_past_the_limit(monkeypatch, depth):
    # A block nested more than 256 levels fails when a row enters it; a
    # loop that runs no iteration never enters its body.
    levels = [do(f"i{k}", 1, "h") for k in range(depth)]
    statements = [set_("t"), *levels, assign("y", 1), *[end() for _ in range(depth)]]
    compare(monkeypatch, statements, small_table().slice(0, 1), "tables" if depth < 256 else "diagnostics")
    table = pa.table({"h": pa.array([0], pa.int64())})
    compare(monkeypatch, statements, table, "tables")


def date32_with_bad_value() -> pa.Array:
    # 2**31 - 1 days is past any date the engine reads.
    return pa.Array.from_buffers(pa.date32(), 2, [None, pa.py_buffer(struct.pack("<ii", 3, 2**31 - 1))])


def undecodable_table(later: bool) -> pa.Table:
    """Two batches of d (date32); with `later`, only the second fails to decode."""
    good = pa.array([1, None, 2], pa.int32()).cast(pa.date32())
    first = pa.record_batch({"d": good if later else date32_with_bad_value().slice(0, 2),
                             "x": pa.array([1.0, 2.0, 3.0][: 3 if later else 2], pa.float64())})
    second = pa.record_batch({"d": date32_with_bad_value(), "x": pa.array([4.0, 5.0], pa.float64())})
    return pa.Table.from_batches([first, second])


def lt_x(value):
    return lt("x", value)


UNDECODABLE = {
    "expression read": ([assign("y", "d")], "diagnostics"),
    "operand read": ([assign("y", eq("d", missing()))], "diagnostics"),
    "read on rows of the first batch only": ([drop("d"), if_(lt_x(3.5), then=inline(assign("y", "d")))], None),
    "call argument": ([assign("y", call("missing", "d"))], "diagnostics"),
    "SUM target": ([sum_("d", 1)], "diagnostics"),
    "RETAIN": ([retain("d")], "ValueError"),
    "BY": ([by("d")], "ValueError"),
    "output only": ([assign("y", "x")], "diagnostics"),
    "read by nobody": ([drop("d"), assign("y", "x")], "tables"),
    "written before it is read": ([assign("d", 1), assign("y", "d")], "tables"),
}


@pytest.mark.parametrize("later", [False, True], ids=["first batch", "second batch"])
@pytest.mark.parametrize("case", UNDECODABLE)
def test_columns_that_fail_to_decode(monkeypatch, case, later):
    statements, expected = UNDECODABLE[case]
    if expected is None:
        # Rows of the second batch skip the read: the step fails only when
        # the first batch is the bad one.
        expected = "tables" if later else "diagnostics"
    compare(monkeypatch, [set_("t"), *statements], undecodable_table(later), expected)


UNREAD_TYPES = {
    "duration": pa.array([1, None, 3], pa.duration("s")),
    "binary": pa.array([b"a", None, b"c"], pa.binary()),
    "decimal256": pa.array([1, 2, None], pa.decimal256(40, 2)),
}


@pytest.mark.parametrize("statements, expected", [
    ([assign("y", "k")], "diagnostics"),
    ([assign("y", add("k", 1))], "diagnostics"),
    ([if_(gt("x", 1), then=inline(assign("y", "k")))], "diagnostics"),
    ([if_(gt("x", 5), then=inline(assign("y", "k"))), drop("k")], "tables"),
    ([assign("y", "x")], "diagnostics"),
    ([keep("x"), assign("y", "x")], "tables"),
    ([retain("k"), drop("k")], "ValueError"),
    ([], "diagnostics"),
], ids=["read", "operand", "read on a later row", "never read", "output", "kept out", "retained", "passed through"])
@pytest.mark.parametrize("kind", UNREAD_TYPES)
def test_unsupported_arrow_types(monkeypatch, kind, statements, expected):
    table = pa.table({"x": pa.array([1.0, 2.0, 3.0], pa.float64()), "k": UNREAD_TYPES[kind]})
    compare(monkeypatch, [set_("t"), *statements], table, expected)


def test_a_text_column_with_unsound_offsets(monkeypatch):
    # Offsets that go backwards: the decoder refuses the column, and so does
    # every row that reads it.
    offsets = pa.py_buffer(struct.pack("<4i", 0, 2, 1, 3))
    data = pa.py_buffer(b"abc")
    broken = pa.Array.from_buffers(pa.string(), 3, [None, offsets, data])
    table = pa.table({"s": broken, "x": pa.array([1.0, 2.0, 3.0], pa.float64())})
    compare(monkeypatch, [set_("t"), assign("y", call("upcase", "s"))], table, "diagnostics")
    compare(monkeypatch, [set_("t"), drop("s"), assign("y", "x")], table, "tables")
    compare(monkeypatch, [set_("t"), assign("y", "x")], table, "diagnostics")


def groups_table() -> pa.Table:
    return pa.table({"g": pa.array([1, 1, None, None, 2, 2, 2], pa.int64()),
                     "x": pa.array([1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0], pa.float64())})


ODD_BY = {
    "retained": [by("g"), retain("g"), assign("f", name("first.g")), assign("l", name("last.g"))],
    "retained and written": [by("g"), retain("g"), assign("g", add("g", 1)), assign("f", name("first.g"))],
    "written only": [by("g"), assign("g", 9), assign("f", name("first.g")), assign("l", name("LAST.g"))],
    "owned": [by("v1"), assign("v1", 1)],
    "unbound in the second source": [by("x"), assign("f", name("first.x"))],
    "two variables, one odd": [by("g", "v1"), assign("v1", 1)],
}


@pytest.mark.parametrize("case", ODD_BY)
def test_odd_by_variables(monkeypatch, case):
    sources = [set_("t", "t2")] if case == "unbound in the second source" else [set_("t")]
    expected = "ValueError" if case in ("owned", "two variables, one odd") else "tables"
    compare(monkeypatch, [*sources, *ODD_BY[case]], groups_table(), expected)


def test_an_owned_by_variable_of_one_row_compares_nothing(monkeypatch):
    compare(monkeypatch, [set_("t"), by("v1"), assign("v1", 1)], groups_table().slice(0, 1), "tables")
