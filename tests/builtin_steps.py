"""Steps for the tests of the builtins that reach across rows, into patterns
and into the host: DATA OUT; SET the given sources; the statements; RUN."""

from __future__ import annotations

import tarnvel_native as tn
from steps import diagnostic, payload, read_outputs
from typed_program import data, run, set_


def _execute(statements, sources, apply_registry, format_catalog_payload=None):
    step = payload([data("OUT"), set_(*[name for name, _ in sources]), *statements, run()], dict(sources),
                   format_catalog_payload=format_catalog_payload)
    if apply_registry is not None:
        step["apply_registry"] = apply_registry
    return tn.execute_block(step)


def run_step(statements, sources, apply_registry=None, format_catalog_payload=None):
    """``sources`` is a list of (dataset name, pyarrow table); returns OUT."""
    return read_outputs(_execute(statements, sources, apply_registry, format_catalog_payload))["OUT"]


def column(statements, name, sources, apply_registry=None, format_catalog_payload=None):
    return run_step(statements, sources, apply_registry, format_catalog_payload).column(name).to_pylist()


def failure(statements, sources, apply_registry=None, format_catalog_payload=None):
    """The message of the statement diagnostic that ends the step."""
    found = diagnostic(_execute(statements, sources, apply_registry, format_catalog_payload))
    assert (found["code"], found["location"]) == ("RUNTIME_EXPRESSION_EVALUATION_ERROR", "statement"), found
    return found["message"]
