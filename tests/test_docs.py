"""The user documentation checked against the module: every example marked
<!-- doc-example: NAME --> in docs/*.md runs in a fresh interpreter, in the
default and in the general row loop, and must print what the block marked
<!-- doc-output: NAME --> after it shows; an example marked with
file=MODULE.py is also saved under that name, so that the other examples can
import it as the page tells its readers to; the links between the pages lead
somewhere; the input types the README says are not read are refused, while
the advice it gives for them works; and the demo runs through on its own,
failing step included."""

import importlib.util
import os
import re
import shutil
import subprocess
import sys
from decimal import Decimal
from pathlib import Path

import pyarrow as pa
import pytest

import tarnvel_native as tn
from steps import execute, read_outputs
from typed_program import assign, call, drop, set_

ROOT = Path(__file__).resolve().parent.parent
DOC_PAGES = sorted((ROOT / "docs").glob("*.md"))
PAGES = DOC_PAGES + [ROOT / "README.md"]

_BLOCK = re.compile(r"<!-- doc-(example|output): (\S+)((?: \S+=\S+)*) -->\n```[a-z]*\n(.*?)```", re.S)


def _marked_blocks():
    examples, outputs = {}, {}
    for page in DOC_PAGES:
        for kind, name, attributes, body in _BLOCK.findall(page.read_text(encoding="utf-8")):
            into = examples if kind == "example" else outputs
            assert name not in into, f"{name} is marked twice"
            options = dict(item.split("=", 1) for item in attributes.split())
            into[name] = (page.name, body, options)
    return examples, outputs


EXAMPLES, OUTPUTS = _marked_blocks()


def test_the_pages_hold_the_examples():
    # A renamed marker would silently drop its example from the checks below.
    assert {"worked-example", "read-outputs", "output-types", "diagnostics", "name-lists"} <= set(EXAMPLES)
    assert {"row-order", "sum-target", "running-balance", "sum-in-branch", "by-groups", "by-missing-keys",
            "output-delete-stop", "output-columns", "if-chains", "do-arrays", "missing-values", "nan",
            "mixed-kinds", "lag", "builtin-formats", "builtin-informats", "date-informats", "user-formats",
            "informat-guard", "apply", "failures", "step-builder", "user-format-ranges", "keep-rename",
            "failure-places"} <= set(EXAMPLES)
    assert {"builtins-numbers", "builtins-missing", "builtins-dates", "builtins-text", "builtins-put-input",
            "builtins-rows", "builtins-regex", "builtins-apply", "builtins-arrays", "payload-shapes",
            "snapping-seen-by-a-test"} <= set(EXAMPLES)
    assert set(OUTPUTS) <= set(EXAMPLES)
    # Every example that prints something shows what it prints.
    assert {name for name, (_, _, options) in EXAMPLES.items() if "file" not in options} == set(OUTPUTS)


@pytest.fixture(scope="module")
def example_files(tmp_path_factory):
    """The directory holding the blocks marked file=NAME, saved under NAME."""
    directory = tmp_path_factory.mktemp("doc-files")
    for _, body, options in EXAMPLES.values():
        if "file" in options:
            (directory / options["file"]).write_text(body, encoding="utf-8")
    return directory


def _run_python(*arguments, loop=None, path=(), cwd=ROOT, inherit_path=True):
    """Runs a fresh interpreter that imports this same built module, with
    the directories of ``path`` importable too (and those of this process's
    PYTHONPATH unless ``inherit_path`` is false); ``loop="general"`` sends
    its steps to the general row loop."""
    module_dir = os.path.dirname(tn.__file__)
    search = [module_dir, *map(str, path), os.environ.get("PYTHONPATH", "") if inherit_path else ""]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(search))
    if loop is not None:
        env["TARNVEL_NATIVE_LOOP"] = loop
    return subprocess.run([sys.executable, *arguments], capture_output=True, text=True, env=env,
                          cwd=cwd, timeout=120)


def _installed(module):
    return importlib.util.find_spec(module) is not None


@pytest.mark.parametrize("loop", [None, "general"], ids=["default-loop", "general-loop"])
@pytest.mark.parametrize("name", sorted(EXAMPLES))
def test_a_documented_example_runs_and_prints_what_the_page_shows(name, loop, example_files):
    page, code, _ = EXAMPLES[name]
    done = _run_python("-c", code, loop=loop, path=[example_files])
    assert done.returncode == 0, f"{page} example {name} failed:\n{done.stderr}"
    if name not in OUTPUTS:
        return
    # Line for line, blank lines at the end included: what the page shows is
    # all that the example prints.
    printed = done.stdout.splitlines()
    shown = OUTPUTS[name][1].splitlines()
    missing = [m for m in ("polars", "duckdb") if f"import {m}" in code and not _installed(m)]
    if not missing:
        assert printed == shown
        return
    # The optional readers are not installed here: the example must say so
    # instead of failing, and what pyarrow alone prints must still match.
    assert printed[0] == shown[0]
    for module in missing:
        assert f"{module} is not installed" in printed


def _slug(heading):
    text = re.sub(r"[^\w\- ]", "", heading.strip().lower())
    return text.replace(" ", "-")


def _anchors(page):
    return {_slug(line.lstrip("#")) for line in page.read_text(encoding="utf-8").splitlines()
            if line.startswith("#")}


@pytest.mark.parametrize("page", PAGES, ids=lambda p: p.name)
def test_links_between_the_pages_lead_somewhere(page):
    text = page.read_text(encoding="utf-8")
    for target in re.findall(r"\]\(([^)\s]+)\)", text):
        if "://" in target:
            continue
        path, _, anchor = target.partition("#")
        linked = (page.parent / path).resolve() if path else page
        assert linked.exists(), f"{page.name} links to {target}"
        if anchor and linked.suffix == ".md":
            assert anchor in _anchors(linked), f"{page.name} links to {target}"


def test_the_readme_links_the_docs():
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    for page in DOC_PAGES:
        assert f"docs/{page.name}" in readme


def _argument_count_rows():
    """(names, what the page says of the count, the message it quotes or None)
    for each row of the builtins page's table of argument counts."""
    page = (ROOT / "docs" / "builtins.md").read_text(encoding="utf-8")
    table = page.split("## Argument counts", 1)[1].split("\n## ", 1)[0]
    rows = []
    for line in table.splitlines():
        cells = [cell.strip() for cell in line.strip("|").split("|")]
        if len(cells) != 3 or not cells[0].startswith("`"):
            continue
        quoted = re.search(r'"(\w+)\(\) ([^"]+)"', cells[2])
        rows.append((re.findall(r"`(\w+)`", cells[0]), cells[1], quoted and (quoted.group(1), quoted.group(2))))
    return rows


ARGUMENT_COUNT_ROWS = _argument_count_rows()


def test_the_builtins_page_lists_every_function_the_dispatcher_knows():
    # The dispatcher's table is what a program can call; a name the page
    # leaves out is one users find only by trial.
    source = (ROOT / "src" / "expressions" / "functions" / "dispatch.cpp").read_text(encoding="utf-8")
    known = set(re.findall(r'^\s*\{"(\w+)", \d', source, re.M)) - {"__dsl_concat__"} | {"dim", "vname"}
    assert len(known) == 53
    listed = [name for names, _, _ in ARGUMENT_COUNT_ROWS for name in names]
    assert sorted(listed) == sorted(known)


def _wrong_counts(counts):
    if counts.startswith("any number"):
        return []
    if match := re.fullmatch(r"(\d+) or more", counts):
        return [int(match.group(1)) - 1]
    low, _, high = re.fullmatch(r"(\d+)(?: (?:or|to) (\d+))?", counts).group(1, 0, 2)
    return [n for n in (int(low) - 1, int(high or low) + 1) if n >= 0]


@pytest.mark.parametrize("names, counts, quoted", ARGUMENT_COUNT_ROWS, ids=[row[0][0] for row in ARGUMENT_COUNT_ROWS])
def test_the_builtins_page_gives_each_wrong_count_message(names, counts, quoted):
    source = pa.table({"x": [1]})
    for name in names:
        for count in _wrong_counts(counts) or [0, 5]:
            result = execute([set_("in"), assign("v", call(name, *[1] * count))], {"in": source})
            if quoted is None:  # "never": any count runs
                read_outputs(result)
                continue
            (only,) = result["diagnostics"]
            example, rest = quoted
            assert only["message"].endswith(f": {name}() {rest}"), (name, count, only["message"])
            assert example in names


# The README's list of input types the engine does not read. A column of such
# a type fails the step once it is read or written out; dropping it before
# output, as the README advises, lets the step run.
NOT_READ = [
    pytest.param(pa.array(["a"], pa.string_view()), id="string_view"),
    pytest.param(pa.array([b"a"], pa.binary_view()), id="binary_view"),
    pytest.param(pa.array([b"a"], pa.binary()), id="binary"),
    pytest.param(pa.array([b"a"], pa.large_binary()), id="large_binary"),
    pytest.param(pa.array([b"a"], pa.binary(1)), id="fixed_size_binary"),
    pytest.param(pa.array([1], pa.duration("s")), id="duration"),
    pytest.param(pa.array([None], pa.month_day_nano_interval()), id="interval"),
    pytest.param(pa.array([[("k", 1)]], pa.map_(pa.string(), pa.int64())), id="map"),
    pytest.param(pa.UnionArray.from_sparse(pa.array([0], pa.int8()), [pa.array([1])]), id="union"),
    pytest.param(pa.array([[1]], pa.list_view(pa.int64())), id="list_view"),
    pytest.param(pa.RunEndEncodedArray.from_arrays(pa.array([1], pa.int32()), pa.array([7])), id="run_end_encoded"),
    pytest.param(pa.array([Decimal("1.5")], pa.decimal256(40, 2)), id="decimal256"),
    pytest.param(pa.array([Decimal("1.5")], pa.decimal64(12, 2)), id="decimal64"),
    pytest.param(pa.array([Decimal("100")], pa.decimal128(10, -2)), id="decimal128_negative_scale"),
]


@pytest.mark.parametrize("column", NOT_READ)
def test_an_input_type_the_readme_lists_is_refused_and_can_be_dropped(column):
    source = pa.table({"x": [1], "c": column})
    refused = execute([set_("in")], {"in": source})
    (only,) = refused["diagnostics"]
    assert only["code"] == "RUNTIME_EXPRESSION_EVALUATION_ERROR"
    assert "unsupported Arrow source column type for native cursor" in only["message"]

    kept = read_outputs(execute([set_("in"), drop("c")], {"in": source}))["OUT"]
    assert kept.to_pydict() == {"x": [1]}


def test_the_demo_runs_and_shows_the_failing_step(tmp_path):
    # From a directory of its own: the demo needs nothing of the checkout
    # but the built module.
    demo = shutil.copy(ROOT / "bench" / "demo.py", tmp_path)
    done = _run_python(demo, cwd=tmp_path, inherit_path=False)
    assert done.returncode == 0, done.stderr
    assert "failing step: RUNTIME_EXPRESSION_EVALUATION_ERROR at statement" in done.stdout
    assert ("error[RUNTIME_EXPRESSION_EVALUATION_ERROR]: Vorn statement execution failed: assignment expression "
            "failed: 'amount / region': numeric value required, got 'east' (statement)") in done.stdout
    assert "region is a text column" in done.stdout
    for reader, shown in (("polars", "summary in Polars"), ("duckdb", "detail in DuckDB")):
        assert (shown in done.stdout) == _installed(reader)
