"""The execute_block frame: payload shapes, the row-loop plan contract and
the result dict."""

import dataclasses
import types

import pyarrow as pa
import pytest

import tarnvel_native as tn
from steps import diagnostic, payload, read_outputs, row_loop_plan
from typed_program import assign, deferred_expr, eq, if_, num, program, set_, skipped

TABLE = pa.table({"x": [1, 2, 3]})


def base_payload(**changes):
    p = payload([set_("in")], {"in": TABLE})
    p.update(changes)
    return p


def without(p, key):
    p = dict(p)
    del p[key]
    return p


# --- program text -----------------------------------------------------------

@pytest.mark.parametrize(
    "value, detail",
    [
        (..., "payload.native_program_json is required"),
        (5, "payload.native_program_json must be a string: TypeError: 'int' object is not an instance of 'str'"),
        (None, "payload.native_program_json must be a string: TypeError: 'NoneType' object is not an instance of 'str'"),
        ("\ud800", None),
        ("", None),
    ],
)
def test_program_text_problems_are_ast_diagnostics(value, detail):
    p = base_payload()
    if value is ...:
        del p["native_program_json"]
    else:
        p["native_program_json"] = value
    d = diagnostic(tn.execute_block(p))
    assert d["code"] == "PARSE_VORN_AST_DESERIALIZE_FAILED"
    assert d["severity"] == "error" and d["location"] == "ast"
    assert list(d) == ["code", "severity", "location", "message"]
    prefix = "Vorn native parser/runtime failed to deserialize AST payload: "
    assert d["message"].startswith(prefix)
    if detail is not None:
        assert d["message"] == prefix + detail


def test_program_is_checked_before_later_keys_are_read():
    statements = [set_("in"), assign("y", 1), skipped()]
    d = diagnostic(tn.execute_block({"native_program_json": program(statements)}))
    assert (d["code"], d["location"]) == ("RUNTIME_VORN_STATEMENT_UNSUPPORTED", "statement:3")
    assert d["message"] == "Vorn native runtime does not support statement kind: SKIPPED"


def test_program_without_set_is_diagnosed_before_preparation_kind():
    d = diagnostic(tn.execute_block({"native_program_json": program([assign("y", 1)])}))
    assert (d["code"], d["location"], d["message"]) == (
        "RUNTIME_SET_DATASET_NOT_FOUND", "statement:set", "SET statement requires at least one input dataset.")


# --- payload keys that raise -------------------------------------------------

@pytest.mark.parametrize(
    "change, error, message",
    [
        ({"preparation_kind": ...}, ValueError, "payload.preparation_kind is required"),
        ({"preparation_kind": 5}, TypeError, "'int' object is not an instance of 'str'"),
        ({"preparation_kind": None}, TypeError, "'NoneType' object is not an instance of 'str'"),
        ({"preparation_kind": "Prepared_Set"}, ValueError, "payload.preparation_kind is invalid: Prepared_Set"),
        ({"input_streams": ...}, ValueError, "payload.input_streams is required"),
        ({"input_streams": None}, ValueError, "payload.input_streams must be a dict"),
        ({"input_streams": [("in", 1)]}, ValueError, "payload.input_streams must be a dict"),
        ({"apply_registry": None}, ValueError, "payload.apply_registry must be a dict"),
        ({"apply_registry": {1: print}}, TypeError, "'int' object is not an instance of 'str'"),
        ({"format_catalog_payload": None}, ValueError, "payload.format_catalog_payload must be a dict"),
        ({"format_catalog_payload": {"formats": []}}, ValueError, "payload.format_catalog_payload.formats must be a dict"),
        ({"format_catalog_payload": {"formats": {"numeric": None}}}, ValueError, "format catalog group must be a dict"),
        ({"format_catalog_payload": {"informats": 3}}, ValueError, "informat catalog group must be a dict"),
    ],
)
def test_malformed_payload_keys_raise(change, error, message):
    p = base_payload()
    for key, value in change.items():
        if value is ...:
            del p[key]
        else:
            p[key] = value
    with pytest.raises(error) as info:
        tn.execute_block(p)
    assert type(info.value) is error
    assert str(info.value) == message
    assert info.value.__cause__ is None


@pytest.mark.parametrize("catalog", [{}, {"formats": {}}, {"formats": {"numeric": {}}, "informats": {}}])
def test_empty_catalog_payloads_are_accepted(catalog):
    read_outputs(tn.execute_block(base_payload(format_catalog_payload=catalog)))


HANDOFF_FAILS = {"row_loop_plan": row_loop_plan(), "output_handoff_plan": {"projected_columns_by_target": {"OUT": "x"}}}


@pytest.mark.parametrize(
    "change, outcome",
    [
        ({"native_program_json": "", "preparation_kind": 5, "input_streams": None},
         ("PARSE_VORN_AST_DESERIALIZE_FAILED", "ast")),
        ({"native_program_json": program([set_("in"), skipped(), assign("y", num("1e5"))])},
         ("PARSE_VORN_AST_DESERIALIZE_FAILED", "ast")),
        ({"native_program_json": program([assign("y", 1), skipped()])},
         ("RUNTIME_VORN_STATEMENT_UNSUPPORTED", "statement:2")),
        ({"preparation_kind": "bad", "execution_plan": {"row_loop_plan": row_loop_plan(engine=1)}},
         (ValueError, "payload.preparation_kind is invalid: bad")),
        ({"execution_plan": {"row_loop_plan": row_loop_plan(source_slot_order=5, unsupported_reason="STOP")}},
         (ValueError, "failed to parse plan field 'source_slot_order' as list[str]: "
                      "TypeError: 'int' object is not an instance of 'Sequence'")),
        ({"execution_plan": {"row_loop_plan": row_loop_plan(engine=1)}, "input_streams": None},
         (ValueError, "failed to parse plan field 'engine' as text: TypeError: 'int' object is not an instance of 'str'")),
        ({"input_streams": None, "apply_registry": None}, (ValueError, "payload.input_streams must be a dict")),
        ({"apply_registry": None, "format_catalog_payload": None}, (ValueError, "payload.apply_registry must be a dict")),
        ({"format_catalog_payload": {"informats": 3, "formats": []}},
         (ValueError, "payload.format_catalog_payload.formats must be a dict")),
        ({"format_catalog_payload": {"informats": 3, "formats": {"character": 1}}},
         (ValueError, "format catalog group must be a dict")),
        ({"input_streams": {}, "apply_registry": []}, (ValueError, "payload.apply_registry must be a dict")),
        ({"input_streams": {}, "execution_plan": HANDOFF_FAILS}, ("RUNTIME_SET_INPUT_STREAM_MISSING", "dataset:in")),
        ({"execution_plan": HANDOFF_FAILS}, ("ROW_LOOP_UNSUPPORTED_PLAN", "output_handoff_plan")),
    ],
    ids=[
        "program text before every later key",
        "lowering before a skipped statement",
        "skipped statement before a missing SET",
        "preparation kind before the plan",
        "slot order before the unsupported reason",
        "plan before input_streams",
        "input_streams before apply_registry",
        "apply_registry before the catalogs",
        "formats shape before any catalog is read",
        "character group before informats",
        "a raised payload error before a missing stream",
        "a missing stream before the output handoff plan",
        "the output handoff plan alone",
    ],
)
def test_the_first_error_in_phase_order_wins(change, outcome):
    p = base_payload(**change)
    first, second = outcome
    if isinstance(first, type):
        with pytest.raises(first) as info:
            tn.execute_block(p)
        assert str(info.value) == second
    else:
        d = diagnostic(tn.execute_block(p))
        assert (d["code"], d["location"]) == outcome


def test_a_failure_on_the_1000th_row_returns_only_the_diagnostic():
    # 999 rows were already emitted; none of them is returned.
    table = pa.table({"x": list(range(1, 1201))})
    statements = [set_("in"), if_(eq("_N_", 1000), then=assign("y", deferred_expr("row 1000 fails")))]
    result = tn.execute_block(payload(statements, {"in": table}))
    assert list(result) == ["diagnostics"]
    assert result["diagnostics"] == [{
        "code": "RUNTIME_EXPRESSION_EVALUATION_ERROR",
        "severity": "error",
        "location": "statement",
        "message": "Vorn statement execution failed: row 1000 fails",
    }]


def test_contract_failure_wins_over_missing_input_streams():
    p = without(base_payload(execution_plan={"row_loop_plan": row_loop_plan(mode="other")}), "input_streams")
    assert diagnostic(tn.execute_block(p))["code"] == "ROW_LOOP_UNSUPPORTED_PLAN"


def test_dict_subclass_payload_is_accepted():
    class Payload(dict):
        pass

    read_outputs(tn.execute_block(Payload(base_payload())))


# --- the row-loop plan contract ----------------------------------------------

@dataclasses.dataclass
class PlanObject:
    source_slot_order: object = dataclasses.field(default_factory=list)
    unsupported_reason: object = None
    mode: object = "arrow_row_loop"
    requested_mode: object = "vorn"
    strategy: object = "row"
    engine: object = "vorn"
    reason_codes: object = dataclasses.field(default_factory=lambda: ["EXPLICIT_VORN_ROW"])
    where_mode: object = "shared_pre_row_filter"
    rewrite_mode: object = "planner_owned_pending"
    cursor_kind: object = "arrow_row_cursor"
    builder_mode: object = "targeted_output_handoff"
    output_mode: object = "targeted_output_handoff"
    materialization_policy: object = "arrow_cursor"


class RaisingPlan:
    """A plan object whose `mode` attribute raises."""

    def __init__(self, error):
        self._error = error
        self._base = PlanObject()

    def __getattr__(self, key):
        if key == "mode":
            raise self._error
        return getattr(self._base, key)


class MissingPlanDict(dict):
    def __getitem__(self, key):  # never called: plain dict lookup is used
        raise RuntimeError("subclass hook called")


REJECTED = "ROW_LOOP_UNSUPPORTED_PLAN"


@pytest.mark.parametrize(
    "plan, outcome",
    [
        (row_loop_plan(), "ok"),
        (MissingPlanDict(row_loop_plan()), "ok"),
        (PlanObject(), "ok"),
        (types.SimpleNamespace(**row_loop_plan()), "ok"),
        (row_loop_plan(requested_mode="python", reason_codes=["LEGACY_PYTHON_BACKEND_ALIAS"]), "ok"),
        (row_loop_plan(requested_mode="vorn", reason_codes=("EXPLICIT_VORN_ROW",)), "ok"),
        (row_loop_plan(where_mode="shared_pre_row_filter", rewrite_mode="planner_owned_pending"), "ok"),
        (row_loop_plan(unsupported_reason=" \t "), "ok"),
        (row_loop_plan(unsupported_reason=""), "ok"),
        (None, REJECTED),
        ({}, REJECTED),
        (row_loop_plan(mode="ARROW_ROW_LOOP"), REJECTED),
        (row_loop_plan(mode=None), REJECTED),
        (row_loop_plan(reason_codes=["ROW_ONLY_STRATEGY", "ROW_ONLY_STRATEGY"]), REJECTED),
        (row_loop_plan(reason_codes=None), REJECTED),
        (row_loop_plan(requested_mode="vorn"), REJECTED),
        (row_loop_plan(requested_mode="other"), REJECTED),
        (row_loop_plan(materialization_policy="arrow"), REJECTED),
        ({k: v for k, v in row_loop_plan().items() if k != "cursor_kind"}, REJECTED),
        (RaisingPlan(AttributeError("absent")), REJECTED),
        (row_loop_plan(unsupported_reason="LIMIT "), "LIMIT "),
        (row_loop_plan(unsupported_reason="NO", mode=1), "NO"),
    ],
)
def test_plan_contract_verdicts(plan, outcome):
    result = tn.execute_block(base_payload(execution_plan={"row_loop_plan": plan}))
    if outcome == "ok":
        read_outputs(result)
        return
    d = diagnostic(result)
    assert (d["code"], d["location"]) == (outcome, "row_loop_plan")
    if outcome == REJECTED:
        assert d["message"] == ("Native runtime requires the strategy-aware "
                                "arrow_row_loop/targeted_output_handoff contract.")
    else:
        assert d["message"] == "Execution plan indicates row-loop unsupported condition for native runtime."


@pytest.mark.parametrize(
    "plan, message",
    [
        (row_loop_plan(reason_codes="ROW_ONLY_STRATEGY"),
         "failed to parse plan field 'reason_codes' as list[str]: TypeError: Can't extract `str` to `Vec`"),
        (row_loop_plan(reason_codes=[1]),
         "failed to parse plan field 'reason_codes' as list[str]: TypeError: 'int' object is not an instance of 'str'"),
        (row_loop_plan(source_slot_order=5),
         "failed to parse plan field 'source_slot_order' as list[str]: TypeError: 'int' object is not an instance of 'Sequence'"),
        (row_loop_plan(mode="bad", engine=1),
         "failed to parse plan field 'engine' as text: TypeError: 'int' object is not an instance of 'str'"),
        (row_loop_plan(unsupported_reason=3),
         "failed to parse plan field 'unsupported_reason' as text: TypeError: 'int' object is not an instance of 'str'"),
        (RaisingPlan(RuntimeError("boom")), "failed to read plan attr 'mode': RuntimeError: boom"),
    ],
)
def test_plan_reading_errors_raise_value_error(plan, message):
    with pytest.raises(ValueError) as info:
        tn.execute_block(base_payload(execution_plan={"row_loop_plan": plan}))
    assert str(info.value) == message


@pytest.mark.parametrize("execution_plan", [..., None, {}, types.SimpleNamespace(), {"output_handoff_plan": None}])
def test_absent_plan_or_row_loop_plan_skips_the_contract(execution_plan):
    p = base_payload()
    if execution_plan is ...:
        del p["execution_plan"]
    else:
        p["execution_plan"] = execution_plan
    read_outputs(tn.execute_block(p))


def test_prepared_merge_does_not_read_the_plan():
    plan = {"row_loop_plan": RaisingPlan(RuntimeError("never read"))}
    read_outputs(tn.execute_block(base_payload(preparation_kind="prepared_merge", execution_plan=plan)))


def test_plan_object_failing_attribute_for_row_loop_plan():
    class Plan:
        @property
        def row_loop_plan(self):
            raise KeyError("x")

    with pytest.raises(ValueError) as info:
        tn.execute_block(base_payload(execution_plan=Plan()))
    assert str(info.value) == "failed to read plan attr 'row_loop_plan': KeyError: 'x'"


# --- the result --------------------------------------------------------------

def test_success_result_shape():
    result = tn.execute_block(base_payload())
    assert list(result) == ["phase_metrics", "output_streams", "diagnostics"]
    assert list(result["phase_metrics"]) == ["input_import_ms", "row_execution_ms", "output_export_ms"]
    assert all(isinstance(v, float) and v >= 0.0 for v in result["phase_metrics"].values())
    assert result["diagnostics"] == []
    assert read_outputs(result)["OUT"].to_pydict() == {"x": [1, 2, 3]}
