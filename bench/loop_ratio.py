"""The default loop against the general loop over the differential tests'
random programs: the worst ratio of their times.

    .venv/bin/python bench/loop_ratio.py [--seeds N] [--rows N] [--repeat N]

The programs and inputs are those of tests/test_chunk_differential.py
(random straight-line steps over every numeric kind), and of
tests/test_loop_differential.py (random programs with BY groups, DO loops,
arrays, apply() and steps that fail; and its wider leaves), seeds 0 .. N-1
of each. Every input grows to at least --rows rows (10,000 by default) by
repeating each row in place, so that sorted BY keys stay sorted and the
batches keep their share of the rows. Each step runs through both loops
(TARNVEL_NATIVE_LOOP=general for the general one), best of --repeat; only
steps that give output tables through both are compared (the others are
counted). Prints the worst ratio of default-loop time over general-loop
time with the program that gave it, the next worst, and the median.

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


def timed(loop: str, inputs, statements, options, registry, repeat: int):
    """(best seconds, whether the step gave output tables)."""
    os.environ["TARNVEL_NATIVE_LOOP"] = LOOPS[loop]
    best = math.inf
    tables = False
    for _ in range(repeat):
        step = payload(statements, inputs, **options)
        if registry is not None:
            step["apply_registry"] = registry
        start = time.perf_counter()
        try:
            result = tn.execute_block(step)
        except ValueError:
            return math.inf, False
        best = min(best, time.perf_counter() - start)
        tables = not result["diagnostics"]
        del result
    return best, tables


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seeds", type=int, default=150, help="seeds of each generator (default 150)")
    parser.add_argument("--rows", type=int, default=10_000, help="the fewest rows of an input (default 10,000)")
    parser.add_argument("--repeat", type=int, default=3, help="best of N runs (default 3)")
    parser.add_argument("--generator", action="append", choices=list(GENERATORS))
    args = parser.parse_args()

    ratios = []
    skipped = {"empty input": 0, "no tables": 0}
    began = time.perf_counter()
    for generator in args.generator or list(GENERATORS):
        for seed in range(args.seeds):
            inputs, statements, options, registry = GENERATORS[generator](seed, args.rows)
            if inputs["t"].num_rows == 0:
                skipped["empty input"] += 1
                continue
            inputs = {name: grown(table, args.rows) for name, table in inputs.items()}
            default, default_tables = timed("default", inputs, statements, options, registry, args.repeat)
            general, general_tables = timed("general", inputs, statements, options, registry, args.repeat)
            if not (default_tables and general_tables):
                skipped["no tables"] += 1
                continue
            ratios.append((default / general, generator, seed, default, general, inputs["t"].num_rows,
                           statements, options))
        print(f"{generator}: {args.seeds} seeds done", file=sys.stderr, flush=True)

    ratios.sort(key=lambda r: r[0], reverse=True)
    print(f"Python {sys.version.split()[0]}, pyarrow {pa.__version__}; {len(ratios)} steps over at least "
          f"{args.rows:,} rows, best of {args.repeat} in each loop ({time.perf_counter() - began:.0f} s); "
          f"not compared: {skipped['empty input']} with an empty input, {skipped['no tables']} that failed "
          f"in a loop.\n")
    if not ratios:
        return 0
    print(f"Median default/general time: {statistics.median(r[0] for r in ratios):.3f}\n")
    print("| ratio | generator, seed | default loop | general loop | rows |")
    print("|--:|---|--:|--:|--:|")
    for ratio, generator, seed, default, general, rows, _, _ in ratios[:10]:
        print(f"| {ratio:.3f} | {generator} {seed} | {default * 1e3:.2f} ms | {general * 1e3:.2f} ms | {rows:,} |")
    worst = ratios[0]
    print(f"\nWorst default/general time ratio: {worst[0]:.3f} ({worst[1]} seed {worst[2]}), its program "
          f"(statements without their spans, then the program's options):\n")
    print_program(worst[6], worst[7])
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
