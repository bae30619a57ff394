"""Writes the seed corpora of the fuzz targets into fuzz/corpus/ from the
test builders of typed programs, and fuzz/payload.dict (the keys and names of
the seeds, as libFuzzer dictionary entries). Run it again (and commit the
files) when the program format changes:

    PYTHONPATH=build/python .venv/bin/python fuzz/make_seeds.py
"""

from __future__ import annotations

import json
import pathlib
import sys

root = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(root / "tests"))

from steps import row_loop_plan  # noqa: E402
from typed_program import (  # noqa: E402
    add, apply_reference, array, assign, by, call, concat, data, dataset_options, deferred, delete,
    document, drop, element_target, else_, end, eq, fmt, gt, if_, inline, keep, label, merge, missing, mul, name, not_,
    output_stmt, rename, retain, run, set_, string, sum_, where, where_and, where_cmp,
    where_null,
)

PROGRAMS = {
    "assign": document([data("out"), set_("t"), assign("z", add("x", 1)), run()], ["out"]),
    "if_else": document(
        [
            data("out"), set_("t"),
            if_(gt("x", 1), then=inline(assign("c", string("big")))),
            else_(inline(assign("c", string("small")))),
            if_(not_(eq("s", string("a"))), subset=True),
            run(),
        ],
        ["out"],
    ),
    "where_keep": document(
        [
            data("out"), set_("t"), where(gt("x", 0)), keep("x", "s"), drop("y"), rename({"s": "text"}), label(),
            run(),
        ],
        ["out"],
        effective_output_options={"out": dataset_options(keep=["x"], rename={"x": "n"}, where=where_cmp("n", ">", 0))},
    ),
    "two_targets": document(
        [
            data("a", "b"), set_("t", "e", indsname="src", end="last"),
            if_(eq("x", 1), then=inline(output_stmt("a"))), else_(inline(output_stmt("b"))),
            delete(), run(),
        ],
        ["a", "b"],
    ),
    "functions": document(
        [
            data("out"), set_("t"), retain("n"), sum_("n", 1),
            assign("f", call("put", "y", fmt("8.2"))),
            assign("g", call("catx", string("-"), "s", concat("s", string("!")))),
            assign("h", call("substr", call("upcase", "s"), 1, 1)),
            assign("i", call("prxchange", string("s/a/b/"), -1, "s")),
            assign("j", call("lag", "x")),
            assign("k", call("input", string("Y"), fmt("yn."))),
            assign("l", call("put", "s", fmt("$g."))),
            assign("m", call("mdy", 1, 2, 2020)),
            assign("p", call("round", mul("y", 3), 0.1)),
            run(),
        ],
        ["out"],
    ),
    "arrays_blocks": document(
        [
            data("out"), set_("t"), array("arr", ["x", "y"], declared_size=2),
            assign(element_target("arr", 1), 5), if_(gt("x", 0), then_do=True), assign("q", 1), end(),
            assign("r", missing()), run(),
        ],
        ["out"],
    ),
    "merge_by": document([data("out"), merge("t", "u"), by("x"), run()], ["out"]),
    "prepared_merge": document([data("out"), set_("t"), by("x"), run()], ["out"]),
    "apply": document(
        [
            data("out"), set_("t"),
            assign("a", call("apply", string("f"), "x"), apply_references=[apply_reference("f")]),
            run(),
        ],
        ["out"],
    ),
    "deferred": document([data("out"), set_("t"), deferred("DO", "loop bounds unreadable"), end(), run()], ["out"]),
    "dataset_where": document(
        [
            data("out"), set_("t"), run(),
        ],
        ["out"],
        effective_output_options={
            "out": dataset_options(where=where_and(where_null("s", negated=True), where_cmp("y", "<", 2.5)))
        },
    ),
}

PAYLOADS = {
    "plain": {"program": "assign", "streams": {"t": "t"}},
    "if_else_attrs": {
        "program": "if_else",
        "streams": {"t": "t"},
        "plan": {"as_attributes": True, "row_loop_plan": row_loop_plan()},
    },
    "handoff": {
        "program": "where_keep",
        "streams": {"t": "t"},
        "plan": {
            "row_loop_plan": row_loop_plan(source_slot_order=["x", "y", "s", "b", "d"]),
            "output_handoff_plan": {"projected_columns_by_target": {"out": ["n", "missing"]}},
        },
    },
    "two_targets": {"program": "two_targets", "streams": {"t": "t", "e": "e"}},
    "formats": {
        "program": "functions",
        "streams": {"t": "t"},
        "catalog": {
            "formats": {"character": {"g": {"a": "A"}}, "numeric": {"n": {"1": "one"}}},
            "informats": {"yn": {"Y": 1, "N": 0}},
        },
    },
    "prepared_merge": {"program": "prepared_merge", "streams": {"t": "t", "u": "u"}, "kind": "prepared_merge"},
    "prepared_set": {"program": "arrays_blocks", "streams": {"t": "u"}, "kind": "prepared_set"},
    "apply": {"program": "apply", "streams": {"t": "t"}, "registry": {"f": "callable"}},
    "deferred": {"program": "deferred", "streams": {"t": "t"}},
    "where_text": {"program": "dataset_where", "streams": {"t": "t"}, "as_text": True},
    "unsupported": {"program": "assign", "streams": {"t": "t"},
                    "plan": {"row_loop_plan": row_loop_plan(unsupported_reason="NOT_HERE")}},
}


def payload(seed):
    program = PROGRAMS[seed["program"]]
    result = {
        "native_program_json": json.dumps(program) if seed.get("as_text") else program,
        "preparation_kind": seed.get("kind", "none"),
        "execution_plan": seed.get("plan", {"row_loop_plan": row_loop_plan()}),
        "input_streams": seed["streams"],
    }
    if "registry" in seed:
        result["apply_registry"] = seed["registry"]
    if "catalog" in seed:
        result["format_catalog_payload"] = seed["catalog"]
    return result


def write(folder, name, text):
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_text(text, encoding="utf-8")


def words(value, found):
    """Every key and every short string of a JSON value."""
    if isinstance(value, dict):
        for key, member in value.items():
            found.add(key)
            words(member, found)
    elif isinstance(value, list):
        for member in value:
            words(member, found)
    elif isinstance(value, str) and len(value) <= 32:
        found.add(value)


def main():
    corpus = root / "fuzz" / "corpus"
    found = set()
    for name, program in PROGRAMS.items():
        write(corpus / "typed_program", f"{name}.json", json.dumps(program, ensure_ascii=False))
    for name, seed in PAYLOADS.items():
        document = payload(seed)
        words(document, found)
        write(corpus / "execute_block_payload", f"{name}.json", json.dumps(document, ensure_ascii=False))
    # Entries are JSON strings (quotes included), so that a mutation inserts
    # a whole key or name.
    entries = [json.dumps(json.dumps(word, ensure_ascii=True)) for word in sorted(found)]
    write(root / "fuzz", "payload.dict", "".join(entry + "\n" for entry in entries))


if __name__ == "__main__":
    main()
