"""The Python side of the execute_block payload fuzz target
(execute_block_payload_fuzz.cpp, which explains the conventions): turns a
fuzz input, a payload written as JSON, into the payload a host would pass,
and reads a result's outputs back. tests/test_fuzz_seeds.py uses it too."""

import json
import types

import pyarrow as pa

TABLES = {
    "t": pa.table({
        "x": pa.array([1, None], pa.int64()),
        "y": pa.array([1.5, -0.0], pa.float64()),
        "s": pa.array(["a", "\u00e9 b"], pa.string()),
        "b": pa.array([True, None], pa.bool_()),
        "d": pa.array([0, 19000], pa.date32()),
    }),
    "u": pa.table({
        "k": pa.array([2**63 + 1, 0], pa.uint64()),
        "ts": pa.array([0, None], pa.timestamp("us")),
        "ls": pa.array(["x", None], pa.large_string()),
        "n": pa.array([None, None], pa.null()),
    }),
    "e": pa.table({"x": pa.array([], pa.int64()), "s": pa.array([], pa.string())}),
}


def first_argument(*args):
    return args[0] if args else None


def _unbounded(document):
    """Whether a program holds an iterative DO loop or a repeat() call."""
    pending = [document]
    while pending:
        node = pending.pop()
        if isinstance(node, dict):
            if node.get("tag") == "do" and any(node.get(k) is not None for k in ("loop_var", "start", "end")):
                return True
            function = node.get("name")
            if node.get("tag") == "call" and isinstance(function, str) and function.strip().lower() == "repeat":
                return True
            pending.extend(node.values())
        elif isinstance(node, list):
            pending.extend(node)
    return False


def _attributes(value):
    if isinstance(value, dict) and all(isinstance(k, str) and k.isidentifier() for k in value):
        return types.SimpleNamespace(**value)
    return value


def build(text):
    """The payload dict for one input, or None to pass the input over."""
    try:
        payload = json.loads(text)
    except (ValueError, RecursionError):
        return None
    if not isinstance(payload, dict):
        return None
    program = payload.get("native_program_json")
    if isinstance(program, (dict, list)):
        document = program
        try:
            payload["native_program_json"] = json.dumps(program, ensure_ascii=False)
        except (ValueError, RecursionError):
            return None
    elif isinstance(program, str):
        try:
            document = json.loads(program)
        except (ValueError, RecursionError):
            document = None
    else:
        document = None
    if _unbounded(document):
        return None
    streams = payload.get("input_streams")
    if isinstance(streams, dict):
        for key, value in list(streams.items()):
            if isinstance(value, str) and value in TABLES:
                streams[key] = TABLES[value].__arrow_c_stream__()
    registry = payload.get("apply_registry")
    if isinstance(registry, dict):
        for key, value in list(registry.items()):
            if value == "callable":
                registry[key] = first_argument
    plan = payload.get("execution_plan")
    if isinstance(plan, dict) and plan.pop("as_attributes", False) is True:
        payload["execution_plan"] = _attributes({k: _attributes(v) for k, v in plan.items()})
    return payload


def consume(result):
    """Reads every output stream back; a stream pyarrow refuses raises."""
    streams = result.get("output_streams")
    if streams is None:
        return
    for capsule in streams.values():
        pa.RecordBatchReader._import_from_c_capsule(capsule).read_all()
