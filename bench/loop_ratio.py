"""The default loop against the general loop over the differential tests'
random programs: the worst ratio of their times.

    .venv/bin/python bench/loop_ratio.py [--seeds N] [--rows N] [--repeat N] [--least-ms MS]

The programs and inputs are those of tests/test_chunk_differential.py
(random straight-line steps over every numeric kind), and of
tests/test_loop_differential.py (random programs with BY groups, DO loops,
arrays, apply() and steps that fail; and its wider leaves), seeds 0 .. N-1
of each. Every input grows to at least --rows rows (10,000 by default) by
repeating each row in place, so that sorted BY keys stay sorted and the
batches keep their share of the rows. Each step runs through both loops
(TARNVEL_NATIVE_LOOP=general for the general one), the two loops taking
turns, best of at least --repeat runs each (of more for a short step: until
each loop ran it for --least-ms milliseconds in all, at most 200 runs, so
that a step of a fraction of a millisecond is not timed by a run that
found the caches cold), and every step that ends the same way through both
(output tables, a diagnostic, ValueError) is compared. Prints the worst ratio of default-loop
time over general-loop time with the program that gave it (and the worst
among the steps that take the general loop a millisecond or more: a step
that stops or fails on its first rows is timed mostly setting up), the
next worst, and the median.

The generators come from the tests, which import pytest: run this with the
project's environment (.venv), where pytest is installed. This is a
benchmark, not a test: nothing is asserted.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
sys.path.insert(0, os.path.join(HERE, "..", "build", "python"))

import pyarrow as pa  # noqa: E402

import tarnvel_native as tn  # noqa: E402
import test_chunk_differential as chunk_programs  # noqa: E402
import test_loop_differential as loop_programs  # noqa: E402
from steps import payload  # noqa: E402

LOOPS = {"default": "frame", "general": "general"}


def grown(table: pa.Table, rows: int) -> pa.Table:
    """Each row repeated in place until the table has at least `rows`."""
    times = math.ceil(rows / table.num_rows)
    batches = []
    for batch in table.to_batches():
        picks = pa.array([i // times for i in range(batch.num_rows * times)], pa.int64())
        batches.append(batch.take(picks))
    return pa.Table.from_batches(batches, schema=table.schema)


def chunk_step(seed: int, rows: int):
    table, statements, options = chunk_programs.random_step(seed)
    return {"t": table}, statements, options, None


def loop_step(seed: int, rows: int, maker=loop_programs.random_step):
    table, statements, options = maker(seed)
    inputs = {"t": table, "t2": table.drop_columns([c for c in ("x", "s") if c in table.column_names])}
    return inputs, statements, options, loop_programs.APPLY_REGISTRY


GENERATORS = {
    "chunk": chunk_step,
    "loop": loop_step,
    "wider": lambda seed, rows: loop_step(seed, rows, loop_programs.wider_step),
}


def run_once(loop: str, inputs, statements, options, registry):
    """(seconds, how the step ended: "tables", "diagnostic" or
    "ValueError")."""
    os.environ["TARNVEL_NATIVE_LOOP"] = LOOPS[loop]
    step = payload(statements, inputs, **options)
    if registry is not None:
        step["apply_registry"] = registry
    start = time.perf_counter()
    try:
        result = tn.execute_block(step)
        ended = "diagnostic" if result["diagnostics"] else "tables"
    except ValueError:
        ended = "ValueError"
    seconds = time.perf_counter() - start
    result = None
    return seconds, ended


def timed_both(inputs, statements, options, registry, repeat: int, least: float):
    """{loop: (best seconds, how the step ended)}: the loops take turns."""
    best = {loop: math.inf for loop in LOOPS}
    spent = {loop: 0.0 for loop in LOOPS}
    ended = {}
    runs = 0
    while runs < repeat or (runs < 200 and min(spent.values()) < least):
        for loop in LOOPS:
            seconds, ended[loop] = run_once(loop, inputs, statements, options, registry)
            best[loop] = min(best[loop], seconds)
            spent[loop] += seconds
        runs += 1
    return {loop: (best[loop], ended[loop]) for loop in LOOPS}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seeds", type=int, default=300, help="seeds of each generator (default 300)")
    parser.add_argument("--rows", type=int, default=10_000, help="the fewest rows of an input (default 10,000)")
    parser.add_argument("--repeat", type=int, default=3, help="best of at least N runs (default 3)")
    parser.add_argument("--least-ms", type=float, default=20.0,
                        help="runs of each loop until they took this long in all (default 20 ms)")
    parser.add_argument("--generator", action="append", choices=list(GENERATORS))
    args = parser.parse_args()

    ratios = []
    skipped = {"empty input": 0, "ended otherwise": 0}
    began = time.perf_counter()
    for generator in args.generator or list(GENERATORS):
        for seed in range(args.seeds):
            inputs, statements, options, registry = GENERATORS[generator](seed, args.rows)
            if inputs["t"].num_rows == 0:
                skipped["empty input"] += 1
                continue
            inputs = {name: grown(table, args.rows) for name, table in inputs.items()}
            times = timed_both(inputs, statements, options, registry, args.repeat, args.least_ms / 1e3)
            (default, default_end), (general, general_end) = times["default"], times["general"]
            if default_end != general_end:  # the differential tests' business
                skipped["ended otherwise"] += 1
                continue
            ratios.append((default / general, generator, seed, default, general, inputs["t"].num_rows,
                           statements, options, default_end))
        print(f"{generator}: {args.seeds} seeds done", file=sys.stderr, flush=True)

    ratios.sort(key=lambda r: r[0], reverse=True)
    ended = {kind: sum(r[8] == kind for r in ratios) for kind in ("tables", "diagnostic", "ValueError")}
    print(f"Python {sys.version.split()[0]}, pyarrow {pa.__version__}; {len(ratios)} steps over at least "
          f"{args.rows:,} rows ({ended['tables']} giving tables, {ended['diagnostic']} a diagnostic, "
          f"{ended['ValueError']} ValueError), best of at least {args.repeat} runs in each loop "
          f"({time.perf_counter() - began:.0f} s); not compared: {skipped['empty input']} with an empty input, "
          f"{skipped['ended otherwise']} that ended otherwise in the two loops.\n")
    if not ratios:
        return 0
    print(f"Median default/general time: {statistics.median(r[0] for r in ratios):.3f}\n")
    print("| ratio | generator, seed | ended with | default loop | general loop | rows |")
    print("|--:|---|---|--:|--:|--:|")
    for ratio, generator, seed, default, general, rows, _, _, end in ratios[:10]:
        print(f"| {ratio:.3f} | {generator} {seed} | {end} | {default * 1e3:.2f} ms | {general * 1e3:.2f} ms "
              f"| {rows:,} |")
    worst = ratios[0]
    print(f"\nWorst default/general time ratio: {worst[0]:.3f} ({worst[1]} seed {worst[2]}), its program "
          f"(statements without their spans, then the program's options):\n")
    print_program(worst[6], worst[7])
    with_tables = [r for r in ratios if r[8] == "tables"]
    if with_tables:
        print(f"\nWorst among the {len(with_tables)} steps that give tables: {with_tables[0][0]:.3f} "
              f"({with_tables[0][1]} seed {with_tables[0][2]}).")
    # A step that stops or fails early reads few of its rows: its time is
    # mostly setting up, which the default loop spends more on.
    reading = [r for r in ratios if r[4] >= 1e-3]
    if reading and reading[0] is not worst:
        worst = reading[0]
        print(f"\nWorst among the {len(reading)} steps that take the general loop 1 ms or more: {worst[0]:.3f} "
              f"({worst[1]} seed {worst[2]}), its program:\n")
        print_program(worst[6], worst[7])
    return 0


def without_spans(node):
    if isinstance(node, dict):
        return {k: without_spans(v) for k, v in node.items() if k not in ("span", "origin", "call_span", "owner_span")}
    if isinstance(node, list):
        return [without_spans(v) for v in node]
    return node


def print_program(statements, options):
    for statement in statements:
        print(json.dumps(without_spans(statement), default=str))
    print(json.dumps(options, default=str))


if __name__ == "__main__":
    sys.exit(main())
