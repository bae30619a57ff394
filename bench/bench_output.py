"""Rows per second and peak memory of steps whose cost is mostly output:

    python bench/bench_output.py [--case passthrough40|w1] [--rows N]

- passthrough40: 40 columns (10 each of int64, float64, string, timestamp),
  SET with no statements; 1,000,000 rows by default.
- passthrough40_batched: the same in record batches of 65,536 rows.
- w1: `x = a*2 + b; IF x > 10;` keeping id and x; 10,000,000 rows by default.

Each case runs in its own process. Peak growth is the process's peak
resident memory during the step above its resident memory just before it
(the kernel's high-water mark is reset first), beside the Arrow size of the
input and of the output.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
sys.path.insert(0, os.path.join(HERE, "..", "build", "python"))

DEFAULT_ROWS = {"passthrough40": 1_000_000, "passthrough40_batched": 1_000_000, "w1": 10_000_000}


def status_kib(field: str) -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(field)


def reset_peak() -> None:
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")


def input_table(case: str, rows: int):
    import pyarrow as pa
    import pyarrow.compute as pc

    index = pa.array(range(rows), pa.int64())
    hashed = pc.bit_wise_and(pc.multiply(index, 2654435761), 0xFFFFFF)
    if case == "w1":
        return pa.table({"id": index, "a": pc.bit_wise_and(hashed, 15), "b": pc.bit_wise_and(hashed, 7)})
    columns = {}
    for k in range(10):
        varied = pc.bit_wise_xor(hashed, k * 7919)
        columns[f"i{k}"] = varied
        columns[f"f{k}"] = pc.divide(pc.cast(varied, pa.float64()), 1024.0)
        columns[f"s{k}"] = pc.binary_join_element_wise(pa.scalar("item "), pc.cast(pc.bit_wise_and(varied, 4095),
                                                                                      pa.string()), "")
        columns[f"t{k}"] = pc.cast(pc.multiply(varied, 1_000_000), pa.timestamp("us"))
    table = pa.table(columns).combine_chunks()
    if case == "passthrough40_batched":
        return pa.Table.from_batches(table.to_batches(max_chunksize=65_536))
    return table


def statements_for(case: str):
    from typed_program import add, assign, gt, if_, keep, mul, set_

    if case == "w1":
        return [set_("t"), assign("x", add(mul("a", 2), "b")), if_(gt("x", 10), subset=True), keep("id", "x")]
    return [set_("t")]


def measure(case: str, rows: int) -> dict:
    import pyarrow as pa
    import tarnvel_native as tn
    from steps import payload

    table = input_table(case, rows)
    request = payload(statements_for(case), {"t": table})
    reset_peak()
    before = status_kib("VmRSS")
    start = time.perf_counter()
    result = tn.execute_block(request)
    out = pa.RecordBatchReader._import_from_c_capsule(result["output_streams"]["OUT"]).read_all()
    seconds = time.perf_counter() - start
    peak = status_kib("VmHWM")
    assert result["diagnostics"] == [], result["diagnostics"]
    return {"case": case, "rows": rows, "seconds": seconds, "rows_per_s": rows / seconds,
            "peak_growth_mib": (peak - before) / 1024, "input_mib": table.nbytes / 2**20,
            "output_mib": out.nbytes / 2**20, "out_rows": out.num_rows}


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--case", choices=sorted(DEFAULT_ROWS), action="append")
    parser.add_argument("--rows", type=int)
    parser.add_argument("--one", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.one:
        case = args.case[0]
        print(json.dumps(measure(case, args.rows or DEFAULT_ROWS[case])))
        return
    print(f"{'case':<15}{'rows':>12}{'rows/s':>12}{'seconds':>9}{'growth MiB':>12}{'input MiB':>11}"
          f"{'output MiB':>12}{'growth/in':>10}{'growth/out':>11}")
    for case in args.case or sorted(DEFAULT_ROWS):
        command = [sys.executable, __file__, "--one", "--case", case]
        if args.rows:
            command += ["--rows", str(args.rows)]
        r = json.loads(subprocess.run(command, check=True, capture_output=True, text=True).stdout)
        print(f"{case:<15}{r['rows']:>12,}{r['rows_per_s']:>12,.0f}{r['seconds']:>9.2f}{r['peak_growth_mib']:>12.1f}"
              f"{r['input_mib']:>11.1f}{r['output_mib']:>12.1f}{r['peak_growth_mib'] / r['input_mib']:>10.2f}"
              f"{r['peak_growth_mib'] / r['output_mib']:>11.2f}")


if __name__ == "__main__":
    main()
