"""The logical row view end to end: the plan's slot order, logical names and
their normalisation, which value a name reads (automatic, written, source),
KEEP/DROP/RENAME projection and the row snapshots behind BY groups."""

import pyarrow as pa
import pytest

import tarnvel_native as tn
from steps import diagnostic, payload, row_loop_plan, run_one
from typed_program import (
    add,
    assign,
    by,
    dataset_options,
    dataset_ref,
    drop,
    eq,
    if_,
    call,
    keep,
    name,
    rename,
    set_,
    string,
)


def columns(*names, rows=1):
    return pa.table([pa.array(list(range(i * 10 + 1, i * 10 + 1 + rows))) for i in range(len(names))],
                    names=list(names))


# ---------------------------------------------------------------------------
# The plan's slot order


@pytest.mark.parametrize(
    "slot_order, names, failing",
    [
        pytest.param([], ["c", "b", "a"], None, id="empty-list-accepts-anything"),
        pytest.param(["a", "x", "c"], ["a", "x", "c"], None, id="exact"),
        pytest.param(["A", "X", "C"], ["a", "x", "c"], None, id="other-case"),
        pytest.param(["STRASSE", "b"], ["stra\u00dfe", "b"], None, id="full-upper-casing"),
        pytest.param(["a", "c"], ["q", "a", "r", "c", "s"], None, id="unlisted-columns-anywhere"),
        pytest.param(["c", "a"], ["a", "x", "c"], "c", id="other-order"),
        pytest.param(["b", "a"], ["b", "a", "B"], "B", id="listed-column-twice-in-the-source"),
        # A name listed twice counts at its last position.
        pytest.param(["A", "B", "A"], ["A", "B"], "B", id="name-listed-twice"),
        pytest.param(["B", "A", "B"], ["A", "B"], None, id="name-listed-twice-last-position-fits"),
        pytest.param([" a ", "\u00a0b\u3000"], ["a", "b"], None, id="blank-padded-list-names"),
        pytest.param(["a", "b"], ["b", "\u3000a"], "\u3000a", id="blank-padded-column-fails-as-written"),
    ],
)
def test_slot_order(slot_order, names, failing):
    plan = {"row_loop_plan": row_loop_plan(source_slot_order=slot_order)}
    source = columns(*names)
    result = tn.execute_block(payload([set_("in"), keep(names[0])], {"in": source}, execution_plan=plan))
    if failing is None:
        assert result["diagnostics"] == []
        return
    d = diagnostic(result)
    assert (d["code"], d["location"]) == ("ROW_LOOP_UNSUPPORTED_PLAN", "dataset:in")
    assert d["message"] == (
        "Vorn row cursor failed source slot order validation: source slot order mismatch: "
        f"cursor slot '{failing}' violates row_loop_plan.source_slot_order"
    )


def test_slot_order_is_checked_for_every_source_by_its_own_name():
    plan = {"row_loop_plan": row_loop_plan(source_slot_order=["a", "b"])}
    inputs = {"first": columns("a", "b"), "Second": columns("b", "a")}
    d = diagnostic(tn.execute_block(payload([set_("first", "Second")], inputs, execution_plan=plan)))
    assert d["location"] == "dataset:Second"


# ---------------------------------------------------------------------------
# Names


@pytest.mark.parametrize(
    "names, message",
    [
        pytest.param(["amount", "AMOUNT"], "logical column name collision for 'AMOUNT': 'amount' and 'AMOUNT'",
                     id="letter-case"),
        pytest.param(["a", "\u00a0A"], "logical column name collision for 'A': 'a' and '\u00a0A'", id="no-break-space"),
        pytest.param(["a", "A\u3000"], "logical column name collision for 'A': 'a' and 'A\u3000'",
                     id="ideographic-space"),
        pytest.param(["stra\u00dfe", "STRASSE"],
                     "logical column name collision for 'STRASSE': 'stra\u00dfe' and 'STRASSE'", id="sharp-s"),
        pytest.param(["a", "A", "a"], "logical column name collision for 'A': 'a' and 'A'", id="first-two-named"),
        pytest.param(["x", ""], "invalid logical column alias '': logical name must not be empty", id="empty"),
        pytest.param([" \u00a0\u3000", "x"], "invalid logical column alias ' \u00a0\u3000': logical name must not be empty",
                     id="blank"),
    ],
)
def test_source_names_that_yield_no_view(names, message):
    with pytest.raises(ValueError) as info:
        tn.execute_block(payload([set_("in")], {"in": columns(*names)}))
    assert str(info.value) == message


def test_names_that_only_look_alike_stay_apart():
    # A zero-width space is not white space, so "a\u200b" and "A" are two
    # columns; a dotless i upper-cases to I, so the name I reads it.
    source = columns("a\u200b", "A", "\u0131", "J")
    out = run_one([set_("in"), assign("y", "I")], {"in": source})
    assert out == {"a\u200b": [1], "A": [11], "\u0131": [21], "J": [31], "y": [21]}


@pytest.mark.parametrize(
    "written",
    ["amount", "AMOUNT", "  Amount\t", "\u00a0amount\u3000", "\u2003AmOuNt\u0085"],
)
def test_a_name_in_any_case_and_padding_reads_the_column(written):
    source = pa.table({"Amount": [1, 2]})
    out = run_one([set_("in"), assign("y", add(written, 1)), assign(written, 0)], {"in": source})
    assert out == {"Amount": [0, 0], "y": [2, 3]}


def test_sharp_s_reads_the_double_s_column():
    out = run_one([set_("in"), assign("y", "stra\u00dfe")], {"in": pa.table({"STRASSE": ["a"]})})
    assert out == {"STRASSE": ["a"], "y": ["a"]}


def test_a_blank_name_in_the_program_is_an_error():
    d = diagnostic(tn.execute_block(payload([set_("in"), assign("y", name(" \u3000"))], {"in": columns("a")})))
    assert d["location"] == "statement"
    assert d["message"].endswith("invalid logical column alias ' \u3000': logical name must not be empty")


# ---------------------------------------------------------------------------
# Automatic before written before source, row by row


def test_automatic_values_hide_written_and_source_values():
    source = pa.table({"x": [7, 8], "_n_": [70, 80]})
    statements = [
        set_(dataset_ref("in", in_var="X")),
        assign("from_in", "x"),          # the IN= variable, not the column
        assign("x", 99),                 # written, but the IN= value still wins
        assign("still_in", "x"),
        assign("n", "_n_"),              # the row counter, not the column _n_
        assign("_N_", 100),
        assign("n_after", "_N_"),
    ]
    out = run_one(statements, {"in": source})
    assert out["from_in"] == [True, True]
    assert out["still_in"] == [True, True]
    assert out["n"] == [1.0, 2.0]
    assert out["n_after"] == [1.0, 2.0]
    assert "x" not in out  # the IN= variable never becomes a column


def test_written_values_hide_the_source_for_the_rest_of_the_row_only():
    source = pa.table({"x": [1, 2, 3]})
    statements = [
        set_("in"),
        assign("before", "x"),
        if_(eq("x", 2), then=assign("x", 20)),
        assign("after", "x"),
        assign("fresh", add("fresh", 1)),  # declared columns start missing in every row
    ]
    out = run_one(statements, {"in": source})
    assert out == {
        "x": [1, 20, 3],
        "before": [1, 2, 3],
        "after": [1, 20, 3],
        "fresh": [None, None, None],
    }


def test_a_value_written_in_one_row_is_gone_in_the_next():
    source = pa.table({"x": [1, 2]})
    statements = [set_("in"), assign("seen", "mark"), if_(eq("x", 1), then=assign("mark", 5))]
    assert run_one(statements, {"in": source}) == {"x": [1, 2], "seen": [None, None], "mark": [5, None]}


# ---------------------------------------------------------------------------
# Projection


def target_options(**options):
    return {"OUT": dataset_options(**options)}


@pytest.mark.parametrize(
    "statements, options, expected",
    [
        pytest.param([keep("x", "Y"), drop("y")], None, {"x": [1]}, id="step-keep-and-drop"),
        pytest.param([], {"keep": ["X", "y"], "drop": ["Y"]}, {"x": [1]}, id="target-keep-and-drop"),
        pytest.param([keep("x ")], None, {}, id="keep-name-with-trailing-blank-matches-nothing"),
        pytest.param([drop("\u00dfx")], None, {"x": [1], "y": [11], "\u1e9ex": [21]},
                     id="non-ascii-case-is-not-matched"),
        pytest.param([rename({"x": "y"}), drop("y")], None, {"y": [1], "\u1e9ex": [21]},
                     id="rename-onto-a-dropped-name"),
        pytest.param([rename({"X": "renamed"})], {"keep": ["RENAMED"]}, {"renamed": [1]},
                     id="target-sees-the-step-rename"),
    ],
)
def test_projection(statements, options, expected):
    source = columns("x", "y", "\u1e9ex")
    kw = {"effective_output_options": target_options(**options)} if options else {}
    assert run_one([set_("in"), *statements], {"in": source}, **kw) == expected


@pytest.mark.parametrize(
    "statements, options",
    [
        pytest.param([rename({"x": "Y"})], None, id="step-rename"),
        pytest.param([], {"rename": {"x": "y"}}, id="target-rename"),
    ],
)
def test_a_rename_collision_is_refused(statements, options):
    kw = {"effective_output_options": target_options(**options)} if options else {}
    with pytest.raises(ValueError) as info:
        tn.execute_block(payload([set_("in"), *statements], {"in": columns("x", "y")}, **kw))
    assert str(info.value) == "logical column name collision for 'Y': " + (
        "'Y' and 'y'" if statements else "'y' and 'y'"
    )


@pytest.mark.parametrize(
    "projection, options",
    [
        pytest.param([drop("y"), rename({"x": "y"})], None, id="step"),
        pytest.param([], {"drop": ["y"], "rename": {"x": "y"}}, id="target"),
        pytest.param([drop("y")], {"rename": {"X": "y"}}, id="step-drop-target-rename"),
    ],
)
def test_a_written_value_does_not_follow_its_name_onto_a_renamed_column(projection, options):
    source = pa.table({"x": [1, 2], "y": [10, 20]})
    statements = [set_("in"), assign("y", 99), *projection]
    kw = {"effective_output_options": target_options(**options)} if options else {}
    assert run_one(statements, {"in": source}, **kw) == {"y": [1, 2]}


@pytest.mark.parametrize(
    "projection, options",
    [
        pytest.param([rename({"a": "b", "b": "a"})], None, id="step"),
        pytest.param([], {"rename": {"A": "b", "B": "a"}}, id="target"),
    ],
)
def test_a_rename_swap_keeps_each_column_its_own_value(projection, options):
    source = pa.table({"a": [1, 2], "b": [10, 20], "c": [5, 6]})
    statements = [set_("in"), assign("a", add("a", 100)), assign("c", 0), *projection]
    kw = {"effective_output_options": target_options(**options)} if options else {}
    out = run_one(statements, {"in": source}, **kw)
    assert out == {"b": [101, 102], "a": [10, 20], "c": [0, 0]}


def test_a_renamed_written_column_is_read_under_its_new_name_by_the_target_where():
    source = pa.table({"x": [1, 2, 3]})
    where = {"kind": "comparison", "column": "total", "operator": ">", "value": 15}
    statements = [set_("in"), assign("t", add("x", "x")), assign("t", add("t", 10)), rename({"t": "total"})]
    out = run_one(statements, {"in": source}, effective_output_options=target_options(where=where))
    assert out == {"x": [3], "total": [16]}


# ---------------------------------------------------------------------------
# Snapshots of neighbouring rows (BY groups)


def by_flags(source, variable, extra=()):
    statements = [set_("in"), *extra, by(variable), assign("f", f"first.{variable}"),
                  assign("l", f"last.{variable}")]
    out = run_one(statements, {"in": source})
    return list(zip(out["f"], out["l"]))


def test_by_groups_compare_source_values_of_the_neighbouring_rows():
    schema = pa.schema([("k", pa.string())])
    source = pa.RecordBatchReader.from_batches(
        schema,
        [
            pa.record_batch([pa.array(["a", "a"])], schema=schema),
            pa.record_batch([pa.array([], pa.string())], schema=schema),
            pa.record_batch([pa.array(["a", None, None, "b"])], schema=schema),
        ],
    )
    assert by_flags(source, "K") == [
        (True, False), (False, False), (False, True), (True, False), (False, True), (True, True)
    ]


def test_by_groups_compare_source_values_not_written_ones():
    # Every row writes k = 1, yet the neighbours are compared on the source.
    source = pa.table({"k": [1, 2, 2]})
    statements = [set_("in"), by("k"), assign("f", "first.k"), assign("k", 1)]
    assert run_one(statements, {"in": source})["f"] == [True, True, False]


def test_lead_reads_the_source_of_a_later_row_across_batches():
    schema = pa.schema([("k", pa.int64()), ("l", pa.list_(pa.int64()))])
    batches = [
        pa.record_batch([pa.array([1, 2, 3]), pa.array([[1], [2], [3]])], schema=schema),
        pa.RecordBatch.from_pylist([], schema=schema),
        pa.record_batch([pa.array([4, 5]), pa.array([[4], None])], schema=schema),
    ]

    def source():
        return pa.RecordBatchReader.from_batches(schema, batches)

    # The value written to k in this row is not what the later row holds.
    statements = [set_("in"), assign("k", 0), assign("next", call("lead", string("k"))),
                  assign("after_two", call("lead", string("K "), 2, -1))]
    out = run_one(statements, {"in": source()})
    assert out["next"] == [2, 3, 4, 5, None]
    assert out["after_two"] == [3, 4, 5, -1, -1]
    # A nested cell of another row is named by its global row.
    d = diagnostic(tn.execute_block(payload([set_("in"), if_(eq("k", 3), then=assign("y", call("lead", string("l"))))],
                                            {"in": source()})))
    assert d["message"].endswith(
        "complex access is unsupported for column 'l' during shift(): nested source cell access is unsupported "
        "for shift() (source_id=SourceId(0), row=3, slot=1)"
    )


def test_snapshots_hold_no_automatic_values():
    # _N_ exists on the current row only, so every row starts and ends a group.
    assert by_flags(columns("x", rows=3), "_N_") == [(True, True)] * 3


def test_a_snapshot_of_an_owned_column_has_no_value():
    statements = [set_("in"), by("y"), assign("y", 1)]
    with pytest.raises(ValueError) as info:
        tn.execute_block(payload(statements, {"in": columns("x", rows=2)}))
    assert str(info.value) == "owned value for logical column 'y' is missing (binding=Y)"
