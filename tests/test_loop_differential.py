"""The frame loop against the general row loop: random programs over random
inputs must give the same output tables (types and values) and the same
diagnostics through both.

TARNVEL_NATIVE_LOOP=general sends a step to the general loop;
TARNVEL_NATIVE_LOOP=frame makes a step that the frame loop cannot run fail
with the ValueError "the step needs the general row loop", so that a case
the frame loop refuses is seen as such instead of comparing the general
loop with itself.
"""

from __future__ import annotations

import datetime
import math
import os
import random

import pyarrow as pa
import pytest

from steps import payload, read_outputs
from typed_program import (add, and_, assign, by, call, concat, dataset_options, delete, div, do, drop, else_, else_if,
                           end, eq, ge, gt, if_, inline, keep, le, lt, missing, mod, mul, ne, neg, not_, num, or_,
                           output_stmt, pow_, retain, set_, stop, string, sub, sum_, where)

import tarnvel_native as tn

REFUSED = "the step needs the general row loop"
# More seeds for a longer search: TARNVEL_DIFFERENTIAL_SEEDS=5000.
SEEDS = int(os.environ.get("TARNVEL_DIFFERENTIAL_SEEDS", "400"))

COLUMNS = ["g", "h", "x", "s", "flag", "d", "u", "ts", "lst"]
NEW_VARIABLES = ["v1", "v2", "v3", "total"]


def random_table(rng: random.Random) -> pa.Table:
    rows = rng.choice([0, 1, 2, 7, 40, 130, 700])

    def maybe(value, p_null=0.15):
        return None if rng.random() < p_null else value

    groups = sorted(rng.randrange(4) for _ in range(rows))
    texts = ["", "a", " b ", "Ab c", "xyz", "é ü", "a-b-c", "  "]
    floats = [0.0, 1.5, -2.25, 10.0, 0.1, 1e-13, 123456.789, 3.0]
    if rng.random() < 0.3:
        floats.append(float("nan"))
    columns = {
        "g": pa.array([None if i == 0 and rng.random() < 0.3 else g for i, g in enumerate(groups)], pa.int64()),
        "h": pa.array([maybe(rng.randrange(-3, 12)) for _ in range(rows)], pa.int64()),
        "x": pa.array([maybe(rng.choice(floats)) for _ in range(rows)], pa.float64()),
        "s": pa.array([maybe(rng.choice(texts)) for _ in range(rows)], pa.string()),
        "flag": pa.array([maybe(rng.random() < 0.5) for _ in range(rows)], pa.bool_()),
        "d": pa.array([maybe(datetime.date(2020, 1, 1) + datetime.timedelta(days=rng.randrange(400)))
                       for _ in range(rows)], pa.date32()),
        "u": pa.array([maybe(rng.randrange(0, 50)) for _ in range(rows)], pa.uint64()),
        "ts": pa.array([maybe(datetime.datetime(2021, 5, 1) + datetime.timedelta(seconds=rng.randrange(10**6)))
                        for _ in range(rows)], pa.timestamp("us")),
        "lst": pa.array([maybe([rng.randrange(5) for _ in range(rng.randrange(3))]) for _ in range(rows)],
                        pa.list_(pa.int64())),
    }
    table = pa.table(columns)
    # Several batches, so that values and BY groups cross batch edges.
    cuts = sorted({0, rows, *(rng.randrange(rows + 1) for _ in range(rng.randrange(3)))})
    batches = [table.slice(a, b - a) for a, b in zip(cuts, cuts[1:]) if b > a]
    return pa.Table.from_batches([b for t in batches for b in t.to_batches()], schema=table.schema)


def straight_line_table(rng: random.Random) -> pa.Table:
    """More rows than a chunk holds, in batches of odd sizes, with the
    values that leave a row to the per-row path: integers at and beyond
    2**53, NaN, missing values; -0.0 and infinities pass as numbers."""
    rows = rng.choice([300, 700, 1100, 2100, 4500])
    limit = 2**53

    def maybe(value, p_null):
        return None if rng.random() < p_null else value

    p_null = rng.choice([0.0, 0.02, 0.2])
    p_odd = rng.choice([0.0, 0.0, 0.003, 0.02])
    floats = [0.0, -0.0, 1.5, -2.25, 10.0, 0.1, 3.0, 1e300, float("inf")]
    columns = {
        "g": pa.array(sorted(rng.randrange(6) for _ in range(rows)), pa.int64()),
        "h": pa.array([maybe(rng.choice([limit + 1, -limit - 1, limit]) if rng.random() < p_odd
                             else rng.randrange(-3, 12), p_null) for _ in range(rows)], pa.int64()),
        "x": pa.array([maybe(float("nan") if rng.random() < p_odd else rng.choice(floats), p_null)
                       for _ in range(rows)], pa.float64()),
        "y": pa.array([rng.randrange(-50, 50) / 4 for _ in range(rows)], pa.float64()),
        "s": pa.array([maybe(rng.choice(["a", "", "1.5"]), p_null) for _ in range(rows)], pa.string()),
        "u": pa.array([maybe(rng.randrange(0, 50), p_null) for _ in range(rows)], pa.uint64()),
    }
    table = pa.table(columns)
    cuts = sorted({0, rows, *(rng.randrange(rows + 1) for _ in range(rng.randrange(4)))})
    batches = [table.slice(a, b - a) for a, b in zip(cuts, cuts[1:]) if b > a]
    return pa.Table.from_batches([b for t in batches for b in t.to_batches()], schema=table.schema)


class ProgramMaker:
    """Mostly well-typed programs (numeric and text expressions where each
    is expected), with a share of mixed ones that fail or coerce."""

    NUMERIC = ["g", "h", "x", "u", "v1", "v2", "total", "_N_", "_ERROR_", "nothere"]
    TEXT = ["s", "v3"]

    def __init__(self, rng: random.Random, by_group: bool):
        self.rng = rng
        self.by_group = by_group
        # Mostly the sorted integer key; also float (NaN, missing), text and
        # unsorted integer keys, whose groups end wherever neighbours differ.
        self.by_name = rng.choice(["g", "g", "g", "x", "s", "h"]) if by_group else None
        flags = [f"first.{self.by_name}", f"last.{self.by_name}", f"FIRST.{self.by_name}"] if by_group else []
        self.numeric = list(self.NUMERIC) + flags + ["flag"]

    def leaf(self, kind):
        rng = self.rng
        if kind == "any":
            kind = rng.choice(["num", "text"])
            if rng.random() < 0.1:
                return rng.choice(["d", "ts", "best12."])
        roll = rng.random()
        if kind == "num":
            if roll < 0.6:
                return rng.choice(self.numeric)
            if roll < 0.93:
                return num(rng.choice([0, 1, 2, 3, 10, -1, 0.5, 2.5, 1000]))
            return missing()
        if roll < 0.6:
            return rng.choice(self.TEXT)
        return string(rng.choice(["a", "", "b c", "X", "1.5", "é"]))

    NUMERIC_CALLS = [("abs", "n"), ("int", "n"), ("round", "n"), ("floor", "n"), ("sqrt", "n"), ("max", "nn"),
                     ("min", "nn"), ("sum", "nnn"), ("mean", "nn"), ("nmiss", "nn"), ("missing", "a"),
                     ("mod", "nn"), ("length", "t"), ("find", "tt"), ("index", "tt"), ("lag", "n"),
                     ("lag", "t"), ("countw", "t"), ("year", "d")]
    TEXT_CALLS = [("upcase", "t"), ("lowcase", "t"), ("strip", "t"), ("trim", "t"), ("substr", "tnn"),
                  ("substr", "tn"), ("cats", "ta"), ("catx", "tta"), ("compress", "t"), ("reverse", "t"),
                  ("propcase", "t"), ("scan", "tn"), ("tranwrd", "ttt"), ("cat", "an"), ("put", "nf")]

    def argument(self, code, depth):
        if code == "f":
            return "best12."
        if code == "d":
            return self.rng.choice(["d", "ts"])
        return self.expression({"n": "num", "t": "text", "a": "any"}[code], depth)

    def expression(self, kind="num", depth=0):
        rng = self.rng
        if rng.random() < 0.05:
            kind = "any"
        if depth >= 3 or rng.random() < 0.3:
            return self.leaf(kind)
        roll = rng.random()
        if kind == "text" or (kind == "any" and roll < 0.3):
            if roll < 0.2:
                return concat(self.expression("any", depth + 1), self.expression("any", depth + 1))
            function, codes = rng.choice(self.TEXT_CALLS)
            return call(function, *(self.argument(code, depth + 1) for code in codes))
        if roll < 0.5:
            op = rng.choice([add, sub, mul, div, mod, pow_, and_, or_])
            return op(self.expression("num", depth + 1), self.expression("num", depth + 1))
        if roll < 0.65:
            side = rng.choice(["num", "num", "text"])
            op = rng.choice([eq, ne, gt, ge, lt, le])
            return op(self.expression(side, depth + 1), self.expression(side, depth + 1))
        if roll < 0.72:
            return rng.choice([not_, neg])(self.expression("num", depth + 1))
        function, codes = rng.choice(self.NUMERIC_CALLS)
        return call(function, *(self.argument(code, depth + 1) for code in codes))

    def simple_statement(self):
        rng = self.rng
        roll = rng.random()
        if roll < 0.55:
            variable = rng.choice(["v1", "v2", "total", "x", "h", "v3", "s"])
            kind = "text" if variable in ("v3", "s") else "num"
            return assign(variable, self.expression(kind if rng.random() < 0.95 else "any"))
        if roll < 0.7:
            return sum_(rng.choice(["v1", "total", "x"]), self.expression())
        if roll < 0.85:
            return output_stmt(*rng.choice([(), ("OUT",), ("OUT2",), ("OUT2", "out"), ("OUT",), ("NOPE",)]))
        if roll < 0.95:
            return delete()
        return stop()

    def statements(self, depth=0, count=None):
        rng = self.rng
        out = []
        for _ in range(count if count is not None else rng.randrange(1, 6)):
            roll = rng.random()
            if roll < 0.45 or depth >= 2:
                out.append(self.simple_statement())
            elif roll < 0.65:
                out.append(if_(self.expression(), then=inline(self.simple_statement())))
                if rng.random() < 0.4:
                    out.append(else_if(self.expression(), then=inline(self.simple_statement())))
                if rng.random() < 0.5:
                    out.append(else_(inline(self.simple_statement())))
            elif roll < 0.8:
                out.append(if_(self.expression(), then_do=True))
                out.extend(self.statements(depth + 1, rng.randrange(1, 3)))
                out.append(end())
                if rng.random() < 0.4:
                    out.append(else_(inline(do())))
                    out.extend(self.statements(depth + 1, rng.randrange(1, 3)))
                    out.append(end())
            elif roll < 0.9:
                out.append(do("i", rng.choice([1, 0, "h"]), rng.choice([2, 3, "h", missing()])))
                out.extend(self.statements(depth + 1, rng.randrange(1, 3)))
                out.append(end())
            else:
                out.append(if_(self.expression(), subset=True))
        return out

    def program(self):
        rng = self.rng
        statements = [rng.choice([set_("t", "t2"), set_("t2", "t")]) if rng.random() < 0.25 else set_("t")]
        if self.by_group:
            statements.append(by(self.by_name))
        if rng.random() < 0.4:
            statements.append(retain(*rng.sample(NEW_VARIABLES + ["x"], rng.randrange(1, 3))))
        if rng.random() < 0.2:
            statements.append(where(self.expression()))
        if rng.random() < 0.2:
            statements.append(keep(*rng.sample(COLUMNS + NEW_VARIABLES, rng.randrange(1, 5))))
        elif rng.random() < 0.2:
            statements.append(drop(*rng.sample(COLUMNS + NEW_VARIABLES, rng.randrange(1, 3))))
        statements.extend(self.statements())
        options = {"OUT": dataset_options(firstobs=rng.randrange(1, 4), obs=rng.randrange(2, 60))
                   if rng.random() < 0.15 else dataset_options()}
        roll = rng.random()
        if roll < 0.3:
            options["OUT2"] = dataset_options(keep=rng.sample(COLUMNS + NEW_VARIABLES, 3))
        elif roll < 0.5:
            options["OUT2"] = dataset_options(rename={"x": "y", "v1": "w1"}, drop=["s"])
        elif roll < 0.6:
            options["OUT2"] = dataset_options(firstobs=2, obs=3)
        else:
            options["OUT2"] = dataset_options()
        return statements, {"output_targets": ("OUT", "OUT2"), "effective_output_options": options,
                            "suppress_implicit_output": rng.random() < 0.2}

    # Straight-line programs: assignments of arithmetic, subsetting IFs and
    # IF/ELSE chains of such statements and DELETE, which run a chunk of
    # rows at a time; now and then one statement of another kind.
    STRAIGHT_NUMERIC = ["g", "h", "x", "y", "v1", "v2", "total", "nothere"]

    def straight_leaf(self):
        rng = self.rng
        roll = rng.random()
        if roll < 0.65:
            return rng.choice(self.STRAIGHT_NUMERIC)
        if roll < 0.95:
            return num(rng.choice([0, 1, 2, 3, 10, -1, 0.5, 2.5, 1000]))
        if roll < 0.993:
            return missing()
        return rng.choice(["s", "u"])  # the batch then runs row by row

    def arithmetic(self, depth=0):
        rng = self.rng
        if depth >= 3 or rng.random() < 0.35:
            return self.straight_leaf()
        if rng.random() < 0.1:
            return neg(self.arithmetic(depth + 1))
        op = rng.choice([add, add, sub, mul, mul, div, mod, pow_])
        return op(self.arithmetic(depth + 1), self.arithmetic(depth + 1))

    def test(self):
        rng = self.rng
        if rng.random() < 0.8:
            op = rng.choice([eq, ne, gt, ge, lt, le])
            return op(self.arithmetic(1), self.arithmetic(1))
        return self.arithmetic(1)  # a number as a condition

    def straight_assign(self):
        return assign(self.rng.choice(["v1", "v2", "total", "x", "h"]), self.arithmetic())

    def almost(self):
        """One statement that is not straight-line."""
        rng = self.rng
        return rng.choice([
            lambda: sum_("total", self.arithmetic(1)),
            lambda: assign("v1", call("abs", self.arithmetic(1))),
            lambda: assign("v3", string("t")),
            lambda: assign("v2", add("_N_", 1)),
            lambda: assign("v1", 1),
            lambda: if_(gt("g", 3), then=inline(stop())),
            lambda: output_stmt(),
        ])()

    def straight_statements(self, depth=0, count=None):
        rng = self.rng
        out = []
        for _ in range(count if count is not None else rng.randrange(1, 6)):
            roll = rng.random()
            if roll < 0.45 or depth >= 2:
                out.append(self.straight_assign() if rng.random() < 0.9 else delete())
            elif roll < 0.65:
                out.append(if_(self.test(), subset=True))
            elif roll < 0.85:
                body = lambda: self.straight_assign() if rng.random() < 0.8 else delete()  # noqa: E731
                out.append(if_(self.test(), then=inline(body())))
                if rng.random() < 0.4:
                    out.append(else_if(self.test(), then=inline(body())))
                if rng.random() < 0.5:
                    out.append(else_(inline(body())))
            else:
                out.append(if_(self.test(), then_do=True))
                out.extend(self.straight_statements(depth + 1, rng.randrange(1, 4)))
                out.append(end())
                if rng.random() < 0.4:
                    out.append(else_(inline(do())))
                    out.extend(self.straight_statements(depth + 1, rng.randrange(1, 3)))
                    out.append(end())
        return out

    def straight_line_program(self):
        rng = self.rng
        statements = [rng.choice([set_("t", "t2"), set_("t2", "t")]) if rng.random() < 0.25 else set_("t")]
        if rng.random() < 0.2:
            statements.append(where(self.test()))
        if rng.random() < 0.2:
            statements.append(keep(*rng.sample(COLUMNS + NEW_VARIABLES + ["y"], rng.randrange(1, 5))))
        elif rng.random() < 0.2:
            statements.append(drop(*rng.sample(COLUMNS + NEW_VARIABLES + ["y"], rng.randrange(1, 3))))
        body = self.straight_statements()
        if rng.random() < 0.15:
            body.insert(rng.randrange(len(body) + 1), self.almost())
        statements.extend(body)
        roll = rng.random()
        if roll < 0.2:
            out = dataset_options(firstobs=rng.randrange(1, 300), obs=rng.randrange(0, 900))
        elif roll < 0.35:
            out = dataset_options(rename={"x": "w", "v1": "w1"}, drop=rng.sample(["s", "u", "y"], 1))
        elif roll < 0.45:
            out = dataset_options(keep=rng.sample(COLUMNS + NEW_VARIABLES + ["y"], 4))
        else:
            out = dataset_options()
        writes_output = any(st["kind"] == "OUTPUT" for st in statements)
        return statements, {"output_targets": ("OUT",), "effective_output_options": {"OUT": out},
                            "suppress_implicit_output": writes_output}


def random_step(seed):
    """Seed's table, statements and options. A share of the seeds, drawn
    apart from the rest, get a straight-line program over a longer table;
    the others keep the programs they always had."""
    rng = random.Random(seed)
    if random.Random(-1 - seed).random() < 0.3:
        table = straight_line_table(rng)
        statements, options = ProgramMaker(rng, by_group=False).straight_line_program()
    else:
        table = random_table(rng)
        statements, options = ProgramMaker(rng, by_group=rng.random() < 0.4).program()
    return table, statements, options


def normalised(value):
    if isinstance(value, float) and math.isnan(value):
        return "NaN"
    if isinstance(value, list):
        return [normalised(v) for v in value]
    if isinstance(value, dict):
        return {k: normalised(v) for k, v in value.items()}
    return value


def outcome(monkeypatch, loop, statements, table, options):
    monkeypatch.setenv("TARNVEL_NATIVE_LOOP", loop)
    # A SET of two sources reads the second as the first without x and s:
    # names bound in one source and not the other, retained values carried
    # from one source into the next.
    inputs = {"t": table, "t2": table.drop_columns([c for c in ("x", "s") if c in table.column_names])}
    try:
        result = tn.execute_block(payload(statements, inputs, **options))
    except ValueError as error:
        return ("ValueError", str(error))
    if result["diagnostics"]:
        return ("diagnostics", result["diagnostics"])
    tables = read_outputs(result)
    return ("tables", {name: (str(t.schema), normalised(t.to_pylist())) for name, t in tables.items()})


@pytest.mark.parametrize("seed", range(SEEDS))
def test_frame_loop_agrees_with_general_loop(monkeypatch, seed):
    table, statements, options = random_step(seed)
    frame = outcome(monkeypatch, "frame", statements, table, options)
    if frame == ("ValueError", REFUSED):
        pytest.skip("the frame loop refuses this step")
    general = outcome(monkeypatch, "general", statements, table, options)
    assert frame == general


def test_most_random_steps_take_the_frame_loop(monkeypatch):
    # The comparison above means little if the frame loop refused most steps.
    refused = 0
    for seed in range(SEEDS):
        table, statements, options = random_step(seed)
        refused += outcome(monkeypatch, "frame", statements, table, options) == ("ValueError", REFUSED)
    assert refused < SEEDS // 10


@pytest.mark.parametrize("seed", range(40))
def test_a_step_without_statements_agrees_with_the_general_loop(monkeypatch, seed):
    # Such a step passes whole batches through (runs of the input arrays,
    # floats copied at once); sliced batches, missing values, NaN and -0.0
    # come out as the general loop gives them.
    rng = random.Random(seed)
    table = random_table(rng).drop_columns(["lst"])  # a nested column goes row by row
    floats = [None, float("nan"), -0.0, 0.1 + 0.2, 1e-300, 2.5, -7.125]
    table = table.append_column("f", pa.array([rng.choice(floats) for _ in range(table.num_rows)], pa.float64()))
    if table.num_rows > 3:
        table = pa.Table.from_batches([b for part in (table.slice(1, table.num_rows // 2), table.slice(table.num_rows // 2))
                                       for b in part.to_batches()])
    options = {"output_targets": ("OUT",), "effective_output_options": {"OUT": dataset_options()}}
    frame = outcome(monkeypatch, "frame", [set_("t")], table, options)
    assert frame[0] == "tables"
    assert frame == outcome(monkeypatch, "general", [set_("t")], table, options)


def chunk_table() -> pa.Table:
    # Over a thousand rows in batches of odd sizes, so that chunks of rows
    # start inside batches and end at their edges; integers beyond 2**53,
    # missing values, NaN and -0.0.
    rng = random.Random(7)
    rows = 1500
    ints = [None if rng.random() < 0.1 else (rng.choice([2**53, -(2**53)]) if rng.random() < 0.02
                                             else rng.randrange(-20, 20)) for _ in range(rows)]
    # Beyond 2**53 an integer takes the evaluator's own road (and its error).
    beyond = [2**53 + 1 if i == 1200 else i for i in range(rows)]
    floats = [None if rng.random() < 0.1 else rng.choice([0.5, -2.0, 3.25, 0.0, -0.0, 1e300, 7.0])
              for _ in range(rows)]
    # NaN is a number to arithmetic; a comparison with it fails.
    nans = [float("nan") if i % 5 == 0 else float(i) for i in range(rows)]
    table = pa.table({"a": pa.array(ints, pa.int64()), "b": pa.array(floats, pa.float64()),
                      "c": pa.array([i % 9 for i in range(rows)], pa.int64()), "e": pa.array(beyond, pa.int64()),
                      "f": pa.array(nans, pa.float64())})
    cuts = [0, 1, 300, 301, 777, 1100, rows]
    return pa.Table.from_batches([b for lo, hi in zip(cuts, cuts[1:]) for b in table.slice(lo, hi - lo).to_batches()])


CHUNK_PROGRAMS = {
    "arithmetic": [assign("x", add(mul("a", 2), "b")), assign("y", sub(neg("a"), div("c", "b"))),
                   assign("z", pow_("c", num(2))), assign("w", mod("a", "c")), assign("v", mul("f", "b"))],
    "conditions": [if_(gt(add("a", "c"), "b"), then=inline(assign("x", num(1)))),
                   else_if(eq("a", "c"), then=inline(assign("x", num(2)))),
                   if_(le(mul("b", 2), num(1)), subset=True)],
    "integer beyond doubles": [assign("x", add("e", 1))],
    "comparison beyond doubles": [if_(gt("e", "c"), subset=True)],
    "comparison with NaN": [if_(lt("f", "c"), subset=True)],
    "missing and written names": [assign("x", add("a", missing())), assign("c", add("c", 1)),
                                  assign("y", add(mul("a", "b"), "c")), if_(ne("a", "b"), subset=True)],
}


@pytest.mark.parametrize("name", CHUNK_PROGRAMS)
def test_expressions_over_chunks_of_rows_agree_with_the_general_loop(monkeypatch, name):
    statements = [set_("t"), *CHUNK_PROGRAMS[name]]
    options = {"output_targets": ("OUT",), "effective_output_options": {"OUT": dataset_options()}}
    frame = outcome(monkeypatch, "frame", statements, chunk_table(), options)
    failing = name in ("integer beyond doubles", "comparison with NaN")
    assert frame[0] == ("diagnostics" if failing else "tables")
    assert frame == outcome(monkeypatch, "general", statements, chunk_table(), options)


@pytest.mark.parametrize("order", [("t2", "t"), ("t", "t2")])
def test_a_retained_name_bound_in_one_source_only_agrees_with_the_general_loop(monkeypatch, order):
    # RETAIN x where t2 has no column x: in t2 the value goes on from row to
    # row; in t every row reads its own x again.
    table = pa.table({"x": pa.array([1.0, None, 3.0], pa.float64()), "h": pa.array([1, 2, 3], pa.int64())})
    statements = [set_(*order), retain("x"), assign("x", add("x", 1))]
    options = {"output_targets": ("OUT",), "effective_output_options": {"OUT": dataset_options()}}
    frame = outcome(monkeypatch, "frame", statements, table, options)
    assert frame[0] == "tables"
    assert frame == outcome(monkeypatch, "general", statements, table, options)


@pytest.mark.parametrize("statements", [
    [if_(eq(mod("h", 3), 0), subset=True)],
    [if_(gt("h", 16_000), then=inline(stop()))],
    [if_(lt("h", 5000), then=inline(delete())), assign("y", add("h", 1))],
    [if_(eq(mod("h", 1000), 999), then=inline(delete()))],
], ids=["every third row", "stop", "delete the first rows", "gaps"])
def test_long_batches_of_unchanged_columns_agree_with_the_general_loop(monkeypatch, statements):
    # More rows than the output keeps waiting per batch: the unchanged
    # columns take them in several goes, and may leave the run form between.
    rows = 30_000
    table = pa.table({"h": pa.array(range(rows), pa.int64()),
                      "x": pa.array([None if i % 7 == 0 else i / 4 for i in range(rows)], pa.float64()),
                      "s": pa.array([f"r{i}" for i in range(rows)], pa.string())})
    table = pa.Table.from_batches(table.slice(0, 20_000).to_batches() + table.slice(20_000).to_batches())
    options = {"output_targets": ("OUT",), "effective_output_options": {"OUT": dataset_options()}}
    frame = outcome(monkeypatch, "frame", [set_("t"), *statements], table, options)
    assert frame[0] == "tables"
    assert frame == outcome(monkeypatch, "general", [set_("t"), *statements], table, options)


def straight_table() -> pa.Table:
    # chunk_table and a float column x, which the second source of a SET
    # of two lacks (outcome() drops it there).
    table = chunk_table()
    rows = table.num_rows
    x = pa.array([None if i % 11 == 0 else (i % 13) / 2 for i in range(rows)], pa.float64())
    return pa.Table.from_batches([b.append_column("x", x.slice(start, b.num_rows))
                                  for start, b in zip(_starts(table), table.to_batches())])


def _starts(table):
    start = 0
    for b in table.to_batches():
        yield start
        start += b.num_rows


# Straight-line programs (assignments, subsetting IFs, IF/ELSE chains of
# assignments and DELETE), which run a chunk of rows at a time, and a few
# that are almost such programs.
STRAIGHT_PROGRAMS = {
    "chain with delete": [if_(gt("a", 5), then=inline(delete())),
                          else_if(lt("b", 1), then=inline(assign("y", mul("a", "b")))),
                          else_(inline(assign("y", neg("c"))))],
    "then do with a subsetting IF inside": [if_(gt("c", 3), then_do=True), assign("y", mul("c", 2)),
                                            if_(gt("y", 10), subset=True), assign("z", sub("y", 1)), end(),
                                            else_(inline(do())), assign("z", 0), end()],
    "where": [where(ge("c", 2)), assign("y", add("c", "x"))],
    "a source column rewritten": [assign("c", add("c", 1)), assign("y", mul("c", 2)), if_(lt("x", 3), subset=True)],
    "a source column written on some rows": [if_(gt("a", 0), then=inline(assign("c", "a"))),
                                             if_(lt("a", -5), then=inline(assign("x", 1)))],
    "a source column copied, then rewritten": [assign("y", "c"), assign("c", mul("c", 0.5)), assign("z", "c")],
    "copies and constants": [assign("y", "a"), assign("z", 1), assign("w", 2.5), assign("v", missing()),
                             assign("u", neg("b")), assign("t", "nothere"), assign("s", "x"), assign("r", "y")],
    "numbers as conditions": [if_("f", then=inline(assign("y", 1))), if_(sub("a", "c"), subset=True),
                              if_(neg("b"), then=inline(delete()))],
    "constant conditions": [if_(num(1), subset=True), if_(num(0), then=inline(delete())),
                            if_(missing(), then=inline(assign("y", 1))), else_(inline(assign("y", 2)))],
    "infinities and NaN from arithmetic": [assign("y", div("b", 0)), assign("z", div(0, 0)), assign("w", mod("a", 0)),
                                           assign("v", pow_("b", 0.5)), assign("u", mul("y", 0))],
    "comparisons with missing values": [if_(lt("a", 5), subset=True), if_(eq("x", "b"), then=inline(assign("y", 1)))],
    "almost: a SUM statement": [assign("y", add("a", 1)), sum_("total", "c"), if_(gt("y", 3), subset=True)],
    "almost: a call": [assign("y", add("a", 1)), assign("z", call("abs", "b")), if_(gt("y", 3), subset=True)],
    "almost: _N_": [assign("y", add("_N_", "c")), if_(gt("y", 3), subset=True)],
}

STRAIGHT_OPTIONS = {
    "plain": {"OUT": dataset_options()},
    "firstobs and obs": {"OUT": dataset_options(firstobs=100, obs=500)},
    "firstobs past the end": {"OUT": dataset_options(firstobs=1400)},
    "keep, drop and rename": {"OUT": dataset_options(keep=["a", "x", "y", "c", "z"], drop=["c"],
                                                     rename={"x": "renamed_x", "y": "renamed_y"})},
}


@pytest.mark.parametrize("options", STRAIGHT_OPTIONS)
@pytest.mark.parametrize("name", STRAIGHT_PROGRAMS)
def test_straight_line_programs_agree_with_the_general_loop(monkeypatch, name, options):
    statements = [set_("t"), *STRAIGHT_PROGRAMS[name]]
    program_options = {"output_targets": ("OUT",), "effective_output_options": STRAIGHT_OPTIONS[options]}
    frame = outcome(monkeypatch, "frame", statements, straight_table(), program_options)
    assert frame[0] == "tables"
    assert frame == outcome(monkeypatch, "general", statements, straight_table(), program_options)


@pytest.mark.parametrize("sources", [("t", "t2"), ("t2", "t")])
@pytest.mark.parametrize("statements", [
    [keep("a", "x", "y"), assign("y", add("x", "a")), if_(ne("x", 2), subset=True)],
    [drop("b"), if_(gt("c", 2), then_do=True), assign("x", mul("c", 2)), end(), assign("y", "x")],
], ids=["keep", "drop"])
def test_straight_line_programs_over_two_sources_agree_with_the_general_loop(monkeypatch, sources, statements):
    # t2 has no column x: there x is a name no column binds, or an owned
    # column when the step writes it.
    statements = [set_(*sources), *statements]
    options = {"output_targets": ("OUT",), "effective_output_options": {"OUT": dataset_options()}}
    frame = outcome(monkeypatch, "frame", statements, straight_table(), options)
    assert frame[0] == "tables"
    assert frame == outcome(monkeypatch, "general", statements, straight_table(), options)


def failing_rows_table(bad_rows) -> pa.Table:
    # 5000 rows in batches of 1, 2099, 1, 2399 and 500 rows, read a chunk
    # of 2048 rows at a time from each batch's first row: e is the row
    # number, except at `bad_rows`, where it is an odd integer beyond 2**53
    # that names its row (arithmetic with it fails, quoting it).
    rows = 5000
    e = [2**53 + 1 + 2 * i if i in bad_rows else i for i in range(rows)]
    table = pa.table({"e": pa.array(e, pa.int64()), "c": pa.array([i % 9 for i in range(rows)], pa.int64()),
                      "b": pa.array([None if i % 7 == 0 else i / 4 for i in range(rows)], pa.float64())})
    cuts = [0, 1, 2100, 2101, 4500, rows]
    return pa.Table.from_batches([b for lo, hi in zip(cuts, cuts[1:]) for b in table.slice(lo, hi - lo).to_batches()])


FAILING_PROGRAMS = {
    "assignment": [assign("y", add(mul("c", 2), "b")), assign("x", add(mul("e", 2), "c"))],
    "assignment in a branch": [if_(gt("c", 4), then=inline(assign("x", add("e", 1)))), else_(inline(assign("x", "c")))],
    "assignment after a subsetting IF": [if_(gt("b", 10), subset=True), assign("x", sub("e", "c"))],
    "comparison": [if_(gt("e", add("c", 0.5)), subset=True)],
}


@pytest.mark.parametrize("bad_rows", [(0, 5), (1, 2), (1000, 1001), (2047, 2048), (2048, 3000), (2049, 2050),
                                      (2099, 2100), (2100, 4999), (4148, 4149), (4149, 4150), (4999,)])
@pytest.mark.parametrize("program", FAILING_PROGRAMS)
def test_a_failing_row_inside_a_chunk_gives_the_general_loops_diagnostic(monkeypatch, program, bad_rows):
    # The first row that fails, wherever it lies in its chunk and batch,
    # ends the step with its own message (which quotes its value).
    statements = [set_("t"), *FAILING_PROGRAMS[program]]
    options = {"output_targets": ("OUT",), "effective_output_options": {"OUT": dataset_options()}}
    frame = outcome(monkeypatch, "frame", statements, failing_rows_table(bad_rows), options)
    general = outcome(monkeypatch, "general", statements, failing_rows_table(bad_rows), options)
    assert frame == general
    if program == "assignment":
        assert frame[0] == "diagnostics" and str(2**53 + 1 + 2 * bad_rows[0]) in frame[1][0]["message"]


@pytest.mark.parametrize("column", [
    pa.array([[i % 3] if i % 4 else None for i in range(1500)], pa.list_(pa.int64())),
    pa.array([datetime.date(2020, 1, 1) + datetime.timedelta(days=i % 50) for i in range(1500)], pa.date32()),
    pa.array([i % 7 for i in range(1500)], pa.uint64()),
], ids=["list", "date", "uint64"])
def test_chunked_rows_with_columns_the_output_reads_one_by_one_agree_with_the_general_loop(monkeypatch, column):
    # A nested or decoded column in the output takes a chunk's rows through
    # the per-row appends, with the written values of each row.
    table = straight_table()
    table = pa.Table.from_batches([b.append_column("k", column.slice(start, b.num_rows))
                                   for start, b in zip(_starts(table), table.to_batches())])
    statements = [set_("t"), assign("y", mul("a", 2)), if_(gt("c", 2), subset=True),
                  if_(lt("x", 3), then=inline(assign("z", "a")))]
    options = {"output_targets": ("OUT",), "effective_output_options": {"OUT": dataset_options(firstobs=5, obs=900)}}
    frame = outcome(monkeypatch, "frame", statements, table, options)
    assert frame[0] == "tables"
    assert frame == outcome(monkeypatch, "general", statements, table, options)
