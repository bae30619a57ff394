"""Steps that fail, or could, end the same way in the frame loop (whose
chunks run straight-line statements 2,048 rows at a time) as in the
general loop: a BY comparison that fails where no statement reads the
flags, an OUTPUT statement whose row cannot be collected, a step whose rows
reach no target, and memory that runs out."""

from __future__ import annotations

import datetime
import json
import os
import subprocess
import sys
import textwrap

import pyarrow as pa
import pytest

from test_chunk_differential import agree
from typed_program import (add, assign, by, call, dataset_options, do, end, eq, if_, inline, name, num, output_stmt,
                           retain, set_, string)

ROWS = 3000


def keys_table(kind, wide, at, batches=(1000, 2000)):
    """Int keys in groups of ten, with `wide` (a value no float holds, or a
    time) at row `at` and a missing key right after it."""
    values = [i // 10 for i in range(ROWS)]
    if kind == pa.timestamp("s"):
        values = [datetime.datetime(2024, 1, 1) + datetime.timedelta(seconds=v) for v in values]
    values[at] = wide
    values[at + 1] = None
    table = pa.table({"g": pa.array(values, kind), "x": pa.array(range(ROWS), pa.float64())})
    cuts = [0, *batches, ROWS]
    return pa.Table.from_batches([b for lo, hi in zip(cuts, cuts[1:]) for b in table.slice(lo, hi - lo).to_batches()])


WIDE_KEYS = {
    "int64 beyond 2^53": (pa.int64(), 2**53 + 1),
    "uint64 beyond 2^53": (pa.uint64(), 2**64 - 1),
    "timestamp": (pa.timestamp("s"), datetime.datetime(2030, 5, 6, 7, 8, 9)),
}
BY_STEPS = {
    "flags unread": [set_("t"), by("g"), assign("y", add("x", 1))],
    "no statements": [set_("t"), by("g")],
    "FIRST. read": [set_("t"), by("g"), if_(name("first.g"), then=inline(assign("y", num(1))))],
}


@pytest.mark.parametrize("at", [2500, 999, 1000, 2998])  # inside a chunk, at a batch's last and first rows
@pytest.mark.parametrize("step", list(BY_STEPS))
@pytest.mark.parametrize("key", list(WIDE_KEYS))
def test_a_by_comparison_that_fails_ends_the_step_in_both_loops(monkeypatch, key, step, at):
    kind, wide = WIDE_KEYS[key]
    outcome = agree(monkeypatch, BY_STEPS[step], keys_table(kind, wide, at), {})
    assert outcome[0] == "ValueError" and "during BY" in outcome[1]


@pytest.mark.parametrize("step", list(BY_STEPS))
def test_by_keys_that_compare_with_missing_ones_run_to_the_end(monkeypatch, step):
    # Small integers and missing keys beside each other compare without
    # failing: the step runs through.
    outcome = agree(monkeypatch, BY_STEPS[step], keys_table(pa.int64(), 7, 1500), {})
    assert outcome[0] == "tables"


def unreadable_table():
    # A duration column: the output cannot read it.
    return pa.table({"r": pa.array(range(ROWS), pa.int64()),
                     "dur": pa.array([datetime.timedelta(seconds=i) for i in range(ROWS)], pa.duration("s"))})


OUTPUT_STEPS = {
    "output": ([set_("t"), output_stmt()], {}),
    "output on one row": ([set_("t"), if_(eq("r", 2500), then=inline(output_stmt("t2")))], {"targets": ("OUT", "T2")}),
    "output in a loop": ([set_("t"), do("i", 1, 2), output_stmt(), end()], {}),
}


@pytest.mark.parametrize("suppressed", [True, False], ids=["only OUTPUT", "and the implicit output"])
@pytest.mark.parametrize("step", list(OUTPUT_STEPS))
def test_an_output_statement_that_cannot_collect_its_row_fails_as_a_statement(monkeypatch, step, suppressed):
    statements, extra = OUTPUT_STEPS[step]
    options = {"suppress_implicit_output": suppressed, "output_targets": extra.get("targets", ("OUT",))}
    outcome = agree(monkeypatch, statements, unreadable_table(), options)
    assert outcome[0] == "diagnostics"
    # Without implicit output the OUTPUT statement is the first to fail;
    # with it, a row the OUTPUT does not take fails at its end first.
    expected = "statement" if suppressed or step != "output on one row" else "output"
    assert outcome[1][0]["location"] == expected


def test_the_output_that_runs_first_in_a_row_fails_first(monkeypatch):
    # Each row runs OUTPUT B, then OUTPUT A (the loop's second pass), though
    # A's statement comes first; each target keeps a column it cannot read.
    options = {
        "output_targets": ("A", "B"), "suppress_implicit_output": True,
        "effective_output_options": {"A": dataset_options(keep=["r", "dur_a"]),
                                     "B": dataset_options(keep=["r", "dur_b"])},
    }
    statements = [set_("t"), do("i", 1, 2), if_(eq("i", 2), then=inline(output_stmt("a"))),
                  if_(eq("i", 1), then=inline(output_stmt("b"))), end()]
    durations = pa.array([datetime.timedelta(seconds=i) for i in range(ROWS)], pa.duration("s"))
    table = pa.table({"r": pa.array(range(ROWS), pa.int64()), "dur_a": durations, "dur_b": durations})
    outcome = agree(monkeypatch, statements, table, options)
    assert outcome[0] == "diagnostics"
    assert "'dur_b'" in outcome[1][0]["message"]


def test_a_step_whose_rows_reach_no_target_gives_empty_outputs(monkeypatch):
    table = pa.table({"x": pa.array(range(ROWS), pa.float64())})
    outcome = agree(monkeypatch, [set_("t"), assign("y", add("x", 1))], table, {"suppress_implicit_output": True})
    assert outcome[0] == "tables" and all(len(t) == 0 for t in outcome[2].values())


# Memory that runs out: a retained text doubled on every row, in a process
# whose address space leaves room for a few hundred megabytes of it.
OUT_OF_MEMORY = textwrap.dedent("""
    import json, os, resource, sys
    import pyarrow as pa
    import tarnvel_native as tn
    from steps import payload
    from typed_program import assign, call, drop, eq, if_, inline, name, num, retain, set_, string

    statements = [set_("t"), retain("s"), if_(eq("x", num(0)), then=inline(assign("s", string("ab")))),
                  assign("s", call("cats", name("s"), name("s")))]
    if sys.argv[1] == "dropped":
        statements.append(drop("s"))
    step = payload(statements, {"t": pa.table({"x": pa.array(range(40), pa.float64())})})
    with open("/proc/self/statm") as statm:
        size = int(statm.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
    room = size + (1 << 30)
    resource.setrlimit(resource.RLIMIT_AS, (room, room))
    try:
        result = tn.execute_block(step)
        print(json.dumps(["diagnostics", result["diagnostics"]]))
    except BaseException as error:
        print(json.dumps([type(error).__name__, str(error)]))
""")


@pytest.mark.parametrize("shown", ["shown", "dropped"])
@pytest.mark.parametrize("loop", ["frame", "general"])
def test_memory_that_runs_out_ends_the_step_with_a_diagnostic(loop, shown):
    if os.environ.get("LD_PRELOAD"):
        pytest.skip("the sanitizers' runtime reserves address space of its own")
    tests = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, TARNVEL_NATIVE_LOOP=loop,
               PYTHONPATH=os.pathsep.join([tests, *sys.path]))
    done = subprocess.run([sys.executable, "-c", OUT_OF_MEMORY, shown], capture_output=True, text=True, env=env,
                          timeout=300, cwd=tests)
    kind, diagnostics = json.loads(done.stdout.strip().splitlines()[-1])
    assert kind == "diagnostics", diagnostics
    (diagnostic,) = diagnostics
    assert diagnostic["code"] == "RUNTIME_EXPRESSION_EVALUATION_ERROR"
    assert diagnostic["location"] == "statement"
    assert any(words in diagnostic["message"] for words in ("out of memory", "could not allocate", "would exceed"))
