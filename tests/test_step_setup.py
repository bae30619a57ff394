"""Step set-up through execute_block: statements the engine refuses, which
SET datasets need a stream and which are loaded per preparation kind, the
slot-order check, unapplied input options, the names the step assigns, and
the pre-pass that declares every target's columns."""

import pyarrow as pa
import pytest

import tarnvel_native as tn
from steps import diagnostic, execute, payload, read_outputs, row_loop_plan, run, stream
from typed_program import (
    assign, call, dataset_options, dataset_ref, do, end, if_, merge, retain, set_, skipped, sum_,
    where_cmp,
)

A = pa.table({"x": pa.array([1, 2], pa.int64())})
B = pa.table({"x": pa.array([3], pa.int64())})


def outcome(result):
    """The x column of OUT, or (code, location, message) of the diagnostic."""
    if result["diagnostics"]:
        d = diagnostic(result)
        return (d["code"], d["location"], d["message"])
    return read_outputs(result)["OUT"].column("x").to_pylist()


def missing_stream(name):
    return ("RUNTIME_SET_INPUT_STREAM_MISSING", f"dataset:{name}",
            f"Vorn native runtime requires an input stream for SET source '{name}'.")


NO_SET = ("RUNTIME_SET_DATASET_NOT_FOUND", "statement:set", "SET statement requires at least one input dataset.")
MULTIPLE = ("RUNTIME_PREPARED_MERGE_MULTIPLE_SOURCES", "statement:set",
            "Prepared MERGE requires exactly one loaded SET source carrier.")


@pytest.mark.parametrize(
    "statements, streams, kind, expected",
    [
        pytest.param([set_("a", "b")], {"a": A, "b": B}, "none", [1, 2, 3], id="none-all"),
        pytest.param([set_("a", "b")], {"b": B}, "none", missing_stream("a"), id="none-first-missing"),
        pytest.param([set_("a", "b")], {"a": A}, "none", missing_stream("b"), id="none-second-missing"),
        pytest.param([set_("a", "b")], {"a": A}, "prepared_set", [1, 2], id="prepared-set-first-only"),
        pytest.param([set_("a", "b")], {"a": A, "b": B}, "prepared_set", [1, 2, 3], id="prepared-set-loads-further"),
        pytest.param([set_("a", "b")], {"b": B}, "prepared_set", missing_stream("a"), id="prepared-set-first-missing"),
        pytest.param([set_("a")], {"a": A}, "prepared_merge", [1, 2], id="prepared-merge-one"),
        pytest.param([set_("a", "b")], {"a": A, "b": B}, "prepared_merge", MULTIPLE, id="prepared-merge-two"),
        pytest.param([set_("a", "b")], {"a": A}, "prepared_merge", missing_stream("b"), id="prepared-merge-needs-all"),
        pytest.param([merge("a", "b")], {"a": A, "b": B}, "none", NO_SET, id="merge-reads-nothing"),
        pytest.param([merge("a"), set_("b")], {"a": A, "b": B}, "none", [3], id="merge-beside-set"),
        pytest.param([set_()], {"a": A}, "none", NO_SET, id="set-without-datasets"),
        pytest.param([set_("Work.A")], {"Work.A": A}, "none", [1, 2], id="name-as-written"),
        pytest.param([set_("Work.A")], {"work.a": A}, "none", missing_stream("Work.A"), id="name-is-exact"),
        pytest.param([set_("a"), set_("b")], {"a": A, "b": B}, "none", [1, 2, 3], id="two-set-statements"),
    ],
)
def test_sources(statements, streams, kind, expected):
    assert outcome(execute(statements, streams, preparation_kind=kind)) == expected


def test_required_streams_are_checked_before_any_import():
    p = payload([set_("a", "b")], {"b": B})
    capsule = p["input_streams"]["b"]
    assert outcome(tn.execute_block(p)) == missing_stream("a")
    # b was never taken over, so it can still be read.
    assert pa.RecordBatchReader._import_from_c_capsule(capsule).read_all().num_rows == 1


READ_FAILED = "Vorn native runtime failed to read input rows: "


def test_a_dataset_named_twice_imports_its_stream_twice():
    assert outcome(execute([set_("a", "a")], {"a": A})) == (
        "RUNTIME_VORN_BRIDGE_ARROW_EXPORT_FAILED", "dataset:a",
        READ_FAILED + "failed to import Arrow C stream reader: the Arrow C stream was already released")


def test_unreadable_stream():
    p = payload([set_("Work.A")], {})
    p["input_streams"] = {"Work.A": "not a capsule"}
    assert outcome(tn.execute_block(p)) == (
        "RUNTIME_VORN_BRIDGE_ARROW_EXPORT_FAILED", "dataset:Work.A",
        READ_FAILED + "Arrow C stream payload is not a capsule: 'str' object is not an instance of 'PyCapsule'")


def test_failing_stream_lookup_raises_the_interpreters_error():
    class Key(str):
        def __hash__(self):
            return hash("a")

        def __eq__(self, other):
            raise RuntimeError("compare")

    p = payload([set_("a")], {})
    p["input_streams"] = {Key("other"): stream(A)}
    with pytest.raises(RuntimeError, match="^compare$"):
        tn.execute_block(p)


@pytest.mark.parametrize(
    "slot_order, expected",
    [
        (["x", "y"], [1]),
        ([" X ", "Y"], [1]),
        (["y"], [1]),
        (["y", "x"], ("ROW_LOOP_UNSUPPORTED_PLAN", "dataset:a",
                      "Vorn row cursor failed source slot order validation: source slot order mismatch: "
                      "cursor slot 'y' violates row_loop_plan.source_slot_order")),
    ],
)
def test_slot_order(slot_order, expected):
    table = pa.table({"x": pa.array([1], pa.int64()), "y": pa.array([2], pa.int64())})
    plan = {"row_loop_plan": row_loop_plan(source_slot_order=slot_order)}
    assert outcome(execute([set_("a")], {"a": table}, execution_plan=plan)) == expected


def test_prepared_merge_ignores_the_slot_order():
    plan = {"row_loop_plan": row_loop_plan(source_slot_order=["y", "x"])}
    table = pa.table({"x": pa.array([1], pa.int64()), "y": pa.array([2], pa.int64())})
    assert outcome(execute([set_("a")], {"a": table}, preparation_kind="prepared_merge", execution_plan=plan)) == [1]


# --- statements the engine refuses ------------------------------------------------

@pytest.mark.parametrize(
    "statements, location",
    [
        ([skipped(), set_("a")], "statement:1"),
        ([set_("a"), assign("y", 1), skipped(), skipped()], "statement:3"),
    ],
)
def test_skipped_statement(statements, location):
    assert outcome(execute(statements, {"a": A})) == (
        "RUNTIME_VORN_STATEMENT_UNSUPPORTED", location, "Vorn native runtime does not support statement kind: SKIPPED")


def test_skipped_statement_wins_over_a_missing_set():
    assert outcome(execute([skipped()], {}))[0] == "RUNTIME_VORN_STATEMENT_UNSUPPORTED"


# --- input options the host left applied ------------------------------------------

REMAINING = ("RUNTIME_PREPARED_INPUT_OPTION_REMAINING", "statement:set",
             "Input dataset options must be consumed by Arrow preparation before native row execution.")


@pytest.mark.parametrize(
    "options, expected",
    [
        (dataset_options(in_var="ina"), [1, 2]),
        (dataset_options(), [1, 2]),
        (dataset_options(keep=["x"]), REMAINING),
        (dataset_options(drop=["x"]), REMAINING),
        (dataset_options(rename={"x": "y"}), REMAINING),
        (dataset_options(where=where_cmp("x", ">", 1)), REMAINING),
        (dataset_options(firstobs=1), REMAINING),
        (dataset_options(obs=0), REMAINING),
    ],
)
def test_unapplied_input_options(options, expected):
    assert outcome(execute([set_(dataset_ref("a", options))], {"a": A})) == expected


def test_unapplied_options_of_an_unloaded_dataset_pass():
    statements = [set_("a", dataset_ref("b", keep=["x"]))]
    assert outcome(execute(statements, {"a": A}, preparation_kind="prepared_set")) == [1, 2]


def test_options_of_a_case_folded_duplicate_replace_earlier_ones():
    # "A" and "a" share one options entry; the later reference's options win.
    statements = [set_(dataset_ref("a", keep=["x"])), set_(dataset_ref("A"))]
    assert outcome(execute(statements, {"a": A, "A": B})) == [1, 2, 3]


# --- assigned names and the pre-pass -----------------------------------------------

def test_assigned_names_fold_to_their_first_spelling():
    statements = [set_("a"), assign("y", 1), assign("Y", 2), assign(" y ", 3), sum_("s", 1),
                  if_(True, then=assign("Z", 4)), retain("r"), do("i", 1, 1), end()]
    table = run(statements, {"a": A.slice(0, 1)})["OUT"]
    assert table.to_pydict() == {"x": [1], "y": [3], "s": [1.0], "Z": [4], "r": [None], "i": [1.0]}


def test_prepass_declares_columns_of_targets_without_rows():
    targets = ("OUT", "NEVER")
    statements = [set_("a", "b"), assign("y", 1)]
    inputs = {"a": A, "b": pa.table({"z": pa.array(["s"])})}
    tables = run(statements, inputs, output_targets=targets)
    assert tables["NEVER"].num_rows == 0
    assert tables["NEVER"].column_names == tables["OUT"].column_names == ["x", "y", "z"]


def test_prepass_refuses_a_view_with_colliding_names():
    with pytest.raises(ValueError) as info:
        execute([set_("a")], {"a": pa.table({"x": [1], "X": [2]})})
    assert str(info.value) == "logical column name collision for 'X': 'x' and 'X'"


def test_prepass_covers_every_source_before_the_first_row():
    # The first row would fail with a diagnostic; the second source's view
    # fails in the pre-pass first.
    statements = [set_("a", "b"), assign("y", call("nosuch"))]
    with pytest.raises(ValueError) as info:
        execute(statements, {"a": A, "b": pa.table({"x": [1], "X": [2]})})
    assert str(info.value) == "logical column name collision for 'X': 'x' and 'X'"


def test_set_up_failures_come_in_phase_order():
    keep_left = [set_(dataset_ref("a", keep=["x"]))]
    colliding = {"a": pa.table({"x": [1], "X": [2]})}
    bad_plan = {"row_loop_plan": row_loop_plan(), "output_handoff_plan": {"projected_columns_by_target": None}}
    # The output collectors are read before the input options are checked ...
    d = diagnostic(execute(keep_left, colliding, execution_plan=bad_plan))
    assert (d["code"], d["location"]) == ("ROW_LOOP_UNSUPPORTED_PLAN", "output_handoff_plan")
    # ... which are checked before the pre-pass builds any view.
    assert outcome(execute(keep_left, colliding)) == REMAINING
