"""The performance record: twenty-two steps run by the native engine and by
its peers over the same Arrow input, one thread each, outputs checked equal.

    bash bench/setup.sh                      # once: build, and the peers' venv
    .venv-bench/bin/python bench/bench.py    # prints the whole table (markdown)

Options: --rows N (default 1,000,000), --repeat N (best of N, default 5),
--repeat-for ENGINE=N (e.g. native=2 while the engine is slow), --workload W
and --engine E (repeatable, to run a subset; --workload w10 stands for w1,
w6 and every w10 variant; a variant's share of its step's speed is timed
when both run, e.g. --workload w3 --workload w12; the Python loop always
runs, since every other output is compared with its output).

Steps:
  w0  a 40-column table (10 each of int64, float64, string, timestamp) passed
      through by SET with no statements
  w1  x = a*2 + b; IF x > 10; with KEEP= id x on the output; a (float64) is
      missing in about 2% of the rows and b (int64) in about 5%, so x is
      missing in about 7% (and such a row never passes: missing > 10 is false)
  w2  BY g; RETAIN total n; FIRST.g resets both; total = total + v,
      n = n + 1 (assignments, not SUM statements); OUTPUT on LAST.g only
      (implicit output suppressed); KEEP= g total n; groups of about 50 rows
      (so are w4's accounts)
  w3  upcase, length, cats, substr, find and compress over a text column
  w4  BY acct; RETAIN bal; bal = 0 on FIRST.acct; bal + amt, back to 0 when it
      goes above 1000; every row out
  w5  ARRAY v{8} f1-f8; total = 0; DO i = 1 TO 8; IF missing(v[i]) THEN
      v[i] = 0; total = total + v[i]; END; DROP i; over float64 columns f1-f8
      with about one value in ten missing
  w6  w1's step and input with the filter as WHERE=(x > 10) on the output
      (beside KEEP= id x) instead of a subsetting IF; also the variant "WHERE=
      on the target" of w10
  w7  d1 = a - lag(a); d2 = lead('a') - a; over a float64 column: d1 missing
      on the first row, d2 on the last
  w8  y = apply('f', a) with f = lambda x: x*2 + 1 in the apply registry
  w9  w0's table, 1-8% missing in i0, i1 and seven other columns of every
      type, with x = i0*2 + i1; IF x > 10; every column kept (about half the
      rows pass; w0's float columns are never negative, its int64 ones are
      spread around 0)
  w10 ordinary variants of w1, each over w1's input (with a column of its
      own where it needs one) and each compared with w1 in a table of its own:
      w10a  a as an int32 column (the whole part of w1's a, missing in the
            same rows)
      w10b  IF x > 10 AND c < 4; c float64 in [-5, 5), missing in about 4% of
            the rows: a missing c counts as 0, so its row passes when x does
      w10c  x = round(a*2 + b, 0.01): round(v/0.01)*0.01 with halves away from
            zero; a missing argument counts as 0, so x is 0, never missing
      w10e  IF x > 10 THEN OUTPUT hi; ELSE OUTPUT lo; both KEEP= id x (the
            implicit output suppressed); a missing x goes to lo
      w10f  IF flag; over a bool column flag (about half true, about 3%
            missing: a missing flag is false); x missing in its rows as in w1
      w10g  IF x > 10 OR missing(a + b); the rows with a missing x pass
      (w6 is the variant with WHERE= on the target.)
  w11 w2's step and input with v missing in about 5% of the rows: total =
      total + v is missing from a group's first missing v on (FIRST.g sets
      it to 0 again), so most groups' totals are missing; n counts every row
  w12 w3's step and input but for about one row in ten, whose two words are
      non-ASCII (accented Latin, Greek, CJK, an emoji: two to four bytes a
      character, each upper case one letter, no white space); length, substr
      and find count characters. Its share of w3's speed is timed beside w3
      as the w1 variants' are beside w1
  w13 y = put(x, 10.2); x float64 thousandths in about (-1073742, 1073742),
      missing in about 2% of the rows: two decimals of x's exact value,
      halves to even, without padding (the width is not used); missing for a
      missing x
  w14 d = input(s, yymmdd10.); s texts YYYY-MM-DD of days from 1950 to 2049,
      missing in about 2% of the rows: a date32, missing for a missing s
  w15 y = put(x, comma12.2) over w13's input: 10.2 with a comma every three
      digits
  w16 v = input(t, best.); t the shortest text of each of w13's x (no
      exponent), missing where x is

Engines: the native module; an idiomatic Python loop over to_pydict() column
lists (the reference; w8 calls f once a row; w13 and w15 with Python's
format(x, '.2f') and format(x, ',.2f'), which round x's exact value, halves
to even); DuckDB (SQL, one thread; w4 as a recursive query that advances
every account by one row a step; w5 with coalesce and +; w7 with lag/lead
over the row order; w8 with f registered as a scalar Python function, called
once a row; w10e as one query a target; w12 with w3's query, whose length,
substr and instr count characters; w13 with printf('%.2f', x), w15 with
format('{:,.2f}', x), both rounding x's exact value, halves to even; w14
with strptime(s, '%Y-%m-%d') as a DATE; w16 with a cast to DOUBLE); Polars
(expressions, one thread; w4 as rounds of cumulative sums per account, each
round settling every account up to its next reset; w5 with fill_null and
sum_horizontal; w7 with shift; w8 with map_elements; w10e as two filters of
one lazy frame collected together; w12 with w3's expressions, whose
len_chars, slice and find count characters; w14 with str.to_date, w16 with
a cast to Float64; not w13 nor w15: it has no format with a fixed number of
decimals, and its cast of a float to a decimal of two places does not round
the exact value, 2.675 giving 2.68); pyarrow.compute where it can express
the step (w5 with fill_null and add, w7 by subtracting the column from
slices of itself shifted by one row, w10e with a mask and its inverse; w12
with find_substring's byte offset turned into a position in characters, the
length of the text before the first "a" plus one; w13 with a cast to
decimal128(38, 2), which rounds x's exact value, halves to even, then to
text, "-0.00" put back where a decimal has no negative zero; w14 with
strptime cast to date32, w16 with a cast to float64; not w0, which leaves it
nothing to compute, nor w4, nor w8, since it has no way to call a Python
function once a row, nor w15, since it has no comma grouping). In w10c every
engine rounds v/0.01 to a whole number, halves away from zero, and
multiplies by 0.01, as the language's round() does, so that the results
agree bit for bit.

The inputs are made from the row number, the same in every process: missing
values only where a step above says so, sorted group keys, and text that is
ASCII but for w12's non-ASCII words, whose letters each have one upper case
letter in every engine, with no white space but the blank, so that every
engine's case mapping, white space and character counts mean the same.
w14's dates and w16's numbers are texts of the plain shapes above (no
blanks, exponents or one-digit months), which every peer's parser reads as
the language's informats do.

Every engine computes what the program means for inputs like these with
values missing anywhere, not only for these rows. In the language,
arithmetic with a missing operand is missing; a comparison reads a missing
value as 0 (so `c < 4` is true for a missing c); a condition reads it as
false. A peer's plain comparison gives null instead, which its filters drop
and its AND and OR treat as unknown: that is exact wherever the language's
answer for a missing value is false (`x > 10`). Elsewhere the peer's query
fills the missing value with 0 first, and an ELSE takes every row whose
test is not true. put() and input() with a built-in format give missing for
a missing value, as the peers' functions give null for null. w11's total is
missing for a group with a missing v, which each peer tests its group for
(DuckDB: count(v) = count(*); Polars: null_count() == 0; pyarrow.compute: a
sum that does not skip nulls). w2's peers are the exception: they sum as
if no v were missing, and in w2's input none is; w11 is w2 with missing
values and the peers that hold for them.

Every (step, engine) pair runs in a process of its own: it reads the input
from an Arrow IPC file into memory, runs the step N times from the input
pyarrow table to an output pyarrow table (w10e: one for each target), and
reports the best time and the peak resident memory above what it held before
the first run (the input table, interpreter and libraries). The last output
goes back through an IPC file and is compared with the Python loop's, target
by target and column by column: names, row count, and values (text,
integers, timestamps and dates exactly; floats within 1e-9 x max(|x|, 1),
since the engine writes each float as the nearest short decimal within
max(|x|, 1) x 1e-12, relative above 1 and absolute below; an integer and a
float compare as numbers). Any difference is printed and makes the exit
status 1. Nothing here is a test: no time is asserted.

The shares of the w1 variants, and w12's of w3, come from runs of their
own, side by side: a process per (variant, engine) reads both inputs and
runs the base step (w1, w3) and the variant in turn, N times each, and
divides the two best times. A share of two steps timed minutes apart would
carry the machine's drift between them (on this shared machine, one engine's
share of one variant has moved from 1.0 to 0.6 between two runs with nothing
changed); taken side by side, the drift falls on both.
"""

from __future__ import annotations

import argparse
import datetime
import gc
import json
import math
import os
import subprocess
import sys
import tempfile
import time
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

WORKLOADS = {
    "w0": "w0 pass-through, 40 columns",
    "w1": "w1 assign + subsetting IF, KEEP= id x",
    "w2": "w2 BY-group totals, OUTPUT on LAST.",
    "w3": "w3 strings (upcase, length, cats, substr, find, compress)",
    "w4": "w4 running balance, reset on FIRST. and above 1000",
    "w5": "w5 ARRAY of 8 columns, DO loop: missing to 0, total",
    "w6": "w6 assign + WHERE= on the target, KEEP= id x",
    "w7": "w7 lag and lead differences",
    "w8": "w8 apply() of a Python function",
    "w9": "w9 assign + subsetting IF, 40 columns kept",
    "w10a": "w10a w1 with a as int32",
    "w10b": "w10b w1 with IF x > 10 AND c < 4",
    "w10c": "w10c w1 with x = round(a*2 + b, 0.01)",
    "w10e": "w10e w1 with IF/ELSE OUTPUT to two targets",
    "w10f": "w10f w1 with a bool column as the IF",
    "w10g": "w10g w1 with IF x > 10 OR missing(a + b)",
    "w11": "w11 w2 with v missing in about 5% of the rows",
    "w12": "w12 w3 with about 10% non-ASCII texts",
    "w13": "w13 put(x, 10.2)",
    "w14": "w14 input(s, yymmdd10.)",
    "w15": "w15 put(x, comma12.2)",
    "w16": "w16 input(t, best.)",
}
# The variants of w1 compared with it in a table of their own, in the order
# of that table; w6 is the one with WHERE= on the target.
W10_VARIANTS = ["w10a", "w10b", "w10c", "w6", "w10e", "w10f", "w10g"]
W10_SHARE_LABELS = {
    "w10a": "a as int32",
    "w10b": "AND in the IF",
    "w10c": "round(…, 0.01) in the assignment",
    "w6": "WHERE= on the target (w6)",
    "w10e": "two targets with OUTPUT",
    "w10f": "a bool column as the IF",
    "w10g": "missing() of an expression in the IF",
}
# The steps timed beside another one in a process of their own, each with
# the step it is a share of.
PAIRED_BASE = {**{variant: "w1" for variant in W10_VARIANTS}, "w12": "w3"}
W12_SHARE_LABELS = {"w12": "about 10% non-ASCII texts (w12)"}
ENGINES = {"native": "native", "python": "Python loop", "duckdb": "DuckDB", "polars": "Polars",
           "pyarrow": "pyarrow.compute"}
# Steps an engine cannot express; shown as "—".
NOT_EXPRESSIBLE = {("pyarrow", "w0"), ("pyarrow", "w4"), ("pyarrow", "w8"), ("polars", "w13"), ("polars", "w15"),
                   ("pyarrow", "w15")}

# w8's function, called once a row by every engine that can call it.
APPLY_REGISTRY = {"f": lambda x: x * 2 + 1}
# w5's array elements.
W5_COLUMNS = [f"f{k}" for k in range(1, 9)]
# w9's missing values: column, salt, percent of the rows.
W9_MISSING = [("i0", 600, 5), ("i1", 601, 2), ("i4", 602, 3), ("f0", 603, 4), ("f5", 604, 1),
              ("s0", 605, 6), ("s3", 606, 2), ("t0", 607, 3), ("t6", 608, 8)]
# w10e's targets.
W10E_TARGETS = ("HI", "LO")
# w3's words, and the words that take their place in w12's rows with
# non-ASCII texts: letters whose upper case is one letter in every engine
# (no ß, ligature or dotted i), a few scripts and widths of UTF-8, no white
# space, and an 'a' after non-ASCII letters for find().
W3_WORDS = ["alpha", "Beta", "gamma", "Delta", "kappa", "lambda", "Omicron", "sigma", "tau", "upsilon"]
W12_WORDS = ["élan", "Zürich", "mañana", "smørbrød", "façade", "Ångström", "ωμέγα", "Δέλτα", "東京", "sol🌞"]

# Floats agree within FLOAT_TOL x max(|x|, 1): the engine's short decimals
# lie within max(|x|, 1) x 1e-12 of the value, absolutely below 1.
FLOAT_TOL = 1e-9


# --------------------------------------------------------------------------
# Inputs: deterministic, built with pyarrow.compute from the row number.


def _hash(index, salt: int):
    """A well-mixed 24-bit value per row, without numpy."""
    import pyarrow.compute as pc

    h = pc.multiply(pc.add(index, salt * 7919 + 1), 2654435761)
    h = pc.bit_wise_xor(h, pc.shift_right(h, 13))
    h = pc.multiply(pc.bit_wise_and(h, 0xFFFFFFF), 40503)
    return pc.bit_wise_and(pc.bit_wise_xor(h, pc.shift_right(h, 11)), 0xFFFFFF)


def _groups(index, salt: int, mean_size: int):
    """Sorted group keys 0, 1, 2, ... of random sizes around mean_size."""
    import pyarrow as pa
    import pyarrow.compute as pc

    bucket = pc.divide(pc.multiply(_hash(index, salt), mean_size), 0x1000000)  # 0 .. mean_size-1
    return pc.cumulative_sum(pc.cast(pc.equal(bucket, 0), pa.int64()))


def _words(index, salt: int, words):
    import pyarrow as pa
    import pyarrow.compute as pc

    pick = pc.divide(pc.multiply(_hash(index, salt), len(words)), 0x1000000)
    return pc.take(pa.array(words, pa.string()), pick)


def _with_missing(values, index, salt: int, percent: int):
    """values with about percent rows in a hundred missing, picked by the row number."""
    import pyarrow as pa
    import pyarrow.compute as pc

    absent = pc.less(pc.divide(pc.multiply(_hash(index, salt), 100), 0x1000000), percent)
    return pc.if_else(absent, pa.scalar(None, values.type), values)


def make_input(workload: str, rows: int):
    import pyarrow as pa
    import pyarrow.compute as pc

    index = pa.array(range(rows), pa.int64())
    if workload in ("w0", "w9"):
        columns = {}
        for k in range(10):
            columns[f"i{k}"] = pc.subtract(_hash(index, 100 + k), 0x800000)
        for k in range(10):
            columns[f"f{k}"] = pc.divide(pc.cast(_hash(index, 200 + k), pa.float64()), 7.0 + k)
        words = ["alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta", "iota", "kappa"]
        for k in range(10):
            columns[f"s{k}"] = pc.binary_join_element_wise(
                _words(index, 300 + k, words), pc.cast(pc.bit_wise_and(_hash(index, 310 + k), 0xFFF), pa.string()),
                " ")
        base = 1_577_836_800_000_000  # 2020-01-01, microseconds
        for k in range(10):
            micros = pc.add(pc.multiply(_hash(index, 400 + k), 1_000_003), base)
            columns[f"t{k}"] = pc.cast(micros, pa.timestamp("us"))
        if workload == "w9":
            for column, salt, percent in W9_MISSING:
                columns[column] = _with_missing(columns[column], index, salt, percent)
        return pa.table(columns)
    if workload in ("w1", "w6") or workload in W10_VARIANTS:
        a = pc.divide(pc.cast(_hash(index, 1), pa.float64()), float(0x1000000) / 10.0)  # [0, 10)
        b = pc.subtract(pc.divide(pc.multiply(_hash(index, 2), 11), 0x1000000), 5)  # -5 .. 5
        columns = {"id": index, "a": _with_missing(a, index, 13, 2), "b": _with_missing(b, index, 14, 5)}
        if workload == "w10a":
            whole = pc.divide(pc.multiply(_hash(index, 1), 10), 0x1000000)  # 0 .. 9
            columns["a"] = _with_missing(pc.cast(whole, pa.int32()), index, 13, 2)
        if workload == "w10b":
            c = pc.subtract(pc.divide(pc.cast(_hash(index, 15), pa.float64()), float(0x1000000) / 10.0), 5.0)
            columns["c"] = _with_missing(c, index, 16, 4)  # [-5, 5)
        if workload == "w10f":
            flag = pc.less(_hash(index, 17), 0x800000)
            columns["flag"] = _with_missing(flag, index, 18, 3)
        return pa.table(columns)
    if workload in ("w2", "w11"):
        v = pc.divide(pc.cast(pc.divide(pc.multiply(_hash(index, 3), 100_000), 0x1000000), pa.float64()), 100.0)
        if workload == "w11":
            v = _with_missing(v, index, 19, 5)
        return pa.table({"g": _groups(index, 4, 50), "v": v})
    if workload in ("w3", "w12"):
        first, second = _words(index, 5, W3_WORDS), _words(index, 7, W3_WORDS)
        if workload == "w12":
            # The same rows as w3's but for one in ten, whose two words are non-ASCII.
            foreign = pc.equal(pc.divide(pc.multiply(_hash(index, 20), 10), 0x1000000), 0)
            first = pc.if_else(foreign, _words(index, 21, W12_WORDS), first)
            second = pc.if_else(foreign, _words(index, 22, W12_WORDS), second)
        middle = pc.binary_join_element_wise(
            first, pc.cast(pc.bit_wise_and(_hash(index, 6), 0x3FFF), pa.string()), second, " ")
        s = pc.binary_join_element_wise("  ", middle, " ", "")
        code = pc.binary_join_element_wise(
            " ", pc.cast(pc.bit_wise_and(_hash(index, 8), 0xFF), pa.string()), "X", "")
        return pa.table({"id": index, "code": code, "s": s})
    if workload == "w4":
        amt = pc.subtract(pc.divide(pc.cast(pc.divide(pc.multiply(_hash(index, 9), 30_000), 0x1000000),
                                            pa.float64()), 100.0), 50.0)  # [-50, 250), cents
        return pa.table({"id": index, "acct": _groups(index, 10, 50), "amt": amt})
    if workload == "w5":
        columns = {"id": index}
        for k, column in enumerate(W5_COLUMNS):
            value = pc.divide(pc.cast(pc.divide(pc.multiply(_hash(index, 500 + k), 100_000), 0x1000000),
                                      pa.float64()), 100.0)  # [0, 1000), cents
            absent = pc.equal(pc.divide(pc.multiply(_hash(index, 520 + k), 10), 0x1000000), 0)  # one row in ten
            columns[column] = pc.if_else(absent, pa.scalar(None, pa.float64()), value)
        return pa.table(columns)
    if workload == "w7":
        a = pc.divide(pc.cast(pc.divide(pc.multiply(_hash(index, 11), 100_000), 0x1000000), pa.float64()),
                      100.0)  # [0, 1000), cents
        return pa.table({"id": index, "a": a})
    if workload == "w8":
        a = pc.divide(pc.cast(_hash(index, 12), pa.float64()), float(0x1000000) / 10.0)  # [0, 10)
        return pa.table({"id": index, "a": a})
    if workload in ("w13", "w15", "w16"):
        # Thousandths in (-1073742, 1073742): a float holds most of them only
        # nearly, so two decimals of its exact value need care, and those
        # ending in 125, 375, 625 or 875 exactly, as halves of a cent.
        thousandths = pc.subtract(pc.add(pc.shift_left(_hash(index, 23), 7), pc.bit_wise_and(_hash(index, 24), 0x7F)),
                                  1 << 30)
        x = _with_missing(pc.divide(pc.cast(thousandths, pa.float64()), 1000.0), index, 25, 2)
        if workload == "w16":
            return pa.table({"id": index, "t": pc.cast(x, pa.string())})  # the shortest text that reads back as x
        return pa.table({"id": index, "x": x})
    if workload == "w14":
        days = pc.add(pc.divide(pc.multiply(_hash(index, 26), 36_525), 0x1000000), -7305)  # 1950-01-01 .. 2049-12-31
        text = pc.strftime(pc.cast(pc.cast(days, pa.int32()), pa.date32()), format="%Y-%m-%d")
        return pa.table({"id": index, "s": _with_missing(text, index, 27, 2)})
    raise ValueError(workload)


# --------------------------------------------------------------------------
# The engines. Each returns a callable that runs the step from the input
# table to an output pyarrow table; what it sets up before that callable is
# not timed.


def prepare_native(workload: str, table):
    import pyarrow as pa

    sys.path.insert(0, os.path.join(ROOT, "tests"))
    sys.path.insert(0, os.path.join(ROOT, "build", "python"))
    import tarnvel_native as tn
    from steps import row_loop_plan
    from typed_program import (add, and_, array, assign, by, call, dataset_options, do, drop, element_target, else_,
                               end, fmt, gt, if_, inline, lt, mul, name, or_, output_stmt, program, retain, set_,
                               string, sub, subscript, where_cmp)

    options = {}
    registry = None
    targets = ("OUT",)
    x = add(mul("a", 2), "b")
    keep_id_x = {"OUT": dataset_options(keep=["id", "x"])}
    if workload == "w0":
        statements = [set_("t")]
    elif workload == "w1":
        statements = [set_("t"), assign("x", x), if_(gt("x", 10), subset=True)]
        options["effective_output_options"] = keep_id_x
    elif workload in ("w2", "w11"):
        statements = [set_("t"), by("g"), retain("total", "n"),
                      if_(name("first.g"), then_do=True), assign("total", 0), assign("n", 0), end(),
                      assign("total", add("total", "v")), assign("n", add("n", 1)),
                      if_(name("last.g"), then=inline(output_stmt()))]
        options["suppress_implicit_output"] = True
        options["effective_output_options"] = {"OUT": dataset_options(keep=["g", "total", "n"])}
    elif workload in ("w3", "w12"):
        statements = [set_("t"),
                      assign("up", call("upcase", "s")),
                      assign("n", call("length", "s")),
                      assign("key", call("cats", "code", string("-"), "s")),
                      assign("part", call("substr", "s", 3, 5)),
                      assign("pos", call("find", "s", string("a"))),
                      assign("tight", call("compress", "s"))]
    elif workload == "w4":
        statements = [set_("t"), by("acct"), retain("bal"),
                      if_(name("first.acct"), then=inline(assign("bal", 0))),
                      assign("bal", add("bal", "amt")),
                      if_(gt("bal", 1000), then=inline(assign("bal", 0)))]
    elif workload == "w5":
        statements = [set_("t"), array("v", W5_COLUMNS, declared_size=len(W5_COLUMNS)),
                      assign("total", 0),
                      do("i", 1, len(W5_COLUMNS)),
                      if_(call("missing", subscript("v", "i")),
                          then=inline(assign(element_target("v", "i", delimiter="["), 0))),
                      assign("total", add("total", subscript("v", "i"))),
                      end(),
                      drop("i")]
    elif workload == "w6":
        statements = [set_("t"), assign("x", add(mul("a", 2), "b"))]
        options["effective_output_options"] = {"OUT": dataset_options(keep=["id", "x"],
                                                                      where=where_cmp("x", ">", 10))}
    elif workload == "w7":
        statements = [set_("t"), assign("d1", sub("a", call("lag", "a"))),
                      assign("d2", sub(call("lead", string("a")), "a"))]
    elif workload == "w8":
        statements = [set_("t"), assign("y", call("apply", string("f"), "a"))]
        registry = APPLY_REGISTRY
    elif workload == "w9":
        statements = [set_("t"), assign("x", add(mul("i0", 2), "i1")), if_(gt("x", 10), subset=True)]
    elif workload == "w10a":
        statements = [set_("t"), assign("x", x), if_(gt("x", 10), subset=True)]
        options["effective_output_options"] = keep_id_x
    elif workload == "w10b":
        statements = [set_("t"), assign("x", x), if_(and_(gt("x", 10), lt("c", 4)), subset=True)]
        options["effective_output_options"] = keep_id_x
    elif workload == "w10c":
        statements = [set_("t"), assign("x", call("round", x, 0.01)), if_(gt("x", 10), subset=True)]
        options["effective_output_options"] = keep_id_x
    elif workload == "w10e":
        statements = [set_("t"), assign("x", x),
                      if_(gt("x", 10), then=inline(output_stmt(W10E_TARGETS[0]))),
                      else_(inline(output_stmt(W10E_TARGETS[1])))]
        targets = W10E_TARGETS
        options["suppress_implicit_output"] = True
        options["effective_output_options"] = {t: dataset_options(keep=["id", "x"]) for t in targets}
    elif workload == "w10f":
        statements = [set_("t"), assign("x", x), if_(name("flag"), subset=True)]
        options["effective_output_options"] = keep_id_x
    elif workload == "w10g":
        statements = [set_("t"), assign("x", x), if_(or_(gt("x", 10), call("missing", add("a", "b"))), subset=True)]
        options["effective_output_options"] = keep_id_x
    elif workload == "w13":
        statements = [set_("t"), assign("y", call("put", "x", fmt("10.2")))]
    elif workload == "w14":
        statements = [set_("t"), assign("d", call("input", "s", fmt("yymmdd10.")))]
    elif workload == "w15":
        statements = [set_("t"), assign("y", call("put", "x", fmt("comma12.2")))]
    elif workload == "w16":
        statements = [set_("t"), assign("v", call("input", "t", fmt("best.")))]
    else:
        raise ValueError(workload)
    text = program(statements, output_targets=targets, **options)
    plan = {"row_loop_plan": row_loop_plan()}

    def run():
        request = {
            "native_program_json": text,
            "preparation_kind": "none",
            "execution_plan": plan,
            "input_streams": {"t": table.__arrow_c_stream__()},
        }
        if registry is not None:
            request["apply_registry"] = registry
        result = tn.execute_block(request)
        if result["diagnostics"]:
            raise RuntimeError(f"the engine reported {result['diagnostics']}")
        streams = result["output_streams"]
        tables = {t: pa.RecordBatchReader._import_from_c_capsule(streams[t]).read_all() for t in targets}
        return tables if len(targets) > 1 else tables["OUT"]

    return run


def _round_half_away(v: float) -> float:
    """The nearest whole number, halves away from zero, the sign of zero kept."""
    if not math.isfinite(v):
        return v
    whole = float(math.trunc(v))
    if abs(v - whole) >= 0.5:  # the fraction of a float is exact
        whole += math.copysign(1.0, v)
    return math.copysign(whole, v)


def _round_to_unit(v: float, unit: float) -> float:
    """round(v, unit) in the language: v itself for a unit below 2^-52 in size."""
    if math.isnan(unit):
        return unit
    if abs(unit) < 2.220446049250313e-16:
        return v
    return _round_half_away(v / unit) * unit


def prepare_python(workload: str, table):
    import pyarrow as pa

    def w0():
        columns = table.to_pydict()
        names = list(columns)
        out = {n: [] for n in names}
        appends = [out[n].append for n in names]
        for row in zip(*columns.values()):
            for append, value in zip(appends, row):
                append(value)
        return pa.table(out, schema=table.schema)

    def id_x(ids, xs):
        return pa.table({"id": pa.array(ids, pa.int64()), "x": pa.array(xs, pa.float64())})

    # Arithmetic with a missing operand gives a missing value; a comparison
    # reads a missing value as 0; a condition reads it as false.
    def w1():
        columns = table.to_pydict()
        ids, xs = [], []
        for id_, a, b in zip(columns["id"], columns["a"], columns["b"]):
            x = None if a is None or b is None else a * 2 + b
            if (0.0 if x is None else x) > 10:
                ids.append(id_)
                xs.append(x)
        return id_x(ids, xs)

    # total = total + v: missing from a group's first missing v on.
    def w2():
        columns = table.to_pydict()
        g, v = columns["g"], columns["v"]
        count = len(g)
        out_g, out_total, out_n = [], [], []
        total = n = None
        for i in range(count):
            key = g[i]
            if i == 0 or g[i - 1] != key:
                total, n = 0.0, 0
            value = v[i]
            total = None if total is None or value is None else total + value
            n += 1
            if i + 1 == count or g[i + 1] != key:
                out_g.append(key)
                out_total.append(total)
                out_n.append(n)
        return pa.table({"g": pa.array(out_g, pa.int64()), "total": pa.array(out_total, pa.float64()),
                         "n": pa.array(out_n, pa.int64())})

    # Python's str counts, slices and finds characters (code points) as the
    # language does, and upper() maps every letter of the inputs to one
    # letter; strip() and split() take the same white space (the inputs have
    # only blanks).
    def w3():
        columns = table.to_pydict()
        up, n, key, part, pos, tight = [], [], [], [], [], []
        for code, s in zip(columns["code"], columns["s"]):
            up.append(s.upper())
            n.append(len(s))
            key.append(code.strip() + "-" + s.strip())
            part.append(s[2:7])
            pos.append(s.find("a") + 1)
            tight.append("".join(s.split()))
        return pa.table({"id": pa.array(columns["id"], pa.int64()),
                         "code": pa.array(columns["code"], pa.string()), "s": pa.array(columns["s"], pa.string()),
                         "up": up, "n": pa.array(n, pa.int64()), "key": key, "part": part,
                         "pos": pa.array(pos, pa.int64()), "tight": tight})

    # put() with a built-in format gives missing for a missing value; 10.2
    # and comma12.2 round the float's exact value to two decimals, halves to
    # even, as Python's format does, and write no padding (the width is not
    # used).
    def put(pattern):
        def step():
            columns = table.to_pydict()
            ys = [None if x is None else format(x, pattern) for x in columns["x"]]
            return pa.table({"id": pa.array(columns["id"], pa.int64()), "x": pa.array(columns["x"], pa.float64()),
                             "y": pa.array(ys, pa.string())})

        return step

    # input() reads the text without blanks around it; an empty text, like a
    # missing one, gives missing.
    def w14():
        columns = table.to_pydict()
        ds = []
        for s in columns["s"]:
            s = "" if s is None else s.strip()
            ds.append(datetime.date.fromisoformat(s) if s else None)
        return pa.table({"id": pa.array(columns["id"], pa.int64()), "s": pa.array(columns["s"], pa.string()),
                         "d": pa.array(ds, pa.date32())})

    def w16():
        columns = table.to_pydict()
        vs = []
        for t in columns["t"]:
            t = "" if t is None else t.strip()
            vs.append(float(t) if t else None)
        return pa.table({"id": pa.array(columns["id"], pa.int64()), "t": pa.array(columns["t"], pa.string()),
                         "v": pa.array(vs, pa.float64())})

    def w4():
        columns = table.to_pydict()
        acct, amt = columns["acct"], columns["amt"]
        bals = []
        bal = None
        previous = object()
        for key, amount in zip(acct, amt):
            if key != previous:
                bal = 0.0
                previous = key
            bal = bal + amount
            if bal > 1000:
                bal = 0.0
            bals.append(bal)
        return pa.table({"id": pa.array(columns["id"], pa.int64()), "acct": pa.array(acct, pa.int64()),
                         "amt": pa.array(amt, pa.float64()), "bal": pa.array(bals, pa.float64())})

    def w5():
        columns = table.to_pydict()
        out = {n: [] for n in W5_COLUMNS}
        appends = [out[n].append for n in W5_COLUMNS]
        totals = []
        for row in zip(*(columns[n] for n in W5_COLUMNS)):
            total = 0.0
            for append, value in zip(appends, row):
                if value is None:
                    value = 0.0
                append(value)
                total += value
            totals.append(total)
        return pa.table({"id": pa.array(columns["id"], pa.int64()),
                         **{n: pa.array(out[n], pa.float64()) for n in W5_COLUMNS},
                         "total": pa.array(totals, pa.float64())})

    def w7():
        columns = table.to_pydict()
        a = columns["a"]
        count = len(a)
        d1, d2 = [], []
        for i in range(count):
            d1.append(a[i] - a[i - 1] if i > 0 else None)
            d2.append(a[i + 1] - a[i] if i + 1 < count else None)
        return pa.table({"id": pa.array(columns["id"], pa.int64()), "a": pa.array(a, pa.float64()),
                         "d1": pa.array(d1, pa.float64()), "d2": pa.array(d2, pa.float64())})

    def w8():
        columns = table.to_pydict()
        f = APPLY_REGISTRY["f"]
        ys = []
        for a in columns["a"]:
            ys.append(f(a))
        return pa.table({"id": pa.array(columns["id"], pa.int64()), "a": pa.array(columns["a"], pa.float64()),
                         "y": pa.array(ys, pa.float64())})

    def w9():
        columns = table.to_pydict()
        names = list(columns)
        first, second = names.index("i0"), names.index("i1")
        out = {n: [] for n in names}
        appends = [out[n].append for n in names]
        xs = []
        for row in zip(*columns.values()):
            i0, i1 = row[first], row[second]
            x = None if i0 is None or i1 is None else i0 * 2 + i1
            if (0 if x is None else x) > 10:
                for append, value in zip(appends, row):
                    append(value)
                xs.append(x)
        return pa.table({**out, "x": xs}, schema=table.schema.append(pa.field("x", pa.int64())))

    def w10b():
        columns = table.to_pydict()
        ids, xs = [], []
        for id_, a, b, c in zip(columns["id"], columns["a"], columns["b"], columns["c"]):
            x = None if a is None or b is None else a * 2 + b
            if (0.0 if x is None else x) > 10 and (0.0 if c is None else c) < 4:
                ids.append(id_)
                xs.append(x)
        return id_x(ids, xs)

    def w10c():
        columns = table.to_pydict()
        ids, xs = [], []
        for id_, a, b in zip(columns["id"], columns["a"], columns["b"]):
            x = None if a is None or b is None else a * 2 + b
            x = _round_to_unit(0.0 if x is None else x, 0.01)  # round() reads a missing value as 0
            if x > 10:
                ids.append(id_)
                xs.append(x)
        return id_x(ids, xs)

    def w10e():
        columns = table.to_pydict()
        hi_ids, hi_xs, lo_ids, lo_xs = [], [], [], []
        for id_, a, b in zip(columns["id"], columns["a"], columns["b"]):
            x = None if a is None or b is None else a * 2 + b
            if (0.0 if x is None else x) > 10:
                hi_ids.append(id_)
                hi_xs.append(x)
            else:
                lo_ids.append(id_)
                lo_xs.append(x)
        return dict(zip(W10E_TARGETS, (id_x(hi_ids, hi_xs), id_x(lo_ids, lo_xs))))

    def w10f():
        columns = table.to_pydict()
        ids, xs = [], []
        for id_, a, b, flag in zip(columns["id"], columns["a"], columns["b"], columns["flag"]):
            x = None if a is None or b is None else a * 2 + b
            if flag:
                ids.append(id_)
                xs.append(x)
        return id_x(ids, xs)

    def w10g():
        columns = table.to_pydict()
        ids, xs = [], []
        for id_, a, b in zip(columns["id"], columns["a"], columns["b"]):
            x = None if a is None or b is None else a * 2 + b
            total = None if a is None or b is None else a + b
            if (0.0 if x is None else x) > 10 or total is None:
                ids.append(id_)
                xs.append(x)
        return id_x(ids, xs)

    return {"w0": w0, "w1": w1, "w2": w2, "w3": w3, "w4": w4, "w5": w5, "w6": w1, "w7": w7, "w8": w8,
            "w9": w9, "w10a": w1, "w10b": w10b, "w10c": w10c, "w10e": w10e, "w10f": w10f,
            "w10g": w10g, "w11": w2, "w12": w3, "w13": put(".2f"), "w14": w14, "w15": put(",.2f"),
            "w16": w16}[workload]


DUCKDB_SQL = {
    "w0": "SELECT * FROM t",
    "w1": "SELECT id, a * 2 + b AS x FROM t WHERE a * 2 + b > 10",
    "w2": "SELECT g, sum(v) AS total, count(*) AS n FROM t GROUP BY g ORDER BY g",
    "w3": """SELECT id, code, s, upper(s) AS up, length(s) AS n, trim(code) || '-' || trim(s) AS key,
                    substr(s, 3, 5) AS part, instr(s, 'a') AS pos, replace(s, ' ', '') AS tight
             FROM t""",
    # The recursion advances every account by one row per step.
    "w4": """WITH RECURSIVE
               s AS (SELECT id, acct, amt, row_number() OVER (PARTITION BY acct ORDER BY id) AS k FROM t),
               r AS (
                 SELECT id, acct, amt, k, CASE WHEN amt > 1000 THEN 0.0 ELSE amt END AS bal FROM s WHERE k = 1
                 UNION ALL
                 SELECT s.id, s.acct, s.amt, s.k,
                        CASE WHEN r.bal + s.amt > 1000 THEN 0.0 ELSE r.bal + s.amt END
                 FROM r JOIN s ON s.acct = r.acct AND s.k = r.k + 1)
             SELECT id, acct, amt, bal FROM r ORDER BY id""",
    "w5": "SELECT id, " + ", ".join(f"coalesce({n}, 0) AS {n}" for n in W5_COLUMNS) + ", "
          + " + ".join(f"coalesce({n}, 0)" for n in W5_COLUMNS) + " AS total FROM t",
    "w7": """SELECT id, a, a - lag(a) OVER w AS d1, lead(a) OVER w - a AS d2
             FROM t WINDOW w AS (ORDER BY id) ORDER BY id""",
    # f: w8's function, registered as a scalar Python function called once a row.
    "w8": "SELECT id, a, f(a) AS y FROM t",
    "w9": "SELECT *, i0 * 2 + i1 AS x FROM t WHERE i0 * 2 + i1 > 10",
    # A missing c compares as 0.
    "w10b": "SELECT id, a * 2 + b AS x FROM t WHERE a * 2 + b > 10 AND coalesce(c, 0) < 4",
    # round() reads a missing value as 0 and rounds v/unit with DuckDB's round
    # of a double (halves away from zero).
    "w10c": """SELECT id, x FROM (SELECT id, round(coalesce(a * 2 + b, 0) / 0.01::DOUBLE) * 0.01::DOUBLE AS x FROM t)
               WHERE x > 10""",
    # One query a target; ELSE gets every row the IF does not.
    "w10e": ("SELECT id, a * 2 + b AS x FROM t WHERE a * 2 + b > 10",
             "SELECT id, a * 2 + b AS x FROM t WHERE (a * 2 + b > 10) IS NOT TRUE"),
    "w10f": "SELECT id, a * 2 + b AS x FROM t WHERE flag",
    "w10g": "SELECT id, a * 2 + b AS x FROM t WHERE a * 2 + b > 10 OR (a + b) IS NULL",
    # A group's total is missing when any of its v is.
    "w11": """SELECT g, CASE WHEN count(v) = count(*) THEN sum(v) END AS total, count(*) AS n
              FROM t GROUP BY g ORDER BY g""",
    # printf and format round the exact value, halves to even; a missing x gives NULL.
    "w13": "SELECT id, x, printf('%.2f', x) AS y FROM t",
    "w14": "SELECT id, s, strptime(s, '%Y-%m-%d')::DATE AS d FROM t",
    "w15": "SELECT id, x, format('{:,.2f}', x) AS y FROM t",
    "w16": "SELECT id, t, CAST(t AS DOUBLE) AS v FROM t",
}
DUCKDB_SQL["w6"] = DUCKDB_SQL["w10a"] = DUCKDB_SQL["w1"]
# DuckDB's length, substr and instr count characters.
DUCKDB_SQL["w12"] = DUCKDB_SQL["w3"]


def prepare_duckdb(workload: str, table):
    import duckdb

    connection = duckdb.connect(config={"threads": 1})
    connection.register("t", table)
    if workload == "w8":
        connection.create_function("f", APPLY_REGISTRY["f"], [duckdb.sqltypes.DOUBLE], duckdb.sqltypes.DOUBLE)
    sql = DUCKDB_SQL[workload]

    if isinstance(sql, tuple):  # one query a target
        def run():
            return {t: connection.sql(q).to_arrow_table() for t, q in zip(W10E_TARGETS, sql)}

        return run

    def run():
        return connection.sql(sql).to_arrow_table()

    return run


def prepare_polars(workload: str, table):
    import polars as pl

    def w0(df):
        return df

    def w1(df):
        return df.lazy().select("id", x=pl.col("a") * 2 + pl.col("b")).filter(pl.col("x") > 10).collect()

    def w2(df):
        return df.group_by("g", maintain_order=True).agg(total=pl.col("v").sum(), n=pl.len())

    def w11(df):
        # A group's total is missing when any of its v is.
        v = pl.col("v")
        return df.group_by("g", maintain_order=True).agg(total=pl.when(v.null_count() == 0).then(v.sum()), n=pl.len())

    # len_chars, slice and find count characters.
    def w3(df):
        s, code = pl.col("s"), pl.col("code")
        return df.with_columns(
            up=s.str.to_uppercase(),
            n=s.str.len_chars(),
            key=pl.concat_str([code.str.strip_chars(), pl.lit("-"), s.str.strip_chars()]),
            part=s.str.slice(2, 5),
            pos=(s.str.find("a", literal=True) + 1).fill_null(0),
            tight=s.str.replace_all(" ", "", literal=True),
        )

    def w4(df):
        # Within an account the balance is a cumulative sum of the amounts
        # since the account's first row or since the last reset. Each round
        # takes every account's rows from its first open row on, settles
        # them through the first row that goes above 1000 (the next reset),
        # and leaves the rest open for the next round.
        open_rows = df.select(row=pl.int_range(pl.len(), dtype=pl.Int64), acct="acct", amt="amt")
        settled = []
        while open_rows.height:
            balance = pl.col("amt").cum_sum().over("acct")
            above = balance > 1000
            resets_before = (above.cast(pl.UInt32).cum_sum() - above.cast(pl.UInt32)).over("acct")
            step = open_rows.lazy().with_columns(bal=balance, above=above, resets_before=resets_before).collect()
            settled.append(step.filter(pl.col("resets_before") == 0).select(
                "row", bal=pl.when(pl.col("above")).then(0.0).otherwise(pl.col("bal"))))
            open_rows = step.filter(pl.col("resets_before") > 0).select("row", "acct", "amt")
        bal = pl.concat(settled).sort("row")["bal"]
        return df.with_columns(bal)

    def w5(df):
        return (df.lazy().with_columns(pl.col(W5_COLUMNS).fill_null(0.0))
                .with_columns(total=pl.sum_horizontal(W5_COLUMNS)).collect())

    def w7(df):
        a = pl.col("a")
        return df.with_columns(d1=a - a.shift(1), d2=a.shift(-1) - a)

    def w8(df):
        return df.with_columns(y=pl.col("a").map_elements(APPLY_REGISTRY["f"], return_dtype=pl.Float64))

    def w9(df):
        return df.lazy().with_columns(x=pl.col("i0") * 2 + pl.col("i1")).filter(pl.col("x") > 10).collect()

    x = pl.col("a") * 2 + pl.col("b")

    def w10b(df):
        # A missing c compares as 0.
        return (df.lazy().with_columns(x=x).filter((pl.col("x") > 10) & (pl.col("c").fill_null(0) < 4))
                .select("id", "x").collect())

    def w10c(df):
        # round() reads a missing value as 0 and rounds v/unit, halves away from zero.
        rounded = (x.fill_null(0) / 0.01).round(0, mode="half_away_from_zero") * 0.01
        return df.lazy().select("id", x=rounded).filter(pl.col("x") > 10).collect()

    def w10e(df):
        # ELSE gets every row the IF does not; x is computed once for both.
        rows = df.lazy().select("id", x=x)
        hi = (pl.col("x") > 10).fill_null(False)
        return dict(zip(W10E_TARGETS, pl.collect_all([rows.filter(hi), rows.filter(~hi)])))

    def w10f(df):
        return df.lazy().filter(pl.col("flag")).select("id", x=x).collect()

    def w10g(df):
        return (df.lazy().with_columns(x=x).filter((pl.col("x") > 10) | (pl.col("a") + pl.col("b")).is_null())
                .select("id", "x").collect())

    def w14(df):
        return df.with_columns(d=pl.col("s").str.to_date("%Y-%m-%d", strict=True))

    def w16(df):
        return df.with_columns(v=pl.col("t").cast(pl.Float64, strict=True))

    steps = {"w0": w0, "w1": w1, "w2": w2, "w3": w3, "w4": w4, "w5": w5, "w6": w1, "w7": w7, "w8": w8, "w9": w9,
             "w10a": w1, "w10b": w10b, "w10c": w10c, "w10e": w10e, "w10f": w10f, "w10g": w10g, "w11": w11,
             "w12": w3, "w14": w14, "w16": w16}
    step = steps[workload]
    if workload == "w8":
        # Polars warns that f's bytecode reads as an expression; calling f once
        # a row is what this step measures.
        warnings.filterwarnings("ignore", category=pl.exceptions.PolarsInefficientMapWarning)

    def run():
        out = step(pl.from_arrow(table))
        if isinstance(out, dict):
            return {t: frame.to_arrow() for t, frame in out.items()}
        return out.to_arrow()

    return run


def prepare_pyarrow(workload: str, table):
    import pyarrow as pa
    import pyarrow.compute as pc

    def w1():
        x = pc.add(pc.multiply(table["a"], 2), table["b"])
        keep = pc.greater(x, 10)
        return pa.table({"id": pc.filter(table["id"], keep), "x": pc.filter(x, keep)})

    def w2():
        totals = table.group_by("g", use_threads=False).aggregate([("v", "sum"), ("v", "count")])
        return pa.table({"g": totals["g"], "total": totals["v_sum"], "n": totals["v_count"]})

    def w11():
        # A group's total is missing when any of its v is; n counts every row.
        totals = table.group_by("g", use_threads=False).aggregate(
            [("v", "sum", pc.ScalarAggregateOptions(skip_nulls=False)), ("v", "count", pc.CountOptions(mode="all"))])
        return pa.table({"g": totals["g"], "total": totals["v_sum"], "n": totals["v_count"]})

    # The utf8_ kernels count characters; find's position comes from the caller.
    def texts(pos):
        s, code = table["s"], table["code"]
        return pa.table({
            "id": table["id"], "code": code, "s": s,
            "up": pc.utf8_upper(s),
            "n": pc.utf8_length(s),
            "key": pc.binary_join_element_wise(pc.utf8_trim_whitespace(code), pc.utf8_trim_whitespace(s), "-"),
            "part": pc.utf8_slice_codeunits(s, 2, 7),
            "pos": pos,
            "tight": pc.replace_substring(s, " ", ""),
        })

    def w3():
        # In ASCII text a byte offset is a position in characters.
        return texts(pc.add(pc.find_substring(table["s"], "a"), 1))

    def w5():
        filled = [pc.fill_null(table[n], 0.0) for n in W5_COLUMNS]
        total = filled[0]
        for column in filled[1:]:
            total = pc.add(total, column)
        return pa.table([table["id"], *filled, total], names=["id", *W5_COLUMNS, "total"])

    def w7():
        # The neighbours as slices of the column, a missing value at the open end.
        a = table["a"]
        gap = [pa.nulls(1, a.type)]
        previous = pa.chunked_array(gap + a.slice(0, len(a) - 1).chunks, a.type)
        following = pa.chunked_array(a.slice(1).chunks + gap, a.type)
        return table.append_column("d1", pc.subtract(a, previous)).append_column("d2", pc.subtract(following, a))

    def w9():
        x = pc.add(pc.multiply(table["i0"], 2), table["i1"])
        return table.append_column("x", x).filter(pc.greater(x, 10))

    def step_x():
        return pc.add(pc.multiply(table["a"], 2), table["b"])

    def id_x(x, keep):
        return pa.table({"id": pc.filter(table["id"], keep), "x": pc.filter(x, keep)})

    def w10b():
        # A missing c compares as 0.
        x = step_x()
        return id_x(x, pc.and_kleene(pc.greater(x, 10), pc.less(pc.fill_null(table["c"], 0.0), 4)))

    def w10c():
        # round() reads a missing value as 0 and rounds v/unit, halves away from zero.
        v = pc.divide(pc.fill_null(step_x(), 0.0), 0.01)
        x = pc.multiply(pc.round(v, 0, round_mode="half_towards_infinity"), 0.01)
        return id_x(x, pc.greater(x, 10))

    def w10e():
        # ELSE gets every row the IF does not.
        x = step_x()
        hi = pc.fill_null(pc.greater(x, 10), False)
        return dict(zip(W10E_TARGETS, (id_x(x, hi), id_x(x, pc.invert(hi)))))

    def w10f():
        return id_x(step_x(), table["flag"])

    def w10g():
        x = step_x()
        return id_x(x, pc.or_kleene(pc.greater(x, 10), pc.is_null(pc.add(table["a"], table["b"]))))

    def w12():
        # find_substring gives a byte offset: the position in characters is
        # one past the length of the text before the first "a".
        s = table["s"]
        before = pc.list_element(pc.split_pattern(s, "a", max_splits=1), 0)
        return texts(pc.if_else(pc.greater_equal(pc.find_substring(s, "a"), 0), pc.add(pc.utf8_length(before), 1), 0))

    def w13():
        # The cast to a decimal of two places rounds the float's exact value,
        # halves to even (it fails from 10^36 in size on, far above these
        # inputs). A decimal has no negative zero, which -0.0 and every
        # negative x above -0.005 give: the float nearest -0.005 lies below
        # it, and gives -0.01. 1/x is negative for -0.0 too.
        x = table["x"]
        y = pc.cast(pc.cast(x, pa.decimal128(38, 2)), pa.string())
        negative_zero = pc.and_(pc.less(pc.divide(1.0, x), 0.0), pc.greater(x, -0.005))
        return pa.table({"id": table["id"], "x": x, "y": pc.if_else(negative_zero, "-0.00", y)})

    def w14():
        d = pc.cast(pc.strptime(table["s"], format="%Y-%m-%d", unit="s"), pa.date32())
        return table.append_column("d", d)

    def w16():
        return table.append_column("v", pc.cast(table["t"], pa.float64()))

    return {"w1": w1, "w2": w2, "w3": w3, "w5": w5, "w6": w1, "w7": w7, "w9": w9, "w10a": w1, "w10b": w10b,
            "w10c": w10c, "w10e": w10e, "w10f": w10f, "w10g": w10g, "w11": w11, "w12": w12, "w13": w13,
            "w14": w14, "w16": w16}[workload]


PREPARE = {"native": prepare_native, "python": prepare_python, "duckdb": prepare_duckdb,
           "polars": prepare_polars, "pyarrow": prepare_pyarrow}


# --------------------------------------------------------------------------
# One (step, engine) pair in its own process.


def _status_kib(field: str) -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"{field} not found in /proc/self/status")


def _reset_peak() -> bool:
    """Sets the peak resident size back to the current one (Linux)."""
    try:
        with open("/proc/self/clear_refs", "w") as clear_refs:
            clear_refs.write("5")
        return True
    except OSError:
        return False


def _target_path(output_path: str, target: str) -> str:
    return f"{output_path}.{target}"


def paired_child(workload: str, base: str, engine: str, input_path: str, base_input_path: str,
                 repeat: int) -> dict:
    """`base` (from `base_input_path`) and `workload` run in turn, `repeat`
    times each: the best time of each."""
    import pyarrow as pa

    pa.set_cpu_count(1)
    pa.set_io_thread_count(1)
    runs = {}
    for step, path in ((base, base_input_path), (workload, input_path)):
        with pa.OSFile(path) as source:
            runs[step] = PREPARE[engine](step, pa.ipc.open_file(source).read_all())
    best = {step: float("inf") for step in runs}
    for _ in range(repeat):
        for step, run in runs.items():
            out = None
            gc.collect()
            start = time.perf_counter()
            out = run()
            best[step] = min(best[step], time.perf_counter() - start)
            del out
    return {"base_seconds": best[base], "seconds": best[workload]}


def child(workload: str, engine: str, input_path: str, output_path: str, repeat: int) -> dict:
    import pyarrow as pa

    pa.set_cpu_count(1)
    pa.set_io_thread_count(1)
    with pa.OSFile(input_path) as source:  # read into memory, not mapped
        table = pa.ipc.open_file(source).read_all()
    run = PREPARE[engine](workload, table)
    gc.collect()
    baseline_kib = _status_kib("VmRSS")
    peak_was_reset = _reset_peak()
    best = float("inf")
    out = None
    for _ in range(repeat):
        out = None
        gc.collect()
        start = time.perf_counter()
        out = run()
        best = min(best, time.perf_counter() - start)
    peak_kib = _status_kib("VmHWM")
    outputs = out if isinstance(out, dict) else {"OUT": out}
    for target, output in outputs.items():
        with pa.OSFile(_target_path(output_path, target), "wb") as sink, \
                pa.ipc.new_file(sink, output.schema) as writer:
            writer.write_table(output)
    return {
        "seconds": best,
        "rows": table.num_rows,
        "targets": list(outputs),
        "out_rows": sum(output.num_rows for output in outputs.values()),
        "input_bytes": table.get_total_buffer_size(),
        # Without a reset the peak includes reading the input.
        "peak_growth_bytes": (peak_kib - baseline_kib) * 1024 if peak_was_reset else None,
    }


# --------------------------------------------------------------------------
# Comparing an output with the reference's.


def _kind(data_type) -> str:
    import pyarrow.types as t

    if t.is_integer(data_type):
        return "int"
    if t.is_floating(data_type):
        return "float"
    if t.is_string(data_type) or t.is_large_string(data_type) or t.is_string_view(data_type):
        return "text"
    if t.is_timestamp(data_type):
        return "timestamp"
    if t.is_date(data_type):
        return "date"
    return str(data_type)


def compare(reference, candidate) -> list[str]:
    """Differences between two output tables; empty when they agree."""
    import pyarrow as pa
    import pyarrow.compute as pc

    if reference.column_names != candidate.column_names:
        return [f"columns {candidate.column_names}, expected {reference.column_names}"]
    if reference.num_rows != candidate.num_rows:
        return [f"{candidate.num_rows} rows, expected {reference.num_rows}"]
    problems = []
    for name in reference.column_names:
        want, got = reference[name].combine_chunks(), candidate[name].combine_chunks()
        kinds = {_kind(want.type), _kind(got.type)}
        if not pc.all(pc.equal(want.is_null(), got.is_null())).as_py():
            problems.append(f"{name}: missing values at other rows")
            continue
        if kinds <= {"int", "float"}:
            if kinds == {"int"}:
                same = pc.equal(want, got)
            else:
                a, b = want.cast(pa.float64()), got.cast(pa.float64())
                scale = pc.max_element_wise(pc.max_element_wise(pc.abs(a), pc.abs(b)), 1.0)
                same = pc.or_(pc.equal(a, b), pc.less_equal(pc.abs(pc.subtract(a, b)),
                                                            pc.multiply(scale, FLOAT_TOL)))
        elif kinds == {"text"}:
            same = pc.equal(want.cast(pa.large_string()), got.cast(pa.large_string()))
        elif kinds == {"timestamp"}:
            same = pc.equal(want.cast(pa.int64()), got.cast(want.type).cast(pa.int64()))
        elif kinds == {"date"}:
            same = pc.equal(want.cast(pa.date32()), got.cast(pa.date32()))
        else:
            problems.append(f"{name}: type {got.type}, expected {want.type}")
            continue
        same = pc.fill_null(same, True)  # missing on both sides
        if not pc.all(same).as_py():
            first = pc.index(same, False).as_py()
            problems.append(f"{name}: row {first} is {got[first].as_py()!r}, expected {want[first].as_py()!r} "
                            f"({pc.sum(pc.invert(same)).as_py()} rows differ)")
    return problems


# --------------------------------------------------------------------------
# The whole run.


def _rate(result) -> str:
    if result is None:
        return "—"
    if "failed" in result:
        return "failed"
    rate = result["rows"] / result["seconds"] / 1e6
    text = f"{rate:.3g} M" if rate < 100 else f"{rate:.0f} M"
    return text + (" ✗" if result["problems"] else "")


def _ratio(native, peer) -> str:
    if native is None or peer is None or "failed" in native or "failed" in peer:
        return "—"
    return f"{peer['seconds'] / native['seconds']:.3g}×"


def _paired_share(workload, engine, input_path, base_input_path, repeat, results, environment) -> str:
    """The share of its base step's speed (PAIRED_BASE) `workload` runs at
    on `engine`, the two timed side by side (paired_child); — where either
    step failed or cannot be expressed."""
    base_step = PAIRED_BASE[workload]
    variant, base = results.get((engine, workload)), results.get((engine, base_step))
    if variant is None or base is None or "failed" in variant or "failed" in base:
        return "—"
    print(f"{workload} {ENGINES[engine]}: beside {base_step}, best of {repeat} each ...", file=sys.stderr,
          flush=True)
    process = subprocess.run(
        [sys.executable, os.path.abspath(__file__), "--paired-child", workload, base_step, engine, input_path,
         base_input_path, str(repeat)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=environment)
    if process.returncode != 0:
        sys.stderr.write(process.stderr)
        return "—"
    paired = json.loads(process.stdout.strip().splitlines()[-1])
    return f"{paired['base_seconds'] / paired['seconds']:.2f}"


def _memory(result) -> str:
    if result is None or "failed" in result:
        return "—"
    growth = result["peak_growth_bytes"]
    if growth is None:
        return "n/a"
    return f"{growth / result['input_bytes']:.2f}× ({growth / 2**20:.0f} MiB)"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=5, help="best of N runs (default 5)")
    parser.add_argument("--repeat-for", action="append", default=[], metavar="ENGINE=N",
                        help="another N for one engine, e.g. native=2")
    parser.add_argument("--workload", action="append", choices=list(WORKLOADS) + ["w10"],
                        help="a step to run (repeatable); w10: w1 and its variants")
    parser.add_argument("--engine", action="append", choices=list(ENGINES))
    parser.add_argument("--child", nargs=5, help=argparse.SUPPRESS)
    parser.add_argument("--paired-child", nargs=6, help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.child:
        workload, engine, input_path, output_path, repeat = args.child
        print(json.dumps(child(workload, engine, input_path, output_path, int(repeat))))
        return 0
    if args.paired_child:
        workload, base, engine, input_path, base_input_path, repeat = args.paired_child
        print(json.dumps(paired_child(workload, base, engine, input_path, base_input_path, int(repeat))))
        return 0

    import pyarrow as pa

    repeats = {engine: args.repeat for engine in ENGINES}
    for item in args.repeat_for:
        engine, _, count = item.partition("=")
        if engine not in ENGINES or not count.isdigit() or int(count) < 1:
            parser.error(f"--repeat-for {item}: expected ENGINE=N with ENGINE one of {', '.join(ENGINES)}")
        repeats[engine] = int(count)
    chosen = set()
    for workload in args.workload or WORKLOADS:
        chosen |= {"w1", *W10_VARIANTS} if workload == "w10" else {workload}
    workloads = [w for w in WORKLOADS if w in chosen]
    selected = set(args.engine or ENGINES) | {"python"}
    engines = [e for e in ENGINES if e in selected]
    # One thread each: numpy, which DuckDB's Python functions load, brings a
    # BLAS whose idle threads would otherwise spin beside every engine.
    environment = dict(os.environ, POLARS_MAX_THREADS="1", OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")

    results: dict[tuple[str, str], dict | None] = {}
    shares: dict[tuple[str, str], str] = {}
    # The steps timed beside their base step, where both run.
    paired = [w for w in workloads if w in PAIRED_BASE and PAIRED_BASE[w] in workloads]
    bases = {PAIRED_BASE[w] for w in paired}
    with tempfile.TemporaryDirectory(prefix="tarnvel-bench-") as scratch:
        for workload in workloads:
            input_path = os.path.join(scratch, f"{workload}.arrow")
            table = make_input(workload, args.rows)
            with pa.OSFile(input_path, "wb") as sink, pa.ipc.new_file(sink, table.schema) as writer:
                writer.write_table(table)
            del table
            reference = None
            # The reference first, so each other output is compared and dropped at once.
            for engine in ["python"] + [e for e in engines if e != "python"]:
                if (engine, workload) in NOT_EXPRESSIBLE:
                    results[engine, workload] = None
                    continue
                output_path = os.path.join(scratch, f"{workload}-{engine}.arrow")
                print(f"{workload} {ENGINES[engine]}: best of {repeats[engine]} ...", file=sys.stderr, flush=True)
                process = subprocess.run(
                    [sys.executable, os.path.abspath(__file__), "--child", workload, engine, input_path,
                     output_path, str(repeats[engine])],
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=environment)
                if process.returncode != 0:
                    sys.stderr.write(process.stderr)
                    failure = (process.stderr.strip().splitlines() or [f"exit status {process.returncode}"])[-1]
                    if engine == "python":
                        raise SystemExit(f"the reference failed on {workload}: {failure}")
                    results[engine, workload] = {"failed": failure, "problems": [f"failed: {failure}"]}
                    continue
                result = json.loads(process.stdout.strip().splitlines()[-1])
                paths = {t: _target_path(output_path, t) for t in result["targets"]}
                if engine == "python":
                    reference, result["problems"] = paths, []
                else:
                    result["problems"] = []
                    if sorted(paths) != sorted(reference):
                        result["problems"].append(f"targets {sorted(paths)}, expected {sorted(reference)}")
                    for target in sorted(set(paths) & set(reference)):
                        want = pa.ipc.open_file(pa.memory_map(reference[target])).read_all()
                        got = pa.ipc.open_file(pa.memory_map(paths[target])).read_all()
                        prefix = f"{target}: " if len(reference) > 1 else ""
                        result["problems"] += [prefix + p for p in compare(want, got)]
                        del want, got
                    for path in paths.values():
                        os.remove(path)
                results[engine, workload] = result
            for path in reference.values():
                os.remove(path)
            del reference
            if workload in paired:
                base_input_path = os.path.join(scratch, f"{PAIRED_BASE[workload]}.arrow")
                for engine in engines:
                    shares[engine, workload] = _paired_share(workload, engine, input_path, base_input_path,
                                                             repeats[engine], results, environment)
            # A base step's input stays for the steps paired with it, which come after it.
            if workload not in bases:
                os.remove(input_path)

    versions = [f"Python {sys.version.split()[0]}", f"pyarrow {pa.__version__}"]
    for engine, module in (("duckdb", "duckdb"), ("polars", "polars")):
        if engine in engines:
            versions.append(f"{ENGINES[engine]} {__import__(module).__version__}")
    runs = ", ".join(f"{ENGINES[e]} best of {repeats[e]}" for e in engines)
    print(f"{args.rows:,} rows a step, one thread, each engine in its own process; {runs}; "
          f"{'; '.join(versions)}. ✗: output differs from the Python loop's.\n")

    print("Rows per second (input rows / best time):\n")
    print("| step | " + " | ".join(ENGINES[e] for e in engines) + " |")
    print("|---|" + "--:|" * len(engines))
    for workload in workloads:
        print(f"| {WORKLOADS[workload]} | " + " | ".join(_rate(results[e, workload]) for e in engines) + " |")

    peers = [e for e in engines if e != "native"]
    if "native" in engines and peers:
        print("\nNative speed as a multiple of each peer's (above 1: native is faster):\n")
        print("| step | " + " | ".join(f"native / {ENGINES[e]}" for e in peers) + " |")
        print("|---|" + "--:|" * len(peers))
        for workload in workloads:
            native = results["native", workload]
            print(f"| {WORKLOADS[workload]} | " + " | ".join(_ratio(native, results[e, workload]) for e in peers)
                  + " |")

    for base, labels in (("w1", W10_SHARE_LABELS), ("w3", W12_SHARE_LABELS)):
        variants = [v for v in labels if v in paired]
        if not variants:
            continue
        print(f"\nThe variants of {base}: each one's speed as a share of {base}'s on the same engine, the two run "
              "side by side in one process (above 1: the variant is faster):\n")
        print("| variant | " + " | ".join(ENGINES[e] for e in engines) + " |")
        print("|---|" + "--:|" * len(engines))
        for variant in variants:
            print(f"| {labels[variant]} | " + " | ".join(shares[e, variant] for e in engines) + " |")

    print("\nPeak resident memory growth over the run, as a multiple of the input's Arrow size:\n")
    print("| step | input | " + " | ".join(ENGINES[e] for e in engines) + " |")
    print("|---|--:|" + "--:|" * len(engines))
    for workload in workloads:
        sizes = [r["input_bytes"] for e in engines if (r := results[e, workload]) and "input_bytes" in r]
        print(f"| {WORKLOADS[workload]} | {sizes[0] / 2**20:.0f} MiB | "
              + " | ".join(_memory(results[e, workload]) for e in engines) + " |")

    differences = [(e, w, p) for (e, w), r in results.items() if r is not None for p in r["problems"]]
    if differences:
        print("\nOutputs that differ from the Python loop's:")
        for engine, workload, problem in differences:
            print(f"- {workload} {ENGINES[engine]}: {problem}")
        return 1
    print("\nEvery output equals the Python loop's.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
