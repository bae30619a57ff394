"""Runs one step over pyarrow tables, for the tests of the builtins that
reach across rows, into patterns and into the host: a DATA OUT; SET ...;
the given statements; RUN program through execute_block."""

from __future__ import annotations

import pyarrow as pa
import pytest

import tarnvel_native
from typed_program import data, program, run, set_


class StepFailed(Exception):
    """The step ended with a diagnostic; ``diagnostic`` is its dict."""

    def __init__(self, diagnostic):
        super().__init__(diagnostic.get("message"))
        self.diagnostic = diagnostic


def run_step(statements, sources, apply_registry=None):
    """``sources`` is a list of (dataset name, pyarrow table); returns the
    OUT table, or raises StepFailed with the diagnostic."""
    payload = {
        "native_program_json": program(
            [data("OUT"), set_(*[name for name, _ in sources]), *statements, run()],
            output_targets=["OUT"],
        ),
        "preparation_kind": "none",
        "input_streams": {name: table.__arrow_c_stream__() for name, table in sources},
    }
    if apply_registry is not None:
        payload["apply_registry"] = apply_registry
    result = tarnvel_native.execute_block(payload)
    if result["diagnostics"]:
        raise StepFailed(result["diagnostics"][0])
    return pa.RecordBatchReader._import_from_c_capsule(result["output_streams"]["OUT"]).read_all()


def column(statements, name, sources, apply_registry=None):
    return run_step(statements, sources, apply_registry).column(name).to_pylist()


def failure(statements, sources, apply_registry=None):
    """The message of the diagnostic that ends the step."""
    with pytest.raises(StepFailed) as caught:
        run_step(statements, sources, apply_registry)
    assert caught.value.diagnostic["code"] == "RUNTIME_EXPRESSION_EVALUATION_ERROR"
    assert caught.value.diagnostic["location"] == "statement"
    return caught.value.diagnostic["message"]


def _row_loop_built():
    try:
        run_step([], [("in", pa.table({"x": [1]}))])
    except BaseException as error:  # the module's internal failure is a BaseException
        if "not built" in str(error):
            return False
        raise
    return True


requires_row_loop = pytest.mark.skipif(not _row_loop_built(), reason="execute_block's row loop is not built yet")
