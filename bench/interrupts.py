"""How promptly a call stops on Ctrl-C, and how long it keeps other Python
threads waiting for the interpreter lock.

    python bench/interrupts.py [--scale S] [--shape NAME ...] [--layout one|small] [--loop default|general]

For each step shape below, each batch layout of its input (one big batch;
record batches of 1,000 rows) and each loop (the default one, and the
general loop that TARNVEL_NATIVE_LOOP=general selects), the step runs
twice in this process:

1. to its end, while a helper thread ticks (a sleep of half a millisecond
   a tick, each needing the interpreter lock back): the longest time
   between two ticks within the call is the longest time the call kept
   another Python thread waiting;
2. again, with SIGINT sent to the main thread halfway through the phase
   the shape is about (the rows; the export; the import), timed from the
   first run's phase figures. The signal comes from a timer of the kernel,
   so that its moment does not depend on any thread getting the lock. The
   latency is the time from the signal until KeyboardInterrupt leaves
   execute_block. Where the call ends before the signal, it runs again
   with the signal earlier in the phase (twice at most).

The input of each (shape, layout, loop) is sized from runs over the first
rows of a small input so that the phase takes about a second (times
--scale; the whole call at most three), within a cap on its memory. "diagnostic" means that the call returned a diagnostic instead of
raising KeyboardInterrupt; "ended first" that it ended before every signal.

Shapes (x, y floats; s, code texts; g sorted group keys of about 50 rows):
  assign40    40 numeric assignments over x and y into 8 names, 3 kept
  numeric     abs, sqrt, round, max, min, int, floor, ceil, exp, log, mod
  text        upcase, cats, substr, compress of texts
  put_input   t = put(x, best.); n = input(t, best.) + 1
  by_totals   BY g; totals reset on FIRST.g, OUTPUT on LAST.g
  do200       a DO loop of 200 passes a row
  retain      RETAIN tot; tot = tot + x
  lag         x - lag(x), abs(), round(lag(y), 0.1)
  arrays      ARRAY of 8 columns, DO over it: missing to 0, total
  output3     IF/ELSE OUTPUT to two targets and OUTPUT to a third
  where       y2 = x*2 + y with WHERE= (y2 > 10) on the target
  export      floats computed (y, z, w) and x passed on: the export
  text_export upcase(s) and a float computed, s and x passed on: the export
  csv         import from pyarrow's streaming CSV reader (its own blocks of
              1 MiB stand for one big batch: it reads a file no other way)
  generator   import from RecordBatchReader.from_batches(schema, a Python
              generator that builds each batch from Python lists)

This is a benchmark, not a test: nothing is asserted. The figures depend on
the machine and its load.
"""

from __future__ import annotations

import argparse
import ctypes
import gc
import os
import signal
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
sys.path.insert(0, os.path.join(HERE, "..", "build", "python"))

import pyarrow as pa  # noqa: E402
import pyarrow.compute as pc  # noqa: E402
import pyarrow.csv as pa_csv  # noqa: E402

import tarnvel_native as tn  # noqa: E402
from bench import _groups, _hash, _with_missing, _words  # noqa: E402
from steps import row_loop_plan  # noqa: E402
from typed_program import (add, array, assign, by, call, dataset_options, do, element_target, else_, end,  # noqa: E402
                           eq, fmt, gt, if_, inline, mul, name, output_stmt, program, retain, set_, string, sub,
                           subscript, where_cmp)

LAYOUTS = {"one": "one batch", "small": "batches of 1,000"}
LOOPS = {"default": "default loop", "general": "general loop"}
SMALL_BATCH = 1000
# The phase each shape is about: where its signal goes.
ROWS, EXPORT, IMPORT = "rows", "export", "import"


# --------------------------------------------------------------------------
# Inputs, made from the row number with pyarrow.compute.


def floats(index, salt: int, top: float = 10.0):
    return pc.divide(pc.cast(_hash(index, salt), pa.float64()), float(0x1000000) / top)  # [0, top)


def numeric_input(rows: int):
    index = pa.array(range(rows), pa.int64())
    return pa.table({"id": index, "x": floats(index, 1), "y": floats(index, 2)})


def text_input(rows: int):
    index = pa.array(range(rows), pa.int64())
    words = ["alpha", "Beta", "gamma", "Delta", "kappa", "lambda", "Omicron", "sigma", "tau", "upsilon"]
    middle = pc.binary_join_element_wise(
        _words(index, 5, words), pc.cast(pc.bit_wise_and(_hash(index, 6), 0x3FFF), pa.string()),
        _words(index, 7, words), " ")
    s = pc.binary_join_element_wise("  ", middle, " ", "")
    code = pc.binary_join_element_wise(" ", pc.cast(pc.bit_wise_and(_hash(index, 8), 0xFF), pa.string()), "X", "")
    return pa.table({"id": index, "code": code, "s": s, "x": floats(index, 1)})


def grouped_input(rows: int):
    index = pa.array(range(rows), pa.int64())
    return pa.table({"g": _groups(index, 4, 50), "v": floats(index, 3, 1000.0)})


ARRAY_COLUMNS = [f"f{k}" for k in range(1, 9)]


def array_input(rows: int):
    index = pa.array(range(rows), pa.int64())
    columns = {"id": index}
    for k, column in enumerate(ARRAY_COLUMNS):
        columns[column] = _with_missing(floats(index, 500 + k, 1000.0), index, 520 + k, 10)
    return pa.table(columns)


# --------------------------------------------------------------------------
# The shapes: statements, program options, input, the phase the signal goes
# to, and the most rows the input may have (its memory, the outputs' too).


def assign40():
    statements = [set_("t"), assign("v1", add(mul("x", 1.5), "y"))]
    operators = [add, sub, mul]
    for k in range(2, 41):
        target, source = f"v{(k - 1) % 8 + 1}", f"v{(k - 2) % 8 + 1}"
        statements.append(assign(target, operators[k % 3](mul(source, 0.5), add("x", mul("y", 0.25)))))
    return statements, {"effective_output_options": {"OUT": dataset_options(keep=["x", "v1", "v2"])}}


def numeric_builtins():
    statements = [
        set_("t"),
        assign("a", call("abs", sub("x", 5))),
        assign("b", add(call("sqrt", "a"), call("round", "y", 0.01))),
        assign("c", sub(call("max", "x", "y", 3), call("min", "x", "y"))),
        assign("d", add(add(call("int", mul("x", 3)), call("floor", "y")), call("ceil", "x"))),
        assign("e", add(call("exp", sub(0, "a")), call("log", add("a", 1)))),
        assign("f", call("mod", "d", 7)),
    ]
    return statements, {"effective_output_options": {"OUT": dataset_options(keep=["x", "b", "c", "e", "f"])}}


def text_builtins():
    statements = [set_("t"),
                  assign("up", call("upcase", "s")),
                  assign("key", call("cats", "code", string("-"), "s")),
                  assign("part", call("substr", "s", 3, 5)),
                  assign("tight", call("compress", "s"))]
    return statements, {"effective_output_options": {"OUT": dataset_options(keep=["id", "up", "key", "part",
                                                                                  "tight"])}}


def put_input():
    statements = [set_("t"), assign("t", call("put", "x", fmt("best."))),
                  assign("n", add(call("input", "t", fmt("best.")), 1))]
    return statements, {"effective_output_options": {"OUT": dataset_options(keep=["x", "n"])}}


def by_totals():
    statements = [set_("t"), by("g"), retain("total", "n"),
                  if_(name("first.g"), then_do=True), assign("total", 0), assign("n", 0), end(),
                  assign("total", add("total", "v")), assign("n", add("n", 1)),
                  if_(name("last.g"), then=inline(output_stmt()))]
    return statements, {"suppress_implicit_output": True,
                        "effective_output_options": {"OUT": dataset_options(keep=["g", "total", "n"])}}


def do200():
    statements = [set_("t"), assign("total", 0), do("i", 1, 200), assign("total", add("total", mul("x", "i"))),
                  end()]
    return statements, {"effective_output_options": {"OUT": dataset_options(keep=["x", "total"])}}


def retained():
    statements = [set_("t"), retain("tot"), if_(eq("_N_", 1), then=inline(assign("tot", 0))),
                  assign("tot", add("tot", "x"))]
    return statements, {"effective_output_options": {"OUT": dataset_options(keep=["x", "tot"])}}


def lagged():
    statements = [set_("t"), assign("d", sub("x", call("lag", "x"))),
                  assign("e", add(call("abs", "d"), call("round", call("lag", "y"), 0.1)))]
    return statements, {"effective_output_options": {"OUT": dataset_options(keep=["x", "d", "e"])}}


def arrays():
    statements = [set_("t"), array("v", ARRAY_COLUMNS, declared_size=len(ARRAY_COLUMNS)),
                  assign("total", 0),
                  do("i", 1, len(ARRAY_COLUMNS)),
                  if_(call("missing", subscript("v", "i")),
                      then=inline(assign(element_target("v", "i", delimiter="["), 0))),
                  assign("total", add("total", subscript("v", "i"))),
                  end()]
    return statements, {"effective_output_options": {"OUT": dataset_options(keep=["id", "f1", "total"])}}


OUTPUT3_TARGETS = ("HI", "LO", "ALL")


def output3():
    statements = [set_("t"),
                  if_(gt("x", 5), then=inline(output_stmt(OUTPUT3_TARGETS[0]))),
                  else_(inline(output_stmt(OUTPUT3_TARGETS[1]))),
                  output_stmt(OUTPUT3_TARGETS[2])]
    return statements, {"output_targets": OUTPUT3_TARGETS, "suppress_implicit_output": True,
                        "effective_output_options": {t: dataset_options(keep=["id", "x"]) for t in OUTPUT3_TARGETS}}


def target_where():
    statements = [set_("t"), assign("y2", add(mul("x", 2), "y"))]
    return statements, {"effective_output_options": {
        "OUT": dataset_options(keep=["id", "y2"], where=where_cmp("y2", ">", 10))}}


def export_floats():
    statements = [set_("t"), assign("y", mul("x", 1.1)), assign("z", add("x", 0.3)), assign("w", sub("y", "z"))]
    return statements, {"effective_output_options": {"OUT": dataset_options(drop=["id"])}}


def text_export():
    statements = [set_("t"), assign("u", call("upcase", "s")), assign("y", mul("x", 1.1))]
    return statements, {}


def plus_one():
    return [set_("t"), assign("y", add("x", 1))], {}


# name: (label, statements and options, input, phase, most rows)
SHAPES = {
    "assign40": ("40 numeric assignments", assign40, numeric_input, ROWS, 60_000_000),
    "numeric": ("numeric builtins", numeric_builtins, numeric_input, ROWS, 50_000_000),
    "text": ("text builtins upcase/cats/substr/compress", text_builtins, text_input, ROWS, 12_000_000),
    "put_input": ("put() + input()", put_input, numeric_input, ROWS, 30_000_000),
    "by_totals": ("BY totals with FIRST./LAST.", by_totals, grouped_input, ROWS, 80_000_000),
    "do200": ("DO loop of 200 passes a row", do200, numeric_input, ROWS, 40_000_000),
    "retain": ("RETAIN running total", retained, numeric_input, ROWS, 60_000_000),
    "lag": ("lag() with builtins", lagged, numeric_input, ROWS, 50_000_000),
    "arrays": ("arrays + DO", arrays, array_input, ROWS, 20_000_000),
    "output3": ("OUTPUT to 3 targets", output3, numeric_input, ROWS, 30_000_000),
    "where": ("target WHERE=", target_where, numeric_input, ROWS, 60_000_000),
    "export": ("export of computed floats", export_floats, numeric_input, EXPORT, 40_000_000),
    "text_export": ("large text + float output", text_export, text_input, EXPORT, 20_000_000),
    "csv": ("import from a streaming CSV reader", plus_one, numeric_input, IMPORT, 40_000_000),
    "generator": ("import from RecordBatchReader.from_batches(schema, generator)", plus_one, None, IMPORT,
                  30_000_000),
}


# --------------------------------------------------------------------------
# Streams of the input, one for each call (a stream is read once).


class Source:
    """Hands out a fresh input stream of the first `rows` rows."""

    def __init__(self, shape: str, layout: str, rows: int, scratch: str):
        self.shape, self.layout, self.rows = shape, layout, rows
        self.table = None
        self.csv_path = None
        if shape == "generator":
            return
        table = SHAPES[shape][2](rows)
        if shape == "csv":
            self.csv_path = os.path.join(scratch, f"input-{rows}.csv")
            pa_csv.write_csv(table, self.csv_path)
            self.csv_line_bytes = os.path.getsize(self.csv_path) / max(rows, 1)
            return
        if layout == "small":
            table = pa.Table.from_batches(table.to_batches(max_chunksize=SMALL_BATCH), schema=table.schema)
        else:
            table = table.combine_chunks()
        self.table = table

    def stream(self, rows: int):
        if self.shape == "generator":
            return generator_reader(rows, self.layout).__arrow_c_stream__()
        if self.shape == "csv":
            options = pa_csv.ReadOptions()
            if self.layout == "small":
                options.block_size = max(4096, int(self.csv_line_bytes * SMALL_BATCH))
            return pa_csv.open_csv(self.csv_path, read_options=options).__arrow_c_stream__()
        return self.table.slice(0, rows).__arrow_c_stream__()


GENERATOR_SCHEMA = pa.schema([("id", pa.int64()), ("x", pa.float64())])


def generator_reader(rows: int, layout: str):
    size = SMALL_BATCH if layout == "small" else max(rows, 1)

    def piece(first, stop):
        ids = range(first, stop)
        return pa.array(ids, pa.int64()), pa.array([(i * 7919 % 1000) / 100 for i in ids])

    def batches():
        for first in range(0, rows, size):
            stop = min(first + size, rows)
            # A large batch is converted from lists of SMALL_BATCH values at
            # a time: pyarrow holds the lock through one conversion.
            pieces = [piece(at, min(at + SMALL_BATCH, stop)) for at in range(first, stop, SMALL_BATCH)]
            yield pa.record_batch([pa.concat_arrays([p[k] for p in pieces]) for k in (0, 1)],
                                  schema=GENERATOR_SCHEMA)

    return pa.RecordBatchReader.from_batches(GENERATOR_SCHEMA, batches())


# --------------------------------------------------------------------------
# The signal from a timer of the kernel, and the ticking thread.


class _SigEvent(ctypes.Structure):
    # Linux's struct sigevent: the value, the signal, the notification, and
    # (for SIGEV_THREAD_ID) the thread, padded to 64 bytes.
    _fields_ = [("value", ctypes.c_void_p), ("signo", ctypes.c_int), ("notify", ctypes.c_int),
                ("thread_id", ctypes.c_int), ("_pad", ctypes.c_int * 11)]


class _TimeSpec(ctypes.Structure):
    _fields_ = [("sec", ctypes.c_long), ("nsec", ctypes.c_long)]


class _ITimerSpec(ctypes.Structure):
    _fields_ = [("interval", _TimeSpec), ("value", _TimeSpec)]


_SIGEV_THREAD_ID = 4
_CLOCK_MONOTONIC = 1
_TIMER_ABSTIME = 1
_libc = ctypes.CDLL(None, use_errno=True)


class SignalTimer:
    """SIGINT to the main thread at a moment of time.monotonic() (the
    system's monotonic clock), sent by the kernel."""

    def __init__(self):
        self._timer = ctypes.c_void_p()
        event = _SigEvent(signo=signal.SIGINT, notify=_SIGEV_THREAD_ID,
                          thread_id=threading.main_thread().native_id)
        if _libc.timer_create(_CLOCK_MONOTONIC, ctypes.byref(event), ctypes.byref(self._timer)) != 0:
            raise OSError(ctypes.get_errno(), "timer_create")

    def at(self, moment: float):
        whole = int(moment)
        setting = _ITimerSpec(value=_TimeSpec(whole, int((moment - whole) * 1e9)))
        if _libc.timer_settime(self._timer, _TIMER_ABSTIME, ctypes.byref(setting), None) != 0:
            raise OSError(ctypes.get_errno(), "timer_settime")

    def cancel(self):
        _libc.timer_settime(self._timer, 0, ctypes.byref(_ITimerSpec()), None)


class Ticker:
    """A thread that ticks while it runs; the longest gap between ticks
    within a window of time."""

    def __init__(self):
        self.ticks = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        while not self.ticks:
            time.sleep(0.001)

    def _run(self):
        append, now, sleep = self.ticks.append, time.monotonic, time.sleep
        while not self._stop.is_set():
            append(now())
            sleep(0.0005)

    def stop(self):
        self._stop.set()
        self._thread.join()

    def longest_gap(self, start: float, stop: float) -> float:
        inside = [start] + [t for t in self.ticks if start < t < stop] + [stop]
        return max(b - a for a, b in zip(inside, inside[1:]))


# --------------------------------------------------------------------------
# Running a step


def request(shape: str, source: Source, rows: int):
    make = SHAPES[shape][1]
    statements, options = make()
    options = dict(options)
    targets = options.pop("output_targets", ("OUT",))
    return {"native_program_json": program(statements, output_targets=targets, **options),
            "preparation_kind": "none",
            "execution_plan": {"row_loop_plan": row_loop_plan()},
            "input_streams": {"t": source.stream(rows)}}


def drain(result):
    """Reads every output (as a caller would) and lets it go."""
    if result.get("diagnostics"):
        raise RuntimeError(f"the step failed: {result['diagnostics'][0]['message'][:300]}")
    for capsule in result["output_streams"].values():
        pa.RecordBatchReader._import_from_c_capsule(capsule).read_all()


def full_run(shape: str, source: Source, rows: int) -> tuple[dict, float]:
    """(phase seconds, the longest a ticking thread waited) of a run to the end."""
    step = request(shape, source, rows)
    gc.collect()
    ticker = Ticker()
    start = time.monotonic()
    try:
        result = tn.execute_block(step)
        stop = time.monotonic()
    finally:
        ticker.stop()
    metrics = result.get("phase_metrics") or {}
    drain(result)
    del result, step
    phases = {IMPORT: metrics.get("input_import_ms", 0) / 1e3, ROWS: metrics.get("row_execution_ms", 0) / 1e3,
              EXPORT: metrics.get("output_export_ms", 0) / 1e3, "total": stop - start}
    return phases, ticker.longest_gap(start, stop)


def interrupted_run(shape: str, source: Source, rows: int, delay: float, timer: SignalTimer):
    """("raised", latency, longest wait, seconds) when KeyboardInterrupt
    ended the call; ("diagnostic", ...) or ("ended", ...) otherwise."""
    step = request(shape, source, rows)
    gc.collect()
    ticker = Ticker()
    outcome = None
    fired = stop = None
    try:
        try:
            start = time.monotonic()
            fired = start + delay
            timer.at(fired)
            result = tn.execute_block(step)
            stop = time.monotonic()
            timer.cancel()
            outcome = "diagnostic" if result.get("diagnostics") else "ended"
        except KeyboardInterrupt:
            stop = time.monotonic()
            outcome = "raised"
        # A signal that came as the call ended lands here at the latest.
        time.sleep(0.01)
    except KeyboardInterrupt:
        stop = stop or time.monotonic()
        outcome = outcome or "raised"
    finally:
        timer.cancel()
        ticker.stop()
    result = step = None
    gc.collect()
    return outcome, stop - fired, ticker.longest_gap(start, stop), stop - start


def use_loop(loop: str):
    os.environ["TARNVEL_NATIVE_LOOP"] = "general" if loop == "general" else "frame"


def wanted_rows(shape: str, source: Source, scale: float) -> int:
    """Rows for which the shape's phase takes about a second × scale, the
    whole call at most 3 s × scale; within the shape's cap. Timed on the
    first rows of `source`, more of them until the phase takes a while."""
    phase, cap = SHAPES[shape][3], SHAPES[shape][4]
    rows = source.rows if source.csv_path else min(source.rows, 20_000)  # a file is read whole
    while True:
        phases, _ = full_run(shape, source, rows)
        if phases[phase] >= 0.1 or rows >= source.rows:
            break
        rows = min(source.rows, rows * 8)
    per_row_phase = max(phases[phase], 1e-6) / rows
    per_row_total = max(phases["total"], 1e-6) / rows
    wanted = min(1.0 * scale / per_row_phase, 3.0 * scale / per_row_total, cap)
    return max(SMALL_BATCH, int(wanted) // SMALL_BATCH * SMALL_BATCH)


def measure(shape: str, source: Source, rows: int, timer: SignalTimer) -> dict:
    """Runs the step to its end, then with the signal halfway through its
    phase."""
    phases, waited = full_run(shape, source, rows)
    phase = SHAPES[shape][3]
    before = {IMPORT: 0.0, ROWS: phases[IMPORT], EXPORT: phases[IMPORT] + phases[ROWS]}[phase]
    # A call that ended before its signal ran faster than the first run (its
    # memory was the process's already, say): the next signal goes where
    # the phase would lie in a call of the length it took.
    speed = 1.0
    for share in (0.5, 0.4, 0.25):
        outcome, latency, waited_here, took = interrupted_run(shape, source, rows,
                                                              speed * (before + share * phases[phase]), timer)
        waited = max(waited, waited_here)
        if outcome != "ended":
            break
        speed = min(speed, took / phases["total"])
    return {"rows": rows, "phase_seconds": phases[phase], "outcome": outcome, "latency": latency,
            "waited": waited}


# The input each shape is first timed on, a layout at a time.
CALIBRATION_ROWS = 1_000_000


def measure_shape(shape: str, layouts, loops, scale: float, scratch: str, timer: SignalTimer) -> dict:
    """Each (layout, loop) of the shape, sized on a small input, then run on
    one input per layout as large as its loops want."""
    wanted = {}
    for layout in layouts:
        small = Source(shape, layout, min(CALIBRATION_ROWS, SHAPES[shape][4]), scratch)
        for loop in loops:
            use_loop(loop)
            wanted[layout, loop] = wanted_rows(shape, small, scale)
        del small
    results = {}
    for layout in layouts:
        if shape == "csv":  # one file for both loops, which read it whole
            for loop in loops:
                wanted[layout, loop] = min(wanted[layout, other] for other in loops)
        source = Source(shape, layout, max(wanted[layout, loop] for loop in loops), scratch)
        for loop in loops:
            print(f"{shape}, {LAYOUTS[layout]}, {LOOPS[loop]}: {wanted[layout, loop]:,} rows ...", file=sys.stderr,
                  flush=True)
            use_loop(loop)
            results[layout, loop] = measure(shape, source, wanted[layout, loop], timer)
            print(f"  {results[layout, loop]}", file=sys.stderr, flush=True)
        del source
    return results


def cell(result) -> str:
    if result["outcome"] == "raised":
        return f"{result['latency']:.3f} s"
    return "ended first" if result["outcome"] == "ended" else "diagnostic"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--scale", type=float, default=1.0, help="the phases' length, a multiple of 1 s")
    parser.add_argument("--shape", action="append", choices=list(SHAPES))
    parser.add_argument("--layout", action="append", choices=list(LAYOUTS))
    parser.add_argument("--loop", action="append", choices=list(LOOPS))
    args = parser.parse_args()
    shapes = args.shape or list(SHAPES)
    layouts = args.layout or list(LAYOUTS)
    loops = args.loop or list(LOOPS)
    combos = [(layout, loop) for layout in layouts for loop in loops]

    pa.set_cpu_count(1)
    pa.set_io_thread_count(1)
    # A process started in the background inherits SIGINT ignored.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    timer = SignalTimer()
    results = {}
    with tempfile.TemporaryDirectory(prefix="tarnvel-interrupts-") as scratch:
        warm = Source("assign40", "one", 1000, scratch)
        full_run("assign40", warm, 1000)
        for shape in shapes:
            for (layout, loop), result in measure_shape(shape, layouts, loops, args.scale, scratch, timer).items():
                results[shape, layout, loop] = result

    heads = [f"{LAYOUTS[layout]}, {LOOPS[loop]}" for layout, loop in combos]
    print(f"Python {sys.version.split()[0]}, pyarrow {pa.__version__}, {os.cpu_count()} cores, "
          f"load average {os.getloadavg()[0]:.1f}; --scale {args.scale}.\n")
    print("Latency: from SIGINT (halfway through the shape's phase) until KeyboardInterrupt leaves "
          "execute_block:\n")
    print("| step shape | " + " | ".join(heads) + " |")
    print("|---|" + "--:|" * len(combos))
    for shape in shapes:
        print(f"| {SHAPES[shape][0]} | " + " | ".join(cell(results[shape, l, p]) for l, p in combos) + " |")
    print("\nThe longest another Python thread waited for the lock during a call (either run):\n")
    print("| step shape | " + " | ".join(heads) + " |")
    print("|---|" + "--:|" * len(combos))
    for shape in shapes:
        print(f"| {SHAPES[shape][0]} | " + " | ".join(f"{results[shape, l, p]['waited']:.3f} s" for l, p in combos)
              + " |")
    print("\nRows of each input (millions), and the seconds of the shape's phase run to its end:\n")
    print("| step shape | " + " | ".join(heads) + " |")
    print("|---|" + "--:|" * len(combos))
    for shape in shapes:
        print(f"| {SHAPES[shape][0]} | " + " | ".join(
            f"{results[shape, l, p]['rows'] / 1e6:.2f} M, {results[shape, l, p]['phase_seconds']:.1f} s"
            for l, p in combos) + " |")
    worst_latency = max((r["latency"] for r in results.values() if r["outcome"] == "raised"), default=None)
    worst_wait = max(r["waited"] for r in results.values())
    print(f"\nWorst latency: {'—' if worst_latency is None else f'{worst_latency:.3f} s'}; "
          f"calls that did not raise KeyboardInterrupt: "
          f"{sum(r['outcome'] != 'raised' for r in results.values())}; longest wait: {worst_wait:.3f} s.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
