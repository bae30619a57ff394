"""lead(), shift(), lag() and apply() in the frame loop against the general
loop: reading other rows (batch edges, the source's ends, names of every
binding, columns of every kind, nested and failing columns, computed names
and offsets), the lag queues shared per distance, and apply()'s values both
ways, argument labels and failures. Every case runs through both loops and
must give the same outcome; the frame loop must take it."""

from __future__ import annotations

import datetime
from dataclasses import dataclass
from decimal import Decimal

import pyarrow as pa
import pytest

from test_loop_differential import outcome
from typed_program import (add, assign, by, call, concat, dataset_options, div, do, drop, else_, end, eq, fmt, gt,
                           if_, inline, lt, missing, mod, mul, name, ne, neg, set_, string, sub, where)

ROWS = 700
# Batches of odd sizes, so that other rows lie across one or several edges.
CUTS = [0, 1, 2, 40, 41, 300, 301, ROWS]


def batched(columns: dict) -> pa.Table:
    """The rows in batches with buffers of their own, each read through an
    offset between two rows of other values, so that a read past a batch's
    edge shows (instead of finding the next row in a shared buffer)."""
    table = pa.table(columns)
    batches = []
    for lo, hi in zip(CUTS, CUTS[1:]):
        other = table.slice((lo + ROWS // 2) % ROWS, 1)
        framed = pa.concat_tables([other, table.slice(lo, hi - lo), other]).combine_chunks()
        batches.extend(framed.slice(1, hi - lo).to_batches())
    return pa.Table.from_batches(batches)


def kinds_table() -> pa.Table:
    """A column of each kind the lookups read, with missing values."""
    def gap(i, value):
        return None if i % 11 == 3 else value

    return batched({
        "a": pa.array([gap(i, (i * 7) % 23 - 11) for i in range(ROWS)], pa.int64()),
        "b": pa.array([gap(i, float(i % 9) / 4) for i in range(ROWS)], pa.float64()),
        "c": pa.array([i % 5 for i in range(ROWS)], pa.int64()),
        "g": pa.array([i // 50 for i in range(ROWS)], pa.int64()),
        "s": pa.array([gap(i, ["a", "é ü", "", "b c"][i % 4]) for i in range(ROWS)], pa.string()),
        "d": pa.array([gap(i, datetime.date(2024, 1, 1) + datetime.timedelta(days=i)) for i in range(ROWS)]),
        "u": pa.array([gap(i, i * 3) for i in range(ROWS)], pa.uint64()),
        "ts": pa.array([gap(i, datetime.datetime(2024, 1, 1) + datetime.timedelta(seconds=i)) for i in range(ROWS)],
                       pa.timestamp("us")),
        "flag": pa.array([gap(i, i % 3 == 0) for i in range(ROWS)], pa.bool_()),
        "cat": pa.array([["x", "y", "z"][i % 3] for i in range(ROWS)]).dictionary_encode(),
        "dec": pa.array([gap(i, Decimal(i) / 100) for i in range(ROWS)], pa.decimal128(9, 2)),
        "lst": pa.array([gap(i, [i, i + 1]) for i in range(ROWS)], pa.list_(pa.int64())),
        # Integers beyond 2**53 take the evaluator's road; NaN fails an order.
        "e": pa.array([2**53 + 1 if i == 450 else i for i in range(ROWS)], pa.int64()),
        "f": pa.array([float("nan") if i % 5 == 0 else float(i) for i in range(ROWS)], pa.float64()),
    })


def failing_table() -> pa.Table:
    """A time32 column whose batch [41, 300) fails to decode (a value past
    the day's end), and a duration column, which never decodes."""
    seconds = [90_000 if i == 200 else i for i in range(ROWS)]
    return batched({
        "a": pa.array(range(ROWS), pa.int64()),
        "bad": pa.array(seconds, pa.int32()).view(pa.time32("s")),
        "dur": pa.array(range(ROWS), pa.duration("s")),
    })


def names_table() -> pa.Table:
    """Computed names and offsets: each row names the column it reads."""
    names = ["a", "B", " a ", "nothere", "_N_", "b"]
    return batched({
        "a": pa.array(range(ROWS), pa.int64()),
        "b": pa.array([i / 2 for i in range(ROWS)], pa.float64()),
        "s": pa.array([names[i % len(names)] for i in range(ROWS)], pa.string()),
        "k": pa.array([(i % 4) - 1 for i in range(ROWS)], pa.int64()),
    })


def no_columns() -> pa.Table:
    return pa.Table.from_batches([pa.RecordBatch.from_struct_array(pa.array([{}] * 5, type=pa.struct([])))])


def last_row(statement):
    return if_(eq("_N_", ROWS), then=inline(statement))


def lead(*arguments):
    return call("lead", *arguments)


def shift(*arguments):
    return call("shift", *arguments)


def lag(*arguments):
    return call("lag", *arguments)


def apply(*arguments):
    return call("apply", *arguments)


@dataclass
class Case:
    id: str
    statements: list
    inputs: object = kinds_table  # makes the table of "t", or a dict of tables by name
    fails_with: str | None = None  # a diagnostic whose message holds this; None: tables
    sources: tuple = ("t",)


OTHER_ROWS = [
    Case("literal names across batch edges", [
        assign("y1", lead(string("a"))), assign("y2", lead(string("b"), 3)), assign("y3", sub(lead(string("b")), "b")),
        assign("y4", add(shift(string("a"), neg(2)), 1)), assign("y5", lead(string("a"), 1, neg(1))),
        assign("y6", shift(string("b"), 0)), assign("y7", add(mul(lead(string("a")), 2), shift(string("a"), neg(1)))),
        if_(gt(lead(string("b")), "b"), then=inline(assign("up", 1))), if_(lt(shift(string("c"), 1), 2), subset=True)]),
    Case("offsets past batches and the source's ends", [
        assign("y1", lead(string("a"), 299)), assign("y2", shift(string("b"), neg(350))),
        assign("y3", lead(string("a"), ROWS - 1)), assign("y4", lead(string("a"), ROWS, 5)),
        assign("y5", shift(string("a"), neg(ROWS))), assign("y6", lead(string("b"), 2**41, 8)),
        assign("y7", shift(string("b"), neg(2**62))), assign("y8", sub(lead(string("c"), 260), "c"))]),
    Case("columns of other kinds", [
        assign("s1", lead(string("s"))), assign("d1", shift(string("d"), neg(1))), assign("u1", lead(string("u"))),
        assign("t1", lead(string("ts"))), assign("f1", shift(string("flag"), 2)), assign("c1", lead(string("cat"))),
        assign("m1", lead(string("dec"), 3)), assign("s2", concat(lead(string("s")), "s")),
        assign("s3", lead(string("s"), 2, string("end")))]),
    Case("spellings, unknown and automatic names", [
        by("g"), assign("y1", lead(string("A"))), assign("y2", lead(string(" b "))),
        assign("y3", shift(string("S"), neg(1))), assign("y4", lead(string("nothere"))),
        assign("y5", lead(string("nothere"), 1, 9)), assign("y6", lead(string("_N_"), 1, 0)),
        assign("y7", lead(string("first.g"))), if_(name("last.g"), then=inline(assign("y8", lead(string("g")))))]),
    Case("the source's values, not those written", [
        assign("a", mul("a", 10)), assign("y1", shift(string("a"), 0)), assign("y2", lead(string("a"))),
        assign("y3", sub(shift(string("a"), neg(1)), "a"))]),
    Case("a name the step writes", [assign("v", 1), assign("y", lead(string("v")))],
         fails_with="owned value for logical column 'v' is missing"),
    Case("a name the step writes, past the end only", [assign("v", 1), last_row(assign("y", lead(string("v"))))]),
    Case("an empty name", [if_(eq("_N_", 5), then=inline(assign("y", lead(string("")))))], fails_with="alias"),
    Case("an empty name, past the end only", [last_row(assign("y", lead(string(" "))))]),
    Case("a nested column", [if_(gt("_N_", 3), then=inline(assign("y", lead(string("lst")))))],
         fails_with="complex access is unsupported for column 'lst' during shift(): "),
    Case("a nested column, past the end only", [last_row(assign("y", lead(string("lst"))))]),
    Case("integers beyond doubles", [assign("y", add(lead(string("e")), 1))], fails_with="numeric"),
    Case("NaN in an order", [if_(lt(lead(string("f")), "c"), subset=True)], fails_with="comparison"),
    Case("a batch that fails to decode", [drop("bad", "dur"), assign("y", lead(string("bad"), 3))],
         inputs=failing_table, fails_with="time32"),
    Case("a batch that fails to decode, read before it only",
         [drop("bad", "dur"), if_(lt("_N_", 30), then=inline(assign("y", lead(string("bad")))))],
         inputs=failing_table),
    Case("a type that never decodes", [drop("bad", "dur"), if_(gt("_N_", 3), then=inline(assign("y", shift(string("dur"), neg(1)))))],
         inputs=failing_table, fails_with="unsupported Arrow source column type"),
    Case("computed names and offsets", [
        assign("y1", lead("s")), assign("y2", shift("s", neg(1))), assign("y3", lead(string("a"), add("k", 2))),
        assign("y4", shift(string("b"), "k")), assign("y5", lead(concat(string("a"), string(" ")), 2))],
         inputs=names_table),
    Case("a computed empty name", [assign("y", lead(concat("s", string(""))))],
         inputs=lambda: batched({"s": pa.array(["a", "", "b"] * (ROWS // 3) + ["a"], pa.string())}),
         fails_with="alias"),
    Case("two sources, a column in one only", [
        assign("y1", lead(string("x"))), assign("y2", shift(string("s"), neg(1), string("none"))),
        assign("y3", lead(string("a"), 699)), assign("y4", lag("x"))],
         inputs=lambda: {"t": kinds_table().append_column("x", pa.array([float(i) for i in range(ROWS)])),
                         "t2": kinds_table()}, sources=("t", "t2")),
    Case("a source without columns", [
        assign("v", 1), assign("y1", lead(string("x"))), assign("y2", lead(string("v"), 1, 4)),
        assign("y3", shift(string("v"), 0))], inputs=lambda: {"t": no_columns()}),
    Case("the step WHERE and BY groups", [
        by("g"), where(ne(lead(string("c")), 3)), if_(name("last.g"), then=inline(assign("nxt", missing()))),
        else_(inline(assign("nxt", lead(string("a"))))), assign("prev", shift(string("g"), neg(1)))]),
]


QUEUES = [
    Case("one queue per distance", [
        assign("q1", lag("b")), assign("q2", lag("s")), assign("q3", shift("b", neg(1))), assign("q4", lag("b", 2)),
        assign("q5", lag("b", 2.9)), assign("q6", shift("a", neg(2), 0)), assign("q7", lag("a", 1, string("first"))),
        assign("q8", sub("b", lag("b")))]),
    Case("queues in branches and loops", [
        if_(eq(mod("_N_", 3), 0), then=inline(assign("q1", lag("a")))),
        do("i", 1, 3), assign("q2", lag("i", 2)), end(), assign("q3", lag(add("i", "b")))]),
    # Lag leaves on tapes: a tape that gives up after a lag() pushed (a
    # boolean comes out, the queue being shared) must not push it again.
    Case("lag leaves whose tape gives up", [
        assign("q1", lag("flag")), assign("q2", add(lag("b"), 1)), assign("q3", sub("b", lag("flag"))),
        assign("q4", add(lag("flag", 2), lag("a", 2))), assign("q5", sub(mul(add("a", lag("flag", 3)), 2), lag("b", 3))),
        do("i", 1, 3), assign("q6", add("i", lag("i", 4))), end()]),
    Case("a lag leaf giving a text", [assign("q1", lag("s")), assign("q2", sub(lag("a"), 1))], fails_with="numeric"),
    Case("a computed distance", [assign("q", lag("a", add("c", 1))), assign("r", shift("b", neg(add("c", 1))))]),
    Case("a distance of 0", [assign("q", lag("a", 0))], fails_with="lag() offset must be >= 1"),
    Case("a distance that is no number", [assign("q", lag("a", string("x")))], fails_with="numeric"),
    Case("shift() forward of a value", [assign("q", shift("a"))],
         fails_with="shift() with positive offset requires variable name text argument"),
    Case("lead() forward by 0", [assign("q", lead(string("a"), 0))], fails_with="lead() offset must be >= 1"),
    Case("shift() of a text value looks it up", [assign("q", shift("s", neg(1))), assign("r", shift("s", 0))],
         inputs=names_table),
]


# --- apply() ------------------------------------------------------------------


def describe(*arguments):
    return "; ".join(f"{type(a).__name__}={a!r}" for a in arguments)


GIVEN = {"int": 3, "float": 2.5, "big": 2**70, "str": "é", "none": None, "bool": True, "date": datetime.date(2024, 2, 1),
         "datetime": datetime.datetime(2024, 2, 1, 5, 6, 7, 8), "time": datetime.time(1, 2, 3),
         "decimal": Decimal("0.10"), "list": [1.5, None], "dict": {"a": 1, "b": "x"}, "other": range(2),
         "subclass": type("Sub", (float,), {})(1.5)}


def fussy(value):
    if value is not None and value > 2:
        raise ValueError(f"no {value}")
    return value


class Unprintable:
    def __str__(self):
        raise RuntimeError("nope")


REGISTRY = {"describe": describe, "give": GIVEN.__getitem__, "echo": lambda *a: a[0] if a else None,
            "fussy": fussy, "broken": lambda: Unprintable(), "constant": 5}

APPLY = [
    Case("values into Python", [
        assign("y", apply(string("describe"), "a", "b", "s", "d", "u", "dec", "flag", "cat", add("a", 0),
                          gt("a", 1), "_N_", "nothere", concat("s", "s")))]),
    Case("values back from Python", [assign(kind, apply(string("give"), string(kind))) for kind in GIVEN]),
    Case("names of every spelling and computed", [
        assign("y1", apply(string("echo"), "b")), assign("y2", apply(string("echo"))),
        assign("y3", apply(concat(string("ec"), string("ho")), "a"))]),
    Case("a failing argument after the name", [assign("y", apply(string("echo"), "b", div("a", "s")))],
         fails_with="apply() argument 1 (expression) evaluation failed: "),
    Case("a failing call as an argument", [assign("y", apply(string("echo"), call("put", "b", fmt("nope."))))],
         fails_with="apply() argument 0 (put() result) evaluation failed: "),
    Case("a failing name", [assign("y", apply(div("a", "s"), "b"))], fails_with="numeric"),
    Case("a value that cannot cross", [assign("y", apply(string("echo"), "b", "ts"))],
         fails_with="apply() argument 1 (ts) could not cross the Python boundary: "),
    Case("the callable raises", [assign("y", apply(string("fussy"), "c"))], fails_with="ValueError: no 3"),
    Case("an unknown name", [if_(gt("_N_", 40), then=inline(assign("y", apply(string("nope"), "a"))))],
         fails_with="Unknown apply function: nope"),
    Case("a computed unknown name", [assign("y", apply("s", "a"))], fails_with="Unknown apply function: a"),
    Case("an entry that is not callable", [assign("y", apply(string("constant")))],
         fails_with="Resolved apply target is not callable: constant"),
    Case("a result that does not convert", [assign("y", apply(string("broken")))],
         fails_with="apply() result conversion failed: RuntimeError: nope"),
    Case("results of mixed kinds in one column", [assign("y", apply(string("give"), "s"))],
         inputs=lambda: batched({"s": pa.array(["int", "str"] * (ROWS // 2), pa.string())}),
         fails_with="failed to build"),
]


@pytest.mark.parametrize("case", OTHER_ROWS + QUEUES + APPLY, ids=lambda case: case.id)
def test_calls_agree_with_the_general_loop(monkeypatch, case):
    inputs = case.inputs()
    if not isinstance(inputs, dict):
        inputs = {"t": inputs}
    statements = [set_(*case.sources), *case.statements]
    options = {"output_targets": ("OUT",), "effective_output_options": {"OUT": dataset_options()}}
    frame = outcome(monkeypatch, "frame", statements, inputs, options, REGISTRY)
    if case.fails_with is None:
        assert frame[0] == "tables", frame
    else:
        assert frame[0] == "diagnostics" and case.fails_with in frame[1][0]["message"], frame
    assert frame == outcome(monkeypatch, "general", statements, inputs, options, REGISTRY)
