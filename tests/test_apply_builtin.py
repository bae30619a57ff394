"""apply() through real steps: the host's callables per row."""

import sys

import pyarrow as pa
import pytest

from builtin_steps import column, failure, run_step
from typed_program import assign, call, string

X = [("in", pa.table({"x": [1.0, 2.0, 3.0]}))]


def double(value):
    return value * 2


def raises(*args):
    raise ValueError("bad")


class Unprintable:
    def __str__(self):
        raise RuntimeError("nope")


class UnprintableError(Exception):
    def __str__(self):
        raise RuntimeError("nope")


def raises_unprintable(*args):
    raise UnprintableError()


def test_calls_per_row_with_positional_arguments():
    seen = []

    def record(*args, **kwargs):
        seen.append((args, kwargs))
        return len(seen)

    registry = {"double": double, "record": record}
    table = run_step(
        [assign("y", call("apply", string("double"), "x")), assign("n", call("apply", string("record"), "x", "y"))],
        X,
        registry,
    )
    assert table.column("y").to_pylist() == [2, 4, 6]
    assert table.column("n").to_pylist() == [1, 2, 3]
    assert seen == [((1, 2.0), {}), ((2, 4.0), {}), ((3, 6.0), {})]


@pytest.mark.parametrize(
    "registry, value, message",
    [
        pytest.param({"f": double}, call("apply", string("F"), "x"), "Unknown apply function: F", id="other_case"),
        pytest.param({"f": double}, call("apply", string(" f"), "x"), "Unknown apply function:  f", id="not_trimmed"),
        pytest.param({"f": 5}, call("apply", string("f")), "Resolved apply target is not callable: f",
                     id="not_callable"),
        pytest.param({"f": raises}, call("apply", string("f"), "x"), "ValueError: bad", id="raises"),
        pytest.param({"f": raises_unprintable}, call("apply", string("f")),
                     "UnprintableError: <exception str() failed>", id="exception_str_raises"),
        pytest.param({"f": lambda: Unprintable()}, call("apply", string("f")),
                     "apply() result conversion failed: RuntimeError: nope", id="unconvertible_result"),
    ],
)
def test_failures(registry, value, message):
    assert failure([assign("y", value)], X, registry).endswith(message)


def test_registry_changes_during_the_step_change_nothing():
    registry = {}

    def meddle(value):
        registry.clear()
        registry["meddle"] = "not callable any more"
        return value

    registry["meddle"] = meddle
    assert column([assign("y", call("apply", string("meddle"), "x"))], "y", X, registry) == [1, 2, 3]


def test_reference_counts_stay_put():
    kept = float("1.5")  # returned on every call: a leaked result would show on it

    def same(*args):
        return kept

    registry = {"same": same}
    before = (sys.getrefcount(same), sys.getrefcount(kept))
    for _ in range(20):
        run_step([assign("y", call("apply", string("same"), "x"))], X, registry)
    assert (sys.getrefcount(same), sys.getrefcount(kept)) == before
