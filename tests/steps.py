"""Running steps through execute_block in tests: payloads from pyarrow
tables and typed program documents, outputs read back as pyarrow tables."""

from __future__ import annotations

import pyarrow as pa

import tarnvel_native as tn
from typed_program import program


def row_loop_plan(**overrides):
    plan = {
        "source_slot_order": [],
        "unsupported_reason": None,
        "mode": "arrow_row_loop",
        "requested_mode": "auto",
        "strategy": "row",
        "engine": "vorn",
        "reason_codes": ["ROW_ONLY_STRATEGY"],
        "where_mode": "none",
        "rewrite_mode": "planner_owned_active",
        "cursor_kind": "arrow_row_cursor",
        "builder_mode": "targeted_output_handoff",
        "output_mode": "targeted_output_handoff",
        "materialization_policy": "arrow_cursor",
    }
    plan.update(overrides)
    return plan


def stream(table):
    """An Arrow C stream capsule of a table (or a list of record batches)."""
    if isinstance(table, (list, tuple)):
        table = pa.Table.from_batches(table)
    return table.__arrow_c_stream__()


def payload(statements, inputs, output_targets=("OUT",), preparation_kind="none", execution_plan=None,
            program_text=None, format_catalog_payload=None, **program_kw):
    """``program_text`` replaces the document built from ``statements``;
    "format_catalog_payload" is left out when None."""
    if program_text is None:
        program_text = program(statements, output_targets=output_targets, **program_kw)
    result = {
        "native_program_json": program_text,
        "preparation_kind": preparation_kind,
        "execution_plan": execution_plan if execution_plan is not None else {"row_loop_plan": row_loop_plan()},
        "input_streams": {name: stream(table) for name, table in inputs.items()},
    }
    if format_catalog_payload is not None:
        result["format_catalog_payload"] = format_catalog_payload
    return result


def execute(statements, inputs, output_targets=("OUT",), **kw):
    """Runs a step and returns the raw result dict (outputs or one diagnostic)."""
    return tn.execute_block(payload(statements, inputs, output_targets, **kw))


def read_outputs(result):
    """{target: pa.Table} from a successful result."""
    assert result["diagnostics"] == [], result["diagnostics"]
    return {
        target: pa.RecordBatchReader._import_from_c_capsule(capsule).read_all()
        for target, capsule in result["output_streams"].items()
    }


def run(statements, inputs, output_targets=("OUT",), **kw):
    """Runs a step and returns its output tables by target."""
    return read_outputs(tn.execute_block(payload(statements, inputs, output_targets, **kw)))


def run_one(statements, inputs, **kw):
    """Runs a step with the single target OUT and returns it as a dict of lists."""
    return run(statements, inputs, **kw)["OUT"].to_pydict()


def columns(table, *names):
    """The named columns of an output table as a dict of lists."""
    return {n: table.column(n).to_pylist() for n in names}


def diagnostic(result):
    """The one diagnostic of a failed result."""
    assert list(result) == ["diagnostics"], result
    (only,) = result["diagnostics"]
    return only
