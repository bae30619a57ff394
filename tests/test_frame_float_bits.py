"""Floats in the frame loop bit for bit: NaN operands of both signs (and
with payloads, and signalling) under every operator give the general
loop's NaN, through every road a number takes in the frame loop (a chunk
of rows at a time, a batched tape, a tape run row by row, a lagged tape);
and int64 and float64 input buffers at odd addresses, which the C data
interface allows, are read as any others through those roads (this file
runs under the sanitizer build too, which reports a misaligned load).
"""

from __future__ import annotations

import struct

import pyarrow as pa
import pytest

from exact_outputs import agree
from typed_program import (add, array, assign, by, call, dataset_options, div, do, element_target, end, eq, ge, gt,
                           if_, inline, le, lt, mod, mul, name, ne, neg, num, pow_, retain, set_, string, sub,
                           subscript, sum_, where_cmp)


ROWS = 300  # more than a batched tape's chunk of rows (256)

# Operands by the bits of their doubles.
OPERANDS = {
    "p": 0x7FF8000000000000,   # NaN
    "m": 0xFFF8000000000000,   # NaN with its sign bit set (the default NaN of an invalid operation)
    "pp": 0x7FF8000000000123,  # NaN with a payload
    "mp": 0xFFF8000000000ABC,  # negative NaN with a payload
    "sn": 0x7FF0000000000001,  # signalling NaN
    "one": 0x3FF8000000000000,  # 1.5
    "ninf": 0xFFF0000000000000,  # -inf
    "zero": 0x0000000000000000,
    "mzero": 0x8000000000000000,  # -0.0
}
ARITHMETIC = {"+": add, "-": sub, "*": mul, "/": div, "**": pow_, "mod": mod}
COMPARISONS = {"=": eq, "!=": ne, ">": gt, ">=": ge, "<": lt, "<=": le}


def float64_column(bits: list[int]) -> pa.Array:
    return pa.Array.from_buffers(pa.float64(), len(bits), [None, pa.py_buffer(struct.pack(f"<{len(bits)}Q", *bits))])


def operand_table() -> pa.Table:
    whole = pa.table({each: float64_column([bits] * ROWS) for each, bits in OPERANDS.items()})
    return pa.Table.from_batches(whole.slice(0, 100).to_batches() + whole.slice(100).to_batches())


def pairs():
    names = list(OPERANDS)
    return [(left, right) for left in names for right in names]


def expressions(operand):
    """Every arithmetic operator over every ordered pair of operands, and
    invalid operations (-inf * 0) beside a NaN on either side; `operand`
    reads a name as the road under test reads it."""
    out = []
    for op in ARITHMETIC.values():
        for left, right in pairs():
            out.append(op(operand(left), operand(right)))
    invalid = mul(operand("ninf"), operand("zero"))
    for op in ARITHMETIC.values():
        for other in ("p", "m", "pp", "sn", "one"):
            out.append(op(invalid, operand(other)))
            out.append(op(operand(other), invalid))
    for each in OPERANDS:
        out.append(neg(operand(each)))
    # Chains and deeper tapes: ((l op r) op l) and (l op (r op l)).
    for left, right in (("p", "m"), ("m", "p"), ("pp", "mp"), ("one", "m"), ("sn", "p")):
        for op in (add, mul):
            out.append(op(op(operand(left), operand(right)), operand(left)))
            out.append(op(operand(left), op(operand(right), operand(left))))
    return out


def assignments(operand):
    return [assign(f"y{k}", e) for k, e in enumerate(expressions(operand))]


def written_copies():
    # Names the step writes: no tape reads them from the batch.
    return [assign(f"w_{each}", each) for each in OPERANDS]


HALF = {"p", "pp", "sn", "one", "zero"}

# The roads: what comes before the assignments and how they read a name.
ROADS = {
    # Straight-line assignments of arithmetic: a chunk of rows at a time.
    "chunk": (lambda: [], lambda name: name),
    # RETAIN keeps the step off the chunks: each value a batched tape.
    "batched tape": (lambda: [retain("k")], lambda name: name),
    # Written names: two leaves, chains and long tapes row by row.
    "row by row": (lambda: [retain("k"), *written_copies()], lambda name: f"w_{name}"),
    # Half the names written, half read from the batch: two leaves of
    # either kind, row by row.
    "row by row, beside the batch": (lambda: [retain("k"), *written_copies()],
                                     lambda name: f"w_{name}" if name in HALF else name),
    # lag() of every name: a lagged tape (the first row missing).
    "lagged tape": (lambda: [], lambda name: call("lag", name)),
}


@pytest.mark.parametrize("road", ["chunk", "batched tape", "row by row", "row by row, beside the batch", "lagged tape"])
def test_nan_operands_give_the_general_loops_bits(monkeypatch, road):
    before, operand = ROADS[road]
    outcome = agree(monkeypatch, [set_("t"), *before(), *assignments(operand)], {"t": operand_table()})
    assert outcome[0] == "tables"


@pytest.mark.parametrize("road", ["batched tape", "row by row"])
@pytest.mark.parametrize("symbol", COMPARISONS)
def test_comparisons_of_nan_operands_agree_with_the_general_loop(monkeypatch, road, symbol):
    # No NaN comes out, but NaN goes in: an ordering of NaN fails, which
    # ends the step, so each pair is a step of its own.
    before, operand = ROADS[road]
    names = ["p", "m", "sn", "one", "mzero"]
    for left, right in ((left, right) for left in names for right in names):
        value = COMPARISONS[symbol](operand(left), operand(right))
        agree(monkeypatch, [set_("t"), *before(), assign("y", value)], {"t": operand_table().slice(95, 10)})


# The NaN the general loop gives is the left operand's where it is NaN,
# quieted; else the right operand's; else the default NaN of an invalid
# operation (its sign bit set).
FIRST_NAN = [
    (add("p", "m"), "7ff8000000000000"),
    (add("m", "p"), "fff8000000000000"),
    (mul("p", "m"), "7ff8000000000000"),
    (mul("mp", "pp"), "fff8000000000abc"),
    (add("sn", "m"), "7ff8000000000001"),
    (add("one", "sn"), "7ff8000000000001"),
    (mul(mul("ninf", "zero"), "p"), "fff8000000000000"),
    (mul("p", mul("ninf", "zero")), "7ff8000000000000"),
    (mul("ninf", "zero"), "fff8000000000000"),
    (sub("p", "m"), "7ff8000000000000"),
    (neg("p"), "fff8000000000000"),
]


@pytest.mark.parametrize("road", ["batched tape", "row by row", "row by row, beside the batch"])
@pytest.mark.parametrize("value, bits", FIRST_NAN, ids=[b + f"-{k}" for k, (_, b) in enumerate(FIRST_NAN)])
def test_the_nan_of_an_operation_is_its_left_operands_first(monkeypatch, road, value, bits):
    before, operand = ROADS[road]
    if road != "batched tape":
        value = _renamed(value, operand)
    outcome = agree(monkeypatch, [set_("t"), *before(), assign("y", value)], {"t": operand_table()})
    assert set(outcome[1]["OUT"][1]["y"]) == {bits}


@pytest.mark.parametrize("target, increment, bits", [
    ("p", "m", "7ff8000000000000"), ("m", "p", "fff8000000000000"), ("mp", "sn", "fff8000000000abc"),
    ("one", "mp", "fff8000000000abc"), ("sn", "one", "7ff8000000000001")])
def test_a_sum_statement_gives_its_targets_nan_first(monkeypatch, target, increment, bits):
    # `total + increment;` adds as it is written: the total's NaN first.
    statements = [set_("t"), retain("k"), assign("total", target), sum_("total", increment)]
    outcome = agree(monkeypatch, statements, {"t": operand_table()})
    assert set(outcome[1]["OUT"][1]["total"]) == {bits}


def _renamed(value, operand):
    if isinstance(value, dict) and value.get("tag") == "name":
        return {**value, "name": operand(value["name"])}
    if isinstance(value, dict):
        return {k: _renamed(v, operand) for k, v in value.items()}
    return value


# --- buffers at odd addresses ---------------------------------------------------


def odd_buffer(data: bytes) -> pa.Buffer:
    """`data` in a buffer that starts one byte past an 8-byte boundary."""
    room = bytearray(len(data) + 16)
    whole = pa.py_buffer(room)
    start = (8 - whole.address % 8) % 8 + 1
    room[start:start + len(data)] = data
    buffer = whole.slice(start, len(data))
    assert buffer.address % 8 == 1
    return buffer


def odd_array(values: list, kind: pa.DataType) -> pa.Array:
    """An int64 or float64 array whose data buffer (and validity bitmap)
    lie at odd addresses, with missing values where `values` has None."""
    code = "q" if kind == pa.int64() else "d"
    data = struct.pack(f"<{len(values)}{code}", *(0 if v is None else v for v in values))
    validity = None
    if any(v is None for v in values):
        bits = bytearray((len(values) + 7) // 8)
        for i, v in enumerate(values):
            if v is not None:
                bits[i // 8] |= 1 << (i % 8)
        validity = odd_buffer(bytes(bits))
    array = pa.Array.from_buffers(kind, len(values), [validity, odd_buffer(data)], null_count=-1)
    array.validate(full=True)
    return array


def odd_table(rows: int = 700, batches: int = 3) -> pa.Table:
    """Columns of float64 (f, x with missing values and NaN, y) and int64
    (g sorted groups, h with missing values and integers beyond 2**53) in
    record batches that each hold their own odd-address buffers."""
    out = []
    for b in range(batches):
        start = b * rows // batches
        n = (b + 1) * rows // batches - start
        rows_here = range(start, start + n)
        columns = {
            "f": odd_array([r * 0.5 - 3 for r in rows_here], pa.float64()),
            "x": odd_array([None if r % 7 == 3 else float("nan") if r % 53 == 5 else (r % 11) * 1.25
                            for r in rows_here], pa.float64()),
            "y": odd_array([float(-(r % 5)) for r in rows_here], pa.float64()),
            "g": odd_array([r // 40 for r in rows_here], pa.int64()),
            "h": odd_array([None if r % 9 == 4 else 2**53 + 3 if r % 97 == 1 else r % 13 - 4 for r in rows_here],
                           pa.int64()),
        }
        out.append(pa.RecordBatch.from_arrays(list(columns.values()), names=list(columns)))
    return pa.Table.from_batches(out)


ODD_CASES = {
    # Straight-line statements: loads a chunk of rows at a time.
    "chunk": ([assign("v", add(mul("f", 2), "h")), if_(gt("x", 2), subset=True), assign("w", sub("y", "g"))], {}),
    "chunk with a loop over an array": (
        [array("a", ["f", "x", "y"]), assign("t", 0),
         do("i", 1, 3), if_(call("missing", subscript("a", "i")), then=inline(assign(element_target("a", "i"), 0))),
         assign("t", add("t", subscript("a", "i"))), end()], {}),
    # RETAIN keeps the step off the chunks: batched tapes, lead() and
    # shift() of a name filled a chunk at a time.
    "batched tapes": ([retain("k"), assign("v", add(mul("f", 2), "h")), assign("w", div("x", "y")),
                       assign("u", sub(call("lead", string("f"), 3), call("shift", string("h"), num(-2))))], {}),
    "row by row": ([retain("k"), assign("v", "f"), assign("w", add("v", "x")), assign("u", add("h", "_N_"))], {}),
    "lag": ([assign("v", sub("f", call("lag", "f"))), assign("w", add(call("lag", "h", 2), "x"))], {}),
    "BY groups": ([by("g"), retain("n"), if_(call("missing", "n"), then=inline(assign("n", 0))),
                   assign("n", add("n", "f")), if_(name("last.g"), then=inline(assign("m", "n")))], {}),
    "elements": ([array("a", ["f", "h"]), assign("v", add(subscript("a", 1), subscript("a", 2)))], {}),
    "WHERE= on the output": ([retain("k")], {"effective_output_options": {
        "OUT": dataset_options(where=where_cmp("f", ">", 40))}}),
    "unchanged columns passed through": ([], {}),
}

@pytest.mark.parametrize("case", list(ODD_CASES))
def test_buffers_at_odd_addresses_read_as_any_others(monkeypatch, case):
    statements, options = ODD_CASES[case]
    odd = odd_table()
    outcome = agree(monkeypatch, [set_("t"), *statements], {"t": odd}, **options)
    # The same step over the same values in ordinary buffers.
    plain = pa.Table.from_batches([pa.RecordBatch.from_pylist(b.to_pylist(), schema=b.schema)
                                   for b in odd.to_batches()])
    assert agree(monkeypatch, [set_("t"), *statements], {"t": plain}, **options) == outcome
