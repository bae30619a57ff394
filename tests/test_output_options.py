"""Output dataset options of the targets (FIRSTOBS=, OBS=, WHERE=, KEEP=,
DROP=, RENAME=) and the step's KEEP, DROP and RENAME statements, through
real steps."""

import pyarrow as pa
import pytest

from steps import diagnostic, execute, run
from typed_program import (
    assign, data, dataset_options, dataset_ref, drop, gt, if_, keep, output_stmt, rename, set_, where_and,
    where_cmp, where_null,
)

X5 = pa.table({"x": pa.array([1, 2, 3, 4, 5], pa.int64())})
A2 = pa.table({"x": pa.array([1, 2], pa.int64())})
B3 = pa.table({"x": pa.array([3, 4, 5], pa.int64())})

I64_MAX = 2**63 - 1


def target_rows(options, inputs=None, statements=(), **kw):
    inputs = inputs or {"a": X5}
    tables = run([set_(*inputs), *statements], inputs, effective_output_options={"OUT": options}, **kw)
    return tables["OUT"]


# --- FIRSTOBS= and OBS= -------------------------------------------------------------

@pytest.mark.parametrize(
    "firstobs, obs, expected",
    [
        (3, 2, [3, 4]),
        (2, None, [2, 3, 4, 5]),
        (None, 2, [1, 2]),
        (None, 0, []),
        (5, 0, []),
        (5, 1, [5]),
        (6, None, []),
        (1, I64_MAX, [1, 2, 3, 4, 5]),
        (2, I64_MAX, [2, 3, 4, 5]),
        (I64_MAX, I64_MAX, []),
        (I64_MAX, None, []),
        (None, I64_MAX, [1, 2, 3, 4, 5]),
    ],
)
def test_firstobs_obs_window(firstobs, obs, expected):
    table = target_rows(dataset_options(firstobs=firstobs, obs=obs))
    assert table.column("x").to_pylist() == expected
    assert table.column_names == ["x"]  # an empty target keeps its columns


def test_window_counts_across_sources():
    table = target_rows(dataset_options(firstobs=2, obs=2), {"a": A2, "b": B3})
    assert table.column("x").to_pylist() == [2, 3]


def test_window_counts_only_rows_passing_where():
    options = dataset_options(firstobs=2, obs=2, where=where_cmp("x", "!=", 2))
    assert target_rows(options).column("x").to_pylist() == [3, 4]


def test_window_counts_per_target_and_output_statement():
    # Every OUTPUT of a row counts once for its target; OUT2 counts separately.
    targets = ("OUT", "OUT2")
    options = {"OUT": dataset_options(firstobs=3), "OUT2": dataset_options(obs=1)}
    statements = [set_("a"), output_stmt("out"), output_stmt("out2")]
    tables = run(statements, {"a": A2}, output_targets=targets, effective_output_options=options)
    # OUT receives each row twice (OUTPUT and implicit output): rows 3 and 4 of it are x=2, x=2.
    assert tables["OUT"].column("x").to_pylist() == [2, 2]
    assert tables["OUT2"].column("x").to_pylist() == [1]


# --- WHERE= -------------------------------------------------------------------------

@pytest.mark.parametrize(
    "statements, options, expected",
    [
        pytest.param([], dataset_options(where=where_cmp("x", ">", 3)), {"x": [4, 5]}, id="plain"),
        pytest.param([rename({"x": "y"})], dataset_options(where=where_cmp("y", ">", 3)), {"y": [4, 5]},
                     id="after-step-rename"),
        pytest.param([rename({"x": "y"})], dataset_options(where=where_cmp("z", "<", 3), rename={"y": "z"}),
                     {"z": [1, 2]}, id="after-both-renames"),
        pytest.param([assign("w", 7)], dataset_options(where=where_and(where_cmp("w", "=", 7), where_cmp("x", "<=", 2))),
                     {"x": [1, 2], "w": [7, 7]}, id="sees-assigned-values"),
    ],
)
def test_target_where(statements, options, expected):
    table = target_rows(options, statements=statements)
    assert {c: table.column(c).to_pylist() for c in expected} == expected


# --- option failures ------------------------------------------------------------------

@pytest.mark.parametrize(
    "options, detail",
    [
        (dataset_options(firstobs=0), "dataset option FIRSTOBS= must be positive"),
        (dataset_options(firstobs=-4, obs=-1), "dataset option FIRSTOBS= must be positive"),
        (dataset_options(obs=-3), "dataset option OBS= must be non-negative"),
        # Checked before WHERE=, so even a row that WHERE= would reject fails.
        (dataset_options(firstobs=0, where=where_cmp("x", ">", 100)), "dataset option FIRSTOBS= must be positive"),
    ],
)
def test_invalid_window_options(options, detail):
    declared = ("OUT1", "Out2")
    effective = {"OUT1": dataset_options(), "Out2": options}
    # The implicit output and an OUTPUT statement in another case name the target alike.
    implicit = diagnostic(execute([set_("a")], {"a": X5}, output_targets=declared, default_target="Out2",
                                  effective_output_options=effective))
    statement = diagnostic(execute([set_("a"), output_stmt("OUT2")], {"a": X5}, output_targets=declared,
                                   effective_output_options=effective))
    message = f"Invalid dataset option for output 'out2': {detail}"
    assert (implicit["location"], implicit["message"]) == ("output", "Vorn output projection failed: " + message)
    assert (statement["location"], statement["message"]) == ("statement", "Vorn statement execution failed: " + message)
    assert implicit["code"] == statement["code"] == "RUNTIME_EXPRESSION_EVALUATION_ERROR"


def test_invalid_window_options_pass_without_rows():
    table = target_rows(dataset_options(firstobs=0, obs=-3), {"a": X5.slice(0, 0)})
    assert table.num_rows == 0


@pytest.mark.parametrize(
    "statements, options",
    [
        pytest.param([rename({"x": "y"})], dataset_options(where=where_null("x")), id="renamed-away"),
        pytest.param([], dataset_options(where=where_null("x"), rename={"x": "y"}), id="renamed-away-by-target"),
        pytest.param([keep("x"), assign("w", 7)], dataset_options(where=where_null("w", negated=True)),
                     id="dropped-by-step-keep"),
    ],
)
def test_target_where_sees_output_names_only(statements, options):
    d = diagnostic(execute([set_("a"), *statements], {"a": X5}, effective_output_options={"OUT": options}))
    column = options["where_expr"]["column"]
    assert (d["location"], d["message"]) == (
        "output",
        f"Vorn output projection failed: Invalid dataset option for output 'out': "
        f"column '{column}' is not visible during dataset WHERE=",
    )


# --- lowering of the window options ----------------------------------------------------

@pytest.mark.parametrize(
    "where, firstobs, obs, detail",
    [
        ("target", 2**63, None, "FIRSTOBS value 9223372036854775808 is outside the native i64 range"),
        ("target", None, 2**64 - 1, "OBS value 18446744073709551615 is outside the native i64 range"),
        ("set", 2**63, None, "FIRSTOBS value 9223372036854775808 is outside the native i64 range"),
        ("data", None, 2**63, "OBS value 9223372036854775808 is outside the native i64 range"),
        ("output", 2**63 + 5, None, "FIRSTOBS value 9223372036854775813 is outside the native i64 range"),
    ],
)
def test_window_options_outside_i64(where, firstobs, obs, detail):
    bad = dataset_options(firstobs=firstobs, obs=obs)
    effective = None
    statements = [set_("a")]
    if where == "target":
        effective = {"OUT": bad}
    elif where == "set":
        statements = [set_(dataset_ref("a", bad))]
    elif where == "data":
        statements = [data(dataset_ref("OUT", bad)), set_("a")]
    else:
        statements = [set_("a"), output_stmt(dataset_ref("OUT", bad))]
    d = diagnostic(execute(statements, {"a": X5}, effective_output_options=effective))
    assert (d["code"], d["location"]) == ("PARSE_VORN_AST_DESERIALIZE_FAILED", "ast")
    assert d["message"] == "Vorn native parser/runtime failed to deserialize AST payload: " + detail


def test_first_failing_option_set_is_reported():
    # Target options are lowered before statements, in byte order of their keys.
    effective = {"b": dataset_options(firstobs=2**63), "a": dataset_options(obs=2**63)}
    statements = [set_(dataset_ref("a", dataset_options(firstobs=2**64 - 1)))]
    d = diagnostic(execute(statements, {"a": X5}, output_targets=("b", "a"), effective_output_options=effective))
    assert d["message"].endswith(": OBS value 9223372036854775808 is outside the native i64 range")


# --- KEEP, DROP and RENAME statements ---------------------------------------------------

WIDE = pa.table({"x": pa.array([1], pa.int64()), "y": ["a"], "z": pa.array([2.5])})


@pytest.mark.parametrize(
    "statements, target_options, expected",
    [
        pytest.param([keep("x", "z")], None, {"x": [1], "z": [2.5]}, id="keep"),
        pytest.param([keep("X"), keep("y")], None, {"x": [1], "y": ["a"]}, id="keep-statements-add-up"),
        pytest.param([drop("y")], None, {"x": [1], "z": [2.5]}, id="drop"),
        pytest.param([drop("y"), drop("Z")], None, {"x": [1]}, id="drop-statements-add-up"),
        pytest.param([rename({"x": "a"})], None, {"a": [1], "y": ["a"], "z": [2.5]}, id="rename"),
        pytest.param([rename({"x": "a"}), rename({"y": "b"})], None, {"x": [1], "b": ["a"], "z": [2.5]},
                     id="last-rename-wins"),
        pytest.param([keep("x", "new"), assign("new", 5)], None, {"x": [1], "new": [5]}, id="keep-assigned"),
        pytest.param([rename({"x": "a"})], dataset_options(keep=["a"], rename={"a": "b"}), {"b": [1]},
                     id="step-then-target"),
        pytest.param([drop("z")], dataset_options(drop=["y"]), {"x": [1]}, id="step-and-target-drop"),
    ],
)
def test_keep_drop_rename_statements(statements, target_options, expected):
    effective = {"OUT": target_options} if target_options else None
    table = run([set_("a"), *statements], {"a": WIDE}, effective_output_options=effective)["OUT"]
    assert table.to_pydict() == expected


def test_output_shaping_applies_to_every_target():
    targets = ("OUT", "OTHER")
    effective = {"OUT": dataset_options(), "OTHER": dataset_options(drop=["x"])}
    statements = [set_("a"), keep("x", "y"), if_(gt("x", 0), then=output_stmt("other"))]
    tables = run(statements, {"a": WIDE}, output_targets=targets, effective_output_options=effective)
    assert tables["OUT"].to_pydict() == {"x": [1], "y": ["a"]}
    assert tables["OTHER"].to_pydict() == {"y": ["a"]}
