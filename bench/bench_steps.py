"""Rows per second of representative steps: the native engine against a
plain Python row loop and a vectorised pyarrow.compute equivalent, over the
same pyarrow data, with each run's peak memory.

    python bench/bench_steps.py [--rows N] [--case NAME]

Each (case, engine) pair runs in a fresh process so that its peak resident
memory is its own. This is a benchmark, not a test: it asserts only that the
engines agree on the result size.
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
sys.path.insert(0, os.path.join(HERE, "..", "build", "python"))

CASES = ["assign_filter", "by_group", "strings"]
ENGINES = ["native", "python", "pyarrow"]



def data(rows: int):
    import pyarrow as pa
    import pyarrow.compute as pc

    index = pa.array(range(rows), pa.int64())
    # Deterministic pseudo-random values without numpy: a multiplicative hash.
    hashed = pc.bit_wise_and(pc.multiply(index, 2654435761), 0xFFFFFF)
    x = pc.divide(pc.cast(hashed, pa.float64()), float(0xFFFFFF))
    groups = pc.divide(index, 50)  # sorted groups of 50 rows
    names = pc.binary_join_element_wise(pa.scalar("  item "), pc.cast(pc.bit_wise_and(hashed, 1023), pa.string()),
                                        pa.scalar(" "), "")
    return pa.table({"id": index, "g": groups, "x": x, "name": names})


# --- the steps as typed programs ---------------------------------------------

def program_for(case: str):
    from typed_program import (add, assign, by, call, div, gt, if_, inline, mul, name, output_stmt,
                               retain, set_, string, sum_, where)

    if case == "assign_filter":
        return [set_("t"), where(gt("x", 0.5)), assign("y", add(mul("x", 2), 1)), assign("z", div("y", 3))], {}
    if case == "by_group":
        return [set_("t"), by("g"), retain("total"),
                if_(name("first.g"), then=inline(assign("total", 0))),
                assign("total", add("total", "x")),
                sum_("n", 1),
                if_(name("last.g"), then=inline(output_stmt("OUT")))], {"suppress_implicit_output": True}
    if case == "strings":
        return [set_("t"), assign("clean", call("upcase", call("strip", "name"))),
                assign("k", call("length", "clean")),
                assign("label", call("catx", string("-"), "clean", "id"))], {}
    raise ValueError(case)


def run_native(table, case):
    import tarnvel_native as tn
    from steps import payload

    statements, options = program_for(case)
    result = tn.execute_block(payload(statements, {"t": table}, **options))
    assert result["diagnostics"] == [], result["diagnostics"]
    import pyarrow as pa

    out = pa.RecordBatchReader._import_from_c_capsule(result["output_streams"]["OUT"]).read_all()
    return out.num_rows


def run_python(table, case):
    rows = table.to_pylist()
    out = []
    if case == "assign_filter":
        for r in rows:
            if r["x"] > 0.5:
                y = r["x"] * 2 + 1
                out.append({**r, "y": y, "z": y / 3})
    elif case == "by_group":
        total = None
        n = 0
        for i, r in enumerate(rows):
            first = i == 0 or rows[i - 1]["g"] != r["g"]
            last = i + 1 == len(rows) or rows[i + 1]["g"] != r["g"]
            if first:
                total = 0
            total = total + r["x"]
            n += 1
            if last:
                out.append({**r, "total": total, "n": n})
    elif case == "strings":
        for r in rows:
            clean = r["name"].strip().upper()
            out.append({**r, "clean": clean, "k": len(clean), "label": f"{clean}-{r['id']}"})
    import pyarrow as pa

    return pa.Table.from_pylist(out).num_rows


def run_pyarrow(table, case):
    import pyarrow as pa
    import pyarrow.compute as pc

    if case == "assign_filter":
        t = table.filter(pc.greater(table["x"], 0.5))
        y = pc.add(pc.multiply(t["x"], 2), 1)
        t = t.append_column("y", y).append_column("z", pc.divide(y, 3))
        return t.num_rows
    if case == "by_group":
        t = table.group_by("g").aggregate([("x", "sum"), ("x", "count")])
        return t.num_rows
    if case == "strings":
        clean = pc.utf8_upper(pc.utf8_trim_whitespace(table["name"]))
        label = pc.binary_join_element_wise(clean, pc.cast(table["id"], pa.string()), "-")
        t = table.append_column("clean", clean).append_column("k", pc.utf8_length(clean))
        return t.append_column("label", label).num_rows
    raise ValueError(case)


RUNNERS = {"native": run_native, "python": run_python, "pyarrow": run_pyarrow}


def measure(case: str, engine: str, rows: int) -> dict:
    table = data(rows)
    start = time.perf_counter()
    out_rows = RUNNERS[engine](table, case)
    seconds = time.perf_counter() - start
    peak_kib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    return {"rows_per_s": rows / seconds, "seconds": seconds, "out_rows": out_rows, "peak_mib": peak_kib / 1024}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--case", choices=CASES, action="append")
    parser.add_argument("--one", nargs=2, metavar=("CASE", "ENGINE"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.one:
        print(json.dumps(measure(args.one[0], args.one[1], args.rows)))
        return

    print(f"{args.rows:,} rows per run; each run in its own process\n")
    print(f"{'case':<14}{'engine':<9}{'rows/s':>14}{'seconds':>10}{'peak MiB':>10}{'vs python':>11}{'vs pyarrow':>12}")
    for case in args.case or CASES:
        results = {}
        for engine in ENGINES:
            line = subprocess.run([sys.executable, __file__, "--rows", str(args.rows), "--one", case, engine],
                                  check=True, capture_output=True, text=True).stdout
            results[engine] = json.loads(line)
        sizes = {r["out_rows"] for e, r in results.items() if not (case == "by_group" and e == "pyarrow")}
        assert len(sizes) == 1, f"engines disagree on {case}: {results}"
        for engine in ENGINES:
            r = results[engine]
            vs_python = r["rows_per_s"] / results["python"]["rows_per_s"]
            vs_pyarrow = r["rows_per_s"] / results["pyarrow"]["rows_per_s"]
            print(f"{case:<14}{engine:<9}{r['rows_per_s']:>14,.0f}{r['seconds']:>10.3f}{r['peak_mib']:>10.1f}"
                  f"{vs_python:>10.2f}x{vs_pyarrow:>11.2f}x")
        print()


if __name__ == "__main__":
    main()
