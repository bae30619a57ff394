"""Output tables end to end: execute_block runs small steps over real pyarrow
inputs and the output streams are read back with pyarrow.

The step programs are typed program documents built by the helpers below.
"""

import datetime as dt
import decimal
import json
import sys

import pyarrow as pa
import pytest

import tarnvel_native as tn

SPAN = {"start": 0, "end": 0, "line": 1, "column": 1, "end_line": None, "end_column": None, "source_id": "<dsl>"}


def options(**members):
    base = {
        "in_var": None,
        "keep_vars": [],
        "drop_vars": [],
        "where_expr": None,
        "rename_map": {},
        "firstobs": None,
        "obs": None,
    }
    base.update(members)
    return base


def statement(kind, payload):
    return {"kind": kind, "payload": payload, "display_text": kind, "span": SPAN, "origin": None, "apply_references": []}


def dataset(name, **option_members):
    return {"name": name, "options": options(**option_members), "span": SPAN}


def name(text):
    return {"tag": "name", "span": SPAN, "origin": None, "name": text}


def number(lexeme):
    return {"tag": "literal", "span": SPAN, "origin": None, "kind": "numeric", "lexeme": lexeme}


def missing():
    return {"tag": "literal", "span": SPAN, "origin": None, "kind": "missing", "lexeme": "."}


def binary(operator, left, right):
    return {"tag": "binary", "span": SPAN, "origin": None, "operator": operator, "left": left, "right": right}


def data(*targets):
    return statement("DATA", {"tag": "data", "outputs": [dataset(t) for t in targets]})


def set_(*refs, indsname=None, end=None):
    refs = [dataset(r) if isinstance(r, str) else r for r in refs]
    return statement("SET", {"tag": "source", "refs": refs, "options": {"indsname_var": indsname, "end_var": end}})


def assign(target, value):
    return statement("ASSIGN", {"tag": "assign", "target": {"tag": "name", "name": target, "span": SPAN}, "value": value})


def names(kind, *columns):
    return statement(kind, {"tag": "name_list", "names": [name(c) for c in columns]})


def if_then(condition, action):
    return statement(
        "IF",
        {
            "tag": "if",
            "condition": condition,
            "then_action": {"tag": "statement", "statement": action},
            "is_subset": False,
            "is_then_do": False,
        },
    )


def run_():
    return statement("RUN", {"tag": "run"})


def program(targets, body, target_options=None):
    target_options = target_options or {}
    document = {
        "version": 1,
        "output_targets": list(targets),
        "default_target": targets[0] if targets else None,
        "suppress_implicit_output": False,
        "effective_output_options": {t: target_options.get(t, options()) for t in targets},
        "statements": [data(*targets), *body, run_()],
    }
    return json.dumps(document)


def execute(document, inputs, execution_plan=None, with_plan=True):
    payload = {
        "native_program_json": document,
        "preparation_kind": "none",
        "input_streams": {name: table.__arrow_c_stream__() for name, table in inputs.items()},
    }
    if with_plan:
        payload["execution_plan"] = execution_plan
    return tn.execute_block(payload)


def tables(result):
    assert result["diagnostics"] == [], result["diagnostics"]
    return {
        target: pa.RecordBatchReader._import_from_c_capsule(capsule).read_all()
        for target, capsule in result["output_streams"].items()
    }


def only_diagnostic(result):
    assert list(result) == ["diagnostics"], result
    (diagnostic,) = result["diagnostics"]
    return diagnostic


def plan(handoff):
    return {"output_handoff_plan": handoff}


A = pa.table({"x": pa.array([1, 2, 3], pa.int64()), "s": pa.array(["a", None, "c"])})


# ---------------------------------------------------------------------------
# Reading the output handoff plan


class Attrs:
    def __init__(self, **members):
        self.__dict__.update(members)


class Getter:
    def __init__(self, data):
        self.data = data

    def get(self, key):
        return self.data.get(key)


class RaisingGet:
    def get(self, key):
        raise RuntimeError("boom")


class RaisingProperty:
    @property
    def output_handoff_plan(self):
        raise ValueError("bad")


@pytest.mark.parametrize(
    "execution_plan, columns",
    [
        (plan({"projected_columns_by_target": {"out": ["s", "x"]}}), ["s", "x"]),
        (Attrs(output_handoff_plan=Attrs(projected_columns_by_target={"out": ("s",)})), ["s"]),
        (Getter({"output_handoff_plan": Getter({"projected_columns_by_target": {"out": ["x"]}})}), ["x"]),
        (plan({"projected_columns_by_target": {"out": ["x", "s", "x"]}}), ["x", "s"]),
        (plan({"projected_columns_by_target": {"OUT": ["x"]}}), ["x", "s"]),  # lookups are exact
        (plan(None), ["x", "s"]),
        (None, ["x", "s"]),
        (Attrs(unrelated=None), ["x", "s"]),
        (plan(Getter({"projected_columns_by_target": None})), ["x", "s"]),
        (plan({"projected_columns_by_target": {"out": ["S", "missing"]}}), ["S", "missing"]),
    ],
)
def test_plan_shapes_the_columns(execution_plan, columns):
    out = tables(execute(program(["out"], [set_("a")]), {"a": A}, execution_plan))["out"]
    assert out.column_names == columns
    assert out.num_rows == 3
    if "missing" in columns:
        assert out["missing"].null_count == 3
    if "S" in columns:  # the projected name finds the view's column in any case
        assert out["S"].to_pylist() == ["a", None, "c"]


def test_plan_without_execution_plan_key():
    out = tables(execute(program(["out"], [set_("a")]), {"a": A}, with_plan=False))["out"]
    assert out.column_names == ["x", "s"]


@pytest.mark.parametrize(
    "execution_plan, message",
    [
        (
            plan({"projected_columns_by_target": None}),
            "failed to read 'projected_columns_by_target[out]': AttributeError: 'NoneType' object has no attribute 'get'",
        ),
        (
            plan({"projected_columns_by_target": {"out": None}}),
            "failed to deserialize projected columns for 'out': TypeError: ",
        ),
        (plan({"projected_columns_by_target": {"out": "xs"}}), "failed to deserialize projected columns for 'out': TypeError: "),
        (plan({"projected_columns_by_target": {"out": ["x", 1]}}), "failed to deserialize projected columns for 'out': TypeError: "),
        (plan({"rename_map_by_target": {"out": ["x"]}}), "failed to deserialize rename map for 'out': TypeError: "),
        (plan({"rename_map_by_target": {"out": {"x": 1}}}), "failed to deserialize rename map for 'out': TypeError: "),
        (plan({"type_expectations_by_target": {"out": {1: "int"}}}), "failed to deserialize type expectations for 'out': TypeError: "),
        (RaisingGet(), "failed to read 'output_handoff_plan' from mapping: RuntimeError: boom"),
        (plan(RaisingGet()), "failed to read 'projected_columns_by_target' from mapping: RuntimeError: boom"),
        (plan({"rename_map_by_target": RaisingGet()}), "failed to read 'rename_map_by_target[out]': RuntimeError: boom"),
        (RaisingProperty(), "failed to read attribute 'output_handoff_plan': ValueError: bad"),
    ],
)
def test_plan_errors(execution_plan, message):
    diagnostic = only_diagnostic(execute(program(["out"], [set_("a")]), {"a": A}, execution_plan))
    assert diagnostic["code"] == "ROW_LOOP_UNSUPPORTED_PLAN"
    assert diagnostic["location"] == "output_handoff_plan"
    prefix = "Vorn output handoff plan resolution failed: "
    assert diagnostic["message"].startswith(prefix + message), diagnostic["message"]


class UnshownKey:
    """A key whose repr() raises, so a message cannot show it."""

    def __repr__(self):
        raise RuntimeError("no repr")


SHAPE = "Vorn output handoff plan resolution failed: failed to deserialize "


@pytest.mark.parametrize(
    "execution_plan, message",
    [
        (plan({"projected_columns_by_target": {"out": ["x", 1]}}),
         "projected columns for 'out': TypeError: item 1: 'int' object is not an instance of 'str'"),
        (plan({"projected_columns_by_target": {"out": ("x", "s", None)}}),
         "projected columns for 'out': TypeError: item 2: 'NoneType' object is not an instance of 'str'"),
        (plan({"rename_map_by_target": {"out": {"x": 1}}}),
         "rename map for 'out': TypeError: entry 'x': 'int' object is not an instance of 'str'"),
        (plan({"rename_map_by_target": {"out": {2: "x"}}}),
         "rename map for 'out': TypeError: key 2: 'int' object is not an instance of 'str'"),
        (plan({"type_expectations_by_target": {"out": {"x": "int", "total": ["int"]}}}),
         "type expectations for 'out': TypeError: entry 'total': 'list' object is not an instance of 'str'"),
        # Without a repr() to show, the message names no place.
        (plan({"type_expectations_by_target": {"out": {UnshownKey(): "int"}}}),
         "type expectations for 'out': TypeError: 'UnshownKey' object is not an instance of 'str'"),
    ],
    ids=["projected item", "projected tuple item", "rename entry", "rename key", "type text entry", "unshown key"],
)
def test_a_plan_value_of_the_wrong_type_is_named_by_its_place(execution_plan, message):
    # A plan holds many names and type texts: the message says which one is
    # wrong, not only that one is.
    diagnostic = only_diagnostic(execute(program(["out"], [set_("a")]), {"a": A}, execution_plan))
    assert (diagnostic["code"], diagnostic["location"]) == ("ROW_LOOP_UNSUPPORTED_PLAN", "output_handoff_plan")
    assert diagnostic["message"] == SHAPE + message


# ---------------------------------------------------------------------------
# Row collection


def test_two_sources_are_unioned_with_back_fill():
    first = pa.table({"x": pa.array([1, 2], pa.int64()), "a_only": ["p", "q"]})
    second = pa.table({"b_only": pa.array([True], pa.bool_()), "x": pa.array([3], pa.int64())})
    out = tables(execute(program(["out"], [set_("a", "b")]), {"a": first, "b": second}))["out"]
    assert out.column_names == ["x", "a_only", "b_only"]
    assert out.to_pydict() == {"x": [1, 2, 3], "a_only": ["p", "q", None], "b_only": [None, None, True]}


def test_a_source_without_rows_still_registers_its_columns():
    empty = pa.table({"z": pa.array([], pa.int64()), "w": pa.array([], pa.string())})
    out = tables(execute(program(["out"], [set_("a", "e")]), {"a": A, "e": empty}))["out"]
    assert out.column_names == ["x", "s", "z", "w"]
    # Columns that only the empty source has keep its types, all missing.
    assert out.schema.field("z").type == pa.int64()
    assert out.schema.field("w").type == pa.string()
    assert out["z"].null_count == 3


def test_excluded_names_are_never_columns_in_any_ascii_case():
    source = pa.table({"x": pa.array([1, 2], pa.int64()), "ina": pa.array([7, 8], pa.int64()), "Last": [1, 2]})
    body = [set_(dataset("a", in_var="InA"), end="last"), assign("INA", number("5"))]
    out = tables(execute(program(["out"], body), {"a": source}))["out"]
    assert out.column_names == ["x"]


def test_a_same_named_column_of_another_type_is_refused_before_the_rows():
    first = pa.table({"x": pa.array([1], pa.int64())})
    second = pa.table({"X": pa.array(["one"])})
    with pytest.raises(ValueError, match=r"^output column 'X' has incompatible source field ownership$"):
        execute(program(["out"], [set_("a", "b")]), {"a": first, "b": second})


def test_output_to_a_target_in_another_case_resolves_to_the_declared_one():
    body = [set_("a"), statement("OUTPUT", {"tag": "output", "targets": [dataset("Out")]})]
    document = json.loads(program(["OUT"], body))
    document["suppress_implicit_output"] = True
    result = tables(execute(json.dumps(document), {"a": A}))
    assert list(result) == ["OUT"]
    assert result["OUT"].num_rows == 3


def test_keep_drop_and_rename_of_step_and_target():
    source = pa.table({"x": [1], "y": [2], "z": [3]})
    body = [set_("a"), names("DROP", "z"), statement("RENAME", {"tag": "rename", "rename_map": {"x": "total"}})]
    target = {"out": options(keep_vars=["TOTAL", "y"], rename_map={"y": "why"})}
    out = tables(execute(program(["out"], body, target), {"a": source}))["out"]
    assert out.to_pydict() == {"total": [1], "why": [2]}


# ---------------------------------------------------------------------------
# Types of the output columns


def type_plan(types, projected=None):
    handoff = {"type_expectations_by_target": {"out": types}}
    if projected is not None:
        handoff["projected_columns_by_target"] = {"out": projected}
    return plan(handoff)


def test_native_and_python_roads_give_the_tables_pyarrow_builds_from_python_values():
    source = pa.table(
        {
            "i": pa.array([1, None, -3], pa.int64()),
            "u": pa.array([1, 2, None], pa.uint32()),
            "f": pa.array([0.1 + 0.2, 1 / 3, None], pa.float64()),
            "s": pa.array(["caf\u00e9", None, ""]),
            "b": pa.array([True, False, None]),
            "d": pa.array([dt.date(2024, 2, 29), None, dt.date(1, 1, 1)], pa.date32()),
            "t": pa.array([dt.time(1, 2, 3), None, dt.time(0, 0, 1, 5000)], pa.time32("ms")),
            "n": pa.array([1.5, 2.5, None], pa.float64()),
            "dec": pa.array([decimal.Decimal("1.50"), None, decimal.Decimal("-0.25")], pa.decimal128(10, 2)),
            "ts": pa.array([1, None, 2], pa.timestamp("ns", tz="UTC")),
            "t64": pa.array([5, 6, None], pa.time64("us")),
        }
    )
    types = {"n": "float", "u": "float", "ts": "timestamp[ns, tz=UTC]", "i": "int", "s": "string"}
    out = tables(execute(program(["out"], [set_("a")]), {"a": source}, type_plan(types)))["out"]
    expected_columns = {
        "i": pa.array([1, None, -3], pa.int64()),
        "u": pa.array([1.0, 2.0, None], pa.float64()),
        "f": pa.array([0.3, 0.333333333333, None]),
        "s": pa.array(["caf\u00e9", None, ""]),
        "b": pa.array([True, False, None]),
        "d": pa.array([dt.date(2024, 2, 29), None, dt.date(1, 1, 1)]),
        "t": pa.array([dt.time(1, 2, 3), None, dt.time(0, 0, 1, 5000)]),
        "n": pa.array([1.5, 2.5, None], pa.float64()),
        "dec": pa.array([decimal.Decimal("1.50"), None, decimal.Decimal("-0.25")]),
        "ts": pa.array([1, None, 2], pa.timestamp("ns", tz="UTC")),
        "t64": pa.array([5, 6, None], pa.time64("us")),
    }
    expected = pa.Table.from_arrays(
        list(expected_columns.values()),
        schema=pa.schema([pa.field(n, a.type) for n, a in expected_columns.items()]),
    )
    assert out.schema.equals(expected.schema, check_metadata=True), (out.schema, expected.schema)
    assert out.equals(expected, check_metadata=True)


@pytest.mark.parametrize(
    "value, expected",
    [(0.1 + 0.2, 0.3), (1 / 3, 0.333333333333), (1e-13, 0.0), (5e11 + 0.5, 5e11 + 1), (-0.0, 0.0), (0.1, 0.1)],
)
def test_floats_are_snapped(value, expected):
    source = pa.table({"v": pa.array([value], pa.float64())})
    (snapped,) = tables(execute(program(["out"], [set_("a")]), {"a": source}))["out"]["v"].to_pylist()
    assert snapped == expected
    assert str(snapped) == str(expected)  # no negative zero


FRACTIONS = [0.1 + 0.2, None, -0.0, 2.5, 1e300]
WHOLE = [3.0, None, -0.0, 2.5, 1e300]
MIXED_FAILURE = "Vorn native runtime failed to export output streams: failed to build Arrow array for 'v': "


@pytest.mark.parametrize(
    "floats, literal, type_text, expected",
    [
        (FRACTIONS, "-4", None, pa.array([0.3, None, 0.0, -4.0, -4.0], pa.float64())),
        (FRACTIONS, "0", None, pa.array([0.3, None, 0.0, 0.0, 0.0], pa.float64())),
        (FRACTIONS, "9007199254740992", None, pa.array([0.3, None, 0.0, 2.0**53, 2.0**53], pa.float64())),
        (FRACTIONS, "-4", "float", pa.array([0.3, None, 0.0, -4.0, -4.0], pa.float64())),
        (FRACTIONS, "-4", "dynamic", pa.array([0.3, None, 0.0, -4.0, -4.0], pa.float64())),
        (WHOLE, "-4", "int", pa.array([3, None, 0, -4, -4], pa.int64())),
        (WHOLE, "9007199254740993", "int", pa.array([3, None, 0, 2**53 + 1, 2**53 + 1], pa.int64())),
        # An integer no double holds among floats: pyarrow refuses the column.
        (FRACTIONS, "9007199254740993", None, MIXED_FAILURE + "ArrowInvalid: Integer value 9007199254740993 is "
         "outside of the range exactly representable by a IEEE 754 double"),
    ],
)
def test_a_column_of_integer_literals_and_floats(floats, literal, type_text, expected):
    source = pa.table({"x": pa.array([1, 2, 3, 4, 5], pa.int64()), "f": pa.array(floats, pa.float64())})
    body = [set_("a"), assign("v", name("f")), if_then(binary(">", name("x"), number("3")), assign("v", number(literal)))]
    result = execute(program(["out"], body), {"a": source}, type_plan({"v": type_text}) if type_text else None)
    if isinstance(expected, str):
        assert only_diagnostic(result)["message"].startswith(expected), result
        return
    out = tables(result)["out"]
    assert out.schema.field("v").type == expected.type
    assert out["v"].chunk(0).equals(expected), out["v"]
    # Snapped floats: no negative zero.
    assert [str(value) for value in out["v"].to_pylist()] == [str(value) for value in expected.to_pylist()]

@pytest.mark.parametrize(
    "type_text, arrow_type",
    [
        ("int", pa.int64()),
        ("float", pa.float64()),
        ("bool", pa.bool_()),
        ("str", pa.string()),
        ("string", pa.string()),
        ("dynamic", pa.null()),
        ("list<item: int64>", pa.null()),
        ("int32", pa.int32()),
        ("DECIMAL128( 10 , 2 )", pa.decimal128(10, 2)),
        ("timestamp[us, tz=UTC]", pa.timestamp("us", tz="UTC")),
        ("time64[ns]", pa.time64("ns")),
    ],
)
def test_type_texts_of_an_all_missing_owned_column(type_text, arrow_type):
    body = [set_("a"), assign("new", missing())]
    out = tables(execute(program(["out"], body), {"a": A}, type_plan({"new": type_text})))["out"]
    assert out.schema.field("new") == pa.field("new", arrow_type, True)
    assert out["new"].null_count == 3


@pytest.mark.parametrize(
    "column, type_text, message",
    [
        ("new", "time64[ms]", "unsupported time64 unit in 'time64[ms]'"),
        ("new", "time64[us", "invalid time64 type expectation: 'time64[us'"),
        ("new", "timestamp[m]", "unsupported timestamp unit in 'timestamp[m]'"),
        ("new", "timestamp[us, tz=]", "timestamp type has an empty timezone: 'timestamp[us, tz=]'"),
        ("new", "timestamp[us,tz=UTC]", "unsupported timestamp unit in 'timestamp[us,tz=UTC]'"),
        ("new", "timestamp[", "invalid timestamp type expectation: 'timestamp['"),
        ("new", "Int", "failed to resolve Arrow type alias 'Int': "),
        ("new", "decimal128(0, 2)", "failed to construct Arrow type 'decimal128(0, 2)': "),
        ("x", "time64[us]", "output column 'x' does not match its temporal type expectation"),
        (
            "ts",
            "timestamp[us]",
            "output column 'ts' contains incompatible temporal values: expected Timestamp { unit: Microsecond, "
            "timezone: None }, got Timestamp { unit: Millisecond, timezone: None }",
        ),
        ("ts", "int", "raw temporal output column 'ts' has non-temporal type expectation 'int'"),
        ("s", "int", "failed to build typed Arrow array for 's': "),
    ],
)
def test_type_text_errors(column, type_text, message):
    source = pa.table({"x": [1], "s": ["a"], "ts": pa.array([1], pa.timestamp("ms"))})
    body = [set_("a"), assign("new", missing())]
    diagnostic = only_diagnostic(execute(program(["out"], body), {"a": source}, type_plan({column: type_text})))
    assert diagnostic["code"] == "RUNTIME_VORN_NATIVE_EXECUTION_FAILED"
    assert diagnostic["location"] == "output_streams"
    prefix = "Vorn native runtime failed to export output streams: "
    assert diagnostic["message"].startswith(prefix + message), diagnostic["message"]


def test_typed_nulls_keep_the_source_field():
    field = pa.field("s", pa.string(), nullable=False, metadata={"origin": "input"})
    source = pa.table({"x": [1, 2], "s": pa.array(["a", "b"])}, schema=pa.schema([pa.field("x", pa.int64()), field]))
    body = [set_("a"), assign("s", missing())]
    out = tables(execute(program(["out"], body), {"a": source}, type_plan({"s": "int"})))["out"]
    assert out.schema.field("s").equals(pa.field("s", pa.string(), True, metadata={"origin": "input"}), check_metadata=True)
    assert out["s"].to_pylist() == [None, None]


def test_zero_rows_keep_the_source_types():
    source = pa.table({"x": pa.array([], pa.int64()), "s": pa.array([], pa.string())})
    out = tables(execute(program(["out"], [set_("a")]), {"a": source}))["out"]
    assert out.schema == pa.schema([pa.field("x", pa.int64()), pa.field("s", pa.string())])
    assert out.num_rows == 0


# ---------------------------------------------------------------------------
# Nested source columns


LISTS = pa.list_(pa.field("item", pa.int64()))


def test_nested_column_is_gathered_with_nulls_in_row_order():
    source = pa.table({"x": [1, 2, 3, 4], "l": pa.array([[1], [2, 3], None, []], LISTS)})
    body = [set_("a"), if_then(binary("==", name("x"), number("2")), assign("l", missing()))]
    out = tables(execute(program(["out"], body), {"a": source}))["out"]
    assert out["l"].to_pylist() == [[1], None, None, []]
    assert out.schema.field("l") == pa.field("l", LISTS, True)


def test_nested_column_over_two_batches_and_two_sources():
    struct_type = pa.struct([pa.field("k", pa.string()), pa.field("v", pa.float64())])
    schema = pa.schema([pa.field("n", struct_type, nullable=False)])
    first = pa.Table.from_batches(
        [
            pa.record_batch([pa.array([{"k": "a", "v": 1.0}, {"k": "b", "v": 2.0}], struct_type)], schema=schema),
            pa.record_batch([pa.array([{"k": "c", "v": None}], struct_type)], schema=schema),
        ]
    )
    second = pa.table([pa.array([{"k": "d", "v": 4.0}], struct_type)], schema=schema)
    out = tables(execute(program(["out"], [set_("a", "b")]), {"a": first, "b": second}))["out"]
    assert out["n"].to_pylist() == [
        {"k": "a", "v": 1.0},
        {"k": "b", "v": 2.0},
        {"k": "c", "v": None},
        {"k": "d", "v": 4.0},
    ]
    # No missing cell: the output field stays as the source declared it.
    assert out.schema.field("n") == pa.field("n", struct_type, nullable=False)


def test_nested_columns_of_different_types_are_refused():
    first = pa.table({"l": pa.array([[1]], LISTS)})
    second = pa.table({"l": pa.array([["x"]], pa.list_(pa.string()))})
    with pytest.raises(ValueError, match=r"^output column 'l' has incompatible source field ownership$"):
        execute(program(["out"], [set_("a", "b")]), {"a": first, "b": second})


def test_nested_and_scalar_values_do_not_mix():
    source = pa.table({"l": pa.array([[1], [2]], LISTS), "x": [1, 2]})
    body = [set_("a"), if_then(binary("==", name("x"), number("2")), assign("l", number("5")))]
    diagnostic = only_diagnostic(execute(program(["out"], body), {"a": source}))
    assert diagnostic["message"] == (
        "Vorn native runtime failed to export output streams: "
        "output column 'l' mixes source-backed and owned scalar values"
    )


# ---------------------------------------------------------------------------
# Export


def test_a_host_without_pyarrow_gets_the_export_diagnostic(monkeypatch):
    document = program(["out"], [set_("a")])
    streams = {"a": A.__arrow_c_stream__()}
    monkeypatch.setitem(sys.modules, "pyarrow", None)
    result = tn.execute_block({"native_program_json": document, "preparation_kind": "none", "input_streams": streams})
    diagnostic = only_diagnostic(result)
    assert diagnostic == {
        "code": "RUNTIME_VORN_NATIVE_EXECUTION_FAILED",
        "severity": "error",
        "location": "output_streams",
        "message": "Vorn native runtime failed to export output streams: "
        "failed to import pyarrow: ModuleNotFoundError: import of pyarrow halted; None in sys.modules",
    }


def test_every_declared_target_gets_a_stream_under_its_declared_name():
    body = [set_("a")]
    result = tables(execute(program(["work.Out", "second"], body), {"a": A}))
    assert sorted(result) == ["second", "work.Out"]
    assert result["work.Out"].num_rows == 3
    assert result["second"].num_rows == 0  # implicit output goes to the default target only
    assert result["second"].column_names == ["x", "s"]


# ---------------------------------------------------------------------------
# Integers beyond the signed 64-bit range

BIG = 2**63 + 5
U = pa.table({"u": pa.array([BIG, None, 7], pa.uint64()), "small": pa.array([1, 2, 3], pa.uint64())})


def test_unsigned_values_beyond_the_signed_range_give_uint64_columns():
    body = [set_("a"), assign("v", name("u")), assign("w", name("small"))]
    out = tables(execute(program(["out"], body), {"a": U}))["out"]
    assert out.schema == pa.schema([("u", pa.uint64()), ("small", pa.int64()), ("v", pa.uint64()), ("w", pa.int64())])
    assert out["u"].to_pylist() == [BIG, None, 7]
    assert out["v"].to_pylist() == [BIG, None, 7]
    assert out["small"].to_pylist() == [1, 2, 3]


@pytest.mark.parametrize(
    "body, type_plan_entry",
    [
        # A negative value beside them: no Arrow integer type holds both.
        ([assign("v", name("u")), if_then(binary(">", name("small"), number("2")), assign("v", number("-1")))], None),
        # A type text decides the column's type as before.
        ([assign("v", name("u"))], {"v": "int"}),
    ],
    ids=["negative_beside", "type_text"],
)
def test_other_columns_with_such_values_keep_todays_outcome(body, type_plan_entry):
    execution_plan = type_plan(type_plan_entry) if type_plan_entry else None
    diagnostic = only_diagnostic(execute(program(["out"], [set_("a"), *body]), {"a": U}, execution_plan))
    assert diagnostic["code"] == "RUNTIME_VORN_NATIVE_EXECUTION_FAILED"
    assert "failed to build" in diagnostic["message"] and "'v'" in diagnostic["message"], diagnostic["message"]


# ---------------------------------------------------------------------------
# Source columns that reach the output unchanged

SCALARS = pa.table(
    {
        "i": pa.array([1, None, -3, 2**62, 5, 6], pa.int64()),
        "f": pa.array([0.1 + 0.2, None, -0.0, float("inf"), 1 / 3, 2.5]),
        "s": pa.array(["a", None, "", "h\u00e9llo", "x" * 40, "z"]),
        "ls": pa.array(["p", "q", None, "", "r", "s"], pa.large_string()),
        "b": pa.array([True, None, False, True, False, None]),
        "ts": pa.array([1, None, -2, 3, 4, 5], pa.timestamp("us", tz="Europe/Paris")),
        "i32": pa.array([1, 2, None, 4, 5, 6], pa.int32()),
    }
)
SNAPPED_F = [0.3, None, 0.0, float("inf"), 0.333333333333, 2.5]


def batches_with_offsets(table):
    # Three batches; the later ones are slices whose arrays start at an offset.
    return pa.Table.from_batches([*table.slice(0, 2).to_batches(), *table.slice(2, 3).to_batches(),
                                  *table.slice(5).to_batches()])


@pytest.mark.parametrize("layout", [lambda t: t, batches_with_offsets], ids=["one_batch", "sliced_batches"])
def test_unchanged_source_columns_keep_their_values_and_types(layout):
    out = tables(execute(program(["out"], [set_("a")]), {"a": layout(SCALARS)}))["out"]
    assert out.schema == pa.schema(
        [("i", pa.int64()), ("f", pa.float64()), ("s", pa.string()), ("ls", pa.string()), ("b", pa.bool_()),
         ("ts", pa.timestamp("us", tz="Europe/Paris")), ("i32", pa.int64())]
    )
    expected = SCALARS.to_pydict()
    expected["f"] = SNAPPED_F
    assert out.to_pydict() == expected


def test_written_rows_of_a_source_column_mix_with_the_unchanged_ones():
    body = [set_("a"), if_then(binary(">", name("i"), number("2")), assign("f", number("7")))]
    out = tables(execute(program(["out"], body), {"a": batches_with_offsets(SCALARS)}))["out"]
    assert out["f"].type == pa.float64()
    assert out["f"].to_pylist() == [0.3, None, 0.0, 7.0, 7.0, 7.0]


def test_unchanged_columns_of_two_sources_with_other_types_under_one_name():
    first = pa.table({"v": pa.array([1, 2], pa.int64())})
    second = pa.table({"w": pa.array(["a"]), "v": pa.array([None], pa.int64())})
    out = tables(execute(program(["out"], [set_("a", "b")]), {"a": first, "b": second}))["out"]
    assert out.to_pydict() == {"v": [1, 2, None], "w": [None, None, "a"]}


def test_invalid_utf8_in_an_unchanged_text_column_fails_as_before():
    broken = pa.Array.from_buffers(pa.string(), 2, [None, pa.py_buffer(b"\x00\x00\x00\x00\x01\x00\x00\x00\x02\x00\x00\x00"),
                                                   pa.py_buffer(b"a\xff")])
    diagnostic = only_diagnostic(execute(program(["out"], [set_("a")]), {"a": pa.table({"s": broken})}))
    assert diagnostic["message"] == (
        "Vorn native runtime failed to export output streams: "
        "UnicodeDecodeError: 'utf-8' codec can't decode byte 0xff in position 0: invalid start byte"
    )
