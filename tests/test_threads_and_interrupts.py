"""Calls that let other Python threads run while their rows execute, that
stop on the user's interrupt (Ctrl-C) with the interrupt raised, and that
give the same results when several run at once."""

from __future__ import annotations

import _thread
import ctypes
import gc
import json
import os
import signal
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pyarrow as pa
import pytest

import tarnvel_native as tn
from ctypes_stream import (ARRAY_RELEASE, GET_LAST_ERROR, GET_NEXT, GET_SCHEMA, SCHEMA_RELEASE, STREAM_RELEASE,
                           ArrowArray, ArrowArrayStream, ArrowSchema, function_address, stream_capsule)
from steps import payload, read_outputs
from typed_program import (add, assign, by, call, do, end, eq, gt, if_, keep, mul, name, retain, set_, string,
                           sum_)

# ---------------------------------------------------------------------------
# An Arrow C stream producer written with ctypes, counting how often the
# engine releases each of its structures.

STRUCT_FORMAT = b"+s"
DOUBLE_FORMAT = b"g"
COLUMN_NAME = b"x"


class CountingProducer:
    """A stream of `batches` batches of one float64 column x holding 1.0,
    each of `rows` rows. Every structure it hands out counts its releases."""

    def __init__(self, batches, rows):
        self.array_releases = [0] * batches
        self.schema_releases = 0
        self.stream_releases = 0
        self._next = 0
        # The callbacks stay alive here: the release fields hold only their
        # addresses.
        self._callbacks = (GET_SCHEMA(self._get_schema), GET_NEXT(self._get_next),
                           GET_LAST_ERROR(lambda stream: None), STREAM_RELEASE(self._release_stream),
                           ARRAY_RELEASE(self._release_array), SCHEMA_RELEASE(self._release_schema),
                           ARRAY_RELEASE(self._release_child), SCHEMA_RELEASE(self._release_child_schema))
        (self._array_release, self._schema_release, child_release,
         child_schema_release) = (function_address(callback) for callback in self._callbacks[4:])
        # Everything the exported structures point to stays alive here.
        self._values = [(ctypes.c_double * rows)(*([1.0] * rows)) for _ in range(batches)]
        self._child_buffers = [(ctypes.c_void_p * 2)(None, ctypes.addressof(v)) for v in self._values]
        self._children = []
        self._child_pointers = []
        for buffers in self._child_buffers:
            child = ArrowArray(length=rows, null_count=0, offset=0, n_buffers=2, n_children=0,
                               buffers=buffers, release=child_release)
            self._children.append(child)
            self._child_pointers.append((ctypes.POINTER(ArrowArray) * 1)(ctypes.pointer(child)))
        self._parent_buffers = (ctypes.c_void_p * 1)(None)
        self._rows = rows
        self._child_schema = ArrowSchema(format=DOUBLE_FORMAT, name=COLUMN_NAME, flags=2,
                                         release=child_schema_release)
        self._child_schemas = (ctypes.POINTER(ArrowSchema) * 1)(ctypes.pointer(self._child_schema))
        self.stream = ArrowArrayStream(*self._callbacks[:4])

    def capsule(self):
        return stream_capsule(self.stream)

    def _get_schema(self, stream, out):
        out[0] = ArrowSchema(format=STRUCT_FORMAT, n_children=1, children=self._child_schemas,
                             release=self._schema_release)
        return 0

    def _get_next(self, stream, out):
        if self._next == len(self._values):
            out[0] = ArrowArray()  # release NULL: the end of the stream
            return 0
        k = self._next
        self._next += 1
        out[0] = ArrowArray(length=self._rows, null_count=0, offset=0, n_buffers=1, n_children=1,
                            buffers=self._parent_buffers, children=self._child_pointers[k],
                            release=self._array_release, private_data=k)
        return 0

    # Each release clears the release field through the pointer the engine
    # passes (its own moved copy), as a release callback must.

    def _release_array(self, array_pointer):
        array = array_pointer.contents
        self.array_releases[array.private_data or 0] += 1
        array.release = None

    def _release_child(self, array_pointer):
        array_pointer.contents.release = None

    def _release_schema(self, schema_pointer):
        self.schema_releases += 1
        schema_pointer.contents.release = None

    def _release_child_schema(self, schema_pointer):
        schema_pointer.contents.release = None

    def _release_stream(self, stream_pointer):
        self.stream_releases += 1
        stream_pointer.contents.release = STREAM_RELEASE()

    def assert_released_once(self):
        gc.collect()
        assert self.array_releases == [1] * len(self._values)
        assert self.schema_releases == 1
        assert self.stream_releases == 1


def producer_step(statements, producer, apply_registry):
    step = payload(statements, {})
    step["input_streams"] = {"t": producer.capsule()}
    step["apply_registry"] = apply_registry
    return step


def test_the_counting_producer_feeds_a_step_and_is_released_once():
    producer = CountingProducer(batches=3, rows=5)
    out = read_outputs(tn.execute_block(producer_step([set_("t"), assign("y", add("x", 1))], producer, {})))["OUT"]
    assert out.to_pydict() == {"x": [1.0] * 15, "y": [2.0] * 15}
    del out  # its unchanged column x keeps the input batches until it goes
    producer.assert_released_once()


# ---------------------------------------------------------------------------
# Interrupts


def long_rows(per_row_work, started_call):
    """A step whose rows take a while each (a DO loop per row); row 1 calls
    apply('started') first, so that the test knows the rows are running."""
    return [
        set_("t"),
        if_(eq("_N_", 1), then=assign("s", call("apply", string("started")))),
        do("i", 1, per_row_work),
        assign("y", add("y", mul("x", "i"))),
        *started_call,
        end(),
    ]


# 40k rows of 2000 loop steps: tens of seconds when nothing interrupts.
LONG_BATCHES, LONG_ROWS, LONG_WORK = 10, 4000, 2000
# From the first row to the exception, on a loaded machine (the rows poll
# every few milliseconds).
PROMPT_SECONDS = 10.0


class Alarm(Exception):
    pass


def _raise_alarm(signum, frame):
    raise Alarm("alarm handler ran")


@pytest.fixture
def usr1_raises_alarm():
    previous = signal.signal(signal.SIGUSR1, _raise_alarm)
    yield
    signal.signal(signal.SIGUSR1, previous)


def interrupt_after(started, send):
    """Sends the interrupt from another thread once `started` is set; returns
    the thread and a list that receives the time it was sent."""
    sent = []

    def interrupter():
        if started.wait(120):
            sent.append(time.monotonic())
            send()

    thread = threading.Thread(target=interrupter, daemon=True)
    thread.start()
    return thread, sent


SENDERS = {
    "interrupt_main": (lambda: _thread.interrupt_main(), KeyboardInterrupt),
    "sigint": (lambda: os.kill(os.getpid(), signal.SIGINT), KeyboardInterrupt),
    "handler_raises": (lambda: os.kill(os.getpid(), signal.SIGUSR1), Alarm),
}


# With apply() in every row the lock is taken back per row and the signal is
# often seen inside the callable's own code; only a KeyboardInterrupt is then
# told apart from an exception the callable raised (which is a diagnostic).
@pytest.mark.skipif(sys.platform == "win32", reason="POSIX signals")
@pytest.mark.parametrize("sender, apply_per_row", [
    ("interrupt_main", False),
    ("sigint", False),
    ("handler_raises", False),
    ("interrupt_main", True),
    ("sigint", True),
])
def test_a_signal_during_the_rows_ends_the_call_with_its_exception(sender, apply_per_row, usr1_raises_alarm):
    send, expected = SENDERS[sender]
    started = threading.Event()
    started_at = []

    def mark_started(*args):
        started_at.append(time.monotonic())
        started.set()
        return 1

    per_row = [assign("z", call("apply", string("echo"), "i"))] if apply_per_row else []
    producer = CountingProducer(LONG_BATCHES, LONG_ROWS)
    step = producer_step(long_rows(LONG_WORK, per_row), producer, {"started": mark_started, "echo": lambda v: v})
    thread, sent = interrupt_after(started, send)
    with pytest.raises(expected):
        tn.execute_block(step)
    ended = time.monotonic()
    thread.join()
    assert sent, "the rows never started"
    # Measured from the first row: the sender itself needs the lock, which
    # the rows must have let go.
    assert ended - started_at[0] < PROMPT_SECONDS
    del step
    producer.assert_released_once()


@pytest.mark.parametrize("sender", ["interrupt_main", "sigint"])
def test_a_signal_ends_a_step_of_the_frame_loop(sender, monkeypatch):
    """The frame loop polls for the interrupt as the general loop does."""
    monkeypatch.delenv("TARNVEL_NATIVE_LOOP", raising=False)  # CI runs the suite with the general loop too
    send, expected = SENDERS[sender]
    producer = CountingProducer(LONG_BATCHES, LONG_ROWS)
    statements = [set_("t"), do("i", 1, LONG_WORK * 20), assign("y", add("y", mul("x", "i"))), end()]
    step = producer_step(statements, producer, {})
    sent = []

    def interrupter():
        time.sleep(0.3)  # the rows are running by then: they take tens of seconds
        sent.append(time.monotonic())
        send()

    thread = threading.Thread(target=interrupter, daemon=True)
    thread.start()
    with pytest.raises(expected):
        tn.execute_block(step)
    ended = time.monotonic()
    thread.join()
    assert sent and ended - sent[0] < PROMPT_SECONDS
    del step
    producer.assert_released_once()


# The apply() tests run through both row loops.
LOOPS = pytest.mark.parametrize("loop", ["frame", "general"])


@LOOPS
def test_keyboard_interrupt_raised_by_an_apply_callable_ends_the_call(loop, monkeypatch):
    """Not an apply() failure (which would become a diagnostic): the user's
    interrupt reaching the callable's code."""
    monkeypatch.setenv("TARNVEL_NATIVE_LOOP", loop)
    calls = []

    def interrupted(value):
        calls.append(value)
        if len(calls) == 3:
            raise KeyboardInterrupt
        return value

    producer = CountingProducer(batches=2, rows=50)
    step = producer_step([set_("t"), assign("y", call("apply", string("f"), "x"))], producer, {"f": interrupted})
    with pytest.raises(KeyboardInterrupt):
        tn.execute_block(step)
    assert len(calls) == 3
    del step
    producer.assert_released_once()


def wait_until_released_once(producer, seconds=30.0):
    """An interrupted call leaves the release of many batches to a thread of
    the engine's: each is released exactly once, soon."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and min(producer.array_releases) == 0:
        time.sleep(0.01)
    producer.assert_released_once()


@LOOPS
@pytest.mark.parametrize("batches", [3, 600])
def test_an_interrupted_call_releases_every_input_batch_once(loop, batches, monkeypatch):
    """A few batches are released before the interrupt leaves the call;
    many are left to the engine's releasing thread (their release callbacks
    here are Python code, which that thread runs holding the lock)."""
    monkeypatch.setenv("TARNVEL_NATIVE_LOOP", loop)

    def interrupted(value):
        raise KeyboardInterrupt

    producer = CountingProducer(batches=batches, rows=4)
    # x passes on: the collected output holds the batches too.
    step = producer_step([set_("t"), assign("y", add("x", 1)),
                          if_(gt("_N_", batches * 2), then=assign("y", call("apply", string("f"), "x")))],
                         producer, {"f": interrupted})
    with pytest.raises(KeyboardInterrupt):
        tn.execute_block(step)
    del step
    if batches < 64:
        producer.assert_released_once()
    else:
        wait_until_released_once(producer)
    # The engine goes on as before.
    again = CountingProducer(batches=2, rows=3)
    out = read_outputs(tn.execute_block(producer_step([set_("t"), assign("y", add("x", 1))], again, {})))["OUT"]
    assert out.column("y").to_pylist() == [2.0] * 6


RELEASED_AT_EXIT_CHILD = r"""
import os, sys
import tarnvel_native as tn
from test_threads_and_interrupts import CountingProducer, producer_step
from typed_program import add, assign, call, set_, string

log = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_APPEND)


class Logged(CountingProducer):
    def _release_array(self, array_pointer):
        os.write(log, b"released\n")
        super()._release_array(array_pointer)


def interrupted(value):
    raise KeyboardInterrupt


producer = Logged(batches=2000, rows=2)
try:
    tn.execute_block(producer_step([set_("t"), assign("y", call("apply", string("f"), "x"))], producer,
                                   {"f": interrupted}))
except KeyboardInterrupt:
    pass
if sys.argv[2] == "fork":
    # A child forked while the batches are being released has no releasing
    # thread: its own exit does not wait for one.
    child = os.fork()
    if child == 0:
        sys.exit(0)
    _, status = os.waitpid(child, 0)
    assert os.waitstatus_to_exitcode(status) == 0
# The interpreter exits at once, while the batches may still be released.
"""


@pytest.mark.parametrize("then", ["exit", "fork"])
def test_the_releases_an_interrupted_call_left_end_before_the_interpreter_exits(then, tmp_path):
    log = tmp_path / "released.log"
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    child = subprocess.run([sys.executable, "-c", RELEASED_AT_EXIT_CHILD, str(log), then], env=environment,
                           capture_output=True, text=True, cwd=os.path.dirname(os.path.abspath(__file__)),
                           timeout=120)
    assert child.returncode == 0, child.stderr[-2000:]
    assert log.read_text().count("released\n") == 2000


@LOOPS
def test_other_exceptions_of_an_apply_callable_still_become_a_diagnostic(loop, monkeypatch):
    monkeypatch.setenv("TARNVEL_NATIVE_LOOP", loop)
    def raises(value):
        raise ValueError("bad")

    producer = CountingProducer(batches=1, rows=3)
    result = tn.execute_block(producer_step([set_("t"), assign("y", call("apply", string("f"), "x"))], producer,
                                            {"f": raises}))
    assert result["diagnostics"][0]["message"].endswith(": ValueError: bad")
    producer.assert_released_once()


# ---------------------------------------------------------------------------
# The lock while rows run


def test_another_python_thread_runs_while_the_rows_run():
    """A helper thread ticks (a short sleep per tick, each needing the lock
    back) while the rows run; the ticks between the first and the last row
    count. A call that kept the lock would allow a handful at most, when the
    callables of those two rows run; about a second of rows allows hundreds."""
    ticks = []
    stop = threading.Event()
    row_times = {}

    def helper():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.001)

    registry = {
        "started": lambda: row_times.setdefault("first", time.monotonic()) and 1,
        "last": lambda: row_times.setdefault("last", time.monotonic()) and 1,
    }
    batches, rows = 2, 2000
    producer = CountingProducer(batches, rows)
    statements = long_rows(1000, []) + [
        if_(eq("_N_", batches * rows), then=assign("s", call("apply", string("last"))))]
    thread = threading.Thread(target=helper, daemon=True)
    thread.start()
    try:
        read_outputs(tn.execute_block(producer_step(statements, producer, registry)))
    finally:
        stop.set()
        thread.join()
    during = [t for t in ticks if row_times["first"] < t < row_times["last"]]
    assert len(during) >= 50, (len(during), row_times["last"] - row_times["first"])


@LOOPS
def test_apply_callables_run_on_the_calling_thread_holding_the_lock(loop, monkeypatch):
    monkeypatch.setenv("TARNVEL_NATIVE_LOOP", loop)
    caller = threading.get_ident()
    gil_check = ctypes.pythonapi.PyGILState_Check
    gil_check.restype = ctypes.c_int
    seen = []

    def work(value):
        # Free use of Python: allocation, a collection, an import, another
        # call into the interpreter's C API.
        seen.append((threading.get_ident(), gil_check()))
        if int(value) % 500 == 0:
            gc.collect()
        import json

        return len(json.dumps({"v": [value] * 3})) + value

    # Another thread keeps the interpreter busy meanwhile.
    stop = threading.Event()

    def busy():
        items = []
        while not stop.is_set():
            items = [str(i) for i in range(100)] + items[:100]

    other = threading.Thread(target=busy, daemon=True)
    other.start()
    try:
        rows = 3000
        table = pa.table({"x": pa.array([float(i) for i in range(rows)])})
        out = read_outputs(tn.execute_block(dict(payload([set_("t"), assign("y", call("apply", string("w"), "x"))],
                                                         {"t": table}), apply_registry={"w": work})))["OUT"]
    finally:
        stop.set()
        other.join()
    expected = [len('{"v": [%r, %r, %r]}' % (float(i), float(i), float(i))) + i for i in range(rows)]
    assert out.column("y").to_pylist() == expected
    assert seen == [(caller, 1)] * rows


# ---------------------------------------------------------------------------
# The import: producers read without the lock, their interrupts


SCHEMA_X = pa.schema([("x", pa.float64())])


def generator_reader(stop, batches=1000):
    """A reader over a Python generator: two batches of ten rows, then
    stop() before each later batch, up to `batches` in all."""
    def produce():
        for k in range(batches):
            if k >= 2:
                stop()
            yield pa.record_batch([pa.array([float(k)] * 10)], schema=SCHEMA_X)

    return pa.RecordBatchReader.from_batches(SCHEMA_X, produce())


def _raise(exception):
    def stop():
        raise exception
    return stop


def _signal_once():
    sent = []

    def stop():
        if not sent:
            sent.append(True)
            signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

    return stop


def reader_step(reader):
    step = payload([set_("t"), assign("y", add("x", 1))], {})
    step["input_streams"] = {"t": reader.__arrow_c_stream__()}
    return step


@pytest.mark.parametrize("stop", [_raise(KeyboardInterrupt), _raise(KeyboardInterrupt("stop reading")), _signal_once()],
                         ids=["raises", "raises_with_a_message", "sigint"])
def test_keyboard_interrupt_inside_a_python_producer_ends_the_call(stop):
    """pyarrow hands the generator's exception on only as its error text;
    the call still ends as the user's interrupt, not as a diagnostic."""
    with pytest.raises(KeyboardInterrupt):
        tn.execute_block(reader_step(generator_reader(stop)))


@pytest.mark.parametrize("exception", [ValueError("KeyboardInterrupt"), ValueError("no\nKeyboardInterrupt"),
                                       RuntimeError("KeyboardInterrupt: not one")])
def test_other_exceptions_of_a_python_producer_still_become_a_diagnostic(exception):
    result = tn.execute_block(reader_step(generator_reader(_raise(exception))))
    (diagnostic,) = result["diagnostics"]
    assert diagnostic["code"] == "RUNTIME_VORN_BRIDGE_ARROW_EXPORT_FAILED"
    assert diagnostic["message"].startswith("Vorn native runtime failed to read input rows: failed to read next "
                                            "record batch: ")
    assert type(exception).__name__ + ": " in diagnostic["message"]


# Producers whose threads run Python code, each in a child process, so that
# a call that waits for a lock it holds fails the test instead of hanging it.
PRODUCER_CHILD = r"""
import io, json, os, signal, sys, threading, time
import pyarrow as pa, pyarrow.csv as pa_csv, pyarrow.dataset as ds, pyarrow.fs as pa_fs
import tarnvel_native as tn
from steps import payload, read_outputs
from typed_program import add, assign, set_

kind, folder = sys.argv[1:]


class LocalThroughPython(pa_fs.FileSystemHandler):
    # Local files opened by Python code, as fsspec's handlers reach remote ones.
    def __init__(self):
        self.local = pa_fs.LocalFileSystem()
    def __eq__(self, other):
        return isinstance(other, LocalThroughPython)
    def __ne__(self, other):
        return not self == other
    def get_type_name(self):
        return "local-through-python"
    def normalize_path(self, path):
        return path
    def get_file_info(self, paths):
        return self.local.get_file_info(paths)
    def get_file_info_selector(self, selector):
        return self.local.get_file_info(selector)
    def open_input_file(self, path):
        return pa.PythonFile(open(path, "rb"), mode="r")
    def open_input_stream(self, path):
        return pa.PythonFile(open(path, "rb"), mode="r")
    def unsupported(self, *args):
        raise NotImplementedError
    create_dir = delete_dir = delete_dir_contents = delete_root_dir_contents = delete_file = unsupported
    move = copy_file = open_output_stream = open_append_stream = unsupported


class EndlessCsv(io.RawIOBase):
    # An endless CSV text of one float column x. At read 200 it sends
    # SIGINT to the main thread, which is in the import by then (the
    # reader reads only a few blocks ahead of the batches taken); after
    # that each read takes 0.1 s, and the text ends 300 reads later: far
    # longer than an interrupt may take.
    def __init__(self):
        super().__init__()
        self.reads, self.sent, self.header, self.ended = 0, [], True, False
        self.idle, self.reading = threading.Condition(), 0
    def readable(self):
        return True
    def readinto(self, buffer):
        with self.idle:
            if self.ended:
                return 0
            self.reading += 1
        try:
            self.reads += 1
            if self.reads == 200:
                self.sent.append(time.monotonic())
                signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
            if self.sent:
                if self.reads > 500:
                    return 0
                time.sleep(0.1)
            text = (b"x\n" if self.header else b"") + b"1.5\n" * (len(buffer) // 4 - 1)
            self.header = False
            buffer[:len(text)] = text
            return len(text)
        finally:
            with self.idle:
                self.reading -= 1
                self.idle.notify_all()


def run(reader):
    step = payload([set_("t"), assign("y", add("x", 1))], {})
    step["input_streams"] = {"t": reader.__arrow_c_stream__()}
    return tn.execute_block(step)


if kind == "endless_csv_interrupted":
    source = EndlessCsv()
    reader = pa_csv.open_csv(pa.PythonFile(source, mode="r"), read_options=pa_csv.ReadOptions(block_size=1 << 14))
    try:
        run(reader)
        outcome = "returned"
    except KeyboardInterrupt:
        outcome = "KeyboardInterrupt"
    ended = time.monotonic()
    # The reader may still be reading ahead: the text ends, and its last
    # read ends before the process does.
    with source.idle:
        source.ended = True
        source.idle.wait_for(lambda: source.reading == 0, timeout=30)
    print(json.dumps({"outcome": outcome, "seconds": ended - source.sent[0] if source.sent else None}), flush=True)
    os._exit(0)
if kind == "csv_file_object":
    path = os.path.join(folder, "x.csv")
    with open(path, "w") as out:
        out.write("x\n" + "1.5\n" * 1_000_000)
    reader = pa_csv.open_csv(open(path, "rb"), read_options=pa_csv.ReadOptions(block_size=1 << 16))
else:
    paths = []
    for k in range(8):
        paths.append(os.path.join(folder, f"part{k}.arrow"))
        table = pa.table({"x": [1.5] * 125_000})
        with pa.OSFile(paths[-1], "wb") as sink, pa.ipc.new_file(sink, table.schema) as writer:
            for batch in table.to_batches(max_chunksize=5000):
                writer.write_batch(batch)
    reader = ds.dataset(paths, format="ipc", filesystem=pa_fs.PyFileSystem(LocalThroughPython())).scanner().to_reader()
out = read_outputs(run(reader))["OUT"]
print(json.dumps({"rows": out.num_rows, "total": sum(out.column("y").to_pylist())}))
"""


def producer_child(kind, folder):
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    child = subprocess.run([sys.executable, "-c", PRODUCER_CHILD, kind, str(folder)], env=environment,
                           capture_output=True, text=True, cwd=os.path.dirname(os.path.abspath(__file__)),
                           timeout=120)
    assert child.returncode == 0, child.stderr[-2000:]
    return json.loads(child.stdout)


@pytest.mark.parametrize("kind", ["csv_file_object", "dataset_over_a_python_file_system"])
def test_a_producer_whose_threads_run_python_code_is_read_to_its_end(kind, tmp_path):
    """pyarrow's readers fetch ahead on threads of their own: reading a
    Python file object, or files a Python file system opens, takes the
    lock there. The import lets it go while it waits for their batches."""
    assert producer_child(kind, tmp_path) == {"rows": 1_000_000, "total": 2_500_000.0}


@pytest.mark.skipif(sys.platform == "win32", reason="POSIX signals")
def test_a_signal_during_a_long_import_ends_the_call(tmp_path):
    """The import polls between batches: the signal comes while the main
    thread takes batches that other threads parse, with no Python code of
    its own to run the signal's handler in."""
    report = producer_child("endless_csv_interrupted", tmp_path)
    assert report["outcome"] == "KeyboardInterrupt"
    assert report["seconds"] is not None, "the import ended before the signal"
    assert report["seconds"] < PROMPT_SECONDS


# ---------------------------------------------------------------------------
# The export


class LongExport:
    """A step whose export takes far longer than its rows: a column passed
    on from 200,000 one-row batches is exported a chunk a batch. Its last
    row's apply() call notes the time."""

    BATCHES = 200_000

    def __init__(self):
        self.table = pa.Table.from_batches(
            pa.table({"x": [i / 7 for i in range(self.BATCHES)]}).to_batches(max_chunksize=1))
        self.last_row = []

    def step(self):
        self.last_row.clear()

        def last():
            self.last_row.append(time.monotonic())
            return 1

        statements = [set_("t"), if_(eq("_N_", self.BATCHES), then=assign("z", call("apply", string("last"))))]
        request = payload(statements, {"t": self.table})
        request["apply_registry"] = {"last": last}
        return request


@pytest.fixture(scope="module")
def long_export():
    """The step, and the seconds from its last row to its return (the
    export, then releasing what it held) when run to its end."""
    export = LongExport()
    tn.execute_block(export.step())
    return export, time.monotonic() - export.last_row[0]


@pytest.mark.skipif(sys.platform == "win32", reason="POSIX signals")
def test_a_signal_during_a_long_export_ends_the_call(long_export):
    """The signal comes shortly after the last row; the call returns in a
    small part of the time the step took from its last row to its return
    when run to its end, so the bound follows the machine's speed."""
    export, after_rows = long_export
    sent = []

    def interrupter():
        deadline = time.monotonic() + 120
        while not export.last_row and time.monotonic() < deadline:
            time.sleep(0.001)
        time.sleep(min(0.05, after_rows / 10))  # into the export
        sent.append(time.monotonic())
        signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

    step = export.step()
    thread = threading.Thread(target=interrupter, daemon=True)
    thread.start()
    with pytest.raises(KeyboardInterrupt):
        tn.execute_block(step)
    ended = time.monotonic()
    thread.join()
    assert export.last_row, "the rows never ended"
    assert ended - sent[0] < 0.75 * after_rows


# ---------------------------------------------------------------------------
# Concurrent calls


def shared_inputs():
    rows = 20000
    a = [float((i * 7919) % 101) / 10 for i in range(rows)]
    return pa.table({"id": pa.array(range(rows), pa.int64()), "a": a, "b": [float(i % 5) for i in range(rows)],
                     "g": [i // 40 for i in range(rows)]})


def fussy(value):
    if value == 7.7:
        raise ValueError(f"no {value}")
    return value * 3


def scale(value):
    return value * 2 + 1


CONCURRENT_STEPS = {
    "assign_filter": [set_("t"), assign("x", add(mul("a", 2), "b")), if_(gt("x", 10), subset=True), keep("id", "x")],
    "apply": [set_("t"), assign("y", call("apply", string("scale"), "a")), keep("id", "y")],
    "apply_raises": [set_("t"), assign("y", call("apply", string("fussy"), "a"))],
    "by_group": [set_("t"), by("g"), retain("total"), if_(name("first.g"), then=assign("total", 0)),
                 assign("total", add("total", "a")), sum_("n", 1), keep("g", "total", "n")],
}


def run_shared(case, table):
    step = payload(CONCURRENT_STEPS[case], {"t": table})
    step["apply_registry"] = {"scale": scale, "fussy": fussy}
    result = tn.execute_block(step)
    if result["diagnostics"]:
        return result["diagnostics"]
    return read_outputs(result)["OUT"].to_pydict()


def test_concurrent_calls_on_shared_inputs_equal_serial_ones():
    table = shared_inputs()
    serial = {case: run_shared(case, table) for case in CONCURRENT_STEPS}
    assert isinstance(serial["apply_raises"], list)  # the raising callable gave its diagnostic
    assert "ValueError: no 7.7" in serial["apply_raises"][0]["message"]

    cases = list(CONCURRENT_STEPS) * 6
    with ThreadPoolExecutor(max_workers=8) as pool:
        results = list(pool.map(lambda case: (case, run_shared(case, table)), cases))
    for case, result in results:
        assert result == serial[case], case


@LOOPS
def test_an_apply_callable_may_run_a_step_of_its_own(loop, monkeypatch):
    """The inner call lets the lock go and takes it back inside the outer
    call's callable, which holds it; both calls' rows stay intact."""
    monkeypatch.setenv("TARNVEL_NATIVE_LOOP", loop)
    inner_table = pa.table({"v": [1.0, 2.0, 3.0]})

    def inner_sum(x):
        out = read_outputs(tn.execute_block(payload([set_("i"), assign("w", mul("v", x))], {"i": inner_table})))
        return sum(out["OUT"].column("w").to_pylist())

    rows = 300
    table = pa.table({"x": [float(i) for i in range(rows)]})
    step = payload([set_("t"), assign("y", call("apply", string("inner"), "x")), assign("z", add("y", 1))],
                   {"t": table})
    step["apply_registry"] = {"inner": inner_sum}
    out = read_outputs(tn.execute_block(step))["OUT"]
    assert out.column("y").to_pylist() == [6.0 * i for i in range(rows)]
    assert out.column("z").to_pylist() == [6.0 * i + 1 for i in range(rows)]


@LOOPS
def test_an_interrupt_of_an_inner_call_ends_the_outer_call_too(loop, monkeypatch):
    monkeypatch.setenv("TARNVEL_NATIVE_LOOP", loop)
    def interrupted(value):
        raise KeyboardInterrupt

    def inner(x):
        step = payload([set_("i"), assign("w", call("apply", string("stop"), "v"))], {"i": pa.table({"v": [x]})})
        step["apply_registry"] = {"stop": interrupted}
        return tn.execute_block(step)  # never returns

    producer = CountingProducer(batches=1, rows=10)
    with pytest.raises(KeyboardInterrupt):
        tn.execute_block(producer_step([set_("t"), assign("y", call("apply", string("inner"), "x"))], producer,
                                       {"inner": inner}))
    producer.assert_released_once()
