"""Arrays laid out as the Arrow C interface lets a producer lay them out,
and as the import accepts them: every buffer at an odd address, and
anything at all under a missing row (values, dictionary keys that index
nothing, and the offsets of a text pointing far outside its data, going
back). What a reader should see of each row stays the same, so a step over
such a table must give what it gives over the plain one."""

from __future__ import annotations

import random
import struct

import pyarrow as pa


def odd_buffer(data: bytes) -> pa.Buffer:
    """`data` in a buffer that starts one byte past an 8-byte boundary."""
    whole = pa.allocate_buffer(len(data) + 16)
    start = (1 - whole.address) % 8
    view = memoryview(whole).cast("B")
    view[start:start + len(data)] = data
    buffer = whole.slice(start, len(data))
    assert buffer.address % 8 == 1
    return buffer


def _copy(buffer: pa.Buffer | None) -> pa.Buffer | None:
    return None if buffer is None else odd_buffer(buffer.to_pybytes())


def _missing_rows(array: pa.Array) -> list[int]:
    return [i for i, valid in enumerate(array.is_valid().to_pylist()) if not valid]


# Bit patterns that no present row of a test table holds: NaNs, huge
# integers, a denormal, and bytes that are no number at all.
GARBAGE = [b"\xff" * 16, b"\x01\x00\x00\x00\x00\x00\xf0\x7f" * 2, b"\x00" * 15 + b"\x80",
           b"\xde\xad\xbe\xef" * 4, b"\x7f" * 16]


def _garbage_fixed(array: pa.Array, rng: random.Random) -> pa.Array:
    buffers = array.buffers()
    width = array.type.bit_width // 8
    values = bytearray(buffers[1].to_pybytes())
    for i in _missing_rows(array):
        at = (array.offset + i) * width
        values[at:at + width] = rng.choice(GARBAGE)[:width]
    return pa.Array.from_buffers(array.type, len(array), [_copy(buffers[0]), odd_buffer(bytes(values))],
                                 null_count=array.null_count, offset=array.offset)


def _garbage_bits(array: pa.Array, rng: random.Random) -> pa.Array:
    buffers = array.buffers()
    bits = bytearray(buffers[1].to_pybytes())
    for i in _missing_rows(array):
        if rng.random() < 0.5:
            at = array.offset + i
            bits[at // 8] ^= 1 << (at % 8)
    return pa.Array.from_buffers(array.type, len(array), [_copy(buffers[0]), odd_buffer(bytes(bits))],
                                 null_count=array.null_count, offset=array.offset)


def _garbage_texts(array: pa.Array, rng: random.Random) -> pa.Array:
    """The texts rebuilt with offsets of their own: each present row's
    where its bytes are, a missing row's often over bytes that are no
    UTF-8, and most offsets between two missing rows far outside the data
    (the first and last stay in it, as pyarrow asks)."""
    large = pa.types.is_large_string(array.type)
    values = array.to_pylist()
    data = bytearray()
    offsets = [0]
    for value in values:
        if value is not None:
            data += value.encode()
        elif rng.random() < 0.5:
            data += rng.choice([b"\xff\xfe", b"\xc3", b"junk", b"\x00" * 9])  # no UTF-8
        offsets.append(len(data))
    far = 2**28 if not large else 2**40
    for k in range(1, len(values)):
        if values[k - 1] is None and values[k] is None and rng.random() < 0.8:
            offsets[k] = rng.choice([far + 16 * k, far, 7 * far // 4 - k, offsets[k] + 3])
    packed = struct.pack(f"<{len(offsets)}{'q' if large else 'i'}", *offsets)
    validity = None
    if array.null_count:
        bits = bytearray((len(values) + 7) // 8)
        for i, value in enumerate(values):
            if value is not None:
                bits[i // 8] |= 1 << (i % 8)
        validity = odd_buffer(bytes(bits))
    return pa.Array.from_buffers(array.type, len(values), [validity, odd_buffer(packed), odd_buffer(bytes(data))],
                                 null_count=array.null_count)


def _garbage_dictionary(array: pa.DictionaryArray, rng: random.Random) -> pa.Array:
    indices = array.indices
    width = indices.type.bit_width // 8
    buffers = indices.buffers()
    keys = bytearray(buffers[1].to_pybytes())
    for i in _missing_rows(array):
        at = (indices.offset + i) * width
        keys[at:at + width] = rng.choice([b"\xff" * 8, b"\x7f" * 8, b"\x00\x01" * 4])[:width]
    odd_indices = pa.Array.from_buffers(indices.type, len(indices), [_copy(buffers[0]), odd_buffer(bytes(keys))],
                                        null_count=indices.null_count, offset=indices.offset)
    return pa.DictionaryArray.from_arrays(odd_indices, array.dictionary, safe=False)


def hostile_array(array: pa.Array, rng: random.Random) -> pa.Array:
    """The same rows in buffers at odd addresses, with garbage under the
    missing ones; types it does not know come back as they are."""
    kind = array.type
    if pa.types.is_dictionary(kind):
        return _garbage_dictionary(array, rng)
    if pa.types.is_string(kind) or pa.types.is_large_string(kind):
        return _garbage_texts(array, rng)
    if pa.types.is_boolean(kind):
        return _garbage_bits(array, rng)
    if (pa.types.is_integer(kind) or pa.types.is_floating(kind) or pa.types.is_temporal(kind)
            or pa.types.is_decimal(kind)):
        return _garbage_fixed(array, rng)
    return array


def hostile_table(table: pa.Table, seed) -> pa.Table:
    """Every column of every batch of `table` through hostile_array()."""
    rng = random.Random(f"hostile {seed}")
    batches = []
    for batch in table.to_batches():
        columns = [hostile_array(column, rng) for column in batch.columns]
        batches.append(pa.RecordBatch.from_arrays(columns, schema=batch.schema))
    return pa.Table.from_batches(batches, schema=table.schema)
