"""A text doubled in a DO loop until it reaches the 2 GiB text bound is
refused there, and the step's memory stays within a small multiple of the
bound on the way: sizes are checked before anything is reserved, and a text
argument that is only read is not copied.

Each step runs in a child process, whose peak resident size is read from the
kernel afterwards. The child's address space is capped as well, so that an
engine that copies freely fails the test by running out of memory instead of
taking the whole machine's."""

import json
import os
import subprocess
import sys

import pytest

BOUND = 1 << 31
PEAK_LIMIT = 3 * BOUND
ADDRESS_SPACE_LIMIT = 4 * BOUND

CHILD = r"""
import json, resource, sys
resource.setrlimit(resource.RLIMIT_AS, (int(sys.argv[2]), int(sys.argv[2])))
import pyarrow as pa
from steps import execute
from typed_program import assign, call, concat, do, end, set_, string

body = {
    "concat": assign("s", concat("s", "s")),
    "catx": assign("s", call("catx", string(" "), "s", "s")),
    "tranwrd": assign("s", call("tranwrd", call("lowcase", "s"), string(""), string("\u00e9"))),
}[sys.argv[1]]
result = execute([set_("in"), assign("s", string("ab")), do("i", 1, 40), body, end()], {"in": pa.table({"x": [1]})})
print(json.dumps({
    "diagnostics": result["diagnostics"],
    "peak_bytes": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024,
}))
"""


@pytest.mark.parametrize("variant, function", [("concat", "cat"), ("catx", "catx"), ("tranwrd", "tranwrd")])
def test_a_text_doubled_up_to_the_bound_is_refused_within_a_small_multiple_of_it(variant, function):
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    child = subprocess.run([sys.executable, "-c", CHILD, variant, str(ADDRESS_SPACE_LIMIT)], env=environment,
                           capture_output=True, text=True, cwd=os.path.dirname(os.path.abspath(__file__)))
    assert child.returncode == 0, child.stderr[-2000:]
    report = json.loads(child.stdout)
    (diagnostic,) = report["diagnostics"]
    assert diagnostic["message"] == (
        f"Vorn statement execution failed: assignment expression failed: 'a': "
        f"{function}() result would exceed {BOUND} bytes")
    assert report["peak_bytes"] < PEAK_LIMIT
