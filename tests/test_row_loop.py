"""The row loop end to end: automatic values, IN=/INDSNAME=/END=, BY-group
flags, RETAIN, the step WHERE and STOP, over real pyarrow inputs."""

import pyarrow as pa
import pytest

from steps import columns, diagnostic, execute, read_outputs, run
from typed_program import (
    and_, assign, by, call, dataset_ref, deferred, deferred_expr, delete, do, end, eq, gt, if_, le, lt, missing, ne,
    output_stmt, retain, set_, span, stop, sum_, where,
)

A2 = pa.table({"x": pa.array([1, 2], pa.int64())})
B3 = pa.table({"x": pa.array([3, 4, 5], pa.int64())})
ONE = pa.table({"x": pa.array([1], pa.int64())})


def out(statements, inputs, **kw):
    return run(statements, inputs, **kw)["OUT"]


# --- automatic values ---------------------------------------------------------

@pytest.mark.parametrize(
    "statements, inputs, expected",
    [
        pytest.param(
            [set_("a", "b"), assign("n", "_N_"), assign("err", "_ERROR_")],
            {"a": A2, "b": B3},
            {"n": [1.0, 2.0, 3.0, 4.0, 5.0], "err": [0.0] * 5},
            id="n-counts-across-sources",
        ),
        pytest.param(
            [set_(dataset_ref("a", in_var="ina"), dataset_ref("b", in_var="inb")),
             assign("ia", "ina"), assign("ib", "inb")],
            {"a": A2, "b": B3},
            {"ia": [True, True, False, False, False], "ib": [False, False, True, True, True]},
            id="in-per-source",
        ),
        pytest.param(
            # a and A fold to one key: A's IN= variable replaces a's, so rows of
            # both carry y, and x1 is never true.
            [set_(dataset_ref("a", in_var="x1")), set_(dataset_ref("b", in_var="flag_b")),
             set_(dataset_ref("A", in_var="y")), assign("cx", "x1"), assign("cf", "flag_b"), assign("cy", "y")],
            {"a": A2, "b": B3, "A": ONE},
            {"x": [1, 2, 3, 4, 5, 1],
             "cx": [False] * 6,
             "cf": [False, False, True, True, True, False],
             "cy": [True, True, False, False, False, True]},
            id="in-variables-of-case-folded-datasets",
        ),
        pytest.param(
            [set_("Work.A", "b", indsname="src"), assign("s", "src")],
            {"Work.A": A2, "b": B3},
            {"s": ["Work.A", "Work.A", "b", "b", "b"]},
            id="indsname-as-written",
        ),
        pytest.param(
            [set_("a", "b", end="e"), assign("last", "e")],
            {"a": A2, "b": B3},
            {"last": [False, False, False, False, True]},
            id="end-on-last-row-of-last-source",
        ),
        pytest.param(
            [set_("a", "b", end="e"), assign("last", "e")],
            {"a": A2, "b": B3.slice(0, 0)},
            {"last": [False, True]},
            id="end-when-last-source-is-empty",
        ),
        pytest.param(
            # A later SET statement without END= clears it: e is an unknown name.
            [set_("a", end="e"), set_("b"), assign("last", "e")],
            {"a": A2, "b": B3},
            {"last": [None] * 5},
            id="end-cleared-by-later-set",
        ),
        pytest.param(
            [set_("a", "b", end="e"), assign("last", "e"), if_(eq("_N_", 3), then=stop())],
            {"a": A2, "b": B3},
            {"x": [1, 2, 3], "last": [False, False, False]},
            id="stop-ends-after-its-row-and-end-never-true",
        ),
        pytest.param(
            [set_("a", "b", end="e"), where(ne("x", 5)), assign("last", "e"), assign("n", "_N_")],
            {"a": A2, "b": B3},
            {"x": [1, 2, 3, 4], "last": [False] * 4, "n": [1.0, 2.0, 3.0, 4.0]},
            id="rejected-last-row-still-counted",
        ),
    ],
)
def test_automatic_values(statements, inputs, expected):
    table = out(statements, inputs)
    assert columns(table, *expected) == expected


def test_automatic_variables_never_become_columns():
    statements = [set_(dataset_ref("a", in_var="ina"), indsname="src", end="e"), by("x"),
                  assign("ina", 1), assign("src", 2), assign("e", 3), assign("FIRST.x", 4), assign("last.x", 5),
                  assign("y", 6)]
    assert out(statements, {"a": A2}).column_names == ["x", "y"]


def test_stop_reads_no_further_rows():
    # Row 3 would fail if it ran.
    statements = [set_("a", "b"), if_(eq("_N_", 2), then=stop()), if_(eq("_N_", 3), then=assign("y", call("nosuch")))]
    assert out(statements, {"a": A2, "b": B3}).column("x").to_pylist() == [1, 2]


EMPTY_NAME = "invalid logical column alias '': logical name must not be empty"


@pytest.mark.parametrize(
    "statements",
    [
        pytest.param([set_(dataset_ref("a", in_var=""))], id="in"),
        pytest.param([set_("a", indsname="")], id="indsname"),
        pytest.param([set_("a", end="")], id="end"),
        pytest.param([set_("a"), by("")], id="by-flags"),
        pytest.param([set_("a"), retain("")], id="retain"),
    ],
)
def test_row_bookkeeping_failures_raise(statements):
    with pytest.raises(ValueError) as info:
        execute(statements, {"a": A2})
    assert str(info.value) == EMPTY_NAME


def test_statement_writing_a_bad_name_is_a_diagnostic():
    d = diagnostic(execute([set_("a"), do("", 1, 2), end()], {"a": A2}))
    assert (d["location"], d["message"]) == ("statement", "Vorn statement execution failed: " + EMPTY_NAME)


# --- BY groups ----------------------------------------------------------------

def flags(v):
    # Column names fold case, so each spelling of a flag gets its own column.
    return [assign(f"first_lower_{v}", f"first.{v}"), assign(f"first_upper_{v}", f"FIRST.{v}"),
            assign(f"last_lower_{v}", f"last.{v}"), assign(f"last_upper_{v}", f"LAST.{v}")]


G = pa.table({"g": pa.array([1, 1, 2], pa.int64()), "h": ["x", "y", "y"]})


@pytest.mark.parametrize(
    "statements, inputs, first, last",
    [
        pytest.param([set_("a"), by("g"), *flags("g")], {"a": G},
                     {"g": [True, False, True]}, {"g": [False, True, True]}, id="one-variable"),
        pytest.param([set_("a"), by("g", "h"), *flags("g"), *flags("h")], {"a": G},
                     {"g": [True, False, True], "h": [True, True, False]},
                     {"g": [False, True, True], "h": [True, False, True]}, id="no-cascading"),
        pytest.param([set_("a"), by("nothere"), *flags("nothere")], {"a": G},
                     {"nothere": [True, False, False]}, {"nothere": [False, False, True]}, id="absent-variable"),
        pytest.param([set_("a", "b"), by("g"), *flags("g")], {"a": G.slice(0, 2), "b": G.slice(0, 2)},
                     {"g": [True, False, True, False]}, {"g": [False, True, False, True]},
                     id="groups-restart-per-source"),
        pytest.param([set_("a"), by("g"), assign("g", 9), *flags("g")], {"a": G},
                     {"g": [True, False, True]}, {"g": [False, True, True]}, id="compares-input-values"),
        pytest.param([set_("a"), by("k"), assign("k", "g"), *flags("k")], {"a": G.slice(0, 1)},
                     {"k": [True]}, {"k": [True]}, id="written-variable-single-row"),
    ],
)
def test_by_group_flags(statements, inputs, first, last):
    table = out(statements, inputs)
    for v, values in first.items():
        assert table.column(f"first_lower_{v}").to_pylist() == values
        assert table.column(f"first_upper_{v}").to_pylist() == values
    for v, values in last.items():
        assert table.column(f"last_lower_{v}").to_pylist() == values
        assert table.column(f"last_upper_{v}").to_pylist() == values


def test_by_flags_across_record_batches():
    batches = [pa.record_batch({"g": pa.array(values, pa.int64())}) for values in ([1], [1, 2], [2, 2], [3])]
    table = out([set_("a"), by("g"), *flags("g")], {"a": batches})
    assert table.column("first_upper_g").to_pylist() == [True, False, True, False, False, True]
    assert table.column("last_upper_g").to_pylist() == [False, True, False, False, True, True]


@pytest.mark.parametrize(
    "statements, inputs, message",
    [
        pytest.param([by("k"), assign("k", "g")], {"a": G},
                     "owned value for logical column 'k' is missing (binding=K)", id="written-variable"),
        pytest.param([by("st")], {"a": pa.table({"st": pa.array([{"a": 1}, {"a": 1}])})},
                     "complex access is unsupported for column 'st' during BY: nested source cell access is "
                     "unsupported for BY (source_id=SourceId(0), row=0, slot=0)", id="nested-column"),
    ],
)
def test_by_failures_raise(statements, inputs, message):
    with pytest.raises(ValueError) as info:
        execute([set_("a"), *statements], inputs)
    assert str(info.value) == message
    assert info.value.__cause__ is None


# --- RETAIN -------------------------------------------------------------------

T4 = pa.table({"t": pa.array([1, None, None, 4], pa.int64())})
Y3 = pa.table({"y": pa.array([1, 2, 3], pa.int64())})


@pytest.mark.parametrize(
    "statements, inputs, expected",
    [
        pytest.param([set_("a"), retain("t")], {"a": T4}, [1, 1, 1, 4], id="missing-source-value-restored"),
        pytest.param([set_("a")], {"a": T4}, [1, None, None, 4], id="without-retain"),
        pytest.param([set_("a"), retain("t"), if_(eq("_N_", 1), then=assign("t", 10))], {"a": Y3},
                     [10, 10, 10], id="assigned-on-first-row-only"),
        pytest.param([set_("a"), if_(eq("_N_", 1), then=assign("t", 10))], {"a": Y3},
                     [10, None, None], id="assigned-without-retain"),
        pytest.param([set_("a", "b"), retain("t")], {"a": T4.slice(0, 2), "b": Y3.slice(0, 1)},
                     [1, 1, 1], id="absent-in-next-source"),
        pytest.param([set_("a", "b"), retain("t")],
                     {"a": pa.table({"t": pa.array([1, 2], pa.int64())}), "b": pa.table({"t": pa.array([None, 7], pa.int64())})},
                     [1, 2, 2, 7], id="missing-in-next-source"),
        pytest.param([set_("a"), retain("t"), if_(le("_N_", 2), then=assign("t", "y")), if_(eq("_N_", 2), then=delete())],
                     {"a": Y3}, [1, 2], id="deleted-row-saves"),
        pytest.param([set_("a"), retain("t"), if_(ne("_N_", 2), subset=True)],
                     {"a": pa.table({"t": pa.array([1, 5, None], pa.int64())})}, [1, 5], id="subset-deleted-row-saves"),
        pytest.param([set_("a"), retain("t"), where(ne("t", 5))],
                     {"a": pa.table({"t": pa.array([1, 5, None], pa.int64())})}, [1, 1], id="where-rejected-row-not-saved"),
        pytest.param([set_("a"), retain("t"), if_(eq("_N_", 1), then=assign("t", 1)),
                      if_(eq("_N_", 2), then=assign("t", missing()))],
                     {"a": Y3}, [1, None, None], id="missing-value-is-saved"),
    ],
)
def test_retain(statements, inputs, expected):
    assert out(statements, inputs).column("t").to_pylist() == expected


@pytest.mark.parametrize("retained", [["st"], ["t", "_N_", "st"], ["inq", "st"], ["first.g", "st", "t"], ["", "st"]],
                         ids=["alone", "after-automatic", "after-in-variable", "after-by-flag", "after-blank"])
def test_retain_of_a_nested_value_raises(retained):
    # The failure names the nested column, whatever the RETAIN list holds
    # before it (names of automatic variables are restored and saved apart).
    nested = pa.table({"st": pa.array([{"a": 1}, {"a": 2}]), "g": pa.array([1, 2], pa.int64())})
    with pytest.raises(ValueError) as info:
        execute([set_(dataset_ref("a", in_var="inq")), by("g"), retain(*retained)], {"a": nested})
    message = "logical name must not be empty" if "" in retained else "RETAIN value for column 'st' must be scalar"
    assert message in str(info.value)


# --- SUM across rows and sources ----------------------------------------------

@pytest.mark.parametrize(
    "inputs, expected",
    [
        pytest.param({"a": pa.table({"x": pa.array([1, 2, None], pa.int64())})}, [1.0, 3.0, 3.0], id="missing-increment"),
        pytest.param({"a": A2, "b": B3}, [1.0, 3.0, 6.0, 10.0, 15.0], id="across-sources"),
    ],
)
def test_sum_carries_over(inputs, expected):
    statements = [set_(*inputs), sum_("total", "x")]
    assert out(statements, inputs).column("total").to_pylist() == expected


# --- the step WHERE -------------------------------------------------------------

X3 = pa.table({"x": pa.array([1, 2, 3], pa.int64()), "g": pa.array([1, 1, 2], pa.int64()),
               "t": pa.array([1, None, 5], pa.int64())})


@pytest.mark.parametrize(
    "statements, expected",
    [
        pytest.param([set_("a"), where(gt("x", 1)), where(lt("x", 3))], {"x": [1, 2]}, id="last-where-wins"),
        pytest.param([set_("a"), where(ne("x", 2)), assign("n", "_N_")], {"x": [1, 3], "n": [1.0, 3.0]},
                     id="rejected-rows-are-counted"),
        pytest.param([set_("a"), where(gt("x", 1)), sum_("c", 1)], {"x": [2, 3], "c": [1.0, 2.0]},
                     id="rejected-rows-run-no-statements"),
        pytest.param([set_("a"), where(gt("x", 5))], {"x": []}, id="rejects-every-row"),
        pytest.param([set_("a"), by("g"), where("last.g")], {"x": [2, 3]}, id="sees-by-flags"),
        pytest.param([set_("a"), retain("t"), where(eq("t", 1))], {"x": [1, 2], "t": [1, 1]},
                     id="sees-retained-values"),
        pytest.param([set_("a"), where(eq("y", 1)), assign("y", 1)], {"x": []}, id="runs-before-statements"),
    ],
)
def test_step_where(statements, expected):
    assert columns(out(statements, {"a": X3}), *expected) == expected


def test_replaced_deferred_where_still_fails_as_a_statement():
    # The later WHERE filters; the executor then reaches the deferred one.
    d = diagnostic(execute([set_("a"), deferred("WHERE", "unexpected token: )"), where(gt("x", 1))], {"a": X3}))
    assert (d["code"], d["location"], d["message"]) == (
        "RUNTIME_EXPRESSION_EVALUATION_ERROR", "statement", "Vorn statement execution failed: unexpected token: )")


def test_deferred_where_replacing_an_evaluated_one_fails():
    d = diagnostic(execute([set_("a"), where(gt("x", 1)), deferred("WHERE", "division by zero")], {"a": X3}))
    assert (d["location"], d["message"]) == ("where", "Vorn WHERE evaluation failed: division by zero")


def test_deferred_where_without_rows_succeeds():
    table = out([set_("a"), deferred("WHERE", "unexpected token: )")], {"a": X3.slice(0, 0)})
    assert table.num_rows == 0 and table.column_names == ["x", "g", "t"]


WHERE_TEXT = "where x > 1 and é"


def where_with_condition(condition, **kw):
    return where(condition, display_text=WHERE_TEXT, span=span(100, 117), **kw)


@pytest.mark.parametrize(
    "statement, code, message",
    [
        pytest.param(deferred("WHERE", "unexpected token: )", payload_display_text="where x = )"),
                     "RUNTIME_OPERATOR_NOT_SUPPORTED", "Unsupported operator in expression 'where x = )': unexpected token: )",
                     id="deferred-parser-text"),
        pytest.param(deferred("WHERE", "unexpected token: )", where_syntax_summary="operand expected after '='",
                              payload_display_text="where x = )"),
                     "RUNTIME_OPERATOR_NOT_SUPPORTED",
                     "Unsupported operator in expression 'where x = )': operand expected after '='", id="deferred-summary"),
        pytest.param(deferred("WHERE", "expression expected", payload_display_text="where"),
                     "RUNTIME_OPERATOR_NOT_SUPPORTED", "Unsupported operator in expression 'where': expression expected",
                     id="deferred-expression-expected"),
        pytest.param(deferred("WHERE", "division by zero", where_syntax_summary="ignored"),
                     "RUNTIME_EXPRESSION_EVALUATION_ERROR", "Vorn WHERE evaluation failed: division by zero",
                     id="deferred-other-text"),
        pytest.param(deferred("WHERE", "unexpected token"),
                     "RUNTIME_EXPRESSION_EVALUATION_ERROR", "Vorn WHERE evaluation failed: unexpected token",
                     id="deferred-no-colon-is-no-parser-text"),
        pytest.param(where(deferred_expr("unexpected token at end of expression", display_text="x = 1 1",
                                         where_syntax_summary="one expression expected")),
                     "RUNTIME_OPERATOR_NOT_SUPPORTED", "Unsupported operator in expression 'x = 1 1': one expression expected",
                     id="deferred-condition"),
        pytest.param(where_with_condition(and_(gt("x", 1), deferred_expr("unterminated string literal"), span=span(106, 111))),
                     "RUNTIME_OPERATOR_NOT_SUPPORTED", "Unsupported operator in expression 'x > 1': unterminated string literal",
                     id="condition-snippet-from-spans"),
        pytest.param(where_with_condition(and_(gt("x", 1), deferred_expr("unexpected token:x"), span=span(106, 140))),
                     "RUNTIME_OPERATOR_NOT_SUPPORTED", f"Unsupported operator in expression '{WHERE_TEXT}': unexpected token:x",
                     id="condition-beyond-text"),
        pytest.param(where_with_condition(and_(gt("x", 1), deferred_expr("unexpected token: ,"), span=span(90, 117))),
                     "RUNTIME_OPERATOR_NOT_SUPPORTED", f"Unsupported operator in expression '{WHERE_TEXT}': unexpected token: ,",
                     id="condition-before-statement"),
        pytest.param(where(call("nosuch", "x")),
                     "RUNTIME_EXPRESSION_EVALUATION_ERROR", "Vorn WHERE evaluation failed: unsupported function: nosuch",
                     id="evaluation-failure"),
    ],
)
def test_step_where_failures(statement, code, message):
    d = diagnostic(execute([set_("a"), statement], {"a": X3}))
    assert (d["code"], d["location"], d["message"]) == (code, "where", message)


def test_statement_failing_on_a_later_row_drops_the_earlier_rows():
    condition = if_(eq("x", 3), then=assign("y", call("nosuch")))
    d = diagnostic(execute([set_("a"), condition], {"a": X3}))
    assert (d["code"], d["location"], d["message"]) == (
        "RUNTIME_EXPRESSION_EVALUATION_ERROR", "statement", "Vorn statement execution failed: unsupported function: nosuch")


# --- implicit output ------------------------------------------------------------

@pytest.mark.parametrize(
    "default_target, message",
    [
        (None, "Vorn output projection failed: No default output target is declared"),
        ("NOPE", "Vorn output projection failed: Output target is not declared: NOPE"),
    ],
)
def test_implicit_output_failures(default_target, message):
    d = diagnostic(execute([set_("a")], {"a": X3}, default_target=default_target))
    assert (d["code"], d["location"], d["message"]) == ("RUNTIME_EXPRESSION_EVALUATION_ERROR", "output", message)
    # Without rows nothing is emitted, so nothing fails.
    assert read_outputs(execute([set_("a")], {"a": X3.slice(0, 0)}, default_target=default_target))["OUT"].num_rows == 0


def test_default_target_in_another_case():
    tables = run([set_("a")], {"a": X3}, output_targets=("Out",), default_target="OUT")
    assert tables["Out"].column("x").to_pylist() == [1, 2, 3]


def test_suppressed_implicit_output_needs_output_statements():
    tables = run([set_("a"), if_(gt("x", 1), then=output_stmt())], {"a": X3}, suppress_implicit_output=True)
    assert tables["OUT"].column("x").to_pylist() == [2, 3]
