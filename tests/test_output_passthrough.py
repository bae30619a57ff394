"""Source columns that reach an output unchanged leave as the input's own
buffers (a window on each input batch, one chunk per batch), copied only
where the output's rules change a value; rows kept by a filter are copied
in ranges. Either way the output's values, types and diagnostics are the
ones the copying export gives, and the input is released once the output
goes."""

import datetime
import gc

import pyarrow as pa
import pytest

import tarnvel_native as tn
from ctypes_stream import PythonReleasedStream
from steps import execute, payload, read_outputs
from typed_program import delete, gt, if_, le, set_

# Every kind that leaves without a copy, with missing values placed so that
# batches cut at odd rows start inside a byte of the validity bitmap.
ROWS = 203


def _value(kind, i):
    if i % 7 == 3 or i % 11 == 5:
        return None
    return {
        "i": i * 3 - 300,
        "f": i * 0.25,  # quarters: snapping leaves them as they are
        "s": ["a", "\u00e9t\u00e9", "", "\u65e5\u672c\u8a9e", "x" * (i % 5)][i % 5],
        "b": i % 3 == 0,
        "ts": i * 1_000_003,
        # The first and last days of the years the output holds as dates among them.
        "d": [datetime.date(1, 1, 1), datetime.date(9999, 12, 31)][i % 2] if i % 13 == 0
        else datetime.date(1970, 1, 1) + datetime.timedelta(days=i * 97 - 5000),
    }[kind]


KINDS = {"i": pa.int64(), "f": pa.float64(), "s": pa.string(), "b": pa.bool_(),
         "ts": pa.timestamp("us", tz="UTC"), "d": pa.date32()}
TABLE = pa.table({kind: pa.array([_value(kind, i) for i in range(ROWS)], type) for kind, type in KINDS.items()})


def _batches(table, cuts):
    """The table as batches cut at `cuts`; each later batch's arrays start at
    an offset into the whole table's buffers."""
    bounds = [0, *cuts, table.num_rows]
    return pa.Table.from_batches([b for lo, hi in zip(bounds, bounds[1:]) for b in table.slice(lo, hi - lo).to_batches()])


LAYOUTS = {
    "one_batch": lambda t: t,
    "odd_cuts": lambda t: _batches(t, [13, 77, 150]),
    "a_batch_of_one_row": lambda t: _batches(t, [1, 2, 130]),
}


def _data_buffers(column):
    return {chunk.buffers()[-1].address for chunk in column.chunks if chunk.buffers()[-1] is not None}


@pytest.mark.parametrize("layout", LAYOUTS.values(), ids=LAYOUTS.keys())
def test_unchanged_columns_leave_as_the_input_buffers(layout):
    table = layout(TABLE)
    out = read_outputs(execute([set_("t")], {"t": table}))["OUT"]
    assert out.schema == pa.schema(list(zip(KINDS, KINDS.values())))
    assert out.to_pydict() == TABLE.to_pydict()
    for kind in KINDS:
        assert _data_buffers(out.column(kind)) <= _data_buffers(table.column(kind)), kind


# Floats that snapping changes: 0.1 + 0.2 shows as 0.3, -0.0 as 0.0, 1e-300
# as 0.0. Only the batches holding one are copied.
FLOAT_BATCHES = [[0.5, None, 2.25], [0.1 + 0.2, 7.0], [1.0, None], [-0.0], [1e-300, 8.0, 0.75]]
SNAPPED = [0.5, None, 2.25, 0.3, 7.0, 1.0, None, 0.0, 0.0, 8.0, 0.75]


def test_float_batches_are_copied_only_where_snapping_changes_a_value():
    table = pa.Table.from_batches([pa.record_batch({"f": pa.array(b, pa.float64())}) for b in FLOAT_BATCHES])
    out = read_outputs(execute([set_("t")], {"t": table}))["OUT"]
    assert out.schema == pa.schema([("f", pa.float64())])
    assert out.column("f").to_pylist() == SNAPPED
    shared = [chunk.buffers()[1].address in _data_buffers(table.column("f")) for chunk in out.column("f").chunks]
    assert shared == [True, False, True, False, False]


@pytest.mark.parametrize("layout", LAYOUTS.values(), ids=LAYOUTS.keys())
def test_copied_float_batches_keep_their_missing_values_and_chunks(layout):
    """Every batch holds a float that snapping changes, so every one is
    copied (the copies of a column lie in one buffer), with missing values
    in batches that start inside a byte of the input's bitmap and end inside
    one of the copy's."""
    missing = [i % 7 == 3 or i % 11 == 5 for i in range(ROWS)]
    # i / 10 + 1e-13 shows as i / 10.
    values = [None if missing[i] else i / 10 + 1e-13 for i in range(ROWS)]
    table = layout(pa.table({"f": pa.array(values, pa.float64())}))
    out = read_outputs(execute([set_("t")], {"t": table}))["OUT"]
    assert out.column("f").to_pylist() == [None if missing[i] else i / 10 for i in range(ROWS)]
    assert [len(chunk) for chunk in out.column("f").chunks] == [len(chunk) for chunk in table.column("f").chunks]
    assert [chunk.null_count for chunk in out.column("f").chunks] == [
        chunk.null_count for chunk in table.column("f").chunks]
    assert not _data_buffers(out.column("f")) & _data_buffers(table.column("f"))


def _string_array(offsets, data, validity=None):
    buffers = [None if validity is None else pa.py_buffer(bytes(validity)),
               pa.py_buffer(pa.array(offsets, pa.int32()).buffers()[1]), pa.py_buffer(data)]
    return pa.Array.from_buffers(pa.string(), len(offsets) - 1, buffers)


BAD_TEXT = ("Vorn native runtime failed to export output streams: UnicodeDecodeError: 'utf-8' codec can't decode "
            "byte {byte} in position 0: {reason}")


@pytest.mark.parametrize(
    "batches, outcome",
    [
        # Bytes that are not UTF-8 in a missing element are never read.
        pytest.param([_string_array([0, 1, 3, 4], b"a\xff\xfeb", validity=[0b101])], ["a", None, "b"],
                     id="bad-bytes-in-a-missing-element"),
        # Two elements that split one character: the bytes together are well-formed, each text is not.
        pytest.param([_string_array([0, 1, 2], b"\xc3\xa9")], BAD_TEXT.format(byte="0xc3", reason="unexpected end of data"),
                     id="a-character-split-between-elements"),
        pytest.param([_string_array([0, 2], b"\xc3\xa9"), _string_array([0, 1, 2], b"z\xff")],
                     BAD_TEXT.format(byte="0xff", reason="invalid start byte"), id="bad-bytes-in-a-later-batch"),
        pytest.param([_string_array([0, 2, 5], b"\xc3\xa9\xe6\x97\xa5")], ["\u00e9", "\u65e5"],
                     id="characters-whole-in-each-element"),
    ],
)
def test_texts_are_checked_as_the_copying_export_checks_them(batches, outcome):
    table = pa.Table.from_batches([pa.record_batch({"s": batch}) for batch in batches])
    result = execute([set_("t")], {"t": table})
    if isinstance(outcome, str):
        assert [d["message"] for d in result["diagnostics"]] == [outcome]
    else:
        assert read_outputs(result)["OUT"].column("s").to_pylist() == outcome


# A text column long enough to be checked in blocks (of 65,536 rows), whose
# missing elements keep bytes of their own (as pyarrow's kernels leave
# them), some of them at a block's edges: the column still leaves as the
# input's buffers. Only a missing element at the column's own end, whose
# bytes no present text bounds, makes it a copy.
LONG_ROWS = 70_000


def _texts_missing_with_bytes(missing):
    texts = [f"t{i % 97}" for i in range(LONG_ROWS)]
    offsets, data = [0], bytearray()
    for text in texts:
        data += text.encode()
        offsets.append(len(data))
    validity = bytearray(b"\xff" * ((LONG_ROWS + 7) // 8))
    for i in missing:
        validity[i // 8] &= ~(1 << (i % 8))
    return _string_array(offsets, bytes(data), validity), [None if i in missing else t for i, t in enumerate(texts)]


@pytest.mark.parametrize("missing, handed_on", [
    pytest.param({3, 65_535, 65_536, 65_537}, True, id="at-block-edges"),
    pytest.param({0, 65_535, LONG_ROWS - 1}, False, id="at-the-column-ends"),
])
def test_long_text_columns_with_bytes_in_missing_elements(missing, handed_on):
    array, expected = _texts_missing_with_bytes(missing)
    table = pa.table({"s": array})
    out = read_outputs(execute([set_("t")], {"t": table}))["OUT"]
    assert out.column("s").to_pylist() == expected
    assert (_data_buffers(out.column("s")) <= _data_buffers(table.column("s"))) == handed_on


def _date32(days, missing=()):
    validity = pa.array([i not in missing for i in range(len(days))]).buffers()[1]
    return pa.Array.from_buffers(pa.date32(), len(days), [validity, pa.array(days, pa.int32()).buffers()[1]],
                                 null_count=len(missing))


BEYOND_9999 = ("Vorn native runtime failed to export output streams: ValueError: year 10000 is out of range")


# Days outside the years 1 to 9999 take the decoder's road, whatever the
# filter, as before: under a missing element they are never read; a
# present one fails the export.
@pytest.mark.parametrize("loop", ["frame", "general"])
@pytest.mark.parametrize("statements", [[], [if_(gt("i", 0), subset=True)]], ids=["all_rows", "filtered"])
@pytest.mark.parametrize(
    "days, missing, outcome",
    [
        pytest.param([0, 2**31 - 1, 2932896], {1}, [datetime.date(1970, 1, 1), None, datetime.date(9999, 12, 31)],
                     id="beyond-under-a-missing-element"),
        pytest.param([0, 2932897, 1], set(), BEYOND_9999, id="the-day-after-9999"),
    ],
)
def test_dates_beyond_the_years_1_to_9999_take_the_decoders_road(days, missing, outcome, statements, loop,
                                                                 monkeypatch):
    monkeypatch.setenv("TARNVEL_NATIVE_LOOP", loop)
    table = pa.table({"i": pa.array([1, 2, 3]), "d": _date32(days, missing)})
    result = execute([set_("t"), *statements], {"t": table})
    if isinstance(outcome, str):
        assert [d["message"] for d in result["diagnostics"]] == [outcome]
    else:
        out = read_outputs(result)["OUT"]
        assert out.schema == pa.schema([("i", pa.int64()), ("d", pa.date32())])
        assert out.column("d").to_pylist() == outcome


def _kept(table, keep):
    rows = [row for row in table.to_pylist() if keep(row)]
    return {name: [row[name] for row in rows] for name in table.column_names}


# Subsetting IF and DELETE leave gaps: the kept rows' values are copied in
# ranges, the first and last rows of batches among them.
FILTERS = {
    "if_i_above": ([if_(gt("i", 0), subset=True)], lambda row: row["i"] is not None and row["i"] > 0),
    # A missing value is below every number: those rows go too.
    "delete_f_up_to": ([if_(le("f", 10), then=delete())], lambda row: row["f"] is not None and row["f"] > 10),
    "if_b": ([if_("b", subset=True)], lambda row: row["b"] is True),
}


@pytest.mark.parametrize("loop", ["frame", "general"])
@pytest.mark.parametrize("layout", LAYOUTS.values(), ids=LAYOUTS.keys())
@pytest.mark.parametrize("statements, keep", FILTERS.values(), ids=FILTERS.keys())
def test_rows_kept_by_a_filter_keep_their_values_and_types(statements, keep, layout, loop, monkeypatch):
    monkeypatch.setenv("TARNVEL_NATIVE_LOOP", loop)
    table = layout(TABLE)
    out = read_outputs(execute([set_("t"), *statements], {"t": table}))["OUT"]
    assert out.schema == pa.schema(list(zip(KINDS, KINDS.values())))
    expected = _kept(table, keep)
    assert out.to_pydict() == expected


# Kinds the output copies as the decoder reads them: dictionary-encoded
# texts (missing keys and missing entries among them; or texts only, which
# leave at once between the missing rows) leave as texts, date64 as date32
# (milliseconds within a day dropped, before 1970 too).
DECODED = {
    "dict": (pa.DictionaryArray.from_arrays(
        pa.array([i % 4 if i % 9 else None for i in range(ROWS)], pa.int8()),
        pa.array(["alpha", None, "\u00e9t\u00e9", ""])), pa.string()),
    "dict_texts": (pa.DictionaryArray.from_arrays(
        pa.array([(i * 7) % 5 if i % 13 else None for i in range(ROWS)], pa.int16()),
        pa.array(["north", "s\u00fcd", "", "ost", "west"])), pa.string()),
    "d64": (pa.array([None if i % 10 == 3 else (i * 40 - 3000) * 86_400_000 + (i * 7_777_777) % 86_400_000
                      for i in range(ROWS)], pa.date64()), pa.date32()),
}


@pytest.mark.parametrize("loop", ["frame", "general"])
@pytest.mark.parametrize("layout", LAYOUTS.values(), ids=LAYOUTS.keys())
@pytest.mark.parametrize("statements, keep", FILTERS.values(), ids=FILTERS.keys())
def test_decoded_kinds_kept_by_a_filter_keep_their_values(statements, keep, layout, loop, monkeypatch):
    monkeypatch.setenv("TARNVEL_NATIVE_LOOP", loop)
    table = TABLE
    for name, (array, _) in DECODED.items():
        table = table.append_column(name, array)
    table = layout(table)
    out = read_outputs(execute([set_("t"), *statements], {"t": table}))["OUT"]
    expected = _kept(table, keep)
    for name, (_, output_type) in DECODED.items():
        assert out.schema.field(name).type == output_type
        assert out.column(name).to_pylist() == expected[name], name


def _decimal128(coefficients, precision, scale):
    """decimal128 values from their coefficients (None: missing), any the
    16 bytes hold, beyond the type's precision too."""
    missing = {i for i, c in enumerate(coefficients) if c is None}
    data = b"".join((c or 0).to_bytes(16, "little", signed=True) for c in coefficients)
    validity = pa.array([c is not None for c in coefficients]).buffers()[1] if missing else None
    return pa.Array.from_buffers(pa.decimal128(precision, scale), len(coefficients), [validity, pa.py_buffer(data)],
                                 null_count=len(missing))


# A decimal column leaves as pyarrow.array() builds it from the values'
# decimal objects: decimal128 of the column's scale and of the digits the
# longest value needs, at least the scale; past 38 digits decimal256.
DECIMALS = {
    "cents": ([i * 137 - 9000 if i % 6 else None for i in range(ROWS)], 24, 2),
    "whole": ([(i % 3) * 10 ** (i % 12) for i in range(ROWS)], 38, 0),
    "leading_zeros": ([i % 7 - 3 for i in range(ROWS)], 10, 5),
    "zeros": ([0] * ROWS, 12, 3),
    "widest": ([10 ** 37 * (i % 9 + 1) * (-1) ** i for i in range(ROWS)], 38, 1),
    "past_38_digits": ([10 ** 38 if i == 150 else i for i in range(ROWS)], 38, 2),
}


@pytest.mark.parametrize("loop", ["frame", "general"])
@pytest.mark.parametrize("layout", LAYOUTS.values(), ids=LAYOUTS.keys())
@pytest.mark.parametrize("statements, keep", [([], lambda row: True), *FILTERS.values()],
                         ids=["all_rows", *FILTERS.keys()])
@pytest.mark.parametrize("coefficients, precision, scale", DECIMALS.values(), ids=DECIMALS.keys())
def test_decimal_columns_leave_as_pyarrow_builds_their_values(coefficients, precision, scale, statements, keep,
                                                               layout, loop, monkeypatch):
    monkeypatch.setenv("TARNVEL_NATIVE_LOOP", loop)
    table = layout(TABLE.append_column("dec", _decimal128(coefficients, precision, scale)))
    out = read_outputs(execute([set_("t"), *statements], {"t": table}))["OUT"]
    expected = pa.array(_kept(table, keep)["dec"])
    assert out.schema.field("dec").type == expected.type
    assert out.column("dec").to_pylist() == expected.to_pylist()


def test_outputs_are_read_after_the_input_table_is_gone():
    table = _batches(pa.table({kind: TABLE.column(kind).combine_chunks() for kind in KINDS}), [50, 51])
    result = execute([set_("t")], {"t": table})
    del table
    gc.collect()
    out = read_outputs(result)["OUT"]
    del result
    gc.collect()
    assert out.to_pydict() == TABLE.to_pydict()


def test_the_input_is_released_once_when_the_output_goes():
    producer = PythonReleasedStream(_batches(TABLE, [100]))
    p = payload([set_("t")], {})
    p["input_streams"] = {"t": producer.capsule()}
    result = tn.execute_block(p)
    out = read_outputs(result)["OUT"]
    del result
    gc.collect()
    # The output's columns are windows on the input batches.
    assert producer.arrays_released < producer.arrays_handed_out
    assert out.to_pydict() == TABLE.to_pydict()
    del out
    gc.collect()
    assert producer.callback_errors == []
    assert producer.everything_released
    assert producer.arrays_released == producer.arrays_handed_out == 2
