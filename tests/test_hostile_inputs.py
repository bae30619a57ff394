"""Inputs laid out as a producer may lay them out: every buffer at an odd
address, and garbage under missing rows (values, dictionary keys, the
bytes of a text and offsets that point far outside its data). A step over
such a table gives what it gives over the same rows in plain buffers, in
both loops, and reads nothing the import did not check (which the
sanitizers' run of these tests watches)."""

from __future__ import annotations

import os
import struct

import pyarrow as pa
import pytest

import test_chunk_differential as chunk_differential
import test_loop_differential as loop_differential
from hostile_buffers import hostile_table
from typed_program import assign, call, eq, ge, if_, inline, lt, name, ne, num, set_, string


def _seeds(default: int) -> range:
    return range(int(os.environ.get("TARNVEL_HOSTILE_SEEDS", default)))


def far_offsets_table(rows: int = 4096, large: bool = False) -> pa.Table:
    """Groups of four rows: 'ab', then three missing rows whose offsets go
    to 2**28 and back."""
    offsets = []
    for group in range(rows // 4):
        at = 2 * group
        offsets += [at, at + 2, 2**28, 2**28 + 16]
    offsets.append(2 * (rows // 4))
    validity = bytearray((rows + 7) // 8)
    for i in range(0, rows, 4):
        validity[i // 8] |= 1 << (i % 8)
    kind = pa.large_string() if large else pa.string()
    array = pa.Array.from_buffers(kind, rows, [pa.py_buffer(bytes(validity)),
                                               pa.py_buffer(struct.pack(f"<{rows + 1}{'q' if large else 'i'}", *offsets)),
                                               pa.py_buffer(b"ab" * (rows // 4))], null_count=rows - rows // 4)
    return pa.table({"s": array, "k": pa.array(range(rows), pa.int64())})


TEXT_STEPS = {
    "equal": [set_("t"), if_(eq("s", string("sixteen bytes!!!")), then=inline(assign("y", num(1))))],
    "not equal": [set_("t"), if_(ne("s", string("ab")), then=inline(assign("y", num(1))))],
    "ordered": [set_("t"), if_(lt("s", string("abc")), then=inline(assign("y", num(1))))],
    "text functions": [set_("t"), assign("n", call("length", name("s"))), assign("f", call("find", name("s"), string("b"))),
                       assign("u", call("upcase", name("s"))), assign("c", call("cats", name("s"), string("-")))],
    "passed on": [set_("t"), if_(ge("k", num(0)), subset=True)],
}


@pytest.mark.parametrize("large", [False, True], ids=["string", "large_string"])
@pytest.mark.parametrize("step", list(TEXT_STEPS))
def test_missing_texts_whose_offsets_point_outside_the_data_are_never_read(monkeypatch, step, large):
    table = far_offsets_table(large=large)
    plain = pa.table({"s": pa.array(table.column("s").to_pylist(), table.schema.field("s").type),
                      "k": table.column("k")})
    statements = TEXT_STEPS[step]
    outcome = chunk_differential.agree(monkeypatch, statements, table, {})
    assert chunk_differential.difference(outcome, chunk_differential.agree(monkeypatch, statements, plain, {})) \
        is None


@pytest.mark.parametrize("seed", _seeds(60))
def test_random_straight_line_steps_over_hostile_buffers_agree_bit_for_bit(monkeypatch, seed):
    table, statements, options = chunk_differential.random_step(seed)
    hostile = chunk_differential.agree(monkeypatch, statements, hostile_table(table, seed), options)
    plain = chunk_differential.outcome(monkeypatch, "frame", statements, table, options)
    assert chunk_differential.difference(hostile, plain) is None


@pytest.mark.parametrize("seed", _seeds(60))
def test_random_programs_over_hostile_buffers_agree_with_the_general_loop(monkeypatch, seed):
    table, statements, options = loop_differential.random_step(seed)
    hostile = hostile_table(table, seed)
    frame = loop_differential.outcome(monkeypatch, "frame", statements, hostile, options)
    assert frame == loop_differential.outcome(monkeypatch, "general", statements, hostile, options)
    assert frame == loop_differential.outcome(monkeypatch, "frame", statements, table, options)
