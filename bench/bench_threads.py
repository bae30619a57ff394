"""Threads and the interpreter lock: how execute_block shares the machine.

    python bench/bench_threads.py [--rows N] [--calls K] [--threads 1,2,4,8]

1. Throughput: N threads each run the same small step
   (x = a*2 + b; IF x > 10; KEEP id x) on a table of their own, K calls
   each; the figure is rows per second over all threads, and its ratio to
   one thread. Calls that hold the interpreter lock throughout cannot beat
   one thread; calls that let it go scale with the cores. "cores busy" is
   the process's CPU time over the wall time: on a machine shared with other
   work it shows how many cores the threads actually got.
2. Progress: a pure-Python thread counts in a loop, alone and then while the
   main thread runs one call; the figure is its count rate during the call
   as a share of its rate alone.

This is a benchmark, not a test: it asserts only that every call produced
the expected number of rows. The figures depend on the machine and its load.
"""

from __future__ import annotations

import argparse
import os
import resource
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
sys.path.insert(0, os.path.join(HERE, "..", "build", "python"))

import pyarrow as pa  # noqa: E402
import pyarrow.compute as pc  # noqa: E402

import tarnvel_native as tn  # noqa: E402
from steps import payload  # noqa: E402
from typed_program import add, assign, gt, if_, keep, mul, set_  # noqa: E402

STATEMENTS = [set_("t"), assign("x", add(mul("a", 2), "b")), if_(gt("x", 10), subset=True), keep("id", "x")]


def table(rows: int, seed: int):
    index = pa.array(range(rows), pa.int64())
    hashed = pc.bit_wise_and(pc.multiply(pc.add(index, seed), 2654435761), 0xFFFF)
    a = pc.divide(pc.cast(hashed, pa.float64()), 4096.0)  # 0 .. 16
    b = pc.cast(pc.bit_wise_and(hashed, 7), pa.float64())
    expected = pc.sum(pc.greater(pc.add(pc.multiply(a, 2.0), b), 10.0)).as_py()
    return pa.table({"id": index, "a": a, "b": b}), expected


def run_step(data, expected):
    result = tn.execute_block(payload(STATEMENTS, {"t": data}))
    assert result["diagnostics"] == [], result["diagnostics"]
    out = pa.RecordBatchReader._import_from_c_capsule(result["output_streams"]["OUT"]).read_all()
    assert out.num_rows == expected, (out.num_rows, expected)


def cpu_seconds() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def throughput(threads: int, rows: int, calls: int) -> tuple[float, float]:
    """(rows per second over all threads, each running `calls` steps on its
    own table; the cores busy meanwhile, as process CPU time over wall time)."""
    tables = [table(rows, seed) for seed in range(threads)]
    start_line = threading.Barrier(threads + 1)
    failures = []

    def worker(data, expected):
        start_line.wait()
        try:
            for _ in range(calls):
                run_step(data, expected)
        except BaseException as error:  # noqa: BLE001 - reported below
            failures.append(error)

    workers = [threading.Thread(target=worker, args=pair) for pair in tables]
    for w in workers:
        w.start()
    start_line.wait()
    began = time.perf_counter()
    cpu_began = cpu_seconds()
    for w in workers:
        w.join()
    elapsed = time.perf_counter() - began
    cpu = cpu_seconds() - cpu_began
    if failures:
        raise failures[0]
    return threads * calls * rows / elapsed, cpu / elapsed


def counting_rate(stop: threading.Event, seconds_hint: float | None = None) -> tuple[int, float]:
    count = 0
    began = time.perf_counter()
    while not stop.is_set():
        for _ in range(1000):
            count += 1
        if seconds_hint is not None and time.perf_counter() - began >= seconds_hint:
            break
    return count, time.perf_counter() - began


def progress(rows: int) -> tuple[float, float]:
    """(share of a counting thread's rate kept during a call, the call's seconds)."""
    data, expected = table(rows, 0)
    run_step(data, expected)  # warm up imports and caches

    alone = {}

    def count_alone():
        alone["count"], alone["seconds"] = counting_rate(threading.Event(), seconds_hint=1.0)

    t = threading.Thread(target=count_alone)
    t.start()
    t.join()
    alone_rate = alone["count"] / alone["seconds"]

    stop = threading.Event()
    during = {}
    ready = threading.Event()

    def count_during():
        ready.set()
        during["count"], during["seconds"] = counting_rate(stop)

    t = threading.Thread(target=count_during)
    t.start()
    ready.wait()
    began = time.perf_counter()
    run_step(data, expected)
    call_seconds = time.perf_counter() - began
    stop.set()
    t.join()
    during_rate = during["count"] / during["seconds"]
    return during_rate / alone_rate, call_seconds


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--calls", type=int, default=2)
    cores = os.cpu_count() or 1
    default_threads = sorted({1, 2, 4, 8, cores})
    parser.add_argument("--threads", default=",".join(map(str, default_threads)))
    args = parser.parse_args()
    counts = [int(n) for n in args.threads.split(",")]
    if 1 not in counts:
        counts.insert(0, 1)

    print(f"cores: {cores}, load average: {os.getloadavg()[0]:.1f}, rows per table: {args.rows:,}, "
          f"calls per thread: {args.calls}")
    single = None
    for n in counts:
        rate, busy = throughput(n, args.rows, args.calls)
        if n == 1:
            single = rate
        print(f"threads {n:2d}: {rate / 1e6:7.2f} M rows/s  {rate / single:5.2f}x one thread"
              f"  (target >= {max(1.0, n / 2):.1f}x)  cores busy {busy:4.1f}")
    share, seconds = progress(args.rows)
    print(f"python thread progress during a {seconds:.2f} s call: {share * 100:.0f}% of its rate alone")


if __name__ == "__main__":
    main()
