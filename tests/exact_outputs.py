"""Outputs read bit for bit, to compare the frame loop with the general loop
exactly: a float64 cell as the bits of its double (the sign of zero and of
NaN, NaN payloads), an int64 cell as its integer, every other cell as
pyarrow gives it, each column with its type. An integer and a float never
compare equal here, nor 0.0 and -0.0.
"""

from __future__ import annotations

import array as stdarray
import struct
import sys

import pyarrow as pa

from steps import payload, read_outputs

import tarnvel_native as tn


def float_bits(x: float) -> str:
    return f"{struct.unpack('<Q', struct.pack('<d', x))[0]:016x}"


def _plain(value):
    # Floats inside nested cells or other types: still by their bits.
    if isinstance(value, float):
        return ("f", float_bits(value))
    if isinstance(value, list):
        return [_plain(v) for v in value]
    if isinstance(value, dict):
        return {k: _plain(v) for k, v in value.items()}
    return value


def column_cells(array: pa.ChunkedArray | pa.Array) -> list:
    """A column's cells: None where missing, the double's bits (hex) for
    float64, the value for int64, anything else as pyarrow reads it."""
    if isinstance(array, pa.ChunkedArray):
        return [cell for chunk in array.chunks for cell in column_cells(chunk)]
    if pa.types.is_float64(array.type) or pa.types.is_int64(array.type):
        n = len(array)
        raw = array.buffers()[1][array.offset * 8:(array.offset + n) * 8]
        if pa.types.is_float64(array.type):
            # Big-endian hex of each double, all at once.
            words = stdarray.array("Q", bytes(raw))
            if sys.byteorder == "little":
                words.byteswap()
            text = words.tobytes().hex()
            cells = [text[i:i + 16] for i in range(0, 16 * n, 16)]
        else:
            cells = list(struct.unpack(f"<{n}q", raw))
        if array.null_count:
            cells = [c if ok else None for c, ok in zip(cells, array.is_valid().to_pylist())]
        return cells
    return [_plain(v) for v in array.to_pylist()]


def exact_table(table: pa.Table) -> tuple:
    return (str(table.schema), {name: column_cells(table.column(name)) for name in table.column_names})


def exact_outcome(monkeypatch, loop: str, statements, inputs: dict, apply_registry=None, **options):
    """Runs a step in one loop ("general", or "frame") and gives what came
    out: its tables bit for bit, its diagnostics, or the ValueError."""
    monkeypatch.setenv("TARNVEL_NATIVE_LOOP", loop)
    step = payload(statements, inputs, **options)
    if apply_registry is not None:
        step["apply_registry"] = apply_registry
    try:
        result = tn.execute_block(step)
    except ValueError as error:
        return ("ValueError", str(error))
    if result["diagnostics"]:
        return ("diagnostics", result["diagnostics"])
    return ("tables", {name: exact_table(t) for name, t in read_outputs(result).items()})


def agree(monkeypatch, statements, inputs: dict, **options):
    """The frame loop's outcome, checked equal to the general loop's bit for bit."""
    frame = exact_outcome(monkeypatch, "frame", statements, inputs, **options)
    general = exact_outcome(monkeypatch, "general", statements, inputs, **options)
    assert frame == general
    return frame


def floats_of(bits: list) -> list:
    """Cells of column_cells() back as floats (NaN stays NaN)."""
    return [None if b is None else struct.unpack("<d", bytes.fromhex(b)[::-1])[0] for b in bits]
