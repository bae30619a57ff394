"""Input streams end to end: pyarrow tables and record batch readers handed to
execute_block as Arrow C stream capsules, their columns decoded into the values
a step reads, and the refusals and import failures reported as diagnostics.

Decoded values are observed through the step itself: copied to new columns,
turned into text with cat(), tested with missing(), or carried unchanged to
the output."""

import datetime as dt
import decimal
import gc
import math

import pyarrow as pa
import pytest

import tarnvel_native as tn
from ctypes_stream import PythonReleasedStream
from steps import diagnostic, payload, read_outputs, run_one
from typed_program import assign, by, call, delete, gt, if_, keep, set_, stop, string

D = decimal.Decimal
LIST = pa.list_(pa.int64())
BAD_ROW = "Vorn output projection failed: invalid source binding for logical column 'x' (source_id=SourceId(0), slot=0): "


def reader(schema, batches):
    return pa.RecordBatchReader.from_batches(schema, iter(batches))


def as_texts(source, column="x"):
    """Each row of `column` as the step reads it: its text, None when missing."""
    out = run_one(
        [set_("in"), assign("c", call("cat", column)), assign("m", call("missing", column)), keep("c", "m")],
        {"in": source},
    )
    return [None if missing else text for text, missing in zip(out["c"], out["m"])]


def run_result(statements, source, **kw):
    return tn.execute_block(payload(statements, {"in": source}, **kw))


def date32(*days):
    return pa.array(list(days), pa.int32()).cast(pa.date32())


def smallest_decimal128():
    """Decimal128(38, 0) holding -2**127, which no precision-checked builder makes."""
    data = (-(2**127)).to_bytes(16, "little", signed=True) + (5).to_bytes(16, "little", signed=True)
    return pa.Array.from_buffers(pa.decimal128(38, 0), 2, [None, pa.py_buffer(data)])


def float16(*values):
    return pa.array(list(values), pa.float32()).cast(pa.float16())


# ---------------------------------------------------------------------------
# Decoding every supported type


@pytest.mark.parametrize(
    "array, expected",
    [
        pytest.param(pa.nulls(2), [None, None], id="null"),
        pytest.param(pa.array([True, False, None]), ["true", "false", None], id="bool"),
        pytest.param(pa.array([-128, 127, None], pa.int8()), ["-128", "127", None], id="int8"),
        pytest.param(pa.array([-32768, None], pa.int16()), ["-32768", None], id="int16"),
        pytest.param(pa.array([-(2**31), None], pa.int32()), ["-2147483648", None], id="int32"),
        pytest.param(pa.array([-(2**63), None], pa.int64()), ["-9223372036854775808", None], id="int64"),
        pytest.param(pa.array([255, None], pa.uint8()), ["255", None], id="uint8"),
        pytest.param(pa.array([65535, None], pa.uint16()), ["65535", None], id="uint16"),
        pytest.param(pa.array([2**32 - 1, None], pa.uint32()), ["4294967295", None], id="uint32"),
        pytest.param(pa.array([2**64 - 1, 2**63, None], pa.uint64()),
                     ["18446744073709551615", "9223372036854775808", None], id="uint64-largest"),
        # Widened exactly: 0.1 as a float32 is not 0.1 as a float64.
        pytest.param(pa.array([float("nan"), float("-inf"), 0.1, None], pa.float32()),
                     ["NaN", "-inf", "0.10000000149011612", None], id="float32"),
        pytest.param(pa.array([2.5, None], pa.float64()), ["2.5", None], id="float64"),
        pytest.param(pa.array(["caf\u00e9", " a ", None]), ["caf\u00e9", " a ", None], id="utf8"),
        pytest.param(pa.array(["x", None], pa.large_string()), ["x", None], id="large-utf8"),
        pytest.param(date32(0, -719162, 95026236, -96465292, None),
                     ["1970-01-01", "0001-01-01", "+262142-12-31", "-262143-01-01", None], id="date32-range-ends"),
        pytest.param(pa.array([86399999, -86400001, -1, None], pa.int64()).cast(pa.date64()),
                     ["1970-01-01", "1969-12-30", "1969-12-31", None], id="date64-floor"),
        pytest.param(pa.array([0, 86399, None], pa.int32()).cast(pa.time32("s")),
                     ["00:00:00", "23:59:59", None], id="time32-s-bounds"),
        pytest.param(pa.array([D("0.0000012345"), D("-0.0000012345"), D(0), None], pa.decimal128(10, 10)),
                     ["0.0000012345", "-0.0000012345", "0.0000000000", None], id="decimal-scale-10-over-5-digits"),
        pytest.param(pa.array([D("0E-7"), D("1.0000000"), None], pa.decimal128(8, 7)),
                     ["0.0000000", "1.0000000", None], id="decimal-scale-7-over-0"),
        pytest.param(pa.array([D("123.45"), D("-1.00"), None], pa.decimal128(5, 2)),
                     ["123.45", "-1.00", None], id="decimal-scale-2"),
        pytest.param(smallest_decimal128(), ["-170141183460469231731687303715884105728", "5"],
                     id="decimal-smallest-128-bit"),
        pytest.param(pa.DictionaryArray.from_arrays(pa.array([1, None, 0, 1], pa.int32()), pa.array(["a", "b"])),
                     ["b", None, "a", "b"], id="dictionary-int32-utf8"),
        pytest.param(pa.DictionaryArray.from_arrays(pa.array([2, 0], pa.uint8()), pa.array([5, None, -7], pa.int16())),
                     ["-7", "5"], id="dictionary-uint8-int16"),
        pytest.param(pa.DictionaryArray.from_arrays(pa.array([1, 0], pa.int64()), pa.array(["a", None])),
                     [None, "a"], id="dictionary-null-entry"),
        pytest.param(pa.DictionaryArray.from_arrays(pa.array([0, None], pa.int8()), date32(95026236)),
                     ["+262142-12-31", None], id="dictionary-date32"),
    ],
)
def test_decoded_values(array, expected):
    assert as_texts(pa.table({"x": array})) == expected


@pytest.mark.parametrize(
    "array, expected",
    [
        pytest.param(pa.array([1, -1, None], pa.timestamp("ms", tz="Europe/Berlin")),
                     pa.array([1, -1, None], pa.timestamp("ms", tz="Europe/Berlin")), id="timestamp-zone-name"),
        pytest.param(pa.array([5, None], pa.timestamp("s", tz="+02:00")),
                     pa.array([5, None], pa.timestamp("s", tz="+02:00")), id="timestamp-zone-offset"),
        pytest.param(pa.array([2**62, None], pa.timestamp("ns")), pa.array([2**62, None], pa.timestamp("ns")),
                     id="timestamp-no-zone"),
        # Time64 counts are neither checked nor converted at decoding.
        pytest.param(pa.array([-5, 86_400_000_001, None], pa.int64()).cast(pa.time64("us")),
                     pa.array([-5, 86_400_000_001, None], pa.int64()).cast(pa.time64("us")), id="time64-us-raw"),
        pytest.param(pa.array([1, None], pa.int64()).cast(pa.time64("ns")),
                     pa.array([1, None], pa.int64()).cast(pa.time64("ns")), id="time64-ns-raw"),
        pytest.param(pa.array([86399999, 0, None], pa.int32()).cast(pa.time32("ms")),
                     pa.array([dt.time(23, 59, 59, 999000), dt.time(0), None], pa.time64("us")), id="time32-ms"),
        pytest.param(pa.array([0.5, None], pa.float32()), pa.array([0.5, None], pa.float64()), id="float32"),
    ],
)
def test_values_copied_to_a_new_column(array, expected):
    copied = tn.execute_block(payload([set_("in"), assign("y", "x"), keep("y")], {"in": pa.table({"x": array})}))
    assert read_outputs(copied)["OUT"]["y"].combine_chunks().equals(expected)


def test_float32_nan_stays_nan():
    (copied,) = run_one([set_("in"), assign("y", "x"), keep("y")],
                        {"in": pa.table({"x": pa.array([float("nan")], pa.float32())})})["y"]
    assert math.isnan(copied)


# ---------------------------------------------------------------------------
# Offsets, bitmaps, chunks and batches


def mixed_table(rows=21):
    return pa.table(
        {
            "i": pa.array([None if k % 3 == 0 else k for k in range(rows)], pa.int32()),
            "b": pa.array([None if k % 4 == 1 else k % 2 == 0 for k in range(rows)]),
            "s": pa.array([None if k % 5 == 2 else f"s{k}" for k in range(rows)]),
            "d": pa.array([None if k % 3 == 1 else f"v{k % 4}" for k in range(rows)]).dictionary_encode(),
            "dt": pa.array([None if k % 7 == 3 else dt.date(2000, 1, 1 + k) for k in range(rows)]),
            "ls": pa.array([None if k % 2 else "x" * k for k in range(rows)], pa.large_string()),
            "dec": pa.array([None if k % 5 == 0 else D(k) / 100 for k in range(rows)], pa.decimal128(6, 2)),
            "t": pa.array([None if k % 4 == 0 else k * 1000 for k in range(rows)], pa.int32()).cast(pa.time32("ms")),
            "u": pa.array([None if k % 8 == 5 else 2**40 + k for k in range(rows)], pa.uint64()),
            "l": pa.array([None if k % 6 == 4 else list(range(k % 3)) for k in range(rows)], LIST),
        }
    )


def copies_and_passes_through(source, expected):
    """Runs a step over `source` that copies every scalar column, and checks
    both the copies and the columns themselves against `expected`."""
    scalar = [c for c in expected.column_names if c != "l"]
    out = run_one([set_("in"), *[assign(f"{c}_copy", c) for c in scalar]], {"in": source})
    for column in expected.column_names:
        assert out[column] == expected[column].to_pylist(), column
    for column in scalar:
        assert out[f"{column}_copy"] == expected[column].to_pylist(), column


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda: mixed_table(), id="whole"),
        pytest.param(lambda: mixed_table().slice(3, 13), id="sliced-table-offset-3"),
        pytest.param(lambda: mixed_table().slice(9, 1), id="sliced-table-one-row"),
        pytest.param(lambda: mixed_table().to_batches()[0].slice(5, 11), id="sliced-record-batch"),
        pytest.param(lambda: pa.concat_tables([mixed_table().slice(1, 6), mixed_table().slice(11, 7)]),
                     id="chunks-of-sliced-tables"),
    ],
)
def test_offsets_and_unaligned_bitmaps(make):
    data = make()
    expected = data if isinstance(data, pa.Table) else pa.Table.from_batches([data])
    source = data if isinstance(data, pa.Table) else reader(data.schema, [data])
    copies_and_passes_through(source, expected)


def test_columns_chunked_at_different_rows():
    source = pa.table(
        {
            "a": pa.chunked_array([[1, None, 3], [4], [5, 6, None]]),
            "s": pa.chunked_array([["a"], [None, "c", "d", "e"], ["f", None]]),
        }
    )
    out = run_one([set_("in"), assign("a2", "a"), assign("s2", "s"), assign("n", "_N_")], {"in": source})
    assert out == {
        "a": [1, None, 3, 4, 5, 6, None],
        "s": ["a", None, "c", "d", "e", "f", None],
        "a2": [1, None, 3, 4, 5, 6, None],
        "s2": ["a", None, "c", "d", "e", "f", None],
        "n": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0],
    }


def test_a_decode_failure_names_the_row_within_its_sliced_array():
    days = date32(0, 1, 2, 95026237, 3)  # the fourth is one day past the range
    result = run_result([set_("in")], pa.table({"x": days}).slice(1, 3))
    assert diagnostic(result)["message"] == BAD_ROW + "failed to decode date32 value at row 2"


THREE_ZERO_TWO = pa.schema([("k", pa.int64()), ("s", pa.string()), ("l", LIST)])


def three_zero_two():
    return reader(
        THREE_ZERO_TWO,
        [
            pa.record_batch([pa.array([1, 1, 2]), pa.array(["a", None, "c"]), pa.array([[1], [], None], LIST)],
                            schema=THREE_ZERO_TWO),
            pa.RecordBatch.from_pylist([], schema=THREE_ZERO_TWO),
            pa.record_batch([pa.array([2, 3]), pa.array(["d", "e"]), pa.array([[4, 5], [6]], LIST)],
                            schema=THREE_ZERO_TWO),
        ],
    )


def test_batches_of_three_zero_and_two_rows():
    statements = [
        set_("in"),
        by("k"),
        assign("n", "_N_"),
        assign("s2", "s"),
        assign("f", "first.k"),
        assign("last", "last.k"),
    ]
    out = run_one(statements, {"in": three_zero_two()})
    assert out["k"] == [1, 1, 2, 2, 3]
    assert out["n"] == [1.0, 2.0, 3.0, 4.0, 5.0]
    assert out["s2"] == ["a", None, "c", "d", "e"]
    assert out["l"] == [[1], [], None, [4, 5], [6]]
    # The BY snapshots look across the dropped batch: 2 at row 3 continues row 2.
    assert out["f"] == [True, False, True, False, True]
    assert out["last"] == [False, True, False, True, True]


def test_nested_cells_carry_the_global_row():
    statements = [set_("in"), if_(gt("_N_", 3), then=assign("y", call("sum", "l", 1)))]
    message = diagnostic(run_result(statements, three_zero_two()))["message"]
    assert message.endswith(
        "nested source cell access is unsupported for scalar conversion (source_id=SourceId(0), row=3, slot=2)"
    ), message


def test_a_stream_without_batches():
    schema = pa.schema([("x", pa.int32()), ("s", pa.string()), ("l", LIST)])
    result = tn.execute_block(payload([set_("in"), assign("y", "x")], {"in": reader(schema, [])}))
    out = read_outputs(result)["OUT"]
    assert out.num_rows == 0
    assert out.column_names == ["x", "s", "l", "y"]
    assert out.schema.field("s").type == pa.string()
    assert out.schema.field("l").type == LIST


# ---------------------------------------------------------------------------
# Refusals


@pytest.mark.parametrize(
    "array, text",
    [
        pytest.param(float16(1.5, None), "unsupported Arrow source column type for native cursor: Float16",
                     id="float16"),
        pytest.param(float16(None, None), "unsupported Arrow source column type for native cursor: Float16",
                     id="float16-all-null"),
        pytest.param(pa.array([b"a", None], pa.binary()),
                     "unsupported Arrow source column type for native cursor: Binary", id="binary"),
        pytest.param(pa.array([b"a"], pa.large_binary()),
                     "unsupported Arrow source column type for native cursor: LargeBinary", id="large-binary"),
        pytest.param(pa.array([b"abc"], pa.binary(3)),
                     "unsupported Arrow source column type for native cursor: FixedSizeBinary(3)", id="fixed-binary"),
        pytest.param(pa.array(["a"], pa.string_view()),
                     "unsupported Arrow source column type for native cursor: Utf8View", id="utf8-view"),
        pytest.param(pa.array([1, None], pa.duration("s")),
                     "unsupported Arrow source column type for native cursor: Duration(Second)", id="duration"),
        pytest.param(pa.array([None], pa.month_day_nano_interval()),
                     "unsupported Arrow source column type for native cursor: Interval(MonthDayNano)", id="interval"),
        pytest.param(pa.array([D("1.5"), None], pa.decimal256(40, 2)),
                     "unsupported Arrow source column type for native cursor: Decimal256(40, 2)", id="decimal256"),
        pytest.param(pa.array([None, D("100")], pa.decimal128(10, -2)),
                     "unsupported Arrow source column type for native cursor: Decimal128(10, -2)",
                     id="decimal128-negative-scale"),
        pytest.param(pa.DictionaryArray.from_arrays(pa.array([None, 0], pa.int8()), float16(1.5)),
                     "unsupported Arrow source column type for native cursor: Float16", id="dictionary-of-float16"),
        pytest.param(pa.DictionaryArray.from_arrays(pa.array([0, None], pa.int32()), pa.array([[1]], LIST)),
                     'source-backed value required for nested Arrow source column type: List(Field { name: "item", '
                     "data_type: Int64, nullable: true, dict_id: 0, dict_is_ordered: false, metadata: {} })",
                     id="dictionary-of-list"),
        pytest.param(date32(0, 95026237), "failed to decode date32 value at row 1", id="date32-one-past-the-end"),
        pytest.param(date32(-96465293), "failed to decode date32 value at row 0", id="date32-one-before-the-start"),
        pytest.param(pa.array([0, 2**63 - 1], pa.int64()).cast(pa.date64()), "failed to decode date64 value at row 1",
                     id="date64-largest"),
        pytest.param(pa.array([86400000 * 95026237], pa.int64()).cast(pa.date64()),
                     "failed to decode date64 value at row 0", id="date64-one-day-past-the-end"),
        pytest.param(pa.array([0, 86400], pa.int32()).cast(pa.time32("s")),
                     "failed to decode time32[s] value at row 1", id="time32-s-one-day"),
        pytest.param(pa.array([-1], pa.int32()).cast(pa.time32("s")),
                     "failed to decode time32[s] value at row 0", id="time32-s-negative"),
        pytest.param(pa.array([None, -1], pa.int32()).cast(pa.time32("ms")),
                     "failed to decode time32[ms] value at row 1", id="time32-ms-negative"),
        pytest.param(pa.array([86400000], pa.int32()).cast(pa.time32("ms")),
                     "failed to decode time32[ms] value at row 0", id="time32-ms-one-day"),
    ],
)
def test_refused_columns(array, text):
    d = diagnostic(run_result([set_("in")], pa.table({"x": array})))
    assert (d["code"], d["location"]) == ("RUNTIME_EXPRESSION_EVALUATION_ERROR", "output")
    assert d["message"] == BAD_ROW + text


@pytest.mark.parametrize(
    "array, kind",
    [
        pytest.param(pa.RunEndEncodedArray.from_arrays(pa.array([2, 3], pa.int32()), pa.array([1, 2])),
                     "RunEndEncoded(", id="run-end-encoded"),
        pytest.param(pa.UnionArray.from_sparse(pa.array([0, 1], pa.int8()), [pa.array([1, 2]), pa.array(["a", "b"])]),
                     "Union(", id="union"),
        pytest.param(pa.array([[1], None], pa.list_view(pa.int64())), "ListView(", id="list-view"),
        pytest.param(pa.array([[("a", 1)], None], pa.map_(pa.string(), pa.int64())), "Map(", id="map"),
    ],
)
def test_refused_composite_columns(array, kind):
    d = diagnostic(run_result([set_("in")], pa.table({"x": array})))
    assert d["message"].startswith(BAD_ROW + "unsupported Arrow source column type for native cursor: " + kind)


@pytest.mark.parametrize(
    "array",
    [
        pytest.param(pa.array([[1], [2, 3], None, []], pa.large_list(pa.int64())), id="large-list"),
        pytest.param(pa.array([[1, 2], [3, 4], None, [5, 6]], pa.list_(pa.int64(), 2)), id="fixed-size-list"),
        pytest.param(pa.array([{"a": "x"}, {"a": "y"}, None, {"a": None}],
                              pa.struct([("a", pa.dictionary(pa.int8(), pa.string()))])), id="struct-of-dictionary"),
        pytest.param(pa.array([[1], [2, 3], None, [], [4], None, [5]], LIST).slice(3, 4), id="sliced-list"),
    ],
)
def test_nested_columns_stay_in_the_arrow_data(array):
    source = pa.table({"x": array})
    result = tn.execute_block(payload([set_("in"), assign("n", "_N_")], {"in": source}))
    out = read_outputs(result)["OUT"]
    assert out.schema.field("x") == source.schema.field("x")
    assert out["x"].to_pylist() == array.to_pylist()


def test_a_statement_that_reads_a_refused_column_fails_the_statement():
    d = diagnostic(run_result([set_("in"), assign("y", "x")], pa.table({"x": pa.array([1], pa.duration("s"))})))
    assert (d["code"], d["location"]) == ("RUNTIME_EXPRESSION_EVALUATION_ERROR", "statement")
    assert d["message"].startswith("Vorn statement execution failed: ")
    assert d["message"].endswith(
        "invalid source binding for logical column 'x' (source_id=SourceId(0), slot=0): "
        "unsupported Arrow source column type for native cursor: Duration(Second)"
    )


def test_an_unread_refused_column_costs_nothing():
    source = pa.table({"x": pa.array([1, 2], pa.duration("s")), "y": [1, 2]})
    assert run_one([set_("in"), keep("y")], {"in": source}) == {"y": [1, 2]}


def test_a_negative_scale_decimal_column_without_values_passes():
    source = pa.table({"x": pa.array([None, None], pa.decimal128(10, -2))})
    result = tn.execute_block(payload([set_("in"), assign("m", call("missing", "x"))], {"in": source}))
    out = read_outputs(result)["OUT"]
    assert out.schema.field("x").type == pa.decimal128(10, -2)
    assert out.to_pydict() == {"x": [None, None], "m": [True, True]}


DATES = pa.schema([("k", pa.int64()), ("d", pa.date32())])


def failing_second_batch():
    return reader(
        DATES,
        [
            pa.record_batch([pa.array([1, 2, 3]), date32(0, 1, 2)], schema=DATES),
            pa.record_batch([pa.array([4, 5]), date32(3, 95026237)], schema=DATES),
        ],
    )


def test_a_failure_in_batch_two_names_its_row_there():
    d = diagnostic(run_result([set_("in")], failing_second_batch()))
    assert d["message"] == (
        "Vorn output projection failed: invalid source binding for logical column 'd' "
        "(source_id=SourceId(0), slot=1): failed to decode date32 value at row 1"
    )


@pytest.mark.parametrize(
    "statements",
    [
        pytest.param([if_(gt("k", 3), then=delete()), assign("c", call("cat", "d"))], id="rows-of-batch-two-deleted"),
        pytest.param([assign("c", call("cat", "d")), if_(gt("k", 2), then=stop())], id="stopped-in-batch-one"),
    ],
)
def test_a_failure_in_batch_two_leaves_batch_one_readable(statements):
    out = run_one([set_("in"), *statements], {"in": failing_second_batch()})
    assert out["c"] == ["1970-01-01", "1970-01-02", "1970-01-03"]


# ---------------------------------------------------------------------------
# Capsules and producers


def import_failure(result, dataset="in"):
    d = diagnostic(result)
    assert (d["code"], d["location"]) == ("RUNTIME_VORN_BRIDGE_ARROW_EXPORT_FAILED", f"dataset:{dataset}")
    prefix = "Vorn native runtime failed to read input rows: "
    assert d["message"].startswith(prefix), d["message"]
    return d["message"][len(prefix):]


def streams_payload(streams, datasets=("in",)):
    p = payload([set_(*datasets)], {})
    p["input_streams"] = streams
    return p


TABLE = pa.table({"x": [1, 2]})


@pytest.mark.parametrize(
    "stream, text",
    [
        pytest.param(lambda: TABLE.schema.__arrow_c_schema__(),
                     "failed to access Arrow C stream capsule: ValueError: PyCapsule_GetPointer called with incorrect "
                     "name", id="schema-capsule"),
        pytest.param(lambda: TABLE.to_batches()[0].__arrow_c_array__()[1],
                     "failed to access Arrow C stream capsule: ValueError: PyCapsule_GetPointer called with incorrect "
                     "name", id="array-capsule"),
        pytest.param(lambda: TABLE,
                     "Arrow C stream payload is not a capsule: 'Table' object is not an instance of 'PyCapsule'",
                     id="table-object"),
        pytest.param(lambda: None, "Arrow C stream payload is not a capsule: 'None' is not an instance of 'PyCapsule'",
                     id="none"),
        pytest.param(lambda: 5, "Arrow C stream payload is not a capsule: 'int' object is not an instance of 'PyCapsule'",
                     id="int"),
    ],
)
def test_what_is_not_a_stream_capsule(stream, text):
    assert import_failure(tn.execute_block(streams_payload({"in": stream()}))) == text


def test_a_capsule_is_consumed_once():
    capsule = TABLE.__arrow_c_stream__()
    # Twice in one call: the second dataset finds the stream taken over.
    second = import_failure(tn.execute_block(streams_payload({"a": capsule, "b": capsule}, ("a", "b"))), "b")
    assert second.startswith("failed to import Arrow C stream reader: ")
    # And in a later call.
    again = import_failure(tn.execute_block(streams_payload({"in": capsule})))
    assert again == second


def test_a_consumed_capsule_is_left_marked_released():
    capsule = TABLE.__arrow_c_stream__()
    read_outputs(tn.execute_block(streams_payload({"in": capsule})))
    with pytest.raises(pa.ArrowInvalid, match="released"):
        pa.RecordBatchReader._import_from_c_capsule(capsule)


def batches_then_raise(error):
    yield pa.record_batch({"x": pa.array(range(5000), pa.int64())})
    raise error


def test_a_producer_failing_mid_stream_releases_everything():
    gc.collect()
    baseline = pa.total_allocated_bytes()
    schema = pa.schema([("x", pa.int64())])
    capsule = pa.RecordBatchReader.from_batches(schema, batches_then_raise(ValueError("generator broke")))
    text = import_failure(tn.execute_block(streams_payload({"in": capsule.__arrow_c_stream__()})))
    assert text.startswith("failed to read next record batch: ")
    assert "generator broke" in text
    del capsule
    gc.collect()
    # The first batch, read before the failure, was released with the stream.
    assert pa.total_allocated_bytes() == baseline


def test_a_producer_failing_on_its_first_batch():
    schema = pa.schema([("x", pa.int64())])

    def broken():
        raise KeyError("nothing here")
        yield  # pragma: no cover

    capsule = pa.RecordBatchReader.from_batches(schema, broken())
    text = import_failure(tn.execute_block(streams_payload({"in": capsule.__arrow_c_stream__()})))
    assert text.startswith("failed to read next record batch: ")
    assert "nothing here" in text


def test_a_successful_call_keeps_nothing_of_its_inputs():
    gc.collect()
    baseline = pa.total_allocated_bytes()
    schema = pa.schema([("x", pa.int64()), ("l", LIST)])
    batches = (
        pa.record_batch([pa.array(range(k, k + 1000)), pa.array([[k]] * 1000, LIST)], schema=schema)
        for k in range(3)
    )
    result = tn.execute_block(payload([set_("in"), assign("y", "x")], {"in": reader(schema, batches)}))
    out = read_outputs(result)["OUT"]
    assert out.num_rows == 3000
    del result, out
    gc.collect()
    assert pa.total_allocated_bytes() == baseline


def test_the_input_dict_may_lose_its_stream_while_it_is_read():
    """The producer's callback drops the dict's own reference to the capsule."""
    schema = pa.schema([("x", pa.int64())])
    streams = {}

    def batches():
        streams.clear()
        gc.collect()
        yield pa.record_batch({"x": [1, 2]})

    streams["in"] = pa.RecordBatchReader.from_batches(schema, batches()).__arrow_c_stream__()
    result = tn.execute_block(streams_payload(streams))
    assert read_outputs(result)["OUT"].to_pydict() == {"x": [1, 2]}


# ---------------------------------------------------------------------------
# Texts that are not valid UTF-8


def invalid_utf8_strings():
    data = b"ab\xff\xfe" + "\u00e9".encode() + b"\xc3"
    offsets = pa.array([0, 4, 6, 7], pa.int32()).buffers()[1]
    return pa.Array.from_buffers(pa.string(), 3, [None, offsets, pa.py_buffer(data)])


@pytest.mark.parametrize(
    "function, arguments",
    [
        ("upcase", ()), ("lowcase", ()), ("propcase", ()), ("reverse", ()), ("compress", ()), ("trim", ()),
        ("strip", ()), ("length", ()), ("lengthn", ()), ("countw", ()), ("substr", (2, 2)), ("scan", (1,)),
        ("index", (string("\u00e9"),)), ("find", (string("b"),)), ("cats", ("s",)), ("repeat", (2,)),
    ],
)
def test_invalid_utf8_text_is_read_safely(function, arguments):
    source = pa.table({"s": invalid_utf8_strings()})
    statements = [set_("in"), assign("y", call(function, "s", *arguments)), assign("n", call("lengthn", "y")),
                  keep("n")]
    out = run_one(statements, {"in": source})
    assert len(out["n"]) == 3


def test_invalid_utf8_text_is_refused_at_export():
    d = diagnostic(run_result([set_("in")], pa.table({"s": invalid_utf8_strings()})))
    assert (d["code"], d["location"]) == ("RUNTIME_VORN_NATIVE_EXECUTION_FAILED", "output_streams")
    assert "UnicodeDecodeError" in d["message"]


# ---------------------------------------------------------------------------
# Producers that lay arrays out their own way: where an import fails


NULLS_AND_VALUES = pa.table({"n": pa.nulls(3), "x": [1, 2, 3]})


@pytest.mark.parametrize(
    "statements, expected",
    [
        pytest.param([set_("in"), assign("y", "x")], {"n": [None] * 3, "x": [1, 2, 3], "y": [1, 2, 3]},
                     id="column-not-read"),
        pytest.param([set_("in"), assign("m", call("missing", "n"))],
                     {"n": [None] * 3, "x": [1, 2, 3], "m": [True] * 3}, id="column-read"),
    ],
)
def test_a_null_column_with_a_validity_buffer_is_read(statements, expected):
    # Some producers give a Null array one (validity) buffer where the C
    # interface has none.
    producer = PythonReleasedStream(NULLS_AND_VALUES, buffer_counts={(0,): 1})
    p = payload(statements, {})
    p["input_streams"] = {"in": producer.capsule()}
    out = read_outputs(tn.execute_block(p))["OUT"]
    assert out.to_pydict() == expected
    assert out.schema.field("n").type == pa.null()


NESTED = pa.table({
    "x": pa.array([1, 2], pa.int64()),
    "l": pa.array([[1], [2, 3]], LIST),
    "s": pa.array([{"a": 1, "b": "p"}, {"a": 2, "b": "q"}], pa.struct([("a", pa.int32()), ("b", pa.string())])),
    "d": pa.array(["u", "v"]).dictionary_encode(),
    "ln": pa.array([[None], []], pa.list_(pa.null())),
})


@pytest.mark.parametrize(
    "buffer_counts, text",
    [
        pytest.param({(0,): 3}, "column 'x': Arrow array of type Int64 has 3 buffers", id="column"),
        pytest.param({(1, 0): 1}, "column 'l' > 'item': Arrow array of type Int64 has 1 buffers", id="list-item"),
        pytest.param({(2, 1): 2}, "column 's' > 'b': Arrow array of type Utf8 has 2 buffers", id="struct-field"),
        pytest.param({(3, "dictionary"): 2}, "column 'd' > dictionary: Arrow array of type Utf8 has 2 buffers",
                     id="dictionary-values"),
        pytest.param({(4, 0): 2}, "column 'ln' > 'item': Arrow array of type Null has 2 buffers",
                     id="null-with-two-buffers"),
    ],
)
def test_an_array_import_failure_names_its_column_and_child_path(buffer_counts, text):
    producer = PythonReleasedStream(NESTED, buffer_counts=buffer_counts)
    failure = import_failure(tn.execute_block(streams_payload({"in": producer.capsule()})))
    assert failure == "failed to read next record batch: " + text
    assert producer.everything_released


def test_a_null_child_with_a_validity_buffer_is_read():
    producer = PythonReleasedStream(NESTED, buffer_counts={(4, 0): 1})
    out = read_outputs(tn.execute_block(streams_payload({"in": producer.capsule()})))["OUT"]
    assert out.column("ln").to_pylist() == [[None], []]


@pytest.mark.parametrize(
    "formats, text",
    [
        pytest.param({(0,): b"q"}, "column 'x': unrecognized Arrow C format string 'q'", id="column"),
        pytest.param({(1, 0): b"+l"}, "column 'l' > 'item': Arrow schema node of format '+l' has 0 children",
                     id="list-item"),
        pytest.param({(2, 1): b"?"}, "column 's' > 'b': unrecognized Arrow C format string '?'", id="struct-field"),
        pytest.param({(3, "dictionary"): b"+s+"},
                     "column 'd' > dictionary: unrecognized Arrow C format string '+s+'", id="dictionary-values"),
        pytest.param({(): b"i"}, "Arrow schema node of format 'i' has 5 children", id="stream-itself"),
    ],
)
def test_a_schema_import_failure_names_its_column_and_child_path(formats, text):
    producer = PythonReleasedStream(NESTED, formats=formats)
    failure = import_failure(tn.execute_block(streams_payload({"in": producer.capsule()})))
    assert failure == "failed to import Arrow C stream reader: " + text
