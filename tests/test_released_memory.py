"""Memory goes back once a step's outputs are released, whatever the
layout of the input's batches: the engine keeps no more than its pool of
released buffers (at most 256 MiB), and that only for about 10 seconds.

A step over many small batches once left each batch's copy of its floats
(snapped to their short decimals) in a small allocation of the heap's,
which the allocator kept resident after the outputs went. The step runs in
a child process, whose resident size is read from /proc/self/statm."""

import json
import os
import subprocess
import sys

import pytest

CHILD = r"""
import gc, json, os, sys, time
import pyarrow as pa
import pyarrow.compute as pc
from steps import execute, read_outputs
from typed_program import set_

columns, rows, batch_rows = (int(a) for a in sys.argv[1:])
page = os.sysconf("SC_PAGE_SIZE")


def resident():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * page


index = pa.array(range(rows), pa.int64())
# Floats that snapping changes: each batch's values are copied for the output.
table = pa.table({f"f{k}": pc.divide(pc.cast(index, pa.float64()), 7.0 + k) for k in range(columns)})
table = pa.Table.from_batches(table.to_batches(max_chunksize=batch_rows))
read_outputs(execute([set_("t")], {"t": table.slice(0, batch_rows)}))  # loads what a first call loads
gc.collect()
before = resident()
outputs = read_outputs(execute([set_("t")], {"t": table}))
assert outputs["OUT"].num_rows == rows
held = resident() - before
del outputs
gc.collect()
# The pool gives a buffer back 10 seconds after its release: 12 seconds at
# most, sooner once the figure is down.
deadline = time.monotonic() + 12
while True:
    time.sleep(0.5)
    left = resident() - before
    if left < held / 8 or time.monotonic() > deadline:
        break
print(json.dumps({"held": held, "left": left}))
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")
def test_memory_of_released_outputs_of_small_batches_goes_back():
    columns, rows, batch_rows = 12, 1_500_000, 1000  # 144 MB of floats in 1,500 batches
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    child = subprocess.run([sys.executable, "-c", CHILD, str(columns), str(rows), str(batch_rows)],
                           env=environment, capture_output=True, text=True,
                           cwd=os.path.dirname(os.path.abspath(__file__)), timeout=300)
    assert child.returncode == 0, child.stderr[-2000:]
    report = json.loads(child.stdout)
    copied = columns * rows * 8
    assert report["held"] > copied / 2  # the outputs' copies were resident
    assert report["left"] < copied / 8, report
