"""Straight-line steps over inputs like real tables, through the frame loop
(whose chunk path runs 2,048 rows at a time) and through the general loop,
compared bit for bit: every output's schema, every value by its bits (so
that -0.0 against 0.0, NaN against missing and the payload of a NaN count,
and an integer column against a float one), and every diagnostic word for
word.

The output snaps floats to their short decimal and writes zeros as +0, so
an output value alone can hide a wrong low bit or the sign of a zero that a
chunk kernel left in a variable. The random programs therefore also write
probes of what they compute: 1 / v (a zero's sign becomes an infinity's)
and the fraction of v scaled up (the low bits become leading digits).

Each test runs both loops itself, so the suite's own loop mode does not
matter. TARNVEL_CHUNK_DIFFERENTIAL_SEEDS sets the random steps: a count, or
FIRST:STOP for a range of seeds (a longer search: 20000, or 0:7000,
7000:14000, ... in several processes).
"""

from __future__ import annotations

import datetime
import json
import math
import os
import random
import struct

import pyarrow as pa
import pytest

from steps import payload, read_outputs
from typed_program import (add, and_, array, assign, by, call, dataset_options, delete, div, do, drop, element_target, fmt,
                           else_, else_if, end, eq, ge, gt, if_, inline, keep, le, lt, missing, mod, mul, name, ne,
                           neg, not_, num, or_, output_stmt, pow_, retain, set_, string, sub, subscript, sum_, where,
                           where_and, where_cmp, where_not, where_null, where_or)

import tarnvel_native as tn


def _seeds() -> range:
    text = os.environ.get("TARNVEL_CHUNK_DIFFERENTIAL_SEEDS", "400")
    if ":" in text:
        first, stop = text.split(":")
        return range(int(first), int(stop))
    return range(int(text))


SEEDS = _seeds()

INF = float("inf")
NAN = float("nan")


def _bits_to_float(hex_bits: str) -> float:
    return struct.unpack(">d", bytes.fromhex(hex_bits))[0]


NEG_NAN = _bits_to_float("fff8000000000000")
NAN_PAYLOAD = _bits_to_float("7ff8000000000123")
NEG_NAN_PAYLOAD = _bits_to_float("fff0000000000001")  # a signalling NaN's bits

# --------------------------------------------------------------------------
# Running a step and reading its outcome exactly


def exact(column: pa.ChunkedArray) -> pa.Array:
    """The column as one array whose equality is bit equality: floats are
    read as integers of their width (valid slots compared, nulls by
    position)."""
    array = column.combine_chunks()
    if pa.types.is_floating(array.type):
        return array.view({16: pa.int16(), 32: pa.int32(), 64: pa.int64()}[array.type.bit_width])
    return array


def outcome(monkeypatch, loop, statements, table, options):
    """("tables", {target: (schema text, [exact columns])}, {target: table}),
    ("diagnostics", [...]) or ("ValueError", text)."""
    monkeypatch.setenv("TARNVEL_NATIVE_LOOP", loop)
    step = payload(statements, {"t": table}, **options)
    try:
        result = tn.execute_block(step)
    except ValueError as error:
        return ("ValueError", str(error))
    if result["diagnostics"]:
        return ("diagnostics", result["diagnostics"])
    tables = read_outputs(result)
    return ("tables", {name: (t.schema.to_string(show_schema_metadata=True), [exact(c) for c in t.columns])
                       for name, t in tables.items()}, tables)


def _shown(value):
    if isinstance(value, float):
        return f"{value!r} (bits {struct.pack('>d', value).hex()})"
    return repr(value)


def _brief(outcome_) -> str:
    if outcome_[0] == "tables":
        return "tables " + ", ".join(f"{name} ({t.num_rows} rows)" for name, t in outcome_[2].items())
    return repr(outcome_)


def difference(frame, general) -> str | None:
    """None when the outcomes are the same bit for bit, else where they
    first differ, readably."""
    if frame[0] != "tables" or general[0] != "tables":
        return None if frame == general else f"frame loop: {_brief(frame)}\ngeneral loop: {_brief(general)}"
    if list(frame[1]) != list(general[1]):
        return f"targets: frame loop {list(frame[1])}, general loop {list(general[1])}"
    for target, (frame_schema, frame_columns) in frame[1].items():
        general_schema, general_columns = general[1][target]
        if frame_schema != general_schema:
            return f"{target} schema:\nframe loop:\n{frame_schema}\ngeneral loop:\n{general_schema}"
        for index, (a, b) in enumerate(zip(frame_columns, general_columns)):
            if a.equals(b):
                continue
            name = frame[2][target].column_names[index]
            if len(a) != len(b):
                return f"{target}.{name}: {len(a)} rows through the frame loop, {len(b)} through the general loop"
            row = next(i for i in range(len(a)) if not a.slice(i, 1).equals(b.slice(i, 1)))
            shown = [_shown(t[2][target].column(index)[row].as_py()) for t in (frame, general)]
            return f"{target}.{name} row {row}: frame loop {shown[0]}, general loop {shown[1]}"
    return None


def agree(monkeypatch, statements, table, options):
    """Runs the step through both loops and returns the frame loop's
    outcome, failing the test unless the two are the same bit for bit."""
    frame = outcome(monkeypatch, "frame", statements, table, options)
    general = outcome(monkeypatch, "general", statements, table, options)
    problem = difference(frame, general)
    assert problem is None, problem
    return frame


# --------------------------------------------------------------------------
# Random inputs: every numeric kind, dense with missing values and the
# values at the edges of each, in batches of odd sizes across the chunks'
# edges, sliced (so that buffers start at non-zero offsets, also inside a
# byte of a validity or bool bitmap).

KINDS = {"i8": pa.int8(), "i16": pa.int16(), "i32": pa.int32(), "i64": pa.int64(), "u8": pa.uint8(),
         "u16": pa.uint16(), "u32": pa.uint32(), "u64": pa.uint64(), "f32": pa.float32(), "f64": pa.float64(),
         "b": pa.bool_(), "x": pa.float64(), "h": pa.int64(), "s": pa.string(), "txt": pa.string(),
         "dt": pa.string()}

# Per column: the values every table may hold, and the rarer ones that make
# a row fail where it computes with them (integers a float cannot hold, NaN
# in an ordering, texts that are no numbers). NaN compared for equality, as
# a condition or in max() is a number like any other, and so are the
# infinities, -0.0, subnormals and the integers a float holds exactly.
POOLS = {
    "i8": ([-128, 127, -1, 0, 1, 2, 3, 5, 10, -7], []),
    "i16": ([-32768, 32767, -1, 0, 1, 2, 7, 300], []),
    "i32": ([-2**31, 2**31 - 1, -1, 0, 1, 2, 3, 1000, 12345], []),
    # 2**51 and its neighbours: where the chunks' conversion of 64-bit
    # integers changes its way.
    "i64": ([-3, -1, 0, 1, 2, 3, 7, 11, 1000, 2**53 - 1, 2**53, -2**53, -2**63, 2**62, 2**51 - 1, 2**51, -2**51,
             -2**51 - 1],
            [2**53 + 1, -2**53 - 1, 2**63 - 1, -2**63 + 1]),
    "u8": ([0, 1, 2, 3, 7, 200, 255], []),
    "u16": ([0, 1, 2, 9, 65535], []),
    "u32": ([0, 1, 3, 77, 2**32 - 1], []),
    "u64": ([0, 1, 2, 5, 50, 2**53, 2**63, 2**64 - 2**11, 2**51 - 1, 2**51], [2**53 + 1, 2**63 + 5, 2**64 - 1]),
    "f32": ([0.0, -0.0, 0.1, 1.5, -2.5, 0.5, 3.4e38, 1e-45, 1.2e-38, INF, -INF, 16777217.0, 1 / 3, 7.0],
            [NAN, NEG_NAN]),
    "f64": ([0.0, -0.0, 0.5, 1.5, 2.5, -2.5, 0.15, 0.1, 1 / 3, 1e300, -1e300, 5e-324, 2.2250738585072014e-308, INF,
             -INF, 2.0**53, 2.0**53 + 2, 123456.789, -7.0, 3.0],
            [NAN, NEG_NAN, NAN_PAYLOAD, NEG_NAN_PAYLOAD]),
    "x": ([0.0, 0.5, 1.0, 1.5, 2.0, 2.5, 3.0, -1.0, -2.5, 10.0, 0.25, -0.0], []),
    "h": (list(range(-3, 12)), []),
    "b": ([True, False], []),
    "s": (["1.5", "2", "-3", "0", "1e3", "nan"], ["a", "", " 1"]),
    "txt": (["a", "b c", "", "é"], []),
    # Dates as texts, for input(): the dashed shape (years at the edges of
    # what a date holds among them), others it reads, and some it refuses.
    "dt": (["2024-03-07", "1999-12-31", "2000-02-29", "0001-01-01", "9999-12-31", " 2024-03-07", "2024-3-7",
            "0000-12-31", "20240307", ""],
           ["2023-02-29", "2024-13-01", "24-03-07", "abc", "2024-03-07x"]),
}
NUMERIC_COLUMNS = [name for name in KINDS if name not in ("s", "txt", "dt")]
NEW_VARIABLES = ["v1", "v2", "v3", "v4"]
NULL_RATES = [0.0, 0.0, 0.01, 0.05, 0.2, 0.5]
ROW_COUNTS = [0, 1, 3, 17, 300, 2047, 2048, 2049, 2100, 2500, 3000, 4095, 4096, 4097, 4500, 5000, 6143, 6500, 7000]


def random_table(rng: random.Random) -> pa.Table:
    rows = rng.choice(ROW_COUNTS)
    lead = rng.choice([0, 0, 1, 3, 7, 13])  # rows sliced off the front
    total = rows + lead
    base_null = rng.choice(NULL_RATES)
    odd_rate = rng.choice([0.0, 0.0, 0.0, 0.0002, 0.002, 0.02])
    columns = {}
    for name, kind in KINDS.items():
        common, odd = POOLS[name]
        p_null = base_null if rng.random() < 0.6 else rng.choice(NULL_RATES)
        p_odd = odd_rate if odd and rng.random() < 0.4 else 0.0
        p_common = 1.0 - p_null - p_odd
        population = [None, *odd, *common]
        weights = [p_null, *[p_odd / max(len(odd), 1)] * len(odd), *[p_common / len(common)] * len(common)]
        columns[name] = pa.array(rng.choices(population, weights, k=total), kind)
    table = pa.table(columns).slice(lead)
    cuts = {0, rows, *(rng.randrange(rows + 1) for _ in range(rng.randrange(5)))}
    if rows > 2000 and rng.random() < 0.5:
        edge = rng.choice([2048, 4096, 6144])
        cuts.update(c for c in (edge + rng.choice([-1, 0, 1, 5]),) if 0 < c < rows)
    # A date32 column: h's values as days (and its missing rows), drawing
    # nothing from the stream.
    table = table.append_column("d", table.column("h").cast(pa.int32()).cast(pa.date32()))
    cuts = sorted(cuts)
    batches = [b for lo, hi in zip(cuts, cuts[1:]) for b in table.slice(lo, hi - lo).to_batches()]
    return pa.Table.from_batches(batches, schema=table.schema)


# --------------------------------------------------------------------------
# Random straight-line programs


class ProgramMaker:
    """Mostly valid numeric programs, which the chunk path can take once it
    covers their constructs, and a share that fails (an ordering of NaN,
    a text or an integer beyond 2^53 in arithmetic)."""

    UNARY_CALLS = ["abs", "int", "floor", "ceil", "sqrt", "exp", "log", "sign", "round"]
    LIST_CALLS = ["min", "max", "sum", "mean", "nmiss"]
    CONSTANTS = [0, 1, 2, 3, 10, -1, 0.5, 2.5, -2.5, 0.1, 1000, -0.0, "-0", 1e300, 0.15]
    PROBE_SCALES = [1e12, 1e9, 1e6, 1e3, 1.0]

    def __init__(self, rng: random.Random):
        self.rng = rng
        # ARRAY statements and their loops draw from a stream of their own.
        self.array_rng = random.Random(rng.random())
        self.targets = rng.choice([("OUT",)] * 5 + [("OUT", "OUT2")] * 4 + [("OUT", "OUT2", "OUT3")])
        self.explicit_output = rng.random() < 0.35
        self.has_output = False
        self.reads_text = rng.random() < 0.06

    # --- expressions ---------------------------------------------------------

    def constant(self):
        value = self.rng.choice(self.CONSTANTS)
        return num(value)

    def leaf(self):
        rng = self.rng
        roll = rng.random()
        if roll < 0.5:
            return rng.choice(NUMERIC_COLUMNS)
        if roll < 0.62:
            return rng.choice(NEW_VARIABLES)
        if roll < 0.85:
            return self.constant()
        if roll < 0.92:
            return missing()
        if roll < 0.93:
            # A number of a text column (or of a number, as its text).
            column = rng.choice(["s", "txt", "s", "h"])
            function = rng.choice(["length", "lengthn", "find", "index", "countw", "countw"])
            if function in ("length", "lengthn") or (function == "countw" and rng.random() < 0.5):
                return call(function, column)
            return call(function, column, string(rng.choice(self.TEXT_LITERALS + [",", "é", " a"])))
        if roll < 0.96:
            return self.number_call()
        if roll < 0.97 or not self.reads_text:
            return rng.choice(["b", "x", "h", "nothere"])
        return rng.choice(["s", "txt"])

    def number_call(self):
        """A builtin that gives a number (or, on some rows, fails or gives
        what no lane holds) of what a text call's arguments may be: text
        and number columns, names the step writes, literals, formats and
        text calls."""
        rng = self.rng
        text = rng.choice(["s", "txt", "h", "f64", "i32", "grp", *NEW_VARIABLES])
        if rng.random() < 0.3:
            text = text_call(rng, self)
        literal = string(rng.choice(self.TEXT_LITERALS + [",", "é", " a"]))
        return rng.choice([
            lambda: call(rng.choice(["length", "lengthn"]), text), lambda: call("countw", text, literal),
            lambda: call("find", text, literal, rng.choice([1, 2, -3])), lambda: call("index", text, literal),
            lambda: call("input", text, fmt(rng.choice(["best.", "best.", "time.", "yymmdd8."]))),
            lambda: call("prxmatch", string(rng.choice(["/a/", "/\\d+/", "/^ *$/", "/(/"])), text),
            lambda: call("hour", text),
        ])()

    def call_expression(self, depth):
        rng = self.rng
        roll = rng.random()
        if roll < 0.4:
            function = rng.choice(self.UNARY_CALLS)
            arguments = [self.expression(depth + 1)]
            if function in ("round", "log") and rng.random() < 0.5:
                unit = rng.choice([num(0.1), num(0.01), num(2), num(5), num(0), missing(), num(10), num(-0.5)])
                arguments.append(unit if rng.random() < 0.7 else self.expression(depth + 1))
            return call(function, *arguments)
        if roll < 0.55:
            return call(rng.choice(["mod", "pow"]), self.expression(depth + 1), self.expression(depth + 1))
        function = rng.choice(self.LIST_CALLS)
        count = rng.choice([0, 1, 2, 2, 3, 4])
        return call(function, *(missing() if rng.random() < 0.15 else self.expression(depth + 1)
                                for _ in range(count)))

    def expression(self, depth=0):
        rng = self.rng
        if depth >= 3 or rng.random() < 0.35:
            return self.leaf()
        roll = rng.random()
        if roll < 0.5:
            op = rng.choice([add, add, sub, mul, mul, div, mod, pow_])
            return op(self.expression(depth + 1), self.expression(depth + 1))
        if roll < 0.57:
            return neg(self.expression(depth + 1))
        if roll < 0.65:
            # A comparison, or a condition, as a value.
            return self.comparison(depth + 1) if rng.random() < 0.7 else self.condition(depth + 1)
        if roll < 0.7:
            return call("missing", self.expression(depth + 1))
        return self.call_expression(depth)

    # Integers that no float holds, compared exactly with integer columns
    # (in arithmetic they fail).
    BIG_LITERALS = [2**53 + 1, -(2**53) - 1, 2**63 - 1, 2**63, 2**64 - 1, -(2**63)]

    # Texts the text columns hold, and near misses (a trailing blank, a
    # capital, a prefix).
    TEXT_LITERALS = ["a", "b c", "", "é", "1.5", "nan", " 1", "A", "a ", "b", "é ", "2"]

    def comparison(self, depth):
        rng = self.rng
        op = rng.choice([eq, ne, gt, ge, lt, le])
        if rng.random() < 0.12:
            # A name against a text literal, either way round: a text
            # column, which the chunk compares by its bytes (a missing one
            # ordered against a text on the per-row path, where it fails
            # unless the text is a number); a number column or a new
            # variable, which it leaves to the per-row path (some fail
            # there).
            name = rng.choice(["txt", "txt", "s", "s", "x", "v1"])
            text = string(rng.choice(self.TEXT_LITERALS))
            op = rng.choice([eq, eq, ne, ne, gt, ge, lt, le])
            return op(name, text) if rng.random() < 0.6 else op(text, name)
        if rng.random() < 0.1:
            return op(rng.choice(["i64", "u64", "i32", "u8", "h"]),
                      num(rng.choice(self.BIG_LITERALS)) if rng.random() < 0.5 else rng.choice(["i64", "u64"]))
        return op(self.expression(depth + 1), self.expression(depth + 1))

    def condition(self, depth=0):
        rng = self.rng
        roll = rng.random()
        if depth < 2 and roll < 0.2:
            return rng.choice([and_, or_])(self.condition(depth + 1), self.condition(depth + 1))
        if depth < 2 and roll < 0.27:
            return not_(self.condition(depth + 1))
        if roll < 0.65:
            return self.comparison(depth + 1)
        if roll < 0.75:
            return self.expression(depth + 1)  # a number as a condition
        if roll < 0.83:
            return "b"
        if roll < 0.93:
            return call("missing", self.leaf() if rng.random() < 0.5 else self.expression(depth + 1))
        return self.leaf()

    # --- statements ----------------------------------------------------------

    def target_name(self):
        rng = self.rng
        if rng.random() < 0.8:
            return rng.choice(NEW_VARIABLES)
        # A source column written: an integer or bool column may take a float.
        return rng.choice(["x", "f64", "i32", "b", "h", "u8"])

    def assignment(self):
        target = self.target_name()
        # A number written to a bool column could not be exported with it.
        return assign(target, self.condition() if target == "b" else self.expression())

    def probes(self, variable):
        """1 / v shows the sign of a zero; the fraction of v scaled up shows
        the low bits that the output's decimal snap would hide."""
        scale = num(self.rng.choice(self.PROBE_SCALES))
        scaled = mul(variable, scale)
        return [assign(f"p0_{variable}", div(1, variable)),
                assign(f"p1_{variable}", sub(scaled, call("floor", scaled)))]

    def output(self):
        self.has_output = True
        rng = self.rng
        names = list(self.targets) + ["out"]  # OUTPUT names match targets in any case
        count = rng.choice([0, 1, 1, 1, 2])
        return output_stmt(*(rng.choice(names) for _ in range(count)))

    def action(self):
        """The statement after THEN or ELSE."""
        roll = self.rng.random()
        if self.explicit_output and roll < 0.25:
            return self.output()
        if roll < 0.85:
            return self.assignment()
        return delete()

    def statements(self, depth=0, count=None):
        rng = self.rng
        out = []
        for _ in range(count if count is not None else rng.randrange(1, 7)):
            roll = rng.random()
            if self.explicit_output and roll < 0.15:
                out.append(self.output())
                if depth > 0 and rng.random() < 0.3:
                    out.append(delete())  # DELETE after OUTPUT: the row was written
            elif roll < 0.5 or depth >= 2:
                if rng.random() < 0.96 or depth > 0:
                    statement = self.assignment()
                    out.append(statement)
                    if depth == 0 and rng.random() < 0.3:
                        out.extend(self.probes(statement["payload"]["target"]["name"]))
                else:
                    out.append(delete())
            elif roll < 0.62:
                out.append(if_(self.condition(), subset=True))
            elif roll < 0.85:
                out.append(if_(self.condition(), then=inline(self.action())))
                if rng.random() < 0.4:
                    out.append(else_if(self.condition(), then=inline(self.action())))
                if rng.random() < 0.5:
                    out.append(else_(inline(self.action())))
            else:
                out.append(if_(self.condition(), then_do=True))
                out.extend(self.statements(depth + 1, rng.randrange(1, 4)))
                out.append(end())
                if rng.random() < 0.4:
                    out.append(else_(inline(do())))
                    out.extend(self.statements(depth + 1, rng.randrange(1, 3)))
                    out.append(end())
        return out

    # The loop writes its elements: a bool column is read beside them (a
    # number written to it could not be exported).
    LOOP_ELEMENTS = ["x", "f64", "f32", "i32", "i8", "u16", "i64", "h", "v1", "v2", "e1", "e2"]

    def array_loop(self):
        """An ARRAY statement and a DO loop of constant bounds over it:
        missing elements replaced, totals, elements rewritten, conditions on
        elements; now and then bounds beyond the array."""
        saved, self.rng = self.rng, self.array_rng
        try:
            rng = self.rng
            variables = rng.sample(self.LOOP_ELEMENTS, rng.randrange(1, 5))
            size = len(variables)
            out = [array("arr", variables, declared_size=size)]
            counter = rng.choice(["i", "j"])
            stop = call("dim", "arr") if rng.random() < 0.4 else num(rng.choice([size] * 8 + [size + 1, 0]))
            if rng.random() < 0.6:
                out.append(assign("total", 0))
            element = subscript("arr", counter)
            body = []
            for _ in range(rng.randrange(1, 4)):
                pick = rng.random()
                if pick < 0.3:
                    fill = rng.choice([num(0), num(-0.0), missing(), add(counter, 0.5), self.leaf()])
                    body.append(if_(call("missing", element),
                                    then=inline(assign(element_target("arr", counter), fill))))
                elif pick < 0.5:
                    body.append(assign("total", add("total", element)))
                elif pick < 0.65:
                    body.append(assign(element_target("arr", counter),
                                       rng.choice([mul(element, 2), call("round", element, 0.5), neg(element)])))
                elif pick < 0.85:
                    body.append(if_(rng.choice([gt(element, self.leaf()), element, and_(element, "b")]),
                                    then=inline(assign("v3", element))))
                elif pick > 0.93 and self.explicit_output:
                    # A row reaches the target once an iteration.
                    body.append(self.output() if rng.random() < 0.6
                                else if_(gt(element, self.leaf()), then=inline(self.output())))
                else:
                    body.append(assign("v4", call("max", "v4", element)))
            loop = [do(counter, 1, stop), *body, end()]
            if rng.random() < 0.1:
                loop = [do("m", 1, 2), *loop, end()]
            return out + loop
        finally:
            self.rng = saved

    # --- targets -------------------------------------------------------------

    def visible(self, options):
        names = list(KINDS) + NEW_VARIABLES
        if options["keep_vars"]:
            names = list(options["keep_vars"])
        names = [n for n in names if n not in options["drop_vars"]]
        return [options["rename_map"].get(n, n) for n in names]

    def where_condition(self, columns, depth=0):
        rng = self.rng
        roll = rng.random()
        if depth < 2 and roll < 0.2:
            maker = rng.choice([where_and, where_or])
            return maker(*(self.where_condition(columns, depth + 1) for _ in range(rng.randrange(1, 4))))
        if depth < 2 and roll < 0.27:
            return where_not(self.where_condition(columns, depth + 1))
        column = rng.choice(columns) if columns and rng.random() < 0.92 else rng.choice(list(KINDS) + ["nothere"])
        if roll < 0.4:
            return where_null(column, rng.random() < 0.5)
        values = [0, 1, 2, 10, -1, 2.5, 0.5, 1e300] if rng.random() < 0.85 else [True, "a", 2**63 + 5, 2**53 + 1]
        return where_cmp(column, rng.choice(["=", "==", "!=", ">", ">=", "<", "<="]), rng.choice(values))

    def target_options(self):
        rng = self.rng
        names = list(KINDS) + NEW_VARIABLES
        options = dataset_options()
        if rng.random() < 0.2:
            options["keep_vars"] = rng.sample(names, rng.randrange(1, 6))
        elif rng.random() < 0.2:
            options["drop_vars"] = rng.sample(names, rng.randrange(1, 4))
        if rng.random() < 0.2:
            options["rename_map"] = {old: new for old, new in zip(rng.sample(names, 2), ["renamed1", "renamed2"])}
        if rng.random() < 0.2:
            options["firstobs"] = rng.choice([1, 2, 5, 100, 2047, 2049, 3000])
            options["obs"] = rng.choice([None, 0, 1, 5, 2048, 2500, 4100, 10_000])
        if rng.random() < 0.3:
            options["where_expr"] = self.where_condition(self.visible(options))
        return options

    def program(self):
        rng = self.rng
        statements = [set_("t")]
        if rng.random() < 0.15:
            statements.append(where(self.condition()))
        if rng.random() < 0.05:
            statements.append(keep(*rng.sample(list(KINDS) + NEW_VARIABLES, rng.randrange(1, 6))))
        elif rng.random() < 0.05:
            statements.append(drop(*rng.sample(list(KINDS) + NEW_VARIABLES, rng.randrange(1, 4))))
        body = self.statements()
        if self.explicit_output and not self.has_output:
            body.insert(rng.randrange(len(body) + 1), self.output())
        if self.array_rng.random() < 0.25:
            loop = self.array_loop()
            at = self.array_rng.choice([0, len(body)])
            body[at:at] = loop
        statements.extend(body)
        options = {target: self.target_options() for target in self.targets}
        return statements, {"output_targets": self.targets, "effective_output_options": options,
                            "suppress_implicit_output": self.has_output}


SUM_TARGETS = ["tot", "cnt"]


def insert_somewhere(rng, out, added, after=0):
    """Puts the statements `added` into `out` at a place drawn from those
    after statement `after` (the SET, or one put there), not between an IF
    and its ELSE."""
    places = [i for i in range(after + 1, len(out) + 1)
              if i == len(out) or out[i]["kind"] not in ("ELSE", "ELSE IF")]
    at = rng.choice(places)
    out[at:at] = added


def inserted(label, share):
    """Makes `insert(rng, maker, out)`, which puts one kind of statement
    into `out` (a copy of a program), a `with_...(statements, seed)` with a
    random stream of its own, so that each seed's program is otherwise the
    same; the seeds (all but `share` of them) that get none of it keep
    their program as it is."""
    def wrap(insert):
        def with_stream(statements, seed):
            rng = random.Random(f"{label} {seed}")
            if rng.random() >= share:
                return statements
            maker = ProgramMaker(rng)
            out = list(statements)
            insert(rng, maker, out)
            return out
        with_stream.__name__ = insert.__name__
        with_stream.__doc__ = insert.__doc__
        return with_stream
    return wrap


def _after_set(statements):
    """The place just after the program's SET."""
    return next(i for i, s in enumerate(statements) if s["kind"] == "SET") + 1


@inserted("sums", 0.3)
def with_sums(rng, maker, out):
    """SUM statements put into the program at random places (inside IF
    bodies and loops too), from a stream of their own so that each seed's
    program is otherwise the same: running totals of expressions, of
    columns with missing values and of constants, their targets read after
    them, assigned before them (the SUM adds to the value assigned) or
    after them (the total goes on without it), or summed twice (which keeps
    the step row by row)."""
    for _ in range(rng.randrange(1, 4)):
        target = rng.choice(SUM_TARGETS * 2 + ["x"])  # x: a column of the table
        increment = rng.choice([num(1), rng.choice(NUMERIC_COLUMNS), maker.expression(),
                                rng.choice(["s", "txt", "x", "h"])])
        roll = rng.random()
        if roll < 0.25:
            added = [if_(maker.condition(), then=inline(sum_(target, increment)))]
        elif roll < 0.35:
            added = [if_(maker.condition(), then=inline(assign(target, maker.expression()))), sum_(target, increment)]
        elif roll < 0.45:
            added = [sum_(target, increment), if_(maker.condition(), then=inline(assign(target, num(0))))]
        elif roll < 0.5:
            added = [sum_(target, increment), sum_(target, num(1))]
        else:
            added = [sum_(target, increment)]
        if rng.random() < 0.4:
            added.append(assign(rng.choice(NEW_VARIABLES), rng.choice([mul(target, 2), add(target, "f64"),
                                                                       div(1, target)])))
        insert_somewhere(rng, out, added)


@inserted("texts", 0.25)
def with_texts(rng, maker, out):
    """Text literals assigned at random places, from a stream of their own:
    categories set in IF/ELSE branches, a new name or one that numbers are
    written to as well (a column of mixed values), a number column, a text
    column, or a name an expression reads (which keeps the step row by
    row)."""
    for _ in range(rng.randrange(1, 4)):
        target = rng.choice(["grp", "grp", "grp", "v1", "x", "txt"])
        text = string(rng.choice(ProgramMaker.TEXT_LITERALS + ["a somewhat longer category name", "ü"]))
        if rng.random() < 0.4:
            text = text_call(rng, maker)
        roll = rng.random()
        if roll < 0.5:
            added = [if_(maker.condition(), then=inline(assign(target, text))),
                     else_(inline(assign(target, string(rng.choice(["lo", "b", ""])) if rng.random() < 0.8
                                         else maker.expression())))]
        else:
            added = [assign(target, text)]
        insert_somewhere(rng, out, added)


def text_call(rng, maker):
    """A builtin that gives a text, of text columns, columns of other
    kinds (their cells as the per-row path reads them), names the step
    writes (numbers or texts, before the call, after it or on some rows),
    literals, formats, such calls and, now and then, a count so large or a
    format so unknown that the row fails."""
    column = rng.choice(["s", "txt", "s", "txt", "h", "f64", "i32", "u64", "b", "grp", *NEW_VARIABLES])
    other = rng.choice(["s", "txt"])
    if rng.random() < 0.25:
        column = text_call(rng, maker)  # a call of one
    literal = string(rng.choice(ProgramMaker.TEXT_LITERALS + ["é", " ", ""]))
    return rng.choice([
        lambda: call("upcase", column), lambda: call("lowcase", column), lambda: call("propcase", column),
        lambda: call("compress", column), lambda: call("compress", column, literal),
        lambda: call("substr", column, rng.choice([1, 2, 3, -1])),
        lambda: call("substr", column, rng.choice([1, 2]), rng.choice([0, 1, 3, 100])),
        lambda: call("cats", column, literal, other), lambda: call("catx", literal, column, maker.constant()),
        lambda: call("cat", column, other), lambda: call("trim", column), lambda: call("strip", column),
        lambda: call("scan", column, rng.choice([1, 2, -1])), lambda: call("reverse", column),
        lambda: call("tranwrd", column, literal, string("xy")), lambda: call("translate", column, string("ab"), literal),
        lambda: call("repeat", column, rng.choice([0, 2, 2**40])),
        lambda: call("put", column, fmt(rng.choice(["8.2", "best.", "comma9.", "z5.", "5.", "best12."]))),
        lambda: call("input", rng.choice(["dt", "dt", "s", column]),
                     fmt(rng.choice(["yymmdd10.", "e8601da.", "yymmdd8.", "best.", "time.", "yymmdd10"]))),
    ])()


@inserted("counts", 0.2)
def with_row_counts(rng, maker, out):
    """_N_ read at random places, from a stream of its own: a subsetting
    IF on it, a copy, a remainder, beside rows the per-row path takes."""
    for _ in range(rng.randrange(1, 3)):
        row = name("_N_")
        added = rng.choice([
            [if_(rng.choice([le, gt, ne])(row, num(rng.choice([1, 5, 2048, 2049, 3000]))), subset=True)],
            [assign(rng.choice(NEW_VARIABLES), rng.choice([row, mod(row, 3), add(row, maker.expression())]))],
            [if_(eq(mod(row, 2), 0), then=inline(assign("v2", row)))],
        ])
        insert_somewhere(rng, out, added)


@inserted("by", 0.2)
def with_by(rng, maker, out):
    """A BY statement and its FIRST./LAST. flags read at random places, from
    a stream of their own: over integer, float and bool columns, with
    missing values (which the general comparison decides), one or two BY
    variables, the flags in subsetting IFs, conditions and assignments, a
    SUM reset on FIRST., now and then a BY variable written (which keeps
    the step row by row)."""
    variables = rng.sample(["h", "h", "i64", "x", "f64", "b", "i8", "u8"], rng.choice([1, 1, 1, 2]))
    variables = list(dict.fromkeys(variables))
    at = _after_set(out)
    out.insert(at, by(*variables))
    for _ in range(rng.randrange(1, 4)):
        flag = name(f"{rng.choice(['first', 'last', 'FIRST', 'Last'])}.{rng.choice(variables)}")
        added = rng.choice([
            [if_(flag, subset=True)],
            [if_(not_(flag), subset=True)],
            [assign(rng.choice(NEW_VARIABLES), rng.choice([flag, add(flag, maker.expression()), and_(flag, "b")]))],
            [if_(flag, then=inline(assign("tot", 0))), sum_("tot", rng.choice(["h", "x", num(1)]))],
            [if_(or_(flag, maker.condition()), then=inline(assign("v3", 1))), else_(inline(assign("v3", 2)))],
        ])
        insert_somewhere(rng, out, added, after=at)


@inserted("retain", 0.25)
def with_retained(rng, maker, out):
    """RETAIN names accumulated at random places, from a stream of their
    own: `acc = acc + e` (in an IF body or not), a reset assigned before it
    (on FIRST. of a BY variable when there is one), its value read after
    it; now and then a read before it, a write after it, a second
    accumulation or one inside a loop (which keep the step row by row), or
    a name that a source column binds."""
    at = _after_set(out)
    by_statement = next((s for s in out if s["kind"] == "BY"), None)
    names = rng.sample(["acc", "acc2", "v4", "x"], rng.choice([1, 1, 2]))
    out.insert(at, retain(*names))
    for target in names:
        increment = rng.choice([num(1), rng.choice(NUMERIC_COLUMNS), maker.expression(), "s"])
        accumulate = assign(target, add(target, increment))
        added = []
        roll = rng.random()
        if by_statement is not None and roll < 0.4:
            variable = by_statement["payload"]["names"][0]["name"]
            added.append(if_(name(f"first.{variable}"), then=inline(assign(target, rng.choice([num(0), num(-0.0)])))))
        elif roll < 0.6:
            added.append(if_(maker.condition(), then=inline(assign(target, rng.choice([num(0), maker.expression()])))))
        added.append(if_(maker.condition(), then=inline(accumulate)) if rng.random() < 0.3 else accumulate)
        odd = rng.random()
        if odd < 0.5:
            added.append(assign(rng.choice(NEW_VARIABLES), rng.choice([mul(target, 2), div(1, target), target])))
        elif odd < 0.55:
            added.insert(0, assign("v1", target))  # read before
        elif odd < 0.6:
            added.append(if_(gt(target, 10), then=inline(assign(target, 0))))  # written after
        elif odd < 0.65:
            added.append(assign(target, add(target, 1)))  # accumulated twice
        insert_somewhere(rng, out, added, after=at)


@inserted("combined", 0.2)
def with_combined(rng, maker, out):
    """RETAIN names carried by sum(), max() or min() of themselves and an
    expression, from a stream of their own: running extremes and missing-
    safe totals (of columns with missing values, NaN and -0.0), reset on
    FIRST. of a BY variable or on a condition, in an IF body, with a reset
    right after (`IF r > c THEN r = v;`), the name first or second, set
    again later in an IF body after an OUTPUT; now and then read before
    (which keeps the step row by row)."""
    at = _after_set(out)
    by_statement = next((s for s in out if s["kind"] == "BY"), None)
    target = rng.choice(["run", "acc2", "x"])
    out.insert(at, retain(target))
    increment = rng.choice([rng.choice(NUMERIC_COLUMNS), rng.choice(NUMERIC_COLUMNS), maker.expression(), num(-0.0)])
    function = rng.choice(["max", "min", "sum"])
    combined = assign(target, call(function, *((increment, target) if rng.random() < 0.3 else (target, increment))))
    added = []
    roll = rng.random()
    if by_statement is not None and roll < 0.4:
        variable = by_statement["payload"]["names"][0]["name"]
        added.append(if_(name(f"first.{variable}"), then=inline(assign(target, rng.choice([missing(), num(0)])))))
    elif roll < 0.55:
        added.append(if_(maker.condition(), then=inline(assign(target, missing()))))
    added.append(if_(maker.condition(), then=inline(combined)) if rng.random() < 0.25 else combined)
    odd = rng.random()
    if odd < 0.25:
        added.append(if_(gt(target, maker.constant()), then=inline(assign(target, rng.choice([num(0), missing()])))))
    elif odd < 0.6:
        added.append(assign(rng.choice(NEW_VARIABLES), rng.choice([target, mul(target, 2)])))
    elif odd < 0.65:
        added.insert(0, assign("v1", target))  # read before
    if rng.random() < 0.35:
        # Set again later in an IF body, as an OUTPUT at a group's end
        # showed it: `IF last.g THEN DO; OUTPUT; r = 0; END;`.
        conditions = [maker.condition(), gt(rng.choice(NUMERIC_COLUMNS), maker.constant())]
        if by_statement is not None:
            variable = by_statement["payload"]["names"][0]["name"]
            conditions += [name(f"last.{variable}")] * 3
        body = [assign(target, rng.choice([num(0), missing(), num(-0.0), rng.choice(NUMERIC_COLUMNS)]))]
        if '"tag": "output"' in json.dumps(out) and rng.random() < 0.6:
            body.insert(0, output_stmt())  # to the default target
        added += [if_(rng.choice(conditions), then_do=True), *body, end()]
    insert_somewhere(rng, out, added, after=at)


@inserted("lags", 0.25)
def with_lags(rng, maker, out):
    """lag() calls at random places, from a stream of their own: of
    columns and expressions, at distances 1 to 5 and across a chunk's rows
    (2,048 and beyond), with a default, in IF bodies and conditions (which
    push only on the rows that run them), in a subsetting IF, a SUM and
    arithmetic; now and then two calls on one queue, one inside a loop, or
    one of a text (which keep the step row by row or fail its rows)."""
    distances = [1, 1, 1, 2, 3, 5, 2047, 2048, 2049]
    for _ in range(rng.randrange(1, 4)):
        arguments = [rng.choice(NUMERIC_COLUMNS + [maker.expression()])]
        distance = rng.choice(distances)
        if distance != 1 or rng.random() < 0.3:
            arguments.append(num(distance))
            if rng.random() < 0.3:
                arguments.append(rng.choice([num(0), num(-1.5), missing(), maker.expression()]))
        lagged = call("lag", *arguments)
        target = rng.choice(NEW_VARIABLES)
        roll = rng.random()
        if roll < 0.3:
            added = [assign(target, lagged)]
        elif roll < 0.45:
            added = [assign(target, sub(arguments[0], lagged))]
        elif roll < 0.6:
            added = [if_(maker.condition(), then=inline(assign(target, lagged)))]
        elif roll < 0.7:
            added = [if_(gt(lagged, maker.constant()), then=inline(assign(target, 1))), else_(inline(assign(target, 2)))]
        elif roll < 0.78:
            added = [if_(ge(lagged, 0), subset=True)]
        elif roll < 0.84:
            added = [sum_("tot", lagged)]
        elif roll < 0.88:
            added = [assign(target, lagged), assign("v1", call("lag", rng.choice(NUMERIC_COLUMNS)))]  # one queue
        elif roll < 0.92:
            added = [do("k", 1, 2), assign(target, lagged), end()]  # a loop
        elif roll < 0.95:
            added = [assign(target, call("lag", rng.choice(["s", "txt"])))]
        else:
            added = [assign(target, call("max", lagged, call("lag", "f64", num(7))))]
        insert_somewhere(rng, out, added)


@inserted("other rows", 0.2)
def with_other_rows(rng, maker, out):
    """lead() and shift() of a column's name at random places, from a
    stream of their own: one to three rows ahead or behind (past the
    batches' edges and the source's ends), with a default or without, in
    assignments, conditions and arithmetic; now and then of a name the
    source does not have, or of a text column."""
    for _ in range(rng.randrange(1, 3)):
        column = rng.choice(NUMERIC_COLUMNS + ["nothere", "s"] if rng.random() < 0.15 else NUMERIC_COLUMNS)
        if rng.random() < 0.6:
            arguments = [string(column)]
            if rng.random() < 0.5:
                arguments.append(num(rng.choice([1, 2, 3])))
                if rng.random() < 0.3:
                    arguments.append(rng.choice([num(0), num(-1.5)]))
            other = call("lead", *arguments)
        else:
            other = call("shift", string(column), num(rng.choice([-3, -1, 1, 2])))
        target = rng.choice(NEW_VARIABLES)
        added = rng.choice([
            [assign(target, other)],
            [assign(target, sub(other, rng.choice(NUMERIC_COLUMNS)))],
            [if_(gt(other, maker.constant()), then=inline(assign(target, 1))), else_(inline(assign(target, 2)))],
            [if_(call("missing", other), subset=True)],
        ])
        insert_somewhere(rng, out, added)


@inserted("previous", 0.2)
def with_previous(rng, maker, out):
    """RETAIN names that carry a row's value to the next, from a stream of
    their own: read before and after `prev = e` (e of columns, constants
    and _N_), at the top of the program or after other statements, or in a
    branch of an IF chain (filled down over the rows that skip it); now and
    then assigned twice, after a subsetting IF or DELETE, from a name the
    program writes, or from a column a source binds (which keep the step
    row by row)."""
    at = _after_set(out)
    names = rng.sample(["prev", "prev2", "x"], rng.choice([1, 1, 2]))
    out.insert(at, retain(*names))
    for target in names:
        value = rng.choice([rng.choice(NUMERIC_COLUMNS), rng.choice(NUMERIC_COLUMNS), name("_N_"), num(1.5),
                            add(rng.choice(NUMERIC_COLUMNS), rng.choice(NUMERIC_COLUMNS)), missing(),
                            call("max", rng.choice(NUMERIC_COLUMNS), num(0))])
        added = [assign(rng.choice(NEW_VARIABLES), rng.choice([sub("f64", target), target, add(target, 1)])),
                 assign(target, value)]
        shape = rng.random()
        if shape < 0.25:
            # Carried over the rows a condition skips: filled down.
            column = rng.choice(NUMERIC_COLUMNS)
            added[1] = if_(not_(call("missing", column)), then=inline(assign(target, column)))
        elif shape < 0.4:
            column = rng.choice(NUMERIC_COLUMNS)
            added[1:2] = [if_(call("missing", column), then=inline(assign(rng.choice(NEW_VARIABLES), target))),
                          else_(inline(assign(target, column)))]
        elif shape < 0.5:
            added[1:2] = [if_(maker.condition(), then=inline(assign("v1", 1))),
                          else_if(maker.condition(), then=inline(assign(target, value)))]
        if rng.random() < 0.5:
            added.append(assign(rng.choice(NEW_VARIABLES), rng.choice([target, mul(target, 2)])))
        odd = rng.random()
        if odd < 0.06:
            added[1] = if_(maker.condition(), then=inline(added[1]))  # in an IF body, or nested deeper
        elif odd < 0.1:
            added.append(assign(target, num(0)))  # assigned twice
        elif odd < 0.14:
            added.insert(0, if_(maker.condition(), subset=True))  # a subsetting IF before
        elif odd < 0.17:
            added[1] = assign(target, add(rng.choice(NEW_VARIABLES), 1))  # a name the program writes
        insert_somewhere(rng, out, added, after=at)


@inserted("dates", 0.2)
def with_dates(rng, maker, out):
    """year(), missing() and intck() of the date32 column d, from a stream of their
    own: assigned, in conditions, guarded by NOT missing(d) (year() of a
    missing date fails the row); now and then of a number (which fails),
    or of d after a statement writes it or beside a read of its value
    (which keep the step row by row)."""
    for _ in range(rng.randrange(1, 3)):
        target = rng.choice(NEW_VARIABLES)
        roll = rng.random()
        if roll < 0.35:
            added = [if_(not_(call("missing", "d")), then=inline(assign(target, call("year", "d"))))]
        elif roll < 0.5:
            added = [assign(target, call("year", "d"))]
        elif roll < 0.65:
            added = [if_(call("missing", "d"), then=inline(assign(target, 1))), else_(inline(assign(target, 2)))]
        elif roll < 0.74:
            added = [if_(and_(not_(call("missing", "d")), gt(call("year", "d"), num(1969))), subset=True)]
        elif roll < 0.8:
            unit = string(rng.choice(["month", "year", "day", "Month", "week"]))
            added = [assign(target, call("intck", unit, "d", rng.choice(["d", "x"])))]
        elif roll < 0.86:
            added = [assign(target, call("year", rng.choice(NUMERIC_COLUMNS)))]
        elif roll < 0.92:
            added = [assign("d", num(1)), assign(target, call("missing", "d"))]
        else:
            added = [assign(target, "d"), assign(rng.choice(NEW_VARIABLES), call("missing", "d"))]
        insert_somewhere(rng, out, added)


def random_step(seed):
    table = random_table(random.Random(f"table {seed}"))
    statements, options = ProgramMaker(random.Random(f"program {seed}")).program()
    statements = with_by(with_row_counts(with_texts(with_sums(statements, seed), seed), seed), seed)
    statements = with_previous(with_retained(with_lags(statements, seed), seed), seed)
    statements = with_combined(with_dates(with_other_rows(statements, seed), seed), seed)
    return table, statements, options


@pytest.mark.parametrize("seed", SEEDS)
def test_random_straight_line_steps_agree_bit_for_bit(monkeypatch, seed):
    table, statements, options = random_step(seed)
    agree(monkeypatch, statements, table, options)


# --------------------------------------------------------------------------
# A table of cases: each construct of the chunk path with a small input
# made to hit its edge, through both loops, and where the outcome is easy to
# state, against that outcome as written here.

# Batch sizes: chunks of 2,048 rows start inside batches and end at their
# edges, and a one-row batch stands between them.
BATCH_SIZES = (1, 2046, 2, 51, 1997, 903, 1, 3000)


def long_table(rows, lead=3, **columns):
    """A table of `rows` rows whose columns are given as (type, values):
    values a function of the row number, or a list repeated over the rows.
    `lead` rows before them are sliced off, so that every buffer starts at
    an offset inside a byte of its bitmaps."""
    arrays = {}
    for name, (kind, values) in columns.items():
        cells = [values(i) for i in range(rows)] if callable(values) else [values[i % len(values)]
                                                                         for i in range(rows)]
        arrays[name] = pa.array([None] * lead + cells, kind)
    table = pa.table(arrays).slice(lead)
    batches, start = [], 0
    for size in BATCH_SIZES * (rows // sum(BATCH_SIZES) + 1):
        if start >= rows:
            break
        batches.extend(table.slice(start, min(size, rows - start)).to_batches())
        start += size
    return pa.Table.from_batches(batches, schema=table.schema)


def _dated(table, *names):
    """The table with its int32 columns `names` read as date32 days, batch
    by batch."""
    return pa.Table.from_batches([pa.RecordBatch.from_arrays(
        [batch.column(c).cast(pa.date32()) if c in names else batch.column(c) for c in batch.schema.names],
        names=batch.schema.names) for batch in table.to_batches()])



def _encoded(table, name, entries):
    """The table with its integer column `name` read as keys of the
    dictionary of texts `entries`, batch by batch."""
    dictionary = pa.array(entries, pa.string())
    return pa.Table.from_batches([pa.RecordBatch.from_arrays(
        [pa.DictionaryArray.from_arrays(batch.column(c), dictionary) if c == name else batch.column(c)
         for c in batch.schema.names], names=batch.schema.names) for batch in table.to_batches()])


def _same(actual, wanted) -> bool:
    """Floats by their bits, except that any NaN stands for any NaN (the
    loops are compared on their NaN bits; here NaN is only the outcome);
    ints, bools and None by value and type."""
    if isinstance(wanted, float):
        if not isinstance(actual, float):
            return False
        if math.isnan(wanted):
            return math.isnan(actual)
        return struct.pack(">d", actual) == struct.pack(">d", wanted)
    return type(actual) is type(wanted) and actual == wanted


def check_expected(frame, expected):
    if isinstance(expected, str):
        assert frame[0] == "diagnostics", frame[0]
        assert [d["message"] for d in frame[1]] == [expected]
        return
    assert frame[0] == "tables", frame[1]
    tables = frame[2]
    for target, columns in expected.items():
        table = tables[target]
        for name, (kind, values) in columns.items():
            assert str(table.schema.field(name).type) == kind, (target, name, table.schema.field(name).type)
            actual = table.column(name).to_pylist()
            assert len(actual) == len(values), (target, name, len(actual), len(values))
            wrong = [(i, a, w) for i, (a, w) in enumerate(zip(actual, values)) if not _same(a, w)]
            assert not wrong, (target, name, [(i, _shown(a), _shown(w)) for i, a, w in wrong[:5]])


def one_target(**options):
    return {"output_targets": ("OUT",), "effective_output_options": {"OUT": dataset_options(**options)}}


def targets(explicit=True, **per_target):
    return {"output_targets": tuple(per_target), "effective_output_options": per_target,
            "suppress_implicit_output": explicit}


def tiled(pattern, rows):
    return [pattern[i % len(pattern)] for i in range(rows)]


ROWS = 5000
# (row, position, value) of the present values of v1, v2, v3 in the
# wide-to-long case below, where WHERE= keeps the non-zero ones.
UNPIVOTED = [(r, float(k), x) for r in range(2500)
             for k, x in enumerate([None if r % 4 == 0 else r / 2, None if r % 5 == 0 else float(-r),
                                    [0.5, None, -0.0][r % 3]], start=1)
             if x is not None and x != 0]
NAN_AT_3000 = long_table(ROWS, f=(pa.float64(), lambda i: NAN if i == 3000 else (i % 40) / 4),
                         n=(pa.int32(), lambda i: None if i % 5 == 0 else i % 7),
                         u=(pa.uint64(), lambda i: 2**53 + 1 if i == 3001 else i))
BAD_INTEGER_AT_2999 = long_table(ROWS, f=(pa.float64(), lambda i: NAN if i == 3000 else (i % 40) / 4),
                                 u=(pa.uint64(), lambda i: 2**53 + 1 if i == 2999 else i))
LENGTH_TEXTS = ["a", None, "", "a ", "é", "日本語", "  lead", "b c", "x" * 40]
LENGTHS = [1, 0, 0, 2, 1, 3, 6, 3, 40]
# long_table()'s rows of LENGTH_TEXTS, and of i % 5 missing every 11th row.
LONG_TEXTS = tiled(LENGTH_TEXTS, ROWS)
N_TO_5 = [None if i % 11 == 0 else i % 5 for i in range(ROWS)]
SEARCHED_TEXTS = ["a", None, "", "a ", "é", "ab b c", " ", "a,b;;c", "éa b", "日😀 a,a"]


def _found(text, search):
    """find() of a non-empty search: its 1-based character position, 0
    where absent (a missing text reads as the empty one)."""
    return (text or "").find(search) + 1


def _words(text, delimiters):
    """countw(): the pieces of the trimmed text between delimiters."""
    pieces = [(text or "").strip()]
    for delimiter in delimiters:
        pieces = [part for piece in pieces for part in piece.split(delimiter)]
    return sum(1 for piece in pieces if piece)
LAG_DEFAULT_FAILS_AT_2999 = long_table(ROWS, f=(pa.float64(), lambda i: i / 4),
                                       u=(pa.uint64(), lambda i: 2**53 + 1 if i == 2999 else i + 1))
NAN_BITS = [NAN, NEG_NAN, NAN_PAYLOAD, NEG_NAN_PAYLOAD, _bits_to_float("7ff0000000000001"), 2.5, -2.5, None]
BEYOND_DOUBLES = long_table(3000, a=(pa.int64(), lambda i: 2**53 + 1 if i == 2500 else i),
                            b=(pa.int64(), lambda i: 2**53), c=(pa.int32(), lambda i: i % 9))
UNSIGNED = [0, 2**53, 2**63, 2**64 - 2**11, 2**64 - 1, None]
TEXTS = ["a", None, "", "a ", "é", "A", "b c"]
ORDERED_TEXTS = ["b", "a", "ab", "", "é", "B", "b c", "ba"]
AND_A = [1.0, None, 1.0, None, 0.0, 1e-17, -1.0]
AND_B = [None, 1.0, 1.0, None, 1.0, 1.0, 1.5]
HALVES = [0.05, 0.15, 0.25, 0.35, -0.15, 2.5, -2.5, 0.5, -0.5, 1234.5678, None, INF, -0.0]
TRUTHS = [NAN, NEG_NAN, 0.0, -0.0, 1e-16, 2.0**-52, -(2.0**-52), 5e-324, 1.0, None, INF, -INF]
EQUALITIES = [0.30000000000000004, 1e-20, 2.0**-53, 1.0]
ZEROS = [-0.0, 0.0]
EDGES = [-2.5, -0.5, -0.0, 0.0, 0.5, 2.5, 1e300, -INF, INF, NAN, None, 5e-324, 3.0]
KIND_VALUES = {"i8": (pa.int8(), lambda i: None if i % 11 == 1 else i % 100 - 50),
               "i16": (pa.int16(), lambda i: None if i % 13 == 2 else -(i % 30000)),
               "i32": (pa.int32(), lambda i: None if i % 17 == 3 else i * 1000 - 2**31 + 5),
               "i64": (pa.int64(), lambda i: None if i % 19 == 4 else (2**53 if i % 7 == 0 else -i)),
               "u8": (pa.uint8(), lambda i: None if i % 23 == 5 else i % 256),
               "u16": (pa.uint16(), lambda i: None if i % 29 == 6 else 65535 - i),
               "u32": (pa.uint32(), lambda i: None if i % 31 == 7 else 2**32 - 1 - i),
               "u64": (pa.uint64(), lambda i: None if i % 37 == 8 else (2**63 if i % 5 == 0 else i)),
               "f32": (pa.float32(), lambda i: None if i % 41 == 9 else [0.5, -0.0, 16777217.0, 0.25][i % 4]),
               "f64": (pa.float64(), lambda i: None if i % 43 == 10 else [0.25, -1e300, 0.125, -0.0][i % 4]),
               "b": (pa.bool_(), lambda i: None if i % 47 == 11 else i % 3 == 0)}
EVERY_KIND = long_table(ROWS, **KIND_VALUES)


def _value(column, i):
    return KIND_VALUES[column][1](i)


def _day(days):
    """The date `days` days after 1970-01-01."""
    return datetime.date(1970, 1, 1) + datetime.timedelta(days=days)


def _dashed_day(days):
    return _day(days).isoformat()


def _kind_sum(i):
    total = None
    for column in KIND_VALUES:
        value = _value(column, i)
        if value is None:
            return None
        value = float(value)  # every value of these columns is a float exactly
        if column == "f32":
            value = struct.unpack("<f", struct.pack("<f", value))[0]
        total = value if total is None else total + value
    return total


SUMMED_N = [None if i % 5 == 0 else i % 7 - 3 for i in range(ROWS)]
SUMMED = long_table(ROWS, n=(pa.int32(), lambda i: SUMMED_N[i]))


def _assigned_then_summed(rows):
    """tot = 100 on every fourth row, then tot + 1: the SUM adds to the
    value assigned, and the total goes on from there."""
    total, out = 0.0, []
    for i in range(rows):
        total = (100.0 if i % 4 == 0 else total) + 1.0
        out.append(total)
    return out


# BY groups of 1 to 40 rows over the batches' edges, some of them missing
# (no group's value is 0, which a missing value would equal).
GROUPS = [None if (i // 7) % 11 == 3 else 1 + (i * i // 977) % 5 for i in range(ROWS)]
SPARSE = [None if i % 450 == 7 else (i * 7) % 13 - 4 for i in range(ROWS)]
GROUPED = long_table(ROWS, g=(pa.int64(), lambda i: GROUPS[i]), h=(pa.float64(), lambda i: float(i // 100)),
                     n=(pa.int32(), lambda i: SUMMED_N[i]), m=(pa.int16(), lambda i: SPARSE[i]))


# Days since 1970-01-01: around the start of year 0 (before 0000-03-01 the
# year takes a wider road), the ends of the years 1 to 9999, and days
# spread over them; missing every 13th in `dn`.
EARLY_DAYS = {-719529: -1, -719528: 0, -719469: 0, -719468: 0}
DAYS = [list(EARLY_DAYS)[i % 4] if i % 97 == 5 else [-719162, 2932896][i % 2] if i % 89 == 3
        else (i * 7919) % 3_650_000 - 719_000 for i in range(ROWS)]
DATED = _dated(long_table(ROWS, d=(pa.int32(), lambda i: DAYS[i]),
                          dn=(pa.int32(), lambda i: None if i % 13 == 0 else DAYS[i])), "d", "dn")


# NaN (with a payload), missing values and zeros of both signs.
ZIGZAG = [1.5, None, NAN_PAYLOAD, -2.0, 0.0, -0.0, 3.0, None, NAN, -0.0, 0.0]
ZIGZAGGED = [ZIGZAG[i % len(ZIGZAG)] if i >= 3 else [None, -1.0, 0.5][i] for i in range(ROWS)]


def _shown_zeros(values):
    """The values as the output shows them: a zero as +0."""
    return [None if v is None else v + 0.0 for v in values]


def _carried(values, combine, start=None):
    """r = combine(r, value) down the rows, r starting as `start`."""
    out, r = [], start
    for value in values:
        r = combine(r, value)
        out.append(r)
    return out


def _civil(days):
    """(year, month) of days since 1970-01-01, any year."""
    days += 719468
    era = days // 146097  # floored
    day_of_era = days - era * 146097
    year_of_era = (day_of_era - day_of_era // 1460 + day_of_era // 36524 - day_of_era // 146096) // 365
    day_of_year = day_of_era - (365 * year_of_era + year_of_era // 4 - year_of_era // 100)
    month_index = (5 * day_of_year + 2) // 153
    month = month_index + 3 if month_index < 10 else month_index - 9
    return year_of_era + era * 400 + (1 if month <= 2 else 0), month


def _year(days):
    return float(EARLY_DAYS[days]) if days in EARLY_DAYS else float(datetime.date.fromordinal(days + 719163).year)


def _flags(values):
    """FIRST. and LAST. of each row of a BY variable."""
    rows = len(values)
    first = [i == 0 or values[i] != values[i - 1] for i in range(rows)]
    last = [i == rows - 1 or values[i] != values[i + 1] for i in range(rows)]
    return first, last


def _group_totals(groups, values):
    """Per BY group: the total of the values (a missing one makes the total
    missing) and the count of rows, on the group's last row."""
    totals, counts = [], []
    total = count = None
    for i, (group, value) in enumerate(zip(groups, values)):
        if i == 0 or group != groups[i - 1]:
            total, count = 0, 0
        total = None if total is None or value is None else total + value
        count += 1
        if i == len(groups) - 1 or group != groups[i + 1]:
            totals.append(None if total is None else float(total))
            counts.append(float(count))
    return totals, counts


def _balances(groups, amounts, limit):
    """bal = 0 on FIRST., bal = bal + amount (a missing amount makes it
    missing), then bal = 0 where it is above the limit."""
    out, balance = [], None
    for i, (group, amount) in enumerate(zip(groups, amounts)):
        if i == 0 or group != groups[i - 1]:
            balance = 0.0
        balance = None if balance is None or amount is None else balance + amount
        if balance is not None and balance > limit:
            balance = 0.0
        out.append(balance)
    return out


def _lagged(values, distance=1, default=None, runs=None):
    """lag(value, distance, default) on each row that runs it (every row
    without `runs`, a list of truths): the value `distance` runs before,
    the default while there are fewer; missing on the rows that skip it."""
    pushed, out = [], []
    for i, value in enumerate(values):
        if runs is not None and not runs[i]:
            out.append(None)
            continue
        pushed.append(value)
        out.append(pushed[-1 - distance] if len(pushed) > distance else default)
    return out


def _shared_lagged(columns, distance=1, default=None, runs=None):
    """lag(column_j, distance, default) for each column j in program order,
    every call on one queue: on each row that runs them (every row
    without `runs`) each pushes in turn and takes the value pushed
    `distance` pushes before its own, the default while there are fewer;
    missing on the rows that skip them."""
    pushed, out = [], [[] for _ in columns]
    for i, row in enumerate(zip(*columns)):
        for j, value in enumerate(row):
            if runs is not None and not runs[i]:
                out[j].append(None)
                continue
            pushed.append(value)
            out[j].append(pushed[-1 - distance] if len(pushed) > distance else default)
    return out


def _filled_down(values):
    """Each value, or where it is missing the last one before it that is
    not (missing before the first)."""
    out, last = [], None
    for value in values:
        last = value if value is not None else last
        out.append(last)
    return out


def _running(increments, runs=lambda n: True):
    """The totals of a SUM statement of these increments (a missing one
    adding 0) on the rows that run it, missing on the others."""
    total, out = 0.0, []
    for n in increments:
        if runs(n):
            total += 0.0 if n is None else float(n)
            out.append(total)
        else:
            out.append(None)
    return out


CASES = [
    pytest.param(
        [set_("t"), assign("y", add(mul("n", 2), "f")), if_(gt("f", 1), then=inline(assign("z", 1))),
         else_(inline(assign("z", 0)))], NAN_AT_3000, one_target(),
        "Vorn statement execution failed: comparison failed",
        id="NaN ordered at row 3000 fails the step with the per-row message"),
    pytest.param(
        [set_("t"), if_(eq("f", "f"), subset=True), if_(gt("f", 1), then=inline(assign("z", 1)))],
        NAN_AT_3000, one_target(keep=["z"]),
        {"OUT": {"z": ("int64", [1 if (i % 40) / 4 > 1 else None for i in range(ROWS) if i != 3000])}},
        id="a NaN row dropped by an equality before the ordering does not fail"),
    pytest.param(
        [set_("t"), assign("y", add("u", 1)), if_(gt("f", 1), then=inline(assign("z", 1)))],
        NAN_AT_3000, one_target(), "Vorn statement execution failed: comparison failed",
        id="row 3000 fails its second statement before row 3001 fails its first"),
    pytest.param(
        [set_("t"), assign("y", add("u", 1)), if_(gt("f", 1), then=inline(assign("z", 1)))],
        BAD_INTEGER_AT_2999, one_target(),
        "Vorn statement execution failed: assignment expression failed: 'a': exact integer requires lossless "
        "numeric coercion during numeric expression: Unsigned(9007199254740993) cannot be represented losslessly "
        "as f64", id="uint64 beyond 2^53 in arithmetic at row 2999 fails before the NaN of row 3000"),
    pytest.param(
        [set_("t"), assign("gt", gt("a", "b")), assign("same", eq("a", "b")),
         assign("lit", eq("a", num(2**53 + 1))), assign("lt", lt("a", "c"))],
        BEYOND_DOUBLES, one_target(keep=["gt", "same", "lit", "lt"]),
        {"OUT": {"gt": ("bool", [i == 2500 for i in range(3000)]), "same": ("bool", [False] * 3000),
                 "lit": ("bool", [i == 2500 for i in range(3000)]), "lt": ("bool", [i < i % 9 for i in range(3000)])}},
        id="integers beyond 2^53 compare exactly with integers"),
    pytest.param(
        [set_("t"), assign("y", eq("a", 0.5))], BEYOND_DOUBLES, one_target(),
        "Vorn statement execution failed: assignment expression failed: 'a': exact integer requires lossless "
        "numeric coercion during expression comparison: Integer(9007199254740993) cannot be represented "
        "losslessly as f64", id="an integer beyond 2^53 compared with a float fails"),
    pytest.param(
        [set_("t"), assign("c", "u"), if_(not_(call("missing", "u")), then_do=True),
         if_(ne("u", num(2**64 - 1)), then=inline(assign("y", mul("u", 1)))), end()],
        long_table(3000, u=(pa.uint64(), UNSIGNED)), one_target(keep=["c", "y"]),
        {"OUT": {"c": ("uint64", tiled(UNSIGNED, 3000)),
                 "y": ("double", tiled([0.0, 2.0**53, 2.0**63, float(2**64 - 2**11), None, None], 3000))}},
        id="uint64 beyond 2^63 copied exactly, in arithmetic where a float holds it"),
    pytest.param(
        [set_("t"), assign("y", mul("u", 1))], long_table(3000, u=(pa.uint64(), UNSIGNED)), one_target(),
        "Vorn statement execution failed: assignment expression failed: 'a': exact integer requires lossless "
        "numeric coercion during numeric expression: Unsigned(18446744073709551615) cannot be represented "
        "losslessly as f64", id="the largest uint64 in arithmetic fails"),
    pytest.param(
        [set_("t"), if_(ne("u", num(2**64 - 1)), then=inline(assign("y", 1)))],
        long_table(3000, u=(pa.uint64(), UNSIGNED)), one_target(),
        "Vorn statement execution failed: exact integer requires lossless numeric coercion during expression "
        "comparison: Unsigned(18446744073709551615) cannot be represented losslessly as f64",
        id="a missing value compared with a uint64 beyond 2^53 fails (it compares as the number 0)"),
    pytest.param(
        [set_("t"), assign("y", and_(gt("a", 0), gt("b", 0))), assign("z", and_("a", "b")), assign("w", or_("a", "b")),
         assign("v", not_("a")), if_(and_(gt("a", -1), "b"), then=inline(assign("u", 1))), else_(inline(assign("u", 2)))],
        long_table(3500, a=(pa.float64(), AND_A), b=(pa.float64(), AND_B)), one_target(keep=["y", "z", "w", "v", "u"]),
        {"OUT": {"y": ("bool", tiled([False, False, True, False, False, True, False], 3500)),
                 "z": ("bool", tiled([False, False, True, False, False, False, True], 3500)),
                 "w": ("bool", tiled([True, True, True, False, True, True, True], 3500)),
                 "v": ("bool", tiled([False, True, False, True, True, True, False], 3500)),
                 "u": ("int64", tiled([2, 1, 1, 2, 1, 1, 2], 3500))}},
        id="missing values and tiny numbers in AND, OR and NOT"),
    pytest.param(
        [set_("t"), assign("r", call("round", "x")), assign("r01", call("round", "x", 0.1)),
         assign("r05", call("round", "x", 0.5)), assign("r0", call("round", "x", 0)),
         assign("rm", call("round", "x", missing())), assign("z", div(1, call("round", "x", 0.5)))],
        long_table(2600, x=(pa.float64(), HALVES)), one_target(drop=["x"]),
        {"OUT": {"r": ("double", tiled([0.0, 0.0, 0.0, 0.0, 0.0, 3.0, -3.0, 1.0, -1.0, 1235.0, 0.0, INF, 0.0], 2600)),
                 "r01": ("double", tiled([0.1, 0.1, 0.3, 0.3, -0.1, 2.5, -2.5, 0.5, -0.5, 1234.6, 0.0, INF, 0.0], 2600)),
                 "r05": ("double", tiled([0.0, 0.0, 0.5, 0.5, 0.0, 2.5, -2.5, 0.5, -0.5, 1234.5, 0.0, INF, 0.0], 2600)),
                 "r0": ("double", tiled([*HALVES[:10], 0.0, INF, 0.0], 2600)),
                 "rm": ("double", tiled([*HALVES[:10], 0.0, INF, 0.0], 2600)),
                 "z": ("double", tiled([INF, INF, 2.0, 2.0, -INF, 0.4, -0.4, 2.0, -2.0, 0.000810044552, INF, 0.0,
                                         -INF], 2600))}},
        id="round with one and two arguments on halves"),
    pytest.param(
        [set_("t"), assign("m0", call("max")), assign("m1", call("max", missing(), missing())),
         assign("m2", call("max", missing(), 1)), assign("m3", call("sum", missing(), missing())),
         assign("m4", call("mean", missing(), missing())), assign("m5", call("nmiss", missing(), 0, "a")),
         assign("m6", call("sum", "a", 1)), assign("m7", call("mean", "a", missing(), 3)),
         assign("m8", call("max", "a", 2, missing())), assign("m9", call("min", 2, "a")),
         assign("m10", call("max", "a", "a")), assign("m11", call("min", "a", missing(), -1))],
        long_table(2500, a=(pa.float64(), [1.0, None, NAN])), one_target(drop=["a"]),
        {"OUT": {"m0": ("null", [None] * 2500), "m1": ("null", [None] * 2500), "m2": ("double", [1.0] * 2500),
                 "m3": ("double", [0.0] * 2500), "m4": ("double", [NAN] * 2500),
                 "m5": ("double", tiled([1.0, 2.0, 1.0], 2500)), "m6": ("double", tiled([2.0, 1.0, NAN], 2500)),
                 "m7": ("double", tiled([2.0, 3.0, NAN], 2500))}},
        id="max, min, sum, mean and nmiss with NaN and missing arguments"),
    pytest.param(
        [set_("t"), *(assign(f"c_{name}", name) for name in KIND_VALUES)], EVERY_KIND,
        one_target(keep=[f"c_{name}" for name in KIND_VALUES]),
        {"OUT": {**{f"c_{name}": ("int64", [_value(name, i) for i in range(ROWS)])
                    for name in ("i8", "i16", "i32", "i64", "u8", "u16", "u32")},
                 "c_b": ("bool", [_value("b", i) for i in range(ROWS)])}},
        id="every integer kind copied keeps an integer type, a bool column keeps bool"),
    pytest.param(
        [set_("t"), assign("y", "i8")] + [assign("y", add("y", name)) for name in list(KIND_VALUES)[1:]],
        EVERY_KIND, one_target(keep=["y"]),
        {"OUT": {"y": ("double", [_kind_sum(i) for i in range(ROWS)])}},
        id="arithmetic over every numeric kind with missing values"),
    pytest.param(
        [set_("t"), assign("y", mul("f32", 1)), assign("z", div(1, "f32")), assign("w", gt("f32", 0.1))],
        long_table(2100, f32=(pa.float32(), [0.1, 16777217.0, 1e-45, -0.0, INF, None])), one_target(drop=["f32"]),
        {"OUT": {"y": ("double", tiled([0.10000000149, 16777216.0, 0.0, 0.0, INF, None], 2100)),
                 "z": ("double", tiled([9.99999985099, 5.9605e-08, 7.1362384635298e44, -INF, 0.0, None], 2100)),
                 "w": ("bool", tiled([True, True, False, False, True, False], 2100))}},
        id="float32 values widen exactly: a rounded integer, a subnormal, -0.0, infinity"),
    pytest.param(
        [set_("t"), if_("x", subset=True)],
        long_table(2400, x=(pa.float64(), TRUTHS), id=(pa.int64(), lambda i: i)), one_target(keep=["id"]),
        {"OUT": {"id": ("int64", [i for i in range(2400) if i % 12 in (5, 6, 8, 10, 11)])}},
        id="a float column as a subsetting IF: NaN, zeros and numbers below 2^-52 are false"),
    pytest.param(
        [set_("t"), if_("b", then=inline(assign("y", 1))), else_(inline(assign("y", 2))), assign("z", add("b", 1)),
         assign("w", mul("b", 2.5)), assign("c", "b"), if_(not_("b"), then=inline(delete()))],
        long_table(2300, b=(pa.bool_(), [True, False, None, True])), one_target(keep=["y", "z", "w", "c"]),
        {"OUT": {"y": ("int64", [1] * 1150), "z": ("double", [2.0] * 1150), "w": ("double", [2.5] * 1150),
                 "c": ("bool", [True] * 1150)}},
        id="a bool column as a condition, in arithmetic and copied"),
    pytest.param(
        [set_("t"), assign("m1", call("missing", add("x", "y"))), assign("m2", call("missing", mul("x", 0))),
         assign("m3", call("missing", call("sum", "x", "y"))), assign("m4", call("missing", div("x", 0))),
         assign("m5", call("missing", call("pow", "x", 2))), assign("m6", call("missing", call("mod", "y", "x"))),
         assign("m7", call("missing", call("abs", "x"))), assign("m8", call("missing", neg("x"))),
         if_(call("missing", add("x", "y")), then=inline(assign("m9", 1)))],
        long_table(2200, x=(pa.float64(), [1.0, None, NAN, 0.0]), y=(pa.float64(), [None, 1.0, 1.0, 0.0])),
        one_target(drop=["x", "y"]),
        {"OUT": {"m1": ("bool", tiled([True, True, False, False], 2200)),
                 "m2": ("bool", tiled([False, True, False, False], 2200)),
                 "m3": ("bool", [False] * 2200),
                 "m4": ("bool", tiled([False, True, False, False], 2200)),
                 "m5": ("bool", tiled([False, True, False, False], 2200)),
                 "m6": ("bool", tiled([True, True, False, False], 2200)),
                 "m7": ("bool", [False] * 2200),
                 "m8": ("bool", tiled([False, True, False, False], 2200)),
                 "m9": ("int64", tiled([1, 1, None, None], 2200))}},
        id="missing() of expressions"),
    pytest.param(
        [set_("t"), *(assign(f"f_{function}", call(function, "x")) for function in
                      ("abs", "int", "floor", "ceil", "sqrt", "exp", "log", "sign", "round")),
         assign("log2", call("log", "x", 2)), assign("mod2", call("mod", "x", 2)), assign("pow2", call("pow", "x", 2)),
         assign("modop", mod("x", -2)), assign("powop", pow_("x", 0.5)),
         *(assign(f"z_{function}", div(1, call(function, "x"))) for function in ("int", "ceil", "floor", "round")),
         assign("z_mod", div(1, call("mod", "x", 1))), assign("z_sqrt", div(1, call("sqrt", "x")))],
        long_table(2700, x=(pa.float64(), EDGES)), one_target(),
        {"OUT": {"f_sign": ("double", tiled([-1.0, -1.0, 0.0, 0.0, 1.0, 1.0, 1.0, -1.0, 1.0, 0.0, 0.0, 1.0, 1.0], 2700)),
                 "f_abs": ("double", tiled([2.5, 0.5, 0.0, 0.0, 0.5, 2.5, 1e300, INF, INF, NAN, 0.0, 0.0, 3.0], 2700)),
                 # 1 / v: int() and ceil() keep the sign of a zero; a missing argument reads as 0.
                 "z_int": ("double", tiled([-0.5, -INF, -INF, INF, INF, 0.5, 0.0, 0.0, 0.0, NAN, INF, INF,
                                            0.333333333333], 2700)),
                 "z_ceil": ("double", tiled([-0.5, -INF, -INF, INF, 1.0, 0.333333333333, 0.0, 0.0, 0.0, NAN, INF, 1.0,
                                             0.333333333333], 2700))}},
        id="numeric builtins over zeros, infinities, NaN, missing and subnormal values"),
]

CASES += [
    pytest.param(
        [set_("t"), assign("y1", eq("x", 0.3)), assign("y2", gt("x", 0.3)), assign("y3", eq("x", 2e-20)),
         assign("y4", eq("x", missing())), assign("y5", ge("x", missing())), assign("y6", ne("x", "nothere")),
         assign("y7", add(gt("x", 0.5), mul(lt("x", 0.5), 2)))],
        long_table(2100, x=(pa.float64(), EQUALITIES)), one_target(drop=["x"]),
        {"OUT": {"y1": ("bool", tiled([True, False, False, False], 2100)),
                 "y2": ("bool", tiled([True, False, False, True], 2100)),
                 "y3": ("bool", tiled([False, True, True, False], 2100)),
                 "y4": ("bool", tiled([False, True, True, False], 2100)),
                 "y5": ("bool", [True] * 2100),
                 "y6": ("bool", tiled([True, False, False, True], 2100)),
                 "y7": ("double", tiled([2.0, 2.0, 2.0, 1.0], 2100))}},
        id="equality within 2^-52, ordering exact, a missing value as 0, comparisons as values"),
    pytest.param(
        [set_("t"), assign("y", gt("a", "b")), assign("z", add(gt("a", "b"), mul(lt("a", "b"), 2))),
         assign("w", eq("a", "b"))],
        long_table(2500, a=(pa.int32(), [1, 2, 3, None]), b=(pa.float64(), [1.5, 2.0, None, None])),
        one_target(keep=["y", "z", "w"]),
        {"OUT": {"y": ("bool", tiled([False, False, True, False], 2500)),
                 "z": ("double", tiled([2.0, 0.0, 1.0, 0.0], 2500)),
                 "w": ("bool", tiled([False, True, False, True], 2500))}},
        id="x = a > b: comparisons of an int32 and a float64 column as values"),
    pytest.param(
        [set_("t"), assign("p1", div(1, "x")), assign("p2", div(1, neg("x"))), assign("p3", div(1, mul("x", -1))),
         assign("p4", div(1, add("x", 0))), assign("p5", div(1, sub("x", 0))), assign("p6", div(1, num(-0.0))),
         assign("y", "x"), assign("p7", div(1, "y")), assign("p8", div(1, call("mod", "x", 1))),
         assign("p9", div(1, call("round", "x"))), assign("p10", div(1, call("abs", "x"))),
         assign("p11", div(1, call("max", "x", missing()))), assign("p12", div(1, call("sum", "x")))],
        long_table(2050, x=(pa.float64(), ZEROS)), one_target(drop=["x", "y"]),
        {"OUT": {"p1": ("double", tiled([-INF, INF], 2050)), "p2": ("double", tiled([INF, -INF], 2050)),
                 "p3": ("double", tiled([INF, -INF], 2050)), "p4": ("double", [INF] * 2050),
                 "p5": ("double", tiled([-INF, INF], 2050)), "p6": ("double", [-INF] * 2050),
                 "p7": ("double", tiled([-INF, INF], 2050)), "p8": ("double", tiled([-INF, INF], 2050)),
                 "p9": ("double", tiled([-INF, INF], 2050)), "p10": ("double", [INF] * 2050),
                 "p11": ("double", tiled([-INF, INF], 2050)),
                 # sum() starts from 0: 0 + -0.0 is +0.
                 "p12": ("double", [INF] * 2050)}},
        id="the sign of zero through copies, arithmetic and builtins"),
    pytest.param(
        [set_("t"), if_(gt("x", 1), then=inline(assign("y", "i"))), else_(inline(assign("y", 2))),
         if_(gt("x", 1), then=inline(assign("z", "i"))), else_(inline(assign("z", 0.5))),
         assign("w", "i"), assign("w", add("w", 0))],
        long_table(2200, x=(pa.float64(), [0.5, 2.0]), i=(pa.int32(), [7, -8])), one_target(keep=["y", "z", "w"]),
        {"OUT": {"y": ("int64", tiled([2, -8], 2200)), "z": ("double", tiled([0.5, -8.0], 2200)),
                 "w": ("double", tiled([7.0, -8.0], 2200))}},
        id="an integer column and integer literals assigned keep an integer type; a float makes the column float"),
    pytest.param(
        [set_("t"), where(or_(and_(gt("x", 1), "b"), call("missing", "i"))), assign("y", add("x", 1))],
        long_table(ROWS, id=(pa.int64(), lambda i: i), x=(pa.float64(), lambda i: i % 4),
                   b=(pa.bool_(), lambda i: None if i % 3 == 2 else i % 3 == 0),
                   i=(pa.int32(), lambda i: None if i % 10 == 9 else i)),
        one_target(keep=["id"]),
        {"OUT": {"id": ("int64", [i for i in range(ROWS) if (i % 4 > 1 and i % 3 == 0) or i % 10 == 9])}},
        id="the step WHERE with AND, OR, a bool column and missing()"),
    pytest.param(
        [set_("t"), where(gt("f", 1)), assign("y", 1)], NAN_AT_3000, one_target(),
        "Vorn WHERE evaluation failed: comparison failed", id="the step WHERE ordering a NaN fails"),
    pytest.param(
        [set_("t"), array("arr", ["i32", "f32", "u8", "x", "v1"], declared_size=5), assign("total", 0),
         do("k", 1, call("dim", "arr")),
         if_(call("missing", subscript("arr", "k")), then=inline(assign(element_target("arr", "k"), -0.0))),
         assign("total", add("total", subscript("arr", "k"))),
         if_(and_(subscript("arr", "k"), "b"), then=inline(assign("hits", add(call("sum", "hits"), 1)))), end(),
         assign("z", div(1, "v1"))],
        long_table(2300, i32=(pa.int32(), [1, None, -3]), f32=(pa.float32(), [0.5, None, 1e-45, -0.0]),
                   u8=(pa.uint8(), [None, 255]), x=(pa.float64(), [2.5, None, NAN]), b=(pa.bool_(), [True, None])),
        one_target(drop=["k"]), None, id="a DO loop over an ARRAY of int32, float32, uint8 and float64 elements"),
    pytest.param(
        [set_("t"), array("arr", ["a", "b"], declared_size=2), do("k", 1, 3), assign("y", subscript("arr", "k")),
         end()],
        long_table(2100, a=(pa.int16(), [1]), b=(pa.float64(), [2.0])), one_target(),
        "Vorn statement execution failed: assignment expression failed: 'a': array index out of bounds: arr[3]",
        id="a DO loop beyond its ARRAY fails"),
    pytest.param(
        [set_("t"), assign("y", mul("id", 2)), output_stmt("OUT"), output_stmt("OUT2")],
        long_table(ROWS, id=(pa.int64(), lambda i: i), x=(pa.float64(), lambda i: None if i % 3 else i / 2)),
        targets(OUT=dataset_options(keep=["id", "y"], where=where_cmp("y", ">", 4)),
                OUT2=dataset_options(keep=["x"], where=where_null("x", negated=True))),
        {"OUT": {"id": ("int64", list(range(3, ROWS))), "y": ("double", [2.0 * i for i in range(3, ROWS)])},
         "OUT2": {"x": ("double", [i / 2 for i in range(0, ROWS, 3)])}},
        id="two OUTPUT targets with different KEEP= and WHERE="),
    pytest.param(
        [set_("t"), assign("y", add("id", 0.5))], long_table(ROWS, id=(pa.int64(), lambda i: i)),
        one_target(firstobs=2000, obs=2101),
        {"OUT": {"id": ("int64", list(range(1999, 4100))), "y": ("double", [i + 0.5 for i in range(1999, 4100)])}},
        id="FIRSTOBS= and OBS= on a target (OBS= counts from the FIRSTOBS= row)"),
    pytest.param(
        [set_("t"), if_(ge("id", 3000), subset=True), assign("y", add("u", 1))],
        long_table(ROWS, id=(pa.int64(), lambda i: i), u=(pa.uint64(), lambda i: 2**53 + 1 if i == 3500 else i)),
        one_target(firstobs=0),
        "Vorn output projection failed: Invalid dataset option for output 'out': dataset option FIRSTOBS= must be "
        "positive", id="FIRSTOBS=0 fails at row 3000, the first that reaches the target, before row 3500 fails"),
    pytest.param(
        [set_("t"), if_(gt("id", ROWS), subset=True)], long_table(ROWS, id=(pa.int64(), lambda i: i)),
        one_target(obs=-1), {"OUT": {"id": ("int64", [])}}, id="OBS= below 0 fails nothing when no row reaches it"),
    pytest.param(
        [set_("t"), if_(eq(mod("id", 2), 0), then=inline(output_stmt("OUT"))), else_(inline(output_stmt("OUT2"))),
         output_stmt("out3")],
        long_table(ROWS, id=(pa.int64(), lambda i: i)),
        targets(OUT=dataset_options(firstobs=3, obs=2050), OUT2=dataset_options(obs=0),
                OUT3=dataset_options(where=where_cmp("id", ">=", 4990), firstobs=4)),
        {"OUT": {"id": ("int64", list(range(4, 4104, 2)))}, "OUT2": {"id": ("int64", [])},
         "OUT3": {"id": ("int64", list(range(4993, ROWS)))}},
        id="OUTPUT in IF branches to targets with FIRSTOBS=, OBS=0 and WHERE= counted after it"),
    # Each target takes a large share of a chunk's rows, which it copies by
    # bits; its text, bool, date and int32 columns read the rows by index,
    # made from the bits only then. The ELSE IF tests only the rows the IF
    # left, and ELSE takes the rest as they are.
    pytest.param(
        [set_("t"), assign("x", mul("a", 2)), if_(gt("x", 16), then=inline(output_stmt("HI"))),
         else_if(eq("s", string("b")), then=inline(output_stmt("LO"))), else_(inline(delete())),
         assign("after", 1)],
        long_table(ROWS, id=(pa.int64(), lambda i: i),
                   a=(pa.float64(), lambda i: None if i % 17 == 0 else float(i % 13)),
                   s=(pa.string(), lambda i: None if i % 11 == 0 else "ab"[i % 2]),
                   k=(pa.int32(), lambda i: None if i % 19 == 0 else i % 7 - 3),
                   g=(pa.bool_(), lambda i: i % 3 == 0),
                   d=(pa.date32(), lambda i: datetime.date(2020, 1, 1) + datetime.timedelta(i % 400))),
        targets(HI=dataset_options(keep=["id", "x", "s", "k", "g", "d"]),
                LO=dataset_options(keep=["id", "x", "s", "k", "d", "after"])),
        {"HI": {"id": ("int64", [i for i in range(ROWS) if i % 17 != 0 and i % 13 > 8]),
                "x": ("double", [2.0 * (i % 13) for i in range(ROWS) if i % 17 != 0 and i % 13 > 8]),
                "s": ("string", [None if i % 11 == 0 else "ab"[i % 2] for i in range(ROWS)
                                 if i % 17 != 0 and i % 13 > 8])},
         "LO": {"id": ("int64", [i for i in range(ROWS) if (i % 17 == 0 or i % 13 <= 8) and i % 2 == 1
                                 and i % 11 != 0]),
                "after": ("null", [None] * len([i for i in range(ROWS) if (i % 17 == 0 or i % 13 <= 8)
                                                  and i % 2 == 1 and i % 11 != 0]))}},
        id="IF, ELSE IF and ELSE to two targets that take most rows, with text, bool, date and int32 columns"),
    pytest.param(
        [set_("t"), output_stmt("OUT"), assign("y", "id"), output_stmt("OUT", "OUT"),
         if_(eq(mod("id", 3), 0), then_do=True), output_stmt("OUT2"), delete(), end(), assign("z", 1),
         output_stmt("out")],
        long_table(2500, id=(pa.int64(), lambda i: i)), targets(OUT=dataset_options(), OUT2=dataset_options()),
        {"OUT": {"id": ("int64", [v for i in range(2500) for v in ([i, i] if i % 3 == 0 else [i, i, i])]),
                 "y": ("int64", [v for i in range(2500) for v in ([None, i] if i % 3 == 0 else [None, i, i])]),
                 "z": ("int64", [v for i in range(2500) for v in ([None, None] if i % 3 == 0 else [None, None, 1])])},
         "OUT2": {"id": ("int64", list(range(0, 2500, 3))), "y": ("int64", list(range(0, 2500, 3)))}},
        id="the same target from several OUTPUT statements, DELETE after OUTPUT"),
    pytest.param(
        # Wide to long: each row as many rows as it has present values, in
        # the order of the array; the counter and the value as each OUTPUT
        # saw them, through WHERE= and FIRSTOBS= on the target.
        [set_("t"), array("v", ["v1", "v2", "v3"], declared_size=3), do("i", 1, 3),
         assign("val", subscript("v", "i")), if_(not_(call("missing", "val")), then=inline(output_stmt())), end(),
         assign("val", -1)],
        long_table(2500, id=(pa.int64(), lambda i: i), v1=(pa.float64(), lambda i: None if i % 4 == 0 else i / 2),
                   v2=(pa.int32(), lambda i: None if i % 5 == 0 else -i), v3=(pa.float32(), [0.5, None, -0.0])),
        targets(OUT=dataset_options(keep=["id", "i", "val"], where=where_cmp("val", "!=", 0), firstobs=2)),
        {"OUT": {"id": ("int64", [r for r, _, _ in UNPIVOTED][1:]), "i": ("double", [k for _, k, _ in UNPIVOTED][1:]),
                 "val": ("double", [x for _, _, x in UNPIVOTED][1:])}},
        id="an OUTPUT in a DO loop over an ARRAY: a row for each present element, in order"),
    pytest.param(
        [set_("t"), do("m", 1, 2), do("k", 1, 3), assign("y", add(mul("m", 10), "k")), output_stmt("OUT"), end(),
         end(), output_stmt("OUT2")],
        long_table(2100, id=(pa.int64(), lambda i: i)),
        targets(OUT=dataset_options(keep=["id", "y"]), OUT2=dataset_options(keep=["id", "m", "k", "y"])),
        {"OUT": {"id": ("int64", [i for i in range(2100) for _ in range(6)]),
                 "y": ("double", [10.0 * m + k for _ in range(2100) for m in (1, 2) for k in (1, 2, 3)])},
         "OUT2": {"id": ("int64", list(range(2100))), "m": ("double", [2.0] * 2100), "k": ("double", [3.0] * 2100),
                  "y": ("double", [23.0] * 2100)}},
        id="an OUTPUT in nested DO loops: each row's six in the loops' order, the counters after the loops"),
    pytest.param(
        # Twenty reaches a row (chunks of fewer rows); row 3001's integer
        # beyond 2^53 goes row by row between the chunks' rows.
        [set_("t"), do("j", 1, 20), assign("y", add("u", "j")), output_stmt(), end()], NAN_AT_3000,
        targets(OUT=dataset_options(keep=["u", "j", "y"])), None,
        id="an OUTPUT in a loop of 20 iterations, a row of the per-row path among them"),
    pytest.param(
        [set_("t"), do("j", 1, 20), if_(gt("f", "j"), then=inline(output_stmt())), end()], NAN_AT_3000,
        targets(OUT=dataset_options(keep=["f", "j"])),
        "Vorn statement execution failed: comparison failed",
        id="an OUTPUT in a loop whose condition orders row 3000's NaN fails as the per-row path does"),
    pytest.param(
        [set_("t"), do("j", 1, 1100), output_stmt(), end()], long_table(40, id=(pa.int64(), lambda i: i)),
        targets(OUT=dataset_options(keep=["id", "j"])),
        {"OUT": {"id": ("int64", [i for i in range(40) for _ in range(1100)]),
                 "j": ("double", [float(j) for _ in range(40) for j in range(1, 1101)])}},
        id="an OUTPUT in a loop of 1100 iterations"),
    pytest.param(
        [set_("t"), assign("y", mul("x", 2))],
        long_table(2100, x=(pa.float64(), [1.5, None]), i32=(pa.int32(), [3]), b=(pa.bool_(), [True, False])),
        one_target(rename={"x": "xx", "y": "yy"}, drop=["i32"]),
        {"OUT": {"xx": ("double", tiled([1.5, None], 2100)), "yy": ("double", tiled([3.0, None], 2100)),
                 "b": ("bool", tiled([True, False], 2100))}},
        id="RENAME= and DROP= on a target"),
    pytest.param(
        [set_("t"), assign("y", add("u", 1))], NAN_AT_3000, one_target(where=where_cmp("f", ">", 1)),
        "Vorn output projection failed: Invalid dataset option for output 'out': comparison failed",
        id="a target's WHERE= ordering the NaN of row 3000 fails with the output's message before row 3001 fails"),
    pytest.param(
        [set_("t"), assign("y", add("u", 1)), output_stmt()], NAN_AT_3000,
        targets(OUT=dataset_options(where=where_cmp("f", ">", 1))),
        "Vorn statement execution failed: Invalid dataset option for output 'out': comparison failed",
        id="a target's WHERE= ordering the NaN of row 3000 fails with the OUTPUT statement's message"),
    pytest.param(
        [set_("t"), assign("y", 1)], NAN_AT_3000,
        one_target(keep=["f"], where=where_or(where_null("f", negated=True), where_cmp("f", ">", 1))),
        {"OUT": {"f": ("double", [(i % 40) / 4 if i != 3000 else NAN for i in range(ROWS)])}},
        id="a target's WHERE= OR stops at its first true operand"),
    pytest.param(
        [set_("t"), assign("y", 1)], NAN_AT_3000,
        one_target(keep=["f"], where=where_and(where_null("f"), where_cmp("f", ">", 1))),
        {"OUT": {"f": ("double", [])}}, id="a target's WHERE= AND stops at its first false operand"),
    pytest.param(
        [set_("t"), assign("y", add("s", 1))],
        long_table(ROWS, s=(pa.string(), lambda i: "x1" if i == 4000 else ["1.5", "-2", "1e3", None][i % 4])),
        one_target(),
        "Vorn statement execution failed: assignment expression failed: 'a': numeric value required, got 'x1'",
        id="a text column in arithmetic fails at its first text that is no number"),
    pytest.param(
        [set_("t"), assign("y", add("s", 1)), assign("z", mul("x", 2))],
        long_table(ROWS, s=(pa.string(), lambda i: ["1.5", "-2", "1e3", None, "nan"][i % 5]),
                   x=(pa.float64(), lambda i: i / 8)),
        one_target(keep=["y", "z"]),
        {"OUT": {"y": ("double", [[2.5, -1.0, 1001.0, None, NAN][i % 5] for i in range(ROWS)]),
                 "z": ("double", [i / 4 for i in range(ROWS)])}},
        id="texts that are numbers in arithmetic"),
    *(pytest.param(
        [set_("t"), if_(eq("s", string("a")), then=inline(assign("z", 1))), else_(inline(assign("z", 0))),
         assign("w", ne(string("é"), "s")), if_(ne("s", string("")), subset=True)],
        long_table(ROWS, s=(kind, TEXTS)), one_target(keep=["z", "w"]),
        {"OUT": {"z": ("int64", [int(TEXTS[i % 7] == "a") for i in range(ROWS) if TEXTS[i % 7] != ""]),
                 "w": ("bool", [TEXTS[i % 7] != "é" for i in range(ROWS) if TEXTS[i % 7] != ""])}},
        id=f"a {kind} column against text literals: byte for byte, a missing text equal to none")
      for kind in (pa.string(), pa.large_string())),
    pytest.param(
        [set_("t"), assign("y", lt("s", string("b"))), assign("z", le(string("b"), "s"))],
        long_table(ROWS, s=(pa.string(), ORDERED_TEXTS)), one_target(keep=["y", "z"]),
        {"OUT": {"y": ("bool", [ORDERED_TEXTS[i % 8] < "b" for i in range(ROWS)]),
                 "z": ("bool", [ORDERED_TEXTS[i % 8] >= "b" for i in range(ROWS)])}},
        id="texts ordered against a text literal byte by byte, a prefix first"),
    pytest.param(
        [set_("t"), assign("w", gt("s", string("5"))), assign("v", ge(string("10"), "s"))],
        long_table(ROWS, s=(pa.large_string(), [*ORDERED_TEXTS, None])), one_target(keep=["w", "v"]),
        {"OUT": {"w": ("bool", [False if t is None else t > "5" for t in tiled([*ORDERED_TEXTS, None], ROWS)]),
                 "v": ("bool", [True if t is None else "10" >= t for t in tiled([*ORDERED_TEXTS, None], ROWS)])}},
        id="a missing text ordered against a text that is a number compares as the number 0"),
    pytest.param(
        [set_("t"), assign("y", mul("n", 2)), if_(lt("s", string("b")), subset=True)],
        long_table(ROWS, n=(pa.int64(), lambda i: i), s=(pa.string(), lambda i: None if i == 3000 else "a")),
        one_target(keep=["y"]), None,
        id="a missing text ordered against a text that is no number fails as on the per-row path"),
    *(pytest.param(
        [set_("t"), if_(eq("c", 1), then=inline(output_stmt("OUT"))), assign("f", "c")],
        long_table(ROWS, c=(pa.int64(), lambda i: i % 3), f=(kind, lambda i: None if i % 7 == 4 else i)),
        targets(OUT=dataset_options(keep=["f"])),
        {"OUT": {"f": (str(kind), [None if i % 7 == 4 else make(i) for i in range(ROWS) if i % 3 == 1])}},
        id=f"an OUTPUT before a statement writes a {kind} column shows its cells")
      for kind, make in ((pa.float64(), float), (pa.int64(), int))),
    pytest.param(
        [set_("t"), if_(gt("i8", 0), then=inline(assign("i32", 1))), assign("y", 1)],
        EVERY_KIND, one_target(keep=["i16", "u32", "f32", "i32"]),
        {"OUT": {"i16": ("int64", [_value("i16", i) for i in range(ROWS)]),
                 "u32": ("int64", [_value("u32", i) for i in range(ROWS)]),
                 # As float32 holds them, zeros written as +0.
                 "f32": ("double", [None if _value("f32", i) is None
                                    else struct.unpack("<f", struct.pack("<f", _value("f32", i)))[0] + 0.0
                                    for i in range(ROWS)]),
                 "i32": ("int64", [1 if (_value("i8", i) or 0) > 0 else _value("i32", i) for i in range(ROWS)])}},
        id="unchanged int16, uint32, float32 and int32 columns with nulls go to the output as they are"),
    pytest.param(
        [set_("t"), assign("y", add("u", 1))],
        long_table(ROWS, u=(pa.uint64(), lambda i: 2**53 + 1 if i % 700 == 0 else i),
                   d=(pa.date32(), lambda i: None if i % 9 == 0 else datetime.date(2020, 1, 1) + datetime.timedelta(i)),
                   s=(pa.int8(), lambda i: None if i % 4 == 0 else i % 100)),
        one_target(keep=["d", "s"]), None,
        id="date and int8 columns beside rows the per-row path takes"),
    pytest.param(
        [set_("t"), where(ne("u", 7)), assign("z", "u"), if_(le("_N_", 3000), subset=True), assign("y", "_N_")],
        long_table(ROWS, u=(pa.uint64(), lambda i: 2**53 + 1 if i == 2500 else i % 10)),
        one_target(keep=["y"]),
        {"OUT": {"y": ("double", [float(i + 1) for i in range(3000) if i % 10 != 7])}},
        id="_N_ counts every row, those the step WHERE drops and those the per-row path takes"),
    pytest.param(
        [set_("t"), if_(gt("n", 2), then=inline(assign("grp", string("high")))),
         else_if(call("missing", "n"), then=inline(assign("grp", string("é")))),
         else_(inline(assign("grp", string(""))))],
        SUMMED, one_target(keep=["grp"]),
        {"OUT": {"grp": ("string", ["é" if n is None else "high" if n > 2 else "" for n in SUMMED_N])}},
        id="text literals assigned in IF/ELSE branches"),
    pytest.param(
        [set_("t"), assign("grp", "n"), if_(gt("n", 2), then=inline(assign("grp", string("high"))))],
        SUMMED, one_target(keep=["grp"]), None,
        id="a name holding numbers on some rows and a text on others"),
    pytest.param(
        [set_("t"), assign("before", "tot"), sum_("tot", "n"), sum_("cnt", 1), assign("y", mul("tot", 2))],
        SUMMED, one_target(keep=["before", "tot", "cnt", "y"]),
        {"OUT": {"tot": ("double", _running(SUMMED_N)), "cnt": ("double", [float(i + 1) for i in range(ROWS)]),
                 "y": ("double", [2 * t for t in _running(SUMMED_N)])}},
        id="SUM totals go on across chunks and batches, a missing increment adding 0"),
    pytest.param(
        [set_("t"), if_(gt("n", 0), then=inline(sum_("tot", "n"))), assign("z", add("tot", 0))],
        SUMMED, one_target(keep=["tot", "z"]),
        {"OUT": {"tot": ("double", _running(SUMMED_N, lambda n: n is not None and n > 0)),
                 "z": ("double", _running(SUMMED_N, lambda n: n is not None and n > 0))}},
        id="a SUM in an IF body: the rows that skip it show the target missing, and the total carries over them"),
    pytest.param(
        [set_("t"), by("g"), assign("f", "first.g"), assign("l", "LAST.g"), if_(or_("first.g", "last.g"), subset=True)],
        GROUPED, one_target(keep=["f", "l"]),
        {"OUT": {"f": ("bool", [f for f, l in zip(*_flags(GROUPS)) if f or l]),
                 "l": ("bool", [l for f, l in zip(*_flags(GROUPS)) if f or l])}},
        id="FIRST. and LAST. of an int64 BY variable with missing values, over the batches' edges"),
    pytest.param(
        [set_("t"), by("h", "g"), if_("first.h", then=inline(assign("tot", 0))), sum_("tot", "n"),
         if_("last.g", then=inline(output_stmt("OUT")))],
        GROUPED, targets(OUT=dataset_options(keep=["h", "g", "tot"])), None,
        id="two BY variables, a total reset on FIRST. of the first and written out on LAST. of the second"),
    pytest.param(
        [set_("t"), by("h"), retain("total", "count"), if_("first.h", then_do=True), assign("total", 0),
         assign("count", 0), end(), assign("total", add("total", "m")), assign("count", add("count", 1)),
         if_("last.h", then=inline(output_stmt("OUT")))],
        GROUPED, targets(OUT=dataset_options(keep=["total", "count"])),
        {"OUT": {"total": ("double", _group_totals([i // 100 for i in range(ROWS)], SPARSE)[0]),
                 "count": ("double", _group_totals([i // 100 for i in range(ROWS)], SPARSE)[1])}},
        id="RETAIN totals reset on FIRST. and written out on LAST., a missing value making a total missing"),
    pytest.param(
        [set_("t"), by("h"), retain("bal"), if_("first.h", then=inline(assign("bal", 0))),
         assign("bal", add("bal", "m")), if_(gt("bal", 100), then=inline(assign("bal", 0)))],
        GROUPED, one_target(keep=["bal"]),
        {"OUT": {"bal": ("double", _balances([i // 100 for i in range(ROWS)], SPARSE, 100))}},
        id="a RETAIN balance reset on FIRST. and above a limit"),
    pytest.param(
        [set_("t"), retain("bal"), if_(eq("_N_", 1), then=inline(assign("bal", 0))), assign("bal", add("bal", "f")),
         if_(ge(num(3), "bal"), then=inline(assign("bal", "f")))],
        NAN_AT_3000, one_target(keep=["bal"]), "Vorn statement execution failed: comparison failed",
        id="a RETAIN reset ordering a NaN fails as on the per-row path"),
    *(pytest.param(
        [set_("t"), retain("acc"), if_(eq("_N_", 1), then=inline(assign("acc", 0))), assign("z", "u"),
         assign("acc", add("acc", 1))],
        long_table(ROWS, u=(pa.uint64(), lambda i, every=every: 2**53 + 1 if i % every == every - 1 or i == 2048
                            else i)),
        one_target(keep=["acc"]), {"OUT": {"acc": ("double", [float(i + 1) for i in range(ROWS)])}},
        id=f"a RETAIN accumulation goes on over rows the per-row path takes every {every} rows")
      for every in (1000, 3)),
    pytest.param(
        [set_("t"), if_(eq(mod("_N_", 4), 1), then=inline(assign("tot", 100))), sum_("tot", 1)],
        SUMMED, one_target(keep=["tot"]), {"OUT": {"tot": ("double", _assigned_then_summed(ROWS))}},
        id="a SUM adds to the value its row assigned, and the total goes on from it"),
    pytest.param(
        [set_("t"), sum_("tot", "n"), if_(gt("tot", 10), then=inline(assign("tot", 0)))],
        SUMMED, one_target(keep=["tot"]), None,
        id="a value assigned after the SUM does not change the total"),
    pytest.param(
        [set_("t"), sum_("tot", "n"), if_(gt("n", 2), then=inline(delete()))],
        SUMMED, one_target(keep=["tot"]),
        {"OUT": {"tot": ("double", [t for t, n in zip(_running(SUMMED_N), SUMMED_N) if not (n is not None and n > 2)])}},
        id="the increments of deleted rows stay in the total"),
    *(pytest.param(
        [set_("t"), if_(gt("u", 5), then=inline(sum_("big", 1))), sum_("tot", 1), assign("y", "tot")],
        long_table(ROWS, u=(pa.uint64(), lambda i, every=every: 2**53 + 1 if i % every == every - 1 else i % 5)),
        one_target(keep=["big", "tot", "y"]),
        {"OUT": {"big": ("double", [float((i + 1) // every) if i % every == every - 1 else None for i in range(ROWS)]),
                 "tot": ("double", [float(i + 1) for i in range(ROWS)]),
                 "y": ("double", [float(i + 1) for i in range(ROWS)])}},
        id=f"rows the per-row path takes every {every} rows, the totals going on from them")
      for every in (1000, 3)),
    pytest.param(
        [set_("t"), assign("z", "u"), if_(eq("c", 1), then=inline(sum_("tot", "c")))],
        long_table(ROWS, u=(pa.uint64(), lambda i: 2**53 + 1 if i == 100 else 0),
                   c=(pa.int64(), lambda i: int(i <= 100 or i > 400))),
        one_target(keep=["tot"]),
        {"OUT": {"tot": ("double", _running([int(i <= 100 or i > 400) for i in range(ROWS)], lambda c: c == 1))}},
        id="after a row the per-row path takes, rows that skip the SUM carry the total it left"),
    pytest.param(
        [set_("t"), sum_("tot", "u")],
        long_table(ROWS, u=(pa.uint64(), lambda i: 2**53 + 1 if i == 3000 else i % 5)), one_target(),
        "Vorn statement execution failed: SUM statement target 'tot' requires a numeric increment: exact integer "
        "requires lossless numeric coercion during numeric coercion: Unsigned(9007199254740993) cannot be "
        "represented losslessly as f64",
        id="an increment no float holds fails the SUM with the per-row message"),
    pytest.param(
        [set_("t"), if_(eq("c", 1), then=inline(output_stmt("OUT"))), sum_("tot", "c"),
         if_(eq("c", 2), then=inline(output_stmt("OUT2")))],
        long_table(ROWS, c=(pa.int64(), lambda i: i % 3)),
        targets(OUT=dataset_options(keep=["tot"]), OUT2=dataset_options(keep=["tot"])),
        {"OUT": {"tot": ("null", [None] * len(range(1, ROWS, 3)))},
         "OUT2": {"tot": ("double", [float(sum(k % 3 for k in range(i + 1))) for i in range(2, ROWS, 3)])}},
        id="an OUTPUT before a SUM shows its target missing, one after it the total"),
    *(pytest.param(
        [set_("t"), if_(gt("m", 0), then=inline(assign("y", "n"))),
         else_if(lt("m", -2), then=inline(assign("y", num(later))))],
        GROUPED, one_target(keep=["y"]),
        {"OUT": {"y": (kind, [(n if kind == "int64" else None if n is None else float(n)) if m is not None and m > 0
                              else later if m is not None and m < -2 else None for m, n in zip(SPARSE, SUMMED_N)])}},
        id=f"a name written on some rows only, {label}, missing on the others")
      for later, kind, label in ((7, "int64", "integers"), (1.5, "double", "integers and floats"))),
    pytest.param(
        [set_("t"), assign("y", call("length", "s")), assign("z", call("lengthn", "L")),
         assign("w", call("length", "ds")), if_(gt(call("length", "s"), 1), subset=True)],
        long_table(ROWS, s=(pa.string(), LENGTH_TEXTS), L=(pa.large_string(), LENGTH_TEXTS),
                   ds=(pa.dictionary(pa.int32(), pa.string()), LENGTH_TEXTS)),
        one_target(keep=["y", "z", "w"]),
        {"OUT": {name: ("double", [float(n) for n in tiled(LENGTHS, ROWS) if n > 1]) for name in ("y", "z", "w")}},
        id="length() of plain, large and dictionary-encoded text columns: characters, 0 where missing"),
    pytest.param(
        [set_("t"), assign("f", call("find", "s", string("a"))), assign("f2", call("find", "ds", string("é"))),
         assign("f3", call("find", "L", string(""))), assign("i", call("index", "L", string(""))),
         assign("i2", call("index", "s", string("b c"))), assign("c", call("countw", "ds")),
         assign("c2", call("countw", "s", string(",; "))), if_(gt(call("find", "L", string("a")), 0), subset=True)],
        long_table(ROWS, s=(pa.string(), SEARCHED_TEXTS), L=(pa.large_string(), SEARCHED_TEXTS),
                   ds=(pa.dictionary(pa.int32(), pa.string()), SEARCHED_TEXTS)),
        one_target(keep=["f", "i2", "c", "c2"]),
        {"OUT": {name: ("double", [float(function(text)) for text in tiled(SEARCHED_TEXTS, ROWS) if "a" in (text or "")])
                 for name, function in (("f", lambda text: _found(text, "a")), ("i2", lambda text: _found(text, "b c")),
                                        ("c", lambda text: _words(text, " ")), ("c2", lambda text: _words(text, ",; ")))}},
        id="find(), index() and countw() of text columns and literals, as the builtins give them"),
    pytest.param(
        [set_("t"), assign("u", call("upcase", "s")), assign("k", call("cats", "ds", string("-"), "L", 7)),
         assign("b", call("substr", "L", 2, 3)), assign("us", call("upcase", call("strip", "ds"))),
         assign("kn", call("cats", call("lowcase", "s"), string("-"), call("substr", call("upcase", "L"), 1, 2))),
         # The others only as the two loops agree on their texts.
         assign("lo", call("lowcase", "L")), assign("p", call("propcase", "ds")), assign("c", call("compress", "s")),
         assign("c2", call("compress", "ds", string("aé"))), assign("x", call("catx", string("/"), "s", "ds")),
         assign("ct", call("catt", "s", "L")), assign("ca", call("cat", "L", 1.5)), assign("tr", call("trim", "s")),
         assign("st", call("strip", "ds")), assign("r", call("reverse", "s")), assign("w", call("scan", "s", 2)),
         assign("tw", call("tranwrd", "s", string("a"), string("xy"))),
         assign("tl", call("translate", "L", string("b"), string("a"))), assign("rp", call("repeat", "ds", 2)),
         if_(gt(call("length", "s"), 1), subset=True)],
        long_table(ROWS, s=(pa.string(), LENGTH_TEXTS), L=(pa.large_string(), LENGTH_TEXTS),
                   ds=(pa.dictionary(pa.int32(), pa.string()), LENGTH_TEXTS)),
        one_target(drop=["s", "L", "ds"]),
        {"OUT": {"u": ("string", [text.upper() for text in tiled(LENGTH_TEXTS, ROWS) if len(text or "") > 1]),
                 "k": ("string", [text.strip() + "-" + text.strip() + "7"
                                  for text in tiled(LENGTH_TEXTS, ROWS) if len(text or "") > 1]),
                 "b": ("string", [text[1:4] for text in tiled(LENGTH_TEXTS, ROWS) if len(text or "") > 1]),
                 "us": ("string", [text.strip().upper() for text in tiled(LENGTH_TEXTS, ROWS) if len(text or "") > 1])}},
        id="builtins that give texts, of plain, large and dictionary-encoded text columns, literals and such calls"),
    pytest.param(
        [set_("t"), assign("k", call("cats", "s", string("-"), "i")), assign("x", call("catx", string("/"), "f", "u", "s")),
         assign("c", call("cat", "b", "d")), assign("p", call("substr", "s", "n", "n")),
         assign("r", call("repeat", "s", "n")), if_(gt("i", 2), subset=True)],
        long_table(ROWS, s=(pa.string(), LENGTH_TEXTS), i=(pa.int64(), lambda i: None if i % 13 == 0 else i % 7 - 2),
                   f=(pa.float64(), lambda i: [1.5, -0.0, 1e20, 0.1, None, 2.0, float("inf")][i % 7]),
                   u=(pa.uint8(), lambda i: i % 200), b=(pa.bool_(), lambda i: None if i % 5 == 0 else i % 2 == 0),
                   d=(pa.date32(), lambda i: None if i % 9 == 0 else datetime.date(2020, 1, 1 + i % 28)),
                   n=(pa.int32(), lambda i: None if i % 11 == 0 else i % 4)),
        one_target(keep=["k", "x", "c", "p", "r"]), None,
        id="text calls of number, bool and date columns, read as the per-row path reads them"),
    pytest.param(
        [set_("t"), if_(gt("n", 2), then=inline(assign("x", mul("n", 1.5)))), assign("k", call("cats", "s", "x")),
         assign("t2", call("upcase", "s")), assign("u", call("cats", "t2", string("-"), "n")),
         assign("w", call("cats", "y", "s")), assign("y", 1), assign("big", "i"), assign("b", call("cats", "big")),
         if_(eq("n", 4), then=inline(assign("t2", 7))), assign("c", call("cat", "t2"))],
        long_table(ROWS, s=(pa.string(), LENGTH_TEXTS), n=(pa.int32(), lambda i: None if i % 11 == 0 else i % 5),
                   i=(pa.int64(), lambda i: 2**53 + 1 if i % 7 == 0 else i)),
        one_target(keep=["k", "u", "w", "b", "c"]),
        {"OUT": {"u": ("string", [(text or "").strip().upper() + "-" + ("" if n is None else str(n))
                                  for text, n in zip(tiled(LENGTH_TEXTS, ROWS), N_TO_5)]),
                 "w": ("string", [(text or "").strip() for text in tiled(LENGTH_TEXTS, ROWS)]),
                 "b": ("string", [str(2**53 + 1 if i % 7 == 0 else i) for i in range(ROWS)])}},
        id="text calls of names the step writes: as the statements before left them, missing before the first "
           "write, an integer no float holds exactly, a text then a number"),
    pytest.param(
        [set_("t"), assign("p", call("put", "f", fmt("8.2"))), assign("g", call("put", "n", fmt("grade."))),
         assign("gm", call("put", "m", fmt("grade."))), assign("c", call("put", "s", fmt("$code."))), assign("b", call("put", "f", fmt("best."))),
         assign("u", call("upcase", call("put", "n", fmt("grade."))))],
        long_table(ROWS, s=(pa.string(), lambda i: ["M", "F", None, "x"][i % 4]),
                   f=(pa.float64(), lambda i: [1.5, -0.0, 1e20, 0.125, None, 2.0, float("inf")][i % 7]),
                   n=(pa.int32(), lambda i: None if i % 11 == 0 else i % 5),
                   m=(pa.float64(), lambda i: None if i % 11 == 0 else float(i % 5))),
        {**one_target(), "format_catalog_payload": {"formats": {"numeric": {"grade": {1: "low", 2: "mid"}},
                                                                "character": {"code": {"M": "Male", "F": "Female"}}}}},
        {"OUT": {"c": ("string", [["Male", "Female", "", "x"][i % 4] for i in range(ROWS)]),
                 # An int32 cell is an integer, which no float key of the
                 # catalog equals.
                 "g": ("string", ["" if n is None else str(n) for n in N_TO_5]),
                 "gm": ("string", [{1: "low", 2: "mid"}.get(n, "" if n is None else str(n)) for n in N_TO_5])}},
        id="put() with builtin and user formats, numeric and character, a missing value among them"),
    pytest.param(
        [set_("t"), assign("n", call("input", call("strip", "s"), fmt("best."))),
         assign("l", add(call("length", call("upcase", "s")), 1)), assign("p", call("prxmatch", string("/\\d/"), "s")),
         if_(gt(call("find", call("cats", "s", string("x")), string("x"), 1), 2), then=inline(assign("k", 1))),
         do("i", 1, 2), assign("tot", call("sum", "tot", call("length", call("strip", "s")))), end(),
         if_(lt(call("input", "s", fmt("best.")), 100), subset=True)],
        long_table(ROWS, s=(pa.string(), lambda i: [" 12", "3.5", "", None, "1e3", "7 "][i % 6])),
        one_target(keep=["n", "l", "p", "k", "tot"]),
        {"OUT": {"n": ("double", [[12.0, 3.5, None, None, 1000.0, 7.0][i % 6] for i in range(ROWS)
                                  if i % 6 in (0, 1, 2, 3, 5)]),
                 "p": ("double", [[2.0, 1.0, 0.0, 0.0, 1.0, 1.0][i % 6] for i in range(ROWS) if i % 6 in (0, 1, 2, 3, 5)])}},
        id="builtins that give numbers, of text calls, literals and formats, in expressions, conditions and a loop"),
    pytest.param(
        [set_("t"), assign("n", mul(call("input", "s", fmt("best.")), 2))],
        long_table(ROWS, s=(pa.string(), lambda i: "abc" if i == 2999 else str(i % 50))), one_target(),
        "Vorn statement execution failed: assignment expression failed: 'a': Invalid numeric value: abc",
        id="a builtin that gives a number failing on one row fails it with the per-row message"),
    pytest.param(
        [set_("t"), assign("k", call("cats", "s", "ts"))],
        long_table(ROWS, s=(pa.string(), LENGTH_TEXTS),
                   ts=(pa.timestamp("us"), lambda i: datetime.datetime(2021, 3, 4, 5, 6, 7) if i == 2999 else None)),
        one_target(),
        "Vorn statement execution failed: assignment expression failed: 'a': raw timestamp (value=1614834367000000, "
        "unit=Microsecond, timezone=None) cannot be converted to text",
        id="a text call of a timestamp column fails the first row that has one, with the per-row message"),
    pytest.param(
        [set_("t"), if_(gt("n", 1), then=inline(assign("grp", string("high")))),
         if_(gt("n", 2), then=inline(assign("lab", call("upcase", "s"))))],
        long_table(ROWS, s=(pa.string(), LENGTH_TEXTS), n=(pa.int32(), lambda i: None if i % 11 == 0 else i % 5)),
        one_target(keep=["grp", "lab"]),
        {"OUT": {"grp": ("string", [None if n is None or n <= 1 else "high" for n in N_TO_5]),
                 "lab": ("string", [None if n is None or n <= 2 else (text or "").upper()
                                    for n, text in zip(N_TO_5, LONG_TEXTS)])}},
        id="texts written on some rows only, missing on the others"),
    pytest.param(
        [set_("t"), if_(gt("n", 2), then=inline(assign("y", call("upcase", "s")))),
         else_if(gt("n", 0), then=inline(assign("y", "n"))), if_(eq("n", 4), then=inline(output_stmt("OUT"))),
         assign("z", call("substr", "s", 2)), output_stmt("OUT")],
        long_table(ROWS, s=(pa.string(), LENGTH_TEXTS), n=(pa.int32(), lambda i: None if i % 11 == 0 else i % 5)),
        targets(OUT=dataset_options(keep=["y", "z"])), None,
        id="a text call's target a text on some rows, a number or unwritten on others, shown by two OUTPUTs"),
    pytest.param(
        [set_("t"), assign("y", call("repeat", "s", 2**40))],
        long_table(ROWS, s=(pa.string(), lambda i: "a" if i == 2999 else ["", None][i % 2])), one_target(),
        "Vorn statement execution failed: assignment expression failed: 'a': repeat() result would exceed "
        "2147483648 bytes",
        id="a text call failing on one row fails it with the per-row message"),
    *(pytest.param(
        [set_("t"), assign("y", call("lag", "f", 1, call("log", "u")))] + also,
        LAG_DEFAULT_FAILS_AT_2999, one_target(),
        "Vorn statement execution failed: assignment expression failed: 'a': exact integer requires lossless numeric "
        "coercion during numeric coercion: Unsigned(9007199254740993) cannot be represented losslessly as f64",
        id=f"a default no float holds fails its row though a queued value is taken{label}")
      for also, label in (([], ""), ([assign("z", call("lag", "f"))], ", with a second call on the queue"))),
    pytest.param(
        [set_("t"), assign("a", call("floor", "f")), assign("b", call("ceil", "f")), assign("c", call("int", "f")),
         # The others only as the two loops agree on their bits.
         *(assign(f"f_{function}", call(function, "f")) for function in
           ("abs", "sqrt", "exp", "log", "sign", "round")),
         assign("round2", call("round", "f", 0.5)), assign("log2", call("log", "f", 2)),
         assign("mod2", call("mod", "f", 2)), assign("pow2", call("pow", "f", 2)), assign("neg", neg("f")),
         assign("sum2", call("sum", "f", 1)), assign("max2", call("max", "f", 1)), assign("mean2", call("mean", "f")),
         assign("sum_op", add("f", 1)), assign("times", mul("f", 2))],
        long_table(ROWS, f=(pa.float64(), NAN_BITS)), one_target(),
        {"OUT": {"a": ("double", tiled([NAN] * 5 + [2.0, -3.0, 0.0], ROWS)),
                 "b": ("double", tiled([NAN] * 5 + [3.0, -2.0, 0.0], ROWS)),
                 "c": ("double", tiled([NAN] * 5 + [2.0, -2.0, 0.0], ROWS))}},
        id="floor, ceil and int give a NaN back as it came, a signalling one too"),
    pytest.param(
        [set_("t"), assign("y", call("lag", "n")), assign("z", call("lag", "h", 3, -1))],
        GROUPED, one_target(keep=["y", "z"]),
        {"OUT": {"y": ("int64", _lagged(SUMMED_N)),
                 "z": ("double", [float(v) for v in _lagged([i // 100 for i in range(ROWS)], 3, -1)])}},
        id="lag() of an int32 column with missing values and of a float with a default, over chunks and batches"),
    pytest.param(
        [set_("t"), if_(gt("m", 0), then=inline(assign("y", call("lag", "h")))), if_(ge(call("lag", "n", 2), 1),
                                                                                   subset=True)],
        GROUPED, one_target(keep=["y"]),
        {"OUT": {"y": ("double", [y for y, keep in zip(
            _lagged([float(i // 100) for i in range(ROWS)], runs=[m is not None and m > 0 for m in SPARSE]),
            _lagged(SUMMED_N, 2)) if keep is not None and keep >= 1])}},
        id="lag() pushes only on the rows that run it, in an IF body and in a subsetting IF"),
    pytest.param(
        [set_("t"), assign("y", call("lag", "h")), assign("z", call("lag", "n"))],
        GROUPED, one_target(keep=["y", "z"]),
        {"OUT": {"y": ("int64", [None] + SUMMED_N[:-1]),
                 "z": ("double", [float(i // 100) for i in range(ROWS)])}},
        id="two lag() calls of one distance share its queue, each taking the push before its own"),
    pytest.param(
        [set_("t"), if_(ne("m", 3), subset=True), assign("y", call("lag", "n", 2, -1)),
         assign("z", call("lag", "h", 2, -1)), assign("w", call("lag", add("m", 1), 2, -1))],
        GROUPED, one_target(keep=["y", "z", "w"]),
        {"OUT": dict(zip("yzw", (
            (kind, [v if v is None or kind == "int64" else float(v) for v, m in zip(values, SPARSE) if m != 3])
            # y takes h's pushes (and the integer default), z those of m + 1
            # (a float), w those of n.
            for kind, values in zip(("double", "double", "int64"), _shared_lagged(
                [SUMMED_N, [float(i // 100) for i in range(ROWS)], [None if m is None else m + 1 for m in SPARSE]],
                2, -1, runs=[m != 3 for m in SPARSE])))))},
        id="three lag() calls of distance 2 on one queue after a subsetting IF, over chunks and batches"),
    pytest.param(
        [set_("t"), retain("top", "low", "total"), assign("top", call("max", "top", "m")),
         assign("low", call("min", "low", "m")), assign("total", call("sum", "total", "m"))],
        GROUPED, one_target(keep=["top", "low", "total"]),
        {"OUT": {
            "top": ("double", _carried(SPARSE, lambda r, m: r if m is None else float(m) if r is None else max(r, float(m)))),
            "low": ("double", _carried(SPARSE, lambda r, m: r if m is None else float(m) if r is None else min(r, float(m)))),
            "total": ("double", _carried(SPARSE, lambda r, m: (r or 0.0) + (0.0 if m is None else m)))}},
        id="RETAIN names carried by max(), min() and sum() of themselves, over missing values, chunks and batches"),
    pytest.param(
        # A missing key or entry equals no text; the literal first orders
        # the other way round.
        [set_("t"), if_(eq("c", string("south")), then=inline(assign("y", 1))), else_(inline(assign("y", 0))),
         if_(ne("c", string("north")), then=inline(assign("z", 1))), if_(lt(string("m"), "c2"), then=inline(assign("w", 1)))],
        _encoded(_encoded(long_table(ROWS, c=(pa.int16(), lambda i: None if i % 11 == 0 else i % 5),
                                     c2=(pa.int8(), lambda i: i % 3)), "c", ["north", "south", None, "", "ost"]),
                 "c2", ["apple", "zebra", "mango"]),
        one_target(keep=["y", "z", "w"]),
        {"OUT": {"y": ("int64", [1 if i % 11 and i % 5 == 1 else 0 for i in range(ROWS)]),
                 "z": ("int64", [None if i % 11 and i % 5 == 0 else 1 for i in range(ROWS)]),
                 "w": ("int64", [None if i % 3 == 0 else 1 for i in range(ROWS)])}},
        id="dictionary-encoded texts compared with text literals, missing keys and entries among them"),
    pytest.param(
        # Totals per group, written at its last row and set to 0 after: the
        # next row's accumulation starts from 0. Groups of 7 rows, across
        # the chunks' edges; a missing amount counts as nothing.
        [set_("t"), by("g"), retain("total", "count"), assign("total", call("sum", "total", "a")),
         assign("count", add("count", 1)), if_(name("last.g"), then_do=True), output_stmt(), assign("total", 0),
         assign("count", 0), end()],
        long_table(ROWS, g=(pa.int64(), lambda i: i // 7), a=(pa.float64(), lambda i: None if i % 5 == 0 else i % 4)),
        targets(OUT=dataset_options(keep=["g", "total", "count"])),
        {"OUT": {"g": ("int64", list(range((ROWS + 6) // 7))),
                 "total": ("double", [float(sum(i % 4 for i in range(7 * k, min(7 * k + 7, ROWS)) if i % 5))
                                      for k in range((ROWS + 6) // 7)]),
                 # The first group counts from missing (missing + 1 is missing).
                 "count": ("double", [None] + [float(min(7, ROWS - 7 * k)) for k in range(1, (ROWS + 6) // 7)])}},
        id="RETAIN totals OUTPUT at each group's last row and set to 0 after the OUTPUT"),
    pytest.param(
        # Rows 3000 and 3500 run by the per-row path, which leaves 2^53 + 1
        # in the lag() queue and in the RETAIN name: the chunks after them
        # start from those values, which no float holds, by the per-row
        # path too (as floats both were 2^53).
        [set_("t"), retain("r"), if_(eq(call("mod", "_N_", 500), 1), then=inline(assign("r", "u64"))),
         assign("v4", call("lag", "i64", 3))],
        long_table(ROWS, i64=(pa.int64(), lambda i: 2**53 + 1 if i == 3000 else i),
                   u64=(pa.uint64(), lambda i: 2**53 + 1 if i == 3500 else i)),
        one_target(keep=["v4", "r"]),
        {"OUT": {"v4": ("int64", [None] * 3 + [2**53 + 1 if i == 3000 else i for i in range(ROWS - 3)]),
                 "r": ("int64", [2**53 + 1 if 3500 <= i < 4000 else i - i % 500 for i in range(ROWS)])}},
        id="a lag() queue and a RETAIN name holding an integer beyond 2^53 as a chunk starts"),
    pytest.param(
        # The name second: the order shows only in the sign of a zero and
        # the bits of a NaN, which the comparison with the general loop sees.
        [set_("t"), retain("first", "second", "low", "total"), assign("first", call("max", "first", "z")),
         assign("second", call("max", "z", "second")), assign("low", call("min", "z", "low")),
         if_(lt("low", -1), then=inline(assign("low", 0.5))), assign("total", call("sum", "z", "total"))],
        long_table(ROWS, z=(pa.float64(), lambda i: ZIGZAGGED[i])), one_target(keep=["first", "second", "low", "total"]),
        # NaN is passed over while a number is there.
        {"OUT": {"second": ("double", _shown_zeros(_carried(
            ZIGZAGGED, lambda r, z: r if z is None or z != z else z if r is None else max(z, r)))),
                 "low": ("double", _shown_zeros(_carried(
            ZIGZAGGED, lambda r, z: r if z is None or z != z else z if r is None else 0.5 if min(z, r) < -1
            else min(z, r))))}},
        id="max(), min() and sum() of a column and a RETAIN name, the name second, reset after"),
    pytest.param(
        [set_("t"), assign("y", call("year", "d")), if_(not_(call("missing", "dn")), then=inline(assign("z", call("year", "dn")))),
         if_(call("missing", "dn"), then=inline(assign("w", 1)))],
        DATED, one_target(keep=["y", "z", "w"]),
        {"OUT": {"y": ("double", [_year(d) for d in DAYS]),
                 "z": ("double", [None if i % 13 == 0 else _year(d) for i, d in enumerate(DAYS)]),
                 "w": ("int64", [1 if i % 13 == 0 else None for i in range(ROWS)])}},
        id="year() and missing() of date32 columns, before year 1 and through 9999"),
    pytest.param(
        [set_("t"), if_(not_(call("missing", "dn")), then_do=True),
         assign("months", call("intck", string("month"), "d", "dn")),
         assign("years", call("intck", string("YEAR"), "dn", "d")), assign("days", call("intck", string("day"), "dn", "d")),
         end()],
        DATED, one_target(keep=["months", "years", "days"]),
        {"OUT": {"months": ("double", [None if i % 13 == 0 else 0.0 for i in range(ROWS)]),
                 "years": ("double", [None if i % 13 == 0 else 0.0 for i in range(ROWS)]),
                 "days": ("double", [None if i % 13 == 0 else 0.0 for i in range(ROWS)])}},
        id="intck() of a date32 column and itself"),
    pytest.param(
        [set_("t"), assign("months", call("intck", string("month"), "d", "e")),
         assign("years", call("intck", string("year"), "e", "d")), assign("days", call("intck", string("day"), "d", "e"))],
        _dated(long_table(ROWS, d=(pa.int32(), lambda i: DAYS[i]), e=(pa.int32(), lambda i: DAYS[(i * 31) % ROWS])),
               "d", "e"),
        one_target(keep=["months", "years", "days"]),
        {"OUT": {"months": ("double", [float(12 * (_civil(DAYS[(i * 31) % ROWS])[0] - _civil(DAYS[i])[0])
                                             + _civil(DAYS[(i * 31) % ROWS])[1] - _civil(DAYS[i])[1]) for i in range(ROWS)]),
                 "years": ("double", [float(_civil(DAYS[i])[0] - _civil(DAYS[(i * 31) % ROWS])[0]) for i in range(ROWS)]),
                 "days": ("double", [float(DAYS[(i * 31) % ROWS] - DAYS[i]) for i in range(ROWS)])}},
        id="intck() months, years and days between two date32 columns, before year 1 and through 9999"),
    pytest.param(
        [set_("t"), if_(gt(call("year", "d"), 5000), subset=True), assign("y", call("intck", string("day"), "d", "dn"))],
        DATED, one_target(keep=["y"]), None, id="intck() of a missing date fails as on the per-row path"),
    pytest.param(
        [set_("t"), if_(gt(call("year", "d"), 5000), subset=True), assign("y", call("year", "dn"))],
        DATED, one_target(keep=["y"]),
        "Vorn statement execution failed: assignment expression failed: 'a': date value required",
        id="year() of a missing date fails as on the per-row path"),
    pytest.param(
        [set_("t"), assign("z", "u"), assign("y", call("lag", "c"))],
        long_table(ROWS, u=(pa.uint64(), lambda i: 2**53 + 1 if i % 1000 == 999 or i == 2048 else i),
                   c=(pa.int64(), lambda i: i * 3)),
        one_target(keep=["y"]), {"OUT": {"y": ("int64", _lagged([i * 3 for i in range(ROWS)]))}},
        id="a lag() queue goes on over rows the per-row path takes"),
    pytest.param(
        [set_("t"), assign("y", call("lead", string("n"))), assign("z", call("lead", string("h"), num(2), num(-1))),
         assign("w", call("shift", string("n"), num(-2))), assign("v", call("lead", string("nothere"), num(1), num(7)))],
        GROUPED, one_target(keep=["y", "z", "w", "v"]),
        {"OUT": {"y": ("int64", SUMMED_N[1:] + [None]),
                 "z": ("double", [float((i + 2) // 100) if i + 2 < ROWS else -1.0 for i in range(ROWS)]),
                 "v": ("int64", [7] * ROWS)}},
        id="lead() and shift() of names over the batches' edges and past the source's end"),
    pytest.param(
        [set_("t"), retain("prev"), assign("d", sub("h", "prev")), assign("prev", "h"), assign("y", "prev")],
        GROUPED, one_target(keep=["d", "y"]),
        {"OUT": {"d": ("double", [None] + [float(i // 100 - (i - 1) // 100) for i in range(1, ROWS)]),
                 "y": ("double", [float(i // 100) for i in range(ROWS)])}},
        id="a RETAIN name read before and after it is assigned each row's column value"),
    pytest.param(
        [set_("t"), where(gt("n", 0)), retain("prev"), assign("y", "prev"), assign("prev", "n")],
        GROUPED, one_target(keep=["y"]),
        {"OUT": {"y": ("int64", _lagged([n for n in SUMMED_N if n is not None and n > 0]))}},
        id="a RETAIN name carries the value of the last row the step's WHERE kept"),
    pytest.param(
        [set_("t"), retain("last"), if_(call("missing", "g"), then=inline(assign("g", "last"))),
         else_(inline(assign("last", "g"))), if_(gt("n", 2), then=inline(assign("g", 0)))],
        GROUPED, one_target(keep=["g", "last"]),
        {"OUT": {"g": ("int64", [0 if n is not None and n > 2 else filled
                                 for n, filled in zip(SUMMED_N, _filled_down(GROUPS))]),
                 "last": ("int64", _filled_down(GROUPS))}},
        id="a RETAIN name filled down in an ELSE branch while the IF branch writes the column it copies"),
    pytest.param(
        [set_("t"), retain("last"), if_(not_(call("missing", "g")), then=inline(assign("last", "g"))),
         assign("y", "last")],
        GROUPED, one_target(keep=["y"]),
        {"OUT": {"y": ("int64", _filled_down(GROUPS))}},
        id="a RETAIN name filled down over the rows a condition skips"),
    pytest.param(
        [set_("t"), retain("prev"), assign("z", "prev"), assign("y", mul("h", 2)), assign("prev", "y")],
        GROUPED, one_target(keep=["z"]),
        {"OUT": {"z": ("double", [None] + [2.0 * (i // 100) for i in range(ROWS - 1)])}},
        id="a RETAIN name assigned a name the row wrote before"),
    pytest.param(
        [set_("t"), retain("prev"), assign("z", "u"), assign("y", "prev"), assign("prev", "c")],
        long_table(ROWS, u=(pa.uint64(), lambda i: 2**53 + 1 if i % 1000 == 999 or i == 2048 else i),
                   c=(pa.int64(), lambda i: i * 3)),
        one_target(keep=["y"]), {"OUT": {"y": ("int64", _lagged([i * 3 for i in range(ROWS)]))}},
        id="a RETAIN name carried over rows the per-row path takes"),
    pytest.param(
        [set_("t"), if_(gt(call("lag", "f"), 1), then=inline(assign("z", 1)))], NAN_AT_3000, one_target(),
        "Vorn statement execution failed: comparison failed",
        id="a NaN that lag() gives the row after ordered fails as on the per-row path"),
    pytest.param(
        [set_("t"), assign("d", call("input", "s", fmt("yymmdd10."))), assign("e", call("put", "d", fmt("yymmdd10.")))],
        long_table(ROWS, s=(pa.string(), lambda i: None if i % 7 == 3 else "" if i % 11 == 5 else
                            _dashed_day(i * 37 - 80000))),
        one_target(keep=["d", "e"]),
        {"OUT": {"d": ("date32[day]", [None if i % 7 == 3 or i % 11 == 5 else _day(i * 37 - 80000) for i in range(ROWS)]),
                 "e": ("string", [None if i % 7 == 3 or i % 11 == 5 else _dashed_day(i * 37 - 80000)
                                  for i in range(ROWS)])}},
        id="dates read by input() go to a date column, and put() writes them back"),
    pytest.param(
        [set_("t"), if_(gt("f", 1), then=inline(assign("d", call("input", "s", fmt("e8601da."))))),
         else_(inline(assign("d", call("input", "s", fmt("best.")))))],
        long_table(ROWS, f=(pa.float64(), lambda i: (i % 40) / 4),
                   s=(pa.string(), lambda i: _dashed_day(i) if (i % 40) / 4 > 1 else str(i))),
        one_target(keep=["d"]), None,
        id="a name that input() gives dates on some rows and numbers on others"),
    pytest.param(
        [set_("t"), assign("d", call("input", "s", fmt("yymmdd10.")))],
        long_table(ROWS, s=(pa.string(), lambda i: "2023-02-29" if i == 2500 else _dashed_day(i))),
        one_target(), "Vorn statement execution failed: assignment expression failed: 'a': Invalid date value: "
        "2023-02-29", id="a text input() cannot read as a date at row 2500 fails the step there"),
]


@pytest.mark.parametrize("statements, table, options, expected", CASES)
def test_each_construct_agrees_bit_for_bit(monkeypatch, statements, table, options, expected):
    frame = agree(monkeypatch, statements, table, options)
    if expected is not None:
        check_expected(frame, expected)
