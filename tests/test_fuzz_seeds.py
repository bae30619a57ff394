"""The fuzz targets' seeds stay useful: each is a program the reader takes,
so that mutations start from inside the engine rather than at its first
refusal; and the payload layer passes over the inputs whose run would grow
without bound."""

import json
import pathlib
import sys

import pytest

import tarnvel_native as tn

FUZZ = pathlib.Path(__file__).resolve().parent.parent / "fuzz"
sys.path.insert(0, str(FUZZ))

import payload_helpers  # noqa: E402

AST_FAILED = "PARSE_VORN_AST_DESERIALIZE_FAILED"


def seeds(target):
    return sorted((FUZZ / "corpus" / target).glob("*.json"), key=lambda path: path.name)


def codes(result):
    return [diagnostic["code"] for diagnostic in result["diagnostics"]]


@pytest.mark.parametrize("seed", seeds("execute_block_payload"), ids=lambda path: path.stem)
def test_payload_seed_is_read_and_its_outputs_read_back(seed):
    payload = payload_helpers.build(seed.read_text(encoding="utf-8"))
    assert payload is not None
    result = tn.execute_block(payload)
    assert AST_FAILED not in codes(result), result["diagnostics"]
    payload_helpers.consume(result)


@pytest.mark.parametrize("seed", seeds("typed_program"), ids=lambda path: path.stem)
def test_typed_program_seed_is_read(seed):
    text = json.dumps({
        "native_program_json": json.loads(seed.read_text(encoding="utf-8")),
        "preparation_kind": "none",
        "input_streams": {"t": "t", "u": "u", "e": "e"},
    })
    result = tn.execute_block(payload_helpers.build(text))
    assert AST_FAILED not in codes(result), result["diagnostics"]


def test_seed_corpora_are_present():
    assert len(seeds("typed_program")) >= 5
    assert len(seeds("execute_block_payload")) >= 5


def _statement(kind, payload):
    return {"kind": kind, "payload": payload}


@pytest.mark.parametrize(
    "program, passed_over",
    [
        ([_statement("DO", {"tag": "do", "loop_var": "i", "start": {}, "end": {}})], True),
        ([_statement("DO", {"tag": "do", "loop_var": None, "start": None, "end": None})], False),
        ([{"value": {"tag": "call", "name": "REPEAT", "arguments": []}}], True),
        ([{"value": {"tag": "call", "name": "reverse", "arguments": []}}], False),
        ([{"value": {"tag": "name", "name": "repeat"}}], False),
    ],
)
@pytest.mark.parametrize("as_text", [False, True])
def test_unbounded_programs_are_passed_over(program, passed_over, as_text):
    document = {"statements": program}
    text = json.dumps({
        "native_program_json": json.dumps(document) if as_text else document,
        "input_streams": {},
    })
    assert (payload_helpers.build(text) is None) == passed_over
