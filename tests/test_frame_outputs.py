"""The frame loop against the general row loop on the edges of output
targets and names: a target's WHERE= (its column lookups, comparisons,
missing-value tests and the order of FIRSTOBS=/OBS=), names whose key is an
automatic variable's (written, summed, retained, grouped by, shown by the
outputs), names that trim to nothing, and names ending in "." read whole.
Each case runs through both loops with outcome() and must give the same
outputs or the same failure, and the frame loop must take the step.
"""

from __future__ import annotations

import datetime
from dataclasses import dataclass, field

import pyarrow as pa
import pytest

from steps import row_loop_plan
from test_loop_differential import outcome
from typed_program import (add, assign, by, call, dataset_options, dataset_ref, do, end, gt, if_, keep, missing,
                           mul, ne, neg, num, output_stmt, rename, retain, set_, string, sum_, where, where_and,
                           where_cmp, where_not, where_null, where_or)


def rows_table() -> pa.Table:
    # Two batches, so that values cross a batch edge; missing values in
    # every scalar column.
    table = pa.table({
        "g": pa.array([1, 1, 2, 2, 2, 3], pa.int64()),
        "h": pa.array([5, None, 7, 1, 0, 3], pa.int64()),
        "x": pa.array([1.5, None, 3.0, 0.25, -2.0, 10.0], pa.float64()),
        "s": pa.array(["a", None, "b", "c", "", "a"], pa.string()),
        "flag": pa.array([True, False, None, True, True, False], pa.bool_()),
        "big": pa.array([2**53 + 1, 2**53, None, 1, 2, 3], pa.int64()),
        "ts": pa.array([datetime.datetime(2021, 1, 1, 12)] * 6, pa.timestamp("us")),
        "lst": pa.array([[1], None, [], [2, 3], [4], [5]], pa.list_(pa.int64())),
    })
    return pa.Table.from_batches(table.slice(0, 4).to_batches() + table.slice(4).to_batches())


def with_column(name, values, kind=pa.int64()):
    return lambda: rows_table().append_column(name, pa.array(values, kind))


def nan_table():
    return rows_table().set_column(2, "x", pa.array([1.0, float("nan"), 2.0, 3.0, 4.0, 5.0], pa.float64()))


def no_rows():
    return rows_table().slice(0, 0)


@dataclass
class Case:
    id: str
    statements: list
    expect: str  # "tables", "diagnostics" or "ValueError": what both loops give
    # Output targets and their options (OUT, without options, unless given),
    # and anything else execute_block's payload takes.
    options: dict = field(default_factory=dict)
    table: object = rows_table  # makes the input table (t; t2 is t without x and s)


def outputs(**targets):
    return {"output_targets": tuple(targets), "effective_output_options": targets}


def where_on(condition, **kw):
    return outputs(OUT=dataset_options(where=condition, **kw))


def projected(columns, **kw):
    plan = {"row_loop_plan": row_loop_plan(), "output_handoff_plan": {"projected_columns_by_target": {"OUT": columns}}}
    return {"execution_plan": plan, **kw}


IN_T = dataset_ref("t", in_var="inv")

WHERE_CASES = [
    Case("a written number against a literal", [set_("t"), assign("y", mul("x", 2))], "tables",
         where_on(where_cmp("y", ">", 3))),
    Case("a missing value compares as zero", [set_("t")], "tables", where_on(where_cmp("x", "<", 1))),
    Case("a missing value equals zero", [set_("t")], "tables", where_on(where_cmp("h", "=", 0))),
    Case("NaN cannot be ordered", [set_("t")], "diagnostics", where_on(where_cmp("x", ">", 1)), nan_table),
    Case("NaN is equal to nothing", [set_("t")], "tables", where_on(where_cmp("x", "!=", 2)), nan_table),
    Case("numbers are equal within the tolerance", [set_("t"), assign("y", add(num(0.1), num(0.2)))], "tables",
         where_on(where_cmp("y", "==", 0.3))),
    Case("integers beyond 2**53 compare exactly", [set_("t")], "tables", where_on(where_cmp("big", "=", 2**53))),
    Case("an integer column against a float literal", [set_("t")], "tables", where_on(where_cmp("g", ">=", 1.5))),
    Case("a text against a number fails", [set_("t")], "diagnostics", where_on(where_cmp("s", ">", 1))),
    Case("a missing text against a text fails", [set_("t")], "diagnostics", where_on(where_cmp("s", ">=", "b"))),
    Case("texts compare as texts", [set_("t"), if_(ne("s", string("")), subset=True)], "diagnostics",
         where_on(where_cmp("s", "<", "b"))),
    Case("a boolean literal", [set_("t")], "tables", where_on(where_cmp("flag", "=", True))),
    Case("an unsigned literal against integers", [set_("t")], "tables", where_on(where_cmp("g", "<", 2**64 - 1))),
    Case("an unsigned literal against a missing value", [set_("t")], "diagnostics",
         where_on(where_cmp("h", "<", 2**64 - 1))),
    Case("a timestamp against a number fails", [set_("t")], "diagnostics", where_on(where_cmp("ts", ">", 5))),
    Case("a nested column cannot be read", [set_("t")], "diagnostics", where_on(where_null("lst"))),
    Case("a blank column name", [set_("t")], "diagnostics", where_on(where_cmp(" ", "=", 1))),
    Case("a renamed column by its new name", [set_("t")], "tables",
         where_on(where_cmp("y", ">", 1), rename={"x": "y"})),
    Case("a renamed column by its old name is not visible", [set_("t")], "diagnostics",
         where_on(where_cmp("x", ">", 1), rename={"x": "y"})),
    Case("a dropped column is not visible", [set_("t")], "diagnostics", where_on(where_null("x"), drop=["x"])),
    Case("a column the step's KEEP leaves out is not visible", [set_("t"), keep("g")], "diagnostics",
         where_on(where_null("x", negated=True))),
    Case("the step's RENAME, then the target's", [set_("t"), rename({"x": "y"})], "tables",
         where_on(where_cmp("z", ">", 1), rename={"y": "z"})),
    Case("a column the second source lacks", [set_("t", "t2")], "diagnostics", where_on(where_cmp("s", "=", "a"))),
    Case("the row number", [set_("t")], "tables", where_on(where_cmp("_N_", ">", 2))),
    Case("a FIRST. flag", [set_("t"), by("g")], "tables", where_on(where_cmp("first.g", "=", 1))),
    Case("an IN= variable", [set_(IN_T, "t2")], "tables", where_on(where_cmp("inv", "=", True))),
    Case("a written automatic name renamed shows what was written",
         [set_("t"), assign("_N_", mul("h", 2)), rename({"_N_": "n2"})], "tables",
         where_on(where_cmp("n2", ">", 5))),
    Case("or stops at a true operand", [set_("t")], "tables",
         where_on(where_or(where_cmp("x", ">", -100), where_cmp("s", ">", 1)))),
    Case("and stops at a false operand", [set_("t")], "tables",
         where_on(where_and(where_cmp("x", ">", 100), where_cmp("s", ">", 1)))),
    Case("not, and missing-value tests", [set_("t")], "tables",
         where_on(where_not(where_or(where_null("x"), where_null("s", negated=False), where_cmp("g", "=", 3))))),
    Case("FIRSTOBS= and OBS= count the rows that pass", [set_("t")], "tables",
         where_on(where_cmp("g", ">=", 2), firstobs=2, obs=2)),
    Case("an invalid FIRSTOBS= fails before WHERE=", [set_("t")], "diagnostics",
         where_on(where_null("nothere"), firstobs=0)),
    Case("OUTPUT statements to targets with their own WHERE=",
         [set_("t"), output_stmt("A"), output_stmt("B"), output_stmt("A", "B")], "tables",
         {**outputs(A=dataset_options(where=where_cmp("g", "=", 1), obs=3),
                    B=dataset_options(where=where_cmp("x", ">", 1), keep=["g", "x"])),
          "suppress_implicit_output": True}),
]

SHADOW_CASES = [
    Case("writing _N_ and _ERROR_", [set_("t"), assign("_N_", 7), assign("_error_", 3),
                                     assign("y", add("_N_", "_ERROR_"))], "tables"),
    Case("a written _N_ renamed shows what was written", [set_("t"), assign("_N_", 7)], "tables",
         outputs(OUT=dataset_options(rename={"_N_": "n2"}))),
    Case("SUM of _N_ adds to the row number", [set_("t"), sum_("_N_", 1), rename({"_N_": "n2"})], "tables"),
    Case("SUM of an IN= variable adds to its truth", [set_(IN_T, "t2"), sum_("inv", "h")], "tables",
         outputs(OUT=dataset_options(rename={"inv": "iv"}))),
    Case("SUM of the INDSNAME= variable fails", [set_("t", indsname="src"), sum_("src", 1)], "diagnostics"),
    Case("RETAIN of _N_ restores nothing", [set_("t"), by("g"), retain("_N_"), assign("y", "_N_"),
                                            rename({"_N_": "n2"})], "tables"),
    Case("RETAIN of a FIRST. name carries the last row's flag",
         [set_("t", "t2"), by("g"), retain("first.g"), rename({"first.g": "fg"})], "tables"),
    Case("RETAIN of a LAST. name is not saved on rows WHERE rejects",
         [set_("t"), by("g"), retain("LAST.g"), where(ne("h", 7)), rename({"last.g": "lg"})], "tables"),
    Case("BY _N_ makes every row a group",
         [set_("t"), by("_N_"), assign("f", "first._N_"), assign("l", "last._N_")], "tables"),
    Case("BY an IN= variable", [set_(IN_T, "t2"), by("inv"), assign("f", "first.inv")], "tables"),
    Case("BY a FIRST. flag set by an earlier BY name",
         [set_("t"), by("g", "first.g"), assign("f", "first.first.g"), assign("l", "last.first.g")], "tables"),
    Case("BY a column named as a flag set later",
         [set_("t"), by("first.h", "h"), assign("f", "first.first.h"), assign("y", "first.h")], "tables",
         table=with_column("first.h", [1, 1, 2, 2, 3, 3])),
    Case("a source column named _N_ shows the row number", [set_("t")], "tables",
         table=with_column("_N_", [9, 9, 9, 9, 9, 9])),
    Case("a source column named _N_ read and kept", [set_("t"), assign("y", "_N_"), keep("_N_", "y")], "tables",
         table=with_column("_n_", [9, 9, 9, 9, 9, 9])),
    Case("an IN= variable named as a source column", [set_(dataset_ref("t", in_var="h"), "t2"),
                                                       assign("y", "h"), assign("h", 5)], "tables"),
    Case("an END= variable named as a written variable", [set_("t", end="total"), sum_("total", 1),
                                                           assign("y", "total")], "tables"),
    Case("a RENAME to an automatic key shows the automatic", [set_("t"), by("g")], "tables",
         outputs(OUT=dataset_options(rename={"x": "_N_", "h": "first.g"}))),
    Case("projected columns naming automatic variables", [set_(IN_T), by("g")], "tables",
         projected(["g", "_N_", "first.g", "inv", "x"])),
    Case("KEEP of a written _N_", [set_("t"), assign("_N_", 1), keep("g", "_N_")], "tables"),
]

BLANK_CASES = [
    Case("writing a blank name", [set_("t"), assign("  ", 1)], "diagnostics"),
    Case("writing an empty name", [set_("t"), if_(gt("h", 2), then=assign("", 1))], "diagnostics"),
    Case("a blank name's value fails first", [set_("t"), assign(" ", add("s", 1))], "diagnostics"),
    Case("reading a blank name whole", [set_("t"), assign("y", " ")], "diagnostics"),
    Case("reading a blank name as an operand", [set_("t"), assign("y", add(" ", 1))], "diagnostics"),
    Case("reading a blank name as an argument", [set_("t"), assign("y", call("sum", "h", "  "))], "diagnostics"),
    Case("SUM of a blank name", [set_("t"), sum_(" ", 1)], "diagnostics"),
    Case("SUM of a blank name whose increment fails first", [set_("t"), sum_(" ", "s")], "diagnostics"),
    Case("a DO loop over a blank name", [set_("t"), do(" ", 1, 2), assign("y", 1), end()], "diagnostics"),
    Case("a DO loop over a blank name that never runs", [set_("t"), do(" ", 1, 0), assign("y", 1), end()],
         "tables"),
    Case("RETAIN of a blank name", [set_("t"), retain("x", " ")], "ValueError"),
    Case("RETAIN of a blank name over no rows", [set_("t"), retain(" ")], "tables", table=no_rows),
    Case("BY a blank name", [set_("t"), by(" ")], "ValueError"),
    Case("BY a blank name after another", [set_("t"), by("g", "")], "ValueError"),
    Case("a blank IN= variable", [set_(dataset_ref("t", in_var=" "))], "ValueError"),
    Case("a blank END= variable", [set_("t2", "t", end="")], "ValueError"),
    Case("a blank INDSNAME= variable", [set_("t", indsname="  ")], "ValueError"),
    Case("a blank projected column", [set_("t")], "diagnostics", projected(["g", " "])),
]

DOT_CASES = [
    Case("a missing '.'-ending name read whole is the name", [set_("t"), assign("f.", missing()),
                                                              assign("y", "f.")], "tables"),
    Case("a missing '.'-ending name as an operand is missing", [set_("t"), assign("f.", missing()),
                                                                assign("y", add("f.", 1))], "tables"),
    Case("a '.'-ending name as an argument", [set_("t"), assign("f.", "h"), assign("y", call("cats", "f."))],
         "tables"),
    Case("a '.'-ending name beside a compound operand", [set_("t"), assign("f.", missing()),
                                                         assign("y", add("f.", mul("h", 2)))], "diagnostics"),
    Case("a '.'-ending name negated", [set_("t"), assign("f.", "x"), assign("y", neg("f."))], "tables"),
    Case("a '.'-ending source column read whole", [set_("t"), assign("y", "best.")], "diagnostics",
         table=with_column("best.", [1.0, None, 2.0, 3.0, None, 4.0], pa.float64())),
]


def run_both(monkeypatch, case):
    options = dict(case.options)
    options.setdefault("output_targets", ("OUT",))
    options.setdefault("effective_output_options", {t: dataset_options() for t in options["output_targets"]})
    frame = outcome(monkeypatch, "frame", case.statements, case.table(), options)
    general = outcome(monkeypatch, "general", case.statements, case.table(), options)
    assert frame == general
    assert frame[0] == case.expect, frame
    return frame


@pytest.mark.parametrize("case", WHERE_CASES, ids=lambda c: c.id)
def test_target_where_agrees_with_the_general_loop(monkeypatch, case):
    run_both(monkeypatch, case)


@pytest.mark.parametrize("case", SHADOW_CASES, ids=lambda c: c.id)
def test_names_of_automatic_variables_agree_with_the_general_loop(monkeypatch, case):
    run_both(monkeypatch, case)


@pytest.mark.parametrize("case", BLANK_CASES, ids=lambda c: c.id)
def test_blank_names_agree_with_the_general_loop(monkeypatch, case):
    run_both(monkeypatch, case)


@pytest.mark.parametrize("case", DOT_CASES, ids=lambda c: c.id)
def test_names_ending_in_a_dot_agree_with_the_general_loop(monkeypatch, case):
    run_both(monkeypatch, case)
