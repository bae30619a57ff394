"""Inputs whose producer runs Python in its release callbacks: every batch
is released, and a call that raises still raises its own exception."""

import sys

import pyarrow as pa
import pytest

import tarnvel_native as tn
from ctypes_stream import PythonReleasedStream
from steps import payload, read_outputs, row_loop_plan
from typed_program import assign, set_

PLAIN = pa.table({"x": [1, 2], "y": ["p", "q"]})
COLLIDING = pa.table({"a": [1, 2], "A": [3, 4]})


@pytest.fixture
def unraisable(monkeypatch):
    """What ctypes could only report as unraisable while the call ran."""
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    return seen


def producers_payload(statements, tables):
    producers = {name: PythonReleasedStream(table) for name, table in tables.items()}
    p = payload(statements, {})
    p["input_streams"] = {name: producer.capsule() for name, producer in producers.items()}
    return p, producers


def assert_all_released(producers, unraisable):
    assert unraisable == []
    for name, producer in producers.items():
        assert producer.callback_errors == [], name
        assert producer.arrays_handed_out > 0, name
        assert producer.everything_released, (name, vars(producer))


@pytest.mark.parametrize(
    "datasets, tables",
    [
        pytest.param(("in",), {"in": COLLIDING}, id="only-input"),
        pytest.param(("first", "second"), {"first": PLAIN, "second": COLLIDING}, id="second-input"),
    ],
)
def test_a_value_error_after_import_is_raised_after_every_release(datasets, tables, unraisable):
    p, producers = producers_payload([set_(*datasets), assign("z", 1)], tables)
    with pytest.raises(ValueError) as info:
        tn.execute_block(p)
    assert str(info.value) == "logical column name collision for 'A': 'a' and 'A'"
    assert_all_released(producers, unraisable)


def test_a_diagnosed_call_releases_every_batch(unraisable):
    # The plan's slot order is checked against the imported columns.
    p, producers = producers_payload([set_("in")], {"in": PLAIN})
    p["execution_plan"] = {"row_loop_plan": row_loop_plan(source_slot_order=["y", "x"])}
    (only,) = tn.execute_block(p)["diagnostics"]
    assert only["code"] == "ROW_LOOP_UNSUPPORTED_PLAN"
    assert_all_released(producers, unraisable)


def test_a_successful_call_releases_every_batch_once_its_outputs_go(unraisable):
    p, producers = producers_payload([set_("in"), assign("z", 1)], {"in": pa.Table.from_batches(
        PLAIN.to_batches() * 3)})
    result = tn.execute_block(p)
    out = read_outputs(result)["OUT"]
    assert out.column("x").to_pylist() == [1, 2] * 3
    del result, out
    assert_all_released(producers, unraisable)
