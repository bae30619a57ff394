"""put() and input() through real steps: the user catalogs read from
"format_catalog_payload", the builtin formats and informats, and values
that come from Arrow columns of the input."""

import datetime
import math
from decimal import Decimal

import pyarrow as pa
import pytest

import tarnvel_native as tn
from builtin_steps import column as step_column, failure as step_failure
from steps import payload, run
from typed_program import assign, assign_shown, call, fmt, keep, missing, set_, string

ONE_ROW = pa.table({"k": [1]})
D = datetime.date
T = datetime.time


def column(value, arrow_type):
    """A one-row input whose column v holds ``value`` as ``arrow_type``."""
    return pa.table({"v": pa.array([value], arrow_type)})


def results(expression, table=ONE_ROW, catalog=None):
    """y = expression over every row of the input; the values of y."""
    return step_column([assign("y", expression), keep("y")], "y", [("in", table)], format_catalog_payload=catalog)


def result(expression, table=ONE_ROW, catalog=None):
    (only,) = results(expression, table, catalog)
    return only


def failure(expression, table=ONE_ROW, catalog=None):
    """The evaluation message of a step whose y = EXPR fails on its first row."""
    message = step_failure([assign_shown("y", expression, "EXPR")], [("in", table)], format_catalog_payload=catalog)
    prefix = "Vorn statement execution failed: assignment expression failed: 'EXPR': "
    assert message.startswith(prefix), message
    return message[len(prefix):]


def format_arg(lexeme):
    """The format as a program passes it: a format literal."""
    return fmt(lexeme)


def put(format_lexeme):
    return call("put", "v", format_arg(format_lexeme))


def input_(informat_lexeme):
    return call("input", "v", format_arg(informat_lexeme))


F64 = pa.float64()
I64 = pa.int64()
STR = pa.string()


# --- catalog reading -----------------------------------------------------------

class RaisingStr:
    """A key whose conversion to a value runs Python code that raises."""

    def __str__(self):
        raise LookupError("key refuses str()")


class ReprRaises:
    """A key that converts to the text k but cannot be shown in a message."""

    def __str__(self):
        return "k"

    def __repr__(self):
        raise LookupError("key refuses repr()")


@pytest.mark.parametrize(
    "catalog, error, message",
    [
        ({"formats": {"character": None}}, ValueError, "format catalog group must be a dict"),
        ({"formats": {"numeric": [("sex", {})]}}, ValueError, "format catalog group must be a dict"),
        ({"informats": None}, ValueError, "informat catalog group must be a dict"),
        ({"informats": [("yn", {})]}, ValueError, "informat catalog group must be a dict"),
        ({"formats": {"numeric": {"sex": None}}}, ValueError, "format catalog entries must be a dict"),
        ({"formats": {"character": {"sex": [("M", "Male")]}}}, ValueError, "format catalog entries must be a dict"),
        ({"informats": {"yn": None}}, ValueError, "informat catalog entries must be a dict"),
        ({"formats": {"numeric": {1: {}}}}, TypeError, "'int' object is not an instance of 'str'"),
        ({"formats": {"character": {b"sex": {}}}}, TypeError, "'bytes' object is not an instance of 'str'"),
        ({"informats": {None: {}}}, TypeError, "'NoneType' object is not an instance of 'str'"),
        # A label or number of the wrong type names its format and entry.
        ({"formats": {"numeric": {"sex": {1: 2}}}}, TypeError,
         "format 'sex', entry 1: 'int' object is not an instance of 'str'"),
        ({"formats": {"character": {"sex": {"M": "Male", "F": None}}}}, TypeError,
         "format 'sex', entry 'F': 'NoneType' object is not an instance of 'str'"),
        ({"informats": {"yn": {"Y": "1"}}}, TypeError, "informat 'yn', entry 'Y': must be real number, not str"),
        ({"informats": {"yn": {"Y": None}}}, TypeError, "informat 'yn', entry 'Y': must be real number, not NoneType"),
        # An entry that cannot be shown leaves the message as the conversion raised it.
        ({"formats": {"numeric": {"sex": {ReprRaises(): 2}}}}, TypeError, "'int' object is not an instance of 'str'"),
        ({"formats": {"character": {"sex": {"M": "\ud800"}}}}, UnicodeEncodeError,
         "'utf-8' codec can't encode character '\\ud800' in position 0: surrogates not allowed"),
        ({"formats": {"numeric": {"sex": {RaisingStr(): "x"}}}}, LookupError, "key refuses str()"),
        ({"informats": {"yn": {RaisingStr(): 1}}}, LookupError, "key refuses str()"),
        # The numeric group is read before the character group, the formats
        # before the informats: the first bad one is reported.
        ({"formats": {"numeric": {"a": None}, "character": {1: {}}}, "informats": None},
         ValueError, "format catalog entries must be a dict"),
        ({"formats": {"numeric": {}, "character": {1: {}}}, "informats": None},
         TypeError, "'int' object is not an instance of 'str'"),
    ],
)
def test_malformed_catalogs_raise(catalog, error, message):
    p = payload([set_("in")], {"in": ONE_ROW}, format_catalog_payload=catalog)
    with pytest.raises(error) as info:
        tn.execute_block(p)
    assert type(info.value) is error
    assert str(info.value) == message


@pytest.mark.parametrize(
    "catalog, expression, expected",
    [
        # Absent groups are empty; the present one is used.
        ({"formats": {"character": {"g": {"M": "Male"}}}}, call("put", string("M"), fmt("$g.")), "Male"),
        ({"formats": {"numeric": {"g": {1: "one"}}}}, call("put", 1.0, fmt("g.")), "one"),
        ({"informats": {"g": {"Y": 1}}}, call("input", string("Y"), fmt("g.")), 1.0),
        # Any object with a float or index conversion is an informat number.
        ({"informats": {"g": {"Y": True}}}, call("input", string("Y"), fmt("g.")), 1.0),
        ({"informats": {"g": {"Y": Decimal("2.5")}}}, call("input", string("Y"), fmt("g.")), 2.5),
        # A dict subclass is a dict.
        ({"formats": {"numeric": type("Group", (dict,), {})(g={2: "two"})}}, call("put", 2.0, fmt("g.")), "two"),
    ],
)
def test_catalog_groups_are_read_independently(catalog, expression, expected):
    assert result(expression, catalog=catalog) == expected


@pytest.mark.parametrize(
    "catalog, expression, message",
    [
        ({"formats": {"numeric": {"g": {1: "one"}}}}, call("put", 1.0, fmt("$g.")), "Unsupported format: $g."),
        ({"formats": {"character": {"g": {"M": "Male"}}}}, call("put", string("M"), fmt("g.")),
         "Unsupported format: g"),
        ({"formats": {"character": {"g": {"M": "Male"}}}}, call("input", string("M"), fmt("g.")),
         "Unsupported informat: g"),
    ],
)
def test_a_name_is_looked_up_only_where_it_belongs(catalog, expression, message):
    assert failure(expression, catalog=catalog) == message


class IndexOnly:
    """Converts to a number through __index__ only; equal to nothing else
    as a dict key."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class TextOnly:
    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


class SameName(str):
    """A str that is a dict key of its own although its text repeats
    another key's."""

    __hash__ = object.__hash__

    def __eq__(self, other):
        return self is other


def test_catalogs_are_read_before_the_input_streams_are_checked():
    p = payload([set_("in")], {}, format_catalog_payload={"informats": {"yn": []}})
    with pytest.raises(ValueError, match="^informat catalog entries must be a dict$"):
        tn.execute_block(p)


def test_text_keys_are_made_valid_utf8():
    catalog = {"formats": {"character": {"g": {"\ud800": "surrogate"}}}}
    assert result(call("put", string("\ufffd" * 3), fmt("$g.")), catalog=catalog) == "surrogate"


@pytest.mark.parametrize(
    "entries, expected",
    [
        # Distinct dict keys that become the same value: the first entry in
        # the dict's order wins.
        ({IndexOnly(2): "first", 2: "second"}, "first"),
        ({2: "first", IndexOnly(2): "second"}, "first"),
        ({2.0: "first", IndexOnly(2): "second"}, "first"),
    ],
)
def test_first_matching_entry_in_payload_order_wins(entries, expected):
    catalog = {"formats": {"numeric": {"g": entries}}}
    assert result(call("put", 2.0, fmt("g.")), catalog=catalog) == expected


def test_text_keys_keep_payload_order_and_a_later_equal_name_replaces_an_earlier_one():
    character = {"g": {TextOnly("M"): "by str()", "M": "by key"}}
    assert result(call("put", string("M"), fmt("$g.")), catalog={"formats": {"character": character}}) == "by str()"
    informats = {SameName("g"): {"Y": 1}, SameName("g"): {"Y": 2}}
    assert result(call("input", string("Y"), fmt("g.")), catalog={"informats": informats}) == 2.0


def _key_that_changes(change):
    """A catalog key whose str() (run while the key is converted) calls change()."""

    class Key:
        def __str__(self):
            change()
            return "K"

    return Key()


def _entries_grow_while_read():
    entries = {}
    entries[_key_that_changes(lambda: entries.update(new="x"))] = "label"
    return {"formats": {"character": {"g": entries}}}


def _entries_emptied_while_read():
    # Drops the key object whose str() is running.
    entries = {}
    entries[_key_that_changes(lambda: entries.clear())] = "label"
    entries["M"] = "Male"
    return {"formats": {"character": {"g": entries}}}


def _group_emptied_while_read():
    group = {}
    group["g"] = {_key_that_changes(group.clear): "label"}
    group["h"] = {}
    return {"formats": {"numeric": group}}


def _informat_replaced_while_read():
    # Same size and keys afterwards, but another entries dict under "g".
    group = {}
    group["g"] = {_key_that_changes(lambda: group.update(g={})): 1}
    return {"informats": group}


@pytest.mark.parametrize(
    "build, message",
    [
        (_entries_grow_while_read, "format catalog changed during reading"),
        (_entries_emptied_while_read, "format catalog changed during reading"),
        (_group_emptied_while_read, "format catalog changed during reading"),
        (_informat_replaced_while_read, "informat catalog changed during reading"),
    ],
)
def test_catalog_changed_while_read_is_an_error(build, message):
    p = payload([set_("in")], {"in": ONE_ROW}, format_catalog_payload=build())
    with pytest.raises(RuntimeError) as info:
        tn.execute_block(p)
    assert str(info.value) == message


# --- put with the builtin formats ------------------------------------------------

@pytest.mark.parametrize(
    "value, arrow_type, format_lexeme, expected",
    [
        # w.d: fixed point, ties to even on the stored binary value; w unused.
        (2.5, F64, "8.", "2"),
        (3.5, F64, "8.", "4"),
        (0.125, F64, "8.2", "0.12"),
        (1.005, F64, "8.2", "1.00"),
        (-0.04, F64, "8.1", "-0.0"),
        (-0.0, F64, "3.", "-0"),
        (3.14159, F64, "1.2", "3.14"),
        (0.1, F64, "4.20", "0.10000000000000000555"),
        (1.0, F64, "8.30", "1." + "0" * 30),
        (-7, I64, "+8.+2", "-7.00"),
        (12, pa.uint8(), "5.1", "12.0"),
        (True, pa.bool_(), "3.", "1"),
        ("2.5", STR, "8.", "2"),
        (Decimal("1.25"), pa.decimal128(5, 2), "8.1", "1.2"),
        (2.5, pa.float32(), "4.1", "2.5"),
        (float("nan"), F64, "8.2", "NaN"),
        (float("-inf"), F64, "8.2", "-inf"),
        # zw.d: zeros after the sign up to w; a longer text is not cut.
        (-3.5, F64, "z8.2", "-0003.50"),
        (12345.678, F64, "z5.1", "12345.7"),
        (5, I64, "Z3.", "005"),
        (-5, I64, "z3.", "-05"),
        (-0.4, F64, "z4.", "-000"),
        (7, I64, "z1.", "7"),
        (7, I64, "z0.", "7"),
        # commaw.d: groups of three in the integer part only.
        (123, I64, "COMMA3.", "123"),
        (1234, I64, "comma5.", "1,234"),
        (1234567, I64, "comma9.", "1,234,567"),
        (1234567.891, F64, "comma12.2", "1,234,567.89"),
        (-1234, I64, "comma6.", "-1,234"),
        (-999.5, F64, "comma8.", "-1,000"),
        (0.5, F64, "comma1.", "0"),
        (1234.5, F64, "comma1.3", "1,234.500"),
        # best: whole numbers in full, fractions in the shortest form.
        (1e21, F64, "best.", "1" + "0" * 21),
        (1e-20, F64, "best.", "0"),
        (-1e-20, F64, "best.", "-0"),
        (0.1, F64, "best.", "0.1"),
        (2.5, F64, "BEST.", "2.5"),
        (12345, I64, "best", "12345"),
        # Dates from date32, date64 and text; times from time32 and text.
        (D(2024, 1, 15), pa.date32(), "yymmdd6.", "240115"),
        (D(1999, 12, 31), pa.date32(), "yymmdd6.", "991231"),
        (D(2024, 1, 15), pa.date32(), "yymmdd8.", "20240115"),
        (D(2024, 1, 15), pa.date64(), "yymmdd10.", "2024-01-15"),
        (D(2024, 1, 15), pa.date32(), "e8601da.", "2024-01-15"),
        (D(2024, 1, 15), pa.date32(), "e8601dt.", "2024-01-15T00:00:00"),
        ("2024-01-15", STR, "yymmdd6.", "240115"),
        (T(1, 1, 1), pa.time32("s"), "time.", "01:01:01"),
        (T(23, 59, 59, 999000), pa.time32("ms"), "time.", "23:59:59"),
        ("10:30", STR, "time.", "10:30:00"),
    ],
)
def test_put_builtin_formats(value, arrow_type, format_lexeme, expected):
    assert result(put(format_lexeme), column(value, arrow_type)) == expected


def test_put_decimal_count_at_its_limit():
    text = result(put("1.65535"), column(1.0, F64))
    assert text == "1." + "0" * 65535


@pytest.mark.parametrize(
    "expression, expected",
    [
        (call("put", call("input", string("2024-01-15T10:20:30"), fmt("e8601dt.")), fmt("e8601dt.")),
         "2024-01-15T10:20:30"),
        (call("put", call("input", string("2024-01-15T10:20:30"), fmt("e8601dt.")), fmt("time.")), "10:20:30"),
        (call("put", call("input", string("2024-01-15T10:20:30"), fmt("e8601dt.")), fmt("yymmdd8.")), "20240115"),
        (call("put", call("input", string("09:05"), fmt("time.")), fmt("time.")), "09:05:00"),
        # The format text is trimmed and ASCII-lower-cased; trailing points go.
        (call("put", 2.5, string("  BeSt..  ")), "2.5"),
        (call("put", 2.5, string("\u3000z6.2\u00a0")), "002.50"),
    ],
)
def test_put_of_computed_values_and_written_format_texts(expression, expected):
    assert result(expression) == expected


@pytest.mark.parametrize("format_lexeme", ["best.", "z8.2", "comma10.2", "8.", "time.", "yymmdd6.", "e8601dt.",
                                           "nosuch.", "best12."])
@pytest.mark.parametrize("arrow_type", [F64, STR, pa.date32(), pa.timestamp("s")])
def test_put_of_missing_value_is_missing_for_any_numeric_group_name(format_lexeme, arrow_type):
    table = pa.table({"v": pa.array([None, None], arrow_type)})
    assert results(put(format_lexeme), table) == [None, None]


def test_formats_from_a_text_column_apply_row_by_row():
    table = pa.table({"v": [3.14159, 3.14159, 1234.5, None, 7.0], "f": ["8.2", "z7.1", "comma9.1", "8.2", " BEST. "]})
    assert results(call("put", "v", "f"), table) == ["3.14", "00003.1", "1,234.5", None, "7"]


@pytest.mark.parametrize(
    "value, arrow_type, format_expression, message",
    [
        # A width format needs its point; this is checked even for a missing value.
        (3, I64, string("8"), "Unsupported format: 8"),
        (3, I64, string("comma10"), "Unsupported format: comma10"),
        (3, I64, string(" Z8 "), "Unsupported format:  Z8 "),
        (None, F64, string("8"), "Unsupported format: 8"),
        (3, I64, fmt("best12."), "Unsupported format: best12"),
        (3, I64, fmt("zq."), "Unsupported format: zq"),
        (3, I64, fmt("comma."), "Unsupported format: comma"),
        (3, I64, fmt("z99999999999999999999."), "Unsupported format: z99999999999999999999"),
        # There are no builtin character formats, not even for a missing value.
        (3, I64, fmt("$nosuch."), "Unsupported format: $nosuch."),
        (None, F64, fmt("$Best."), "Unsupported format: $Best."),
        # Bounds on what a program may ask to be built.
        (1.0, F64, fmt("8.65536"), "format decimal count exceeds 65535: 8.65536"),
        (1.0, F64, string("comma8.99999999999"), "format decimal count exceeds 65535: comma8.99999999999"),
        (1.0, F64, fmt("z99999999999."), "format width exceeds 65535: z99999999999"),
        # Conversion errors of the value.
        ("abc", STR, fmt("8.2"), "numeric value required, got 'abc'"),
        (" 1", STR, fmt("best."), "numeric value required, got ' 1'"),
        (9007199254740993, I64, fmt("8."),
         "exact integer requires lossless numeric coercion during numeric coercion: Integer(9007199254740993) "
         "cannot be represented losslessly as f64"),
        (18446744073709551615, pa.uint64(), fmt("comma30."),
         "exact integer requires lossless numeric coercion during numeric coercion: Unsigned(18446744073709551615) "
         "cannot be represented losslessly as f64"),
        (Decimal("1.5"), pa.decimal128(3, 1), fmt("time."), "time value required"),
        (D(2024, 1, 15), pa.date32(), fmt("8.2"), "date value cannot be converted to number"),
        (D(2024, 1, 15), pa.date32(), fmt("time."), "time value required"),
        (2.5, F64, fmt("yymmdd10."), "date value required"),
        ("2024-02-30", STR, fmt("yymmdd10."), "date value required, got '2024-02-30'"),
        ("10:30:15.5", STR, fmt("time."), "time value required, got '10:30:15.5'"),
        (T(10, 0), pa.time32("s"), fmt("e8601dt."), "datetime value required"),
        # Raw temporal columns are not read by the formats.
        (0, pa.timestamp("s"), fmt("best."),
         "raw timestamp (value=0, unit=Second, timezone=None) cannot be converted to number during numeric coercion"),
        (0, pa.timestamp("s", tz="UTC"), fmt("yymmdd10."),
         'raw timestamp (value=0, unit=Second, timezone=Some("UTC")) cannot be converted to date'),
        (1500, pa.timestamp("ms"), fmt("e8601dt."),
         "raw timestamp (value=1500, unit=Millisecond, timezone=None) cannot be converted to datetime"),
        (1000000, pa.time64("us"), fmt("time."), "raw time (value=1000000, unit=Microsecond) cannot be converted to time"),
    ],
)
def test_put_failures(value, arrow_type, format_expression, message):
    assert failure(call("put", "v", format_expression), column(value, arrow_type)) == message


def test_put_and_input_check_their_argument_count():
    assert failure(call("put", 1)) == "put() expects 2 arguments"
    assert failure(call("INPUT", 1, fmt("best."), 3)) == "input() expects 2 arguments"


def test_format_text_that_cannot_be_text_fails():
    table = column(0, pa.timestamp("s"))
    assert failure(call("put", 1.0, "v"), table) == (
        "raw timestamp (value=0, unit=Second, timezone=None) cannot be converted to text")
    assert failure(call("input", string("1"), "v"), table) == (
        "raw timestamp (value=0, unit=Second, timezone=None) cannot be converted to text")


# --- input with the builtin informats ---------------------------------------------

@pytest.mark.parametrize(
    "value, arrow_type, informat_lexeme, expected",
    [
        (" 12.5 ", STR, "best.", 12.5),
        ("-1e3", STR, "best.", -1000.0),
        ("+.5", STR, "BEST.", 0.5),
        ("1.", STR, "best", 1.0),
        ("-Infinity", STR, "best.", float("-inf")),
        (2.5, F64, "best.", 2.5),
        (7, I64, "best.", 7.0),
        ("09:30", STR, "time.", T(9, 30)),
        ("\t23:59:59 ", STR, "time.", T(23, 59, 59)),
        ("240115", STR, "yymmdd6.", D(2024, 1, 15)),
        ("240115XYZ", STR, "yymmdd6.", D(2024, 1, 15)),
        ("991231", STR, "yymmdd6.", D(2099, 12, 31)),
        ("-50101", STR, "yymmdd6.", D(1995, 1, 1)),
        ("24+1+5", STR, "yymmdd6.", D(2024, 1, 5)),
        ("240229", STR, "yymmdd6.", D(2024, 2, 29)),
        ("20240115", STR, "yymmdd8.", D(2024, 1, 15)),
        ("2024011599", STR, "yymmdd8.", D(2024, 1, 15)),
        ("+9990101", STR, "yymmdd8.", D(999, 1, 1)),
        (20240115, I64, "yymmdd8.", D(2024, 1, 15)),
        ("2024-02-29", STR, "yymmdd10.", D(2024, 2, 29)),
        (" 2024-01-15 ", STR, "e8601da.", D(2024, 1, 15)),
        (D(2024, 1, 15), pa.date32(), "yymmdd10.", D(2024, 1, 15)),
        ("2024-01-15T10:00:00", STR, "e8601dt.", datetime.datetime(2024, 1, 15, 10)),
        ("2024-01-15T10:00:00", pa.large_string(), "E8601DT.", datetime.datetime(2024, 1, 15, 10)),
    ],
)
def test_input_builtin_informats(value, arrow_type, informat_lexeme, expected):
    assert result(input_(informat_lexeme), column(value, arrow_type)) == expected


def test_input_reads_not_a_number_words():
    table = pa.table({"v": ["nan", "-NaN", "inf", "+infinity"]})
    out = results(input_("best."), table)
    assert math.isnan(out[0]) and math.isnan(out[1])
    assert out[2:] == [math.inf, math.inf]


@pytest.mark.parametrize("informat_lexeme", ["best.", "time.", "yymmdd6.", "yymmdd8.", "yymmdd10.", "e8601dt.",
                                             "nosuch.", "$x."])
def test_input_of_missing_empty_and_blank_texts_is_missing_for_any_name(informat_lexeme):
    table = pa.table({"v": [None, "", "   ", "\u00a0\u3000\t"]})
    assert results(input_(informat_lexeme), table) == [None] * 4


@pytest.mark.parametrize(
    "value, informat_lexeme, message",
    [
        ("abc", "best.", "Invalid numeric value: abc"),
        (" 1,5 ", "best.", "Invalid numeric value: 1,5"),
        ("0x10", "best.", "Invalid numeric value: 0x10"),
        ("9.5", "time.", "time value required, got '9.5'"),
        (" 10:30:15.5", "time.", "time value required, got '10:30:15.5'"),
        ("241315", "yymmdd6.", "Invalid yymmdd6 value: 241315"),
        ("230229", "yymmdd6.", "Invalid yymmdd6 value: 230229"),
        ("2401", "yymmdd6.", "Invalid yymmdd6 value: 2401"),
        ("2401-5", "yymmdd6.", "Invalid yymmdd6 value: 2401-5"),
        ("24é115", "yymmdd6.", "Invalid yymmdd6 value: 24é115"),
        ("2éé1", "yymmdd6.", "Invalid yymmdd6 value: 2éé1"),
        ("2024011", "yymmdd8.", "Invalid yymmdd8 value: 2024011"),
        ("2024ü115", "yymmdd8.", "Invalid yymmdd8 value: 2024ü115"),
        ("20241301", "yymmdd8.", "Invalid yymmdd8 value: 20241301"),
        ("2024-02-30", "yymmdd10.", "Invalid date value: 2024-02-30"),
        ("2023-02-29", "e8601da.", "Invalid date value: 2023-02-29"),
        ("2024-01-15T10:00:00.5", "e8601dt.", "Invalid datetime value: 2024-01-15T10:00:00.5"),
        ("2024-01-15 10:00:00", "e8601dt.", "Invalid datetime value: 2024-01-15 10:00:00"),
        ("abc", "nosuch.", "Unsupported informat: nosuch"),
        ("1", "$best.", "Unsupported informat: $best"),
        ("1", "best12.", "Unsupported informat: best12"),
    ],
)
def test_input_failures(value, informat_lexeme, message):
    assert failure(input_(informat_lexeme), column(value, STR)) == message


def test_input_of_a_raw_temporal_value_fails_with_the_text_conversion():
    assert failure(input_("best."), column(0, pa.timestamp("s"))) == (
        "raw timestamp (value=0, unit=Second, timezone=None) cannot be converted to text")


# --- user catalogs ------------------------------------------------------------------

CATALOG = {
    "formats": {
        "numeric": {
            "sex": {1: "male", 2: "female", None: "unknown"},
            "Sex": {1: "payload spelling"},
            "best": {3: "three"},
            "8.2": {1: "one"},
            "comma10": {1: "one"},
            "dec": {Decimal("1.50"): "one and a half"},
            "day": {D(2024, 1, 15): "launch"},
            "flag": {True: "yes"},
            "nan": {float("nan"): "not a number", 0: "zero"},
        },
        "character": {
            "sex": {"M": "Male", "F": "Female"},
            "best": {"x": "ex"},
        },
    },
    "informats": {
        "yn": {"Y": 1, "N": 0},
        "best": {"x": 1},
        "$yn": {"Y": 5},
        "code": {1: 10.0},
    },
}


@pytest.mark.parametrize(
    "value, arrow_type, format_expression, expected",
    [
        (1.0, F64, fmt("sex."), "male"),
        (2.0, F64, fmt("SEX."), "female"),
        # "Sex" of the payload is never reached: the program's name folds to sex.
        (1.0, F64, fmt("Sex."), "male"),
        (None, F64, fmt("sex."), "unknown"),
        # The int keys became numbers: integer columns hold other variants.
        (1, I64, fmt("sex."), "1"),
        (1, pa.uint8(), fmt("sex."), "1"),
        (True, pa.bool_(), fmt("sex."), "true"),
        (True, pa.bool_(), fmt("flag."), "yes"),
        # Name present, no entry matches: the value's own text.
        (3.0, F64, fmt("sex."), "3"),
        (1e-20, F64, fmt("sex."), "0.00000000000000000001"),
        ("M", STR, fmt("sex."), "M"),
        # A user format over a builtin name replaces it entirely.
        (3.0, F64, fmt("best."), "three"),
        (1e-20, F64, fmt("best."), "0.00000000000000000001"),
        (1.0, F64, fmt("8.2"), "one"),
        (2.0, F64, fmt("8.2"), "2"),
        (1.0, F64, string("comma10"), "one"),
        # '$' chooses the character group.
        ("M", STR, fmt("$sex."), "Male"),
        ("M", STR, fmt("$SEX."), "Male"),
        ("m", STR, fmt("$sex."), "m"),
        (1.0, F64, fmt("$sex."), "1"),
        (None, STR, fmt("$sex."), ""),
        ("x", STR, fmt("$best."), "ex"),
        ("x", STR, fmt("best."), "x"),
        # Keys of other kinds, matched by kind and value.
        (Decimal("1.50"), pa.decimal128(5, 2), fmt("dec."), "one and a half"),
        (Decimal("1.5"), pa.decimal128(5, 1), fmt("dec."), "1.5"),
        (1.5, F64, fmt("dec."), "1.5"),
        (D(2024, 1, 15), pa.date32(), fmt("day."), "launch"),
        (D(2024, 1, 15), pa.date64(), fmt("day."), "launch"),
        ("2024-01-15", STR, fmt("day."), "2024-01-15"),
        (float("nan"), F64, fmt("nan."), "NaN"),
        (-0.0, F64, fmt("nan."), "zero"),
    ],
)
def test_put_with_user_formats(value, arrow_type, format_expression, expected):
    out = result(call("put", "v", format_expression), column(value, arrow_type), CATALOG)
    assert out == expected


@pytest.mark.parametrize(
    "value, arrow_type, format_expression, message",
    [
        ("M", STR, fmt("$nosuch."), "Unsupported format: $nosuch."),
        # No match and a value without text.
        (0, pa.timestamp("s"), fmt("sex."),
         "raw timestamp (value=0, unit=Second, timezone=None) cannot be converted to text"),
    ],
)
def test_put_with_user_formats_failures(value, arrow_type, format_expression, message):
    out = failure(call("put", "v", format_expression), column(value, arrow_type), CATALOG)
    assert out == message


def test_payload_names_are_matched_exactly_after_the_program_name_is_normalised():
    catalog = {"formats": {"numeric": {"Sex": {1: "x"}, " sex": {1: "y"}}}}
    assert failure(call("put", 1.0, fmt("Sex.")), catalog=catalog) == "Unsupported format: sex"


@pytest.mark.parametrize(
    "value, arrow_type, informat_lexeme, expected",
    [
        ("Y", STR, "yn.", 1.0),
        ("N", STR, "YN.", 0.0),
        ("y", STR, "yn.", None),
        (" Y", STR, "yn.", None),
        (None, STR, "yn.", None),
        # A user informat over a builtin name: no fallback to the builtin.
        ("x", STR, "best.", 1.0),
        ("2.5", STR, "best.", None),
        # '$' is part of an informat's name.
        ("Y", STR, "$yn.", 5.0),
        # The raw value is looked up, so an Integer does not meet the Number key.
        (1, I64, "code.", None),
        (1.0, F64, "code.", 10.0),
        (D(2024, 1, 15), pa.date32(), "code.", None),
    ],
)
def test_input_with_user_informats(value, arrow_type, informat_lexeme, expected):
    assert result(input_(informat_lexeme), column(value, arrow_type), CATALOG) == expected


def test_user_catalogs_over_rows_of_several_batches():
    batches = [
        pa.record_batch({"v": pa.array([1.0, None], F64), "c": ["M", "F"]}),
        pa.record_batch({"v": pa.array([2.0, 9.0], F64), "c": [None, "Y"]}),
    ]
    out = run([set_("in"), assign("p", call("put", "v", fmt("sex."))), assign("q", call("put", "c", fmt("$sex."))),
               assign("r", call("input", "c", fmt("yn.")))],
              {"in": batches}, format_catalog_payload=CATALOG)["OUT"]
    assert out["p"].to_pylist() == ["male", "unknown", "female", "9"]
    assert out["q"].to_pylist() == ["Male", "Female", "", "Y"]
    assert out["r"].to_pylist() == [None, None, None, 1.0]


def test_missing_literal_reaches_user_catalog_as_missing():
    assert result(call("put", missing(), fmt("sex.")), catalog=CATALOG) == "unknown"
    assert result(call("input", missing(), fmt("yn.")), catalog=CATALOG) is None
