"""The statement executor through real steps: assignments, SUM, IF / ELSE IF /
ELSE chains with inline actions and DO blocks, subsetting IF, iterative DO
loops, ARRAY, OUTPUT, DELETE, STOP and END, and every failure text."""

import pyarrow as pa
import pytest

from steps import columns, diagnostic, execute, run
from typed_program import (
    array, assign, call, dataset_ref, deferred, deferred_expr, delete, div, do, element_target, else_, else_if,
    end, eq, ge, gt, if_, inline_deferred, keep, le, missing, mul, ne, neg, num, output_stmt, set_, skipped, span,
    stop, string, sum_,
)

X4 = pa.table({"x": pa.array([1, 2, 3, 4], pa.int64())})
ONE = pa.table({"x": pa.array([1], pa.int64())})

BELOW_INT64_MAX = 2**63 - 1024  # the largest double below 2^63


def out(statements, inputs=None, **kw):
    return run(statements, inputs if inputs is not None else {"a": X4}, **kw)["OUT"]


def failure(statements, inputs=None, **kw):
    d = diagnostic(execute(statements, inputs if inputs is not None else {"a": X4}, **kw))
    assert (d["code"], d["severity"], d["location"]) == ("RUNTIME_EXPRESSION_EVALUATION_ERROR", "error", "statement")
    prefix = "Vorn statement execution failed: "
    assert d["message"].startswith(prefix)
    return d["message"][len(prefix):]


def s(text):
    return string(text)


# --- IF / ELSE IF / ELSE --------------------------------------------------------

BOOM = deferred_expr("condition evaluated")


@pytest.mark.parametrize(
    "statements, expected",
    [
        pytest.param(
            [set_("a"),
             if_(eq("x", 1), then=assign("b", s("one"))),
             else_if(eq("x", 2), then=assign("b", s("two"))),
             else_if(eq("x", 3), then_do=True), assign("b", s("three")), assign("c", 1), end(),
             else_(do()), assign("b", s("other")), assign("c", 2), end(),
             assign("d", 1)],
            {"b": ["one", "two", "three", "other"], "c": [None, None, 1, 2], "d": [1, 1, 1, 1]},
            id="inline-and-do-branches",
        ),
        pytest.param(
            # Conditions after the first true one are never evaluated.
            [set_("a"), if_(ge("x", 1), then=assign("b", 1)), else_if(BOOM, then=assign("b", 2)),
             else_if(BOOM, then_do=True), assign("b", 3), end(), else_(assign("b", 4))],
            {"b": [1, 1, 1, 1]},
            id="lazy-conditions",
        ),
        pytest.param(
            [set_("a"), if_(le("x", 2), then_do=True),
             if_(eq("x", 1), then_do=True), assign("b", s("inner")), end(),
             assign("c", 1), end(),
             else_(assign("b", s("outer-else")))],
            {"b": ["inner", None, "outer-else", "outer-else"], "c": [1, 1, None, None]},
            id="else-pairs-with-the-outer-if",
        ),
        pytest.param(
            [set_("a"), if_(le("x", 2), then_do=True), assign("b", 1), end(),
             else_(do()), assign("b", 2), end(), assign("c", 1)],
            {"b": [1, 1, 2, 2], "c": [1, 1, 1, 1]},
            id="do-block-then-else-do",
        ),
        pytest.param(
            [set_("a"), if_(eq("x", 1), then=sum_("t", 10)), if_(eq("x", 2), then=sum_("t", 1)),
             if_(ge("x", 3), then=assign("t", "x"))],
            {"t": [10.0, 11.0, 3.0, 4.0]},
            id="inline-sum",
        ),
        pytest.param(
            [set_("a"), if_(eq("x", 2), then=delete()), if_(eq("x", 3), then=stop())],
            {"x": [1, 3]},
            id="inline-delete-and-stop",
        ),
        pytest.param(
            # An inline DELETE ends the chain and the row.
            [set_("a"), if_(eq("x", 2), then=delete()), else_(assign("b", 1)), sum_("c", 1)],
            {"x": [1, 3, 4], "b": [1, 1, 1], "c": [1.0, 2.0, 3.0]},
            id="delete-in-chain-ends-the-row",
        ),
        pytest.param(
            [set_("a"), if_(eq("x", 3), then_do=True), delete(), end(), else_(assign("b", 1))],
            {"x": [1, 2, 4], "b": [1, 1, 1]},
            id="delete-in-do-block",
        ),
        pytest.param(
            [set_("a"), if_(gt("x", 1), then=do(), then_do=True), assign("b", 1), end()],
            {"b": [None, 1, 1, 1]},
            id="plain-do-action-is-a-block",
        ),
        pytest.param(
            [set_("a"), if_(gt("x", 2), then=do("i", 1, "x"), then_do=True), sum_("c", 1), end()],
            {"c": [None, None, 3.0, 7.0], "i": [None, None, 3.0, 4.0]},
            id="iterative-do-action",
        ),
        pytest.param(
            [set_("a"), if_(eq("x", 1)), else_(do("i", 1, 2)), sum_("c", 1), end()],
            {"c": [None, 2.0, 4.0, 6.0], "i": [None, 2.0, 2.0, 2.0]},
            id="iterative-else-do",
        ),
    ],
)
def test_if_chains(statements, expected):
    assert columns(out(statements), *expected) == expected


@pytest.mark.parametrize(
    "statements, expected",
    [
        pytest.param([set_("a"), if_(ne("x", 2), subset=True), sum_("c", 1)],
                     {"x": [1, 3, 4], "c": [1.0, 2.0, 3.0]}, id="false-subsetting-if-ends-the-row"),
        pytest.param([set_("a"), if_(gt("x", 2), subset=True), else_(assign("b", 1)), assign("c", 1), assign("d", 1)],
                     {"x": [3, 4], "b": [None, None], "c": [None, None], "d": [1, 1]},
                     id="subsetting-if-starts-no-chain"),
        pytest.param([set_("a"), else_(assign("b", 1)), assign("c", 1), assign("d", 1)],
                     {"b": [None] * 4, "c": [None] * 4, "d": [1] * 4}, id="else-at-the-start"),
        pytest.param([set_("a"), if_(eq("x", 1), then=assign("b", s("if"))), else_(assign("b", s("else"))),
                      else_(assign("b", s("second"))), assign("c", 1), assign("d", 1)],
                     {"b": ["if", "else", "else", "else"], "c": [None] * 4, "d": [1] * 4},
                     id="second-else-after-a-chain"),
        pytest.param([set_("a"), assign("b", 1), end(), assign("c", 1)],
                     {"b": [1] * 4, "c": [None] * 4}, id="unmatched-end-ends-the-row"),
        pytest.param(
            # A stray ELSE DO skips itself and the next statement only; the
            # rest of its body runs and its END then ends the row.
            [set_("a"), else_(do()), assign("c", 1), assign("d", 1), end(), assign("e", 1)],
            {"c": [None] * 4, "d": [1] * 4, "e": [None] * 4}, id="stray-else-do"),
        pytest.param([set_("a"), else_(assign("b", 1))], {"b": [None] * 4}, id="else-as-last-statement"),
        pytest.param([set_("a"), if_(gt("x", 1), subset=True), else_if(eq("x", 3), then=assign("b", 1)),
                      else_(assign("b", 2))],
                     {"x": [2, 3, 4], "b": [2, 1, 2]}, id="else-if-after-subsetting-if-heads-a-chain"),
        pytest.param([set_("a"), if_(eq("x", 1), then=assign("b", 5), then_do=True), assign("c", 1), end()],
                     {"b": [None] * 4, "c": [1, None, None, None]}, id="then-do-with-a-non-do-action"),
        pytest.param(
            [set_("a"), if_(gt("x", 9)), else_if(BOOM), else_(assign("b", 1))],
            None, id="else-if-without-action-evaluates"),
    ],
)
def test_subsetting_if_and_stray_statements(statements, expected):
    if expected is None:
        assert failure(statements) == "condition evaluated"
        return
    assert columns(out(statements), *expected) == expected


@pytest.mark.parametrize(
    "statements, message",
    [
        pytest.param([if_(eq("x", 9), then_do=True), assign("b", 1)],
                     "IF THEN DO block missing matching END", id="if-then-do-false"),
        pytest.param([if_(eq("x", 1), then_do=True), assign("b", 1)],
                     "IF THEN DO block missing matching END", id="if-then-do-true"),
        pytest.param([if_(eq("x", 1), then=assign("b", 1)), else_if(eq("x", 2), then_do=True), assign("b", 2)],
                     "ELSE IF THEN DO block missing matching END", id="else-if-in-chain-passed-over"),
        pytest.param([if_(eq("x", 9), then=assign("b", 1)), else_if(eq("x", 1), then_do=True), assign("b", 2)],
                     "ELSE IF THEN DO block missing matching END", id="else-if-in-chain-taken"),
        pytest.param([else_if(eq("x", 1), then_do=True), assign("b", 2)],
                     "IF THEN DO block missing matching END", id="else-if-outside-a-chain"),
        pytest.param([if_(eq("x", 9), then=assign("b", 1)), else_(do()), assign("b", 2)],
                     "ELSE DO block missing matching END", id="else-do"),
        pytest.param([if_(eq("x", 1), then=assign("b", 1)), else_(do()), assign("b", 2)],
                     "ELSE DO block missing matching END", id="else-do-passed-over"),
        pytest.param([do("i", 1, 2), assign("b", 1)], "DO statement missing matching END", id="do-loop"),
        pytest.param([deferred("DO", "loop bounds unreadable")], "DO statement missing matching END", id="deferred-do"),
        pytest.param([deferred("DO", "loop bounds unreadable"), end()], "loop bounds unreadable",
                     id="deferred-do-with-end"),
        pytest.param([do(display_text="do ;"), assign("b", 1), end()], "unsupported DO statement: do ;",
                     id="plain-do-at-top-level"),
        pytest.param([if_(eq("x", 1), then=inline_deferred("inline action unreadable"))],
                     "inline action unreadable", id="deferred-inline-action"),
        pytest.param([if_(eq("x", 1), then=deferred("ASSIGN", "inline statement unreadable"))],
                     "inline statement unreadable", id="deferred-inline-assign-is-not-wrapped"),
        pytest.param([if_(eq("x", 1), then=inline_deferred("do action unreadable"), then_do=True), end()],
                     "do action unreadable", id="deferred-then-do-action"),
        pytest.param([if_(eq("x", 9)), else_(deferred("DO", "else do unreadable")), end()],
                     "else do unreadable", id="deferred-else-do-action"),
        pytest.param([if_(eq("x", 1), then=keep("x"))], "unsupported typed inline action kind: KEEP",
                     id="unsupported-inline-kind"),
        pytest.param([if_(eq("x", 1), then=skipped())], "unsupported typed inline action kind: SKIPPED",
                     id="inline-skipped"),
        pytest.param([if_(eq("x", 9)), deferred("ELSE IF", "else if unreadable")], "else if unreadable",
                     id="deferred-else-if-reached"),
        pytest.param([if_(eq("x", 9)), deferred("ELSE", "else unreadable")], "else unreadable",
                     id="deferred-else-reached"),
        pytest.param([deferred("KEEP", "keep unreadable")], "keep unreadable", id="deferred-statement"),
        pytest.param([deferred("ASSIGN", "bad operand", display_text="y = 1 +;")],
                     "assignment expression failed: 'y = 1 +;': bad operand", id="deferred-assign"),
        pytest.param([if_(eq("x", 1), then=assign("y", call("nosuch")))], "unsupported function: nosuch",
                     id="inline-assign-is-not-wrapped"),
    ],
)
def test_statement_failures(statements, message):
    assert failure([set_("a"), *statements]) == message


def test_deferred_chain_members_are_passed_over_when_taken():
    statements = [set_("a"), if_(ge("x", 1), then=assign("b", 1)), deferred("ELSE IF", "never"),
                  deferred("ELSE", "never"), assign("c", 1)]
    assert columns(out(statements), "b", "c") == {"b": [1] * 4, "c": [1] * 4}


# --- ASSIGN -------------------------------------------------------------------------

@pytest.mark.parametrize(
    "display_text, statement_start, value_span, snippet",
    [
        pytest.param("y = nosuch(x);", 10, (14, 23), "nosuch(x)", id="span-within-text"),
        pytest.param("é = nosuch(é);", 10, (14, 23), "nosuch(é)", id="characters-not-bytes"),
        pytest.param("y = nosuch(x);", 10, (5, 23), "y = nosuch(x)", id="start-before-statement"),
        pytest.param("y = nosuch(x);", 10, (2, 5), "", id="wholly-before-statement"),
        pytest.param("y = nosuch(x);", 10, (14, 24), "nosuch(x);", id="end-at-text-end"),
        pytest.param("y = nosuch(x);", 10, (14, 40), "y = nosuch(x);", id="end-beyond-text"),
    ],
)
def test_assignment_failure_snippet(display_text, statement_start, value_span, snippet):
    value = call("nosuch", "x", span=span(*value_span))
    statement = assign("y", value, display_text=display_text, span=span(statement_start, statement_start + 14))
    assert failure([set_("a"), statement]) == f"assignment expression failed: '{snippet}': unsupported function: nosuch"


# --- iterative DO ----------------------------------------------------------------------

@pytest.mark.parametrize(
    "start, stop_, count, total, last",
    [
        pytest.param(1, 3, 3.0, 6.0, 3.0, id="one-to-three"),
        pytest.param(3, 1, None, None, 7.0, id="end-below-start"),
        pytest.param(1.9, 3.9, 3.0, 6.0, 3.0, id="fractional-bounds-truncate"),
        pytest.param(-1.9, -0.5, 2.0, -1.0, 0.0, id="negative-bounds-truncate-toward-zero"),
        pytest.param(-1, missing(), 2.0, -1.0, 0.0, id="missing-end-is-zero"),
        pytest.param(-2, div(0, 0), 3.0, -3.0, 0.0, id="nan-end-is-zero"),
        # 2^63 as a float saturates to the largest 64-bit integer.
        pytest.param(num(float(2**63)), num(float(2**63)), 1.0, float(2**63), float(2**63),
                     id="single-step-at-the-maximum"),
        pytest.param(num(BELOW_INT64_MAX), num(float(2**63)), 1024.0, None, float(2**63),
                     id="end-at-the-maximum-terminates"),
        pytest.param(num(1e300), num(1e300), 1.0, None, float(2**63), id="saturating-bounds"),
        pytest.param(neg(num(1e300)), neg(num(BELOW_INT64_MAX)), 1025.0, None, -float(BELOW_INT64_MAX),
                     id="saturating-start"),
    ],
)
def test_iterative_do(start, stop_, count, total, last):
    statements = [set_("a"), assign("i", 7), do("i", start, stop_), sum_("c", 1), sum_("t", "i"), end()]
    table = out(statements, {"a": ONE})
    got = columns(table, "c", "t", "i")
    assert got["c"] == [count]
    if total is not None or count is None:
        assert got["t"] == [total]
    assert got["i"] == [last]


def test_nested_loops():
    statements = [set_("a"), do("i", 1, 2), do("j", 1, 3), sum_("c", 1), end(), sum_("d", 1), end()]
    assert columns(out(statements, {"a": ONE}), "c", "d", "i", "j") == {"c": [6.0], "d": [2.0], "i": [2.0], "j": [3.0]}


def test_do_bounds_are_evaluated_once():
    statements = [set_("a"), assign("k", 3), do("i", 1, "k"), assign("k", 1), sum_("c", 1), end()]
    assert columns(out(statements, {"a": ONE}), "c", "i", "k") == {"c": [3.0], "i": [3.0], "k": [1]}


def test_delete_in_a_loop_ends_the_loop_and_the_row():
    statements = [set_("a"), do("i", 1, 5), output_stmt(), if_(eq("i", 2), then=delete()), end(), assign("after", 1)]
    table = out(statements, {"a": ONE})
    assert columns(table, "i", "after") == {"i": [1.0, 2.0], "after": [None, None]}


def test_stop_in_a_loop_ends_the_step_after_this_row():
    statements = [set_("a"), do("i", 1, 5), if_(eq("i", 2), then=stop()), end()]
    assert columns(out(statements), "x", "i") == {"x": [1], "i": [2.0]}


def test_do_bound_failure_is_passed_on():
    assert failure([set_("a"), do("i", string("a"), 3), end()]) == "numeric value required, got 'a'"


# --- SUM ------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "statements, inputs, expected",
    [
        pytest.param([set_("a"), assign("t", missing()), sum_("t", "x")], {"a": X4}, [1.0, 2.0, 3.0, 4.0],
                     id="missing-earlier-in-row-restarts-from-zero"),
        pytest.param([set_("a"), sum_("t", 1)], {"a": pa.table({"t": pa.array([10, None, 5], pa.int64())})},
                     [11.0, 1.0, 6.0], id="input-column-target"),
        pytest.param([set_("a"), if_(gt("x", 1), then=sum_("t", "x"))], {"a": X4}, [None, 2.0, 5.0, 9.0],
                     id="not-run-in-a-row"),
        pytest.param([set_("a"), sum_(" t ", 1), sum_("T", 1)], {"a": X4}, [2.0, 4.0, 6.0, 8.0],
                     id="one-accumulator-per-folded-name"),
    ],
)
def test_sum(statements, inputs, expected):
    assert out(statements, inputs).column("t").to_pylist() == expected


@pytest.mark.parametrize(
    "statements, inputs, message",
    [
        pytest.param([sum_("t", string("a"))], {"a": X4},
                     "SUM statement target 't' requires a numeric increment: numeric value required, got 'a'",
                     id="text-increment"),
        pytest.param([sum_("s", 1)], {"a": pa.table({"s": ["a"]})},
                     "SUM statement target 's' requires a numeric target value: numeric value required, got 'a'",
                     id="text-input-target"),
        pytest.param([assign("t", string("b")), sum_("t", 1)], {"a": X4},
                     "SUM statement target 't' requires a numeric target value: numeric value required, got 'b'",
                     id="text-stored-target"),
        pytest.param([sum_("st", 1)], {"a": pa.table({"st": pa.array([{"a": 1}])})},
                     "complex access is unsupported for column 'st' during SUM statement: nested source cell "
                     "access is unsupported for scalar conversion (source_id=SourceId(0), row=0, slot=0)",
                     id="nested-target"),
        pytest.param([sum_("t", call("nosuch"))], {"a": X4}, "unsupported function: nosuch", id="increment-fails"),
    ],
)
def test_sum_failures(statements, inputs, message):
    assert failure([set_("a"), *statements], inputs) == message


# --- ARRAY ---------------------------------------------------------------------------

@pytest.mark.parametrize(
    "statements, expected",
    [
        pytest.param([array("arr", ["p", "q", "r"]), do("i", 1, 3), assign(element_target("arr", "i"), mul("i", 10)), end()],
                     {"p": [10.0], "q": [20.0], "r": [30.0]}, id="elements-in-a-loop"),
        pytest.param([array("arr", ["p", "q"]), assign(element_target("arr", 2.7, delimiter="{"), 5)],
                     {"p": [None], "q": [5]}, id="index-truncated"),
        pytest.param([array("arr", ["p"]), assign(element_target("arr", 1), 1), array("arr", ["q"]),
                      assign(element_target("arr", 1), 2)],
                     {"p": [1], "q": [2]}, id="redefined-when-run-again"),
    ],
)
def test_array(statements, expected):
    assert columns(out([set_("a"), *statements], {"a": ONE}), *expected) == expected


def test_array_stays_defined_in_later_rows_and_sources():
    statements = [set_("a", "b"), if_(gt("_N_", 1), then=assign(element_target("arr", 1), "x")), array("arr", ["p"])]
    table = out(statements, {"a": ONE, "b": pa.table({"x": pa.array([5], pa.int64())})})
    assert table.column("p").to_pylist() == [None, 5]


@pytest.mark.parametrize(
    "statements, message",
    [
        pytest.param([assign(element_target("arr", 1), 1), array("arr", ["p"])], "array is not defined: arr",
                     id="before-its-array-statement"),
        pytest.param([array("Arr", ["p"]), assign(element_target("arr", 1), 1)], "array is not defined: arr",
                     id="name-is-case-sensitive"),
        pytest.param([array("arr", ["p", "q"]), assign(element_target("arr", 3), 1)], "array index out of bounds: arr[3]",
                     id="index-above"),
        pytest.param([array("arr", ["p", "q"]), assign(element_target("arr", 0.5), 1)], "array index out of bounds: arr[0]",
                     id="index-truncated-to-zero"),
        pytest.param([array("arr", ["p"]), assign(element_target("arr", call("nosuch")), 1)], "unsupported function: nosuch",
                     id="index-fails"),
    ],
)
def test_array_failures(statements, message):
    assert failure([set_("a"), *statements], {"a": ONE}) == message


# --- OUTPUT ----------------------------------------------------------------------------

TARGETS = ("OUT1", "out2")


@pytest.mark.parametrize(
    "statements, suppress, expected",
    [
        pytest.param([output_stmt("out1"), if_(gt("x", 2), then=output_stmt("Out2"))], True,
                     {"OUT1": [1, 2, 3, 4], "out2": [3, 4]}, id="two-targets"),
        pytest.param([output_stmt("out1", "work.OUT1", "Out1", " Work.out1 ")], True,
                     {"OUT1": [1, 2, 3, 4], "out2": []}, id="one-target-named-four-ways"),
        pytest.param([output_stmt("out2", "out1", "OUT2")], True,
                     {"OUT1": [1, 2, 3, 4], "out2": [1, 2, 3, 4]}, id="two-targets-one-statement"),
        pytest.param([output_stmt()], True, {"OUT1": [1, 2, 3, 4], "out2": []}, id="default-target"),
        pytest.param([output_stmt()], False, {"OUT1": [1, 1, 2, 2, 3, 3, 4, 4], "out2": []},
                     id="with-implicit-output"),
        pytest.param([output_stmt(dataset_ref("out2", obs=0, where={"kind": "null", "column": "x", "negated": False}))],
                     True, {"OUT1": [], "out2": [1, 2, 3, 4]}, id="statement-options-are-not-used"),
        pytest.param([if_(gt("x", 2), then=output_stmt("out2")), delete()], False,
                     {"OUT1": [], "out2": [3, 4]}, id="output-then-delete"),
    ],
)
def test_output_statement(statements, suppress, expected):
    tables = run([set_("a"), *statements], {"a": X4}, output_targets=TARGETS, suppress_implicit_output=suppress)
    assert {t: tables[t].column("x").to_pylist() for t in TARGETS} == expected


@pytest.mark.parametrize(
    "targets, message",
    [
        (["nope"], "Output target is not declared: NOPE"),
        (["work.nope"], "Output target is not declared: NOPE"),
        (["out1", " Nope "], "Output target is not declared: NOPE"),
    ],
)
def test_output_to_an_undeclared_target(targets, message):
    assert failure([set_("a"), output_stmt(*targets)], output_targets=TARGETS) == message


def test_output_without_default_target():
    statements = [set_("a"), output_stmt()]
    got = failure(statements, output_targets=TARGETS, default_target=None, suppress_implicit_output=True)
    assert got == "No default output target is declared"


# --- nesting ---------------------------------------------------------------------------

# One nesting level each: the statements that open a block closed by one END.
OPENERS = {
    "if-then-do": lambda k: [if_(1, then_do=True)],
    "do-loop": lambda k: [do(f"i{k}", 1, 1)],
    "else-do": lambda k: [if_(0), else_(do())],
}


def nested(depth, opener):
    levels = [statement for k in range(depth) for statement in OPENERS[opener](k)]
    return [set_("a"), *levels, assign("y", 1), *[end() for _ in range(depth)]]


@pytest.mark.parametrize("opener", list(OPENERS))
def test_deep_nesting_is_refused_instead_of_exhausting_the_stack(opener):
    # The statements and 255 nested blocks run; deeper programs fail, however deep.
    assert out(nested(255, opener), {"a": ONE}).column("y").to_pylist() == [1]
    for depth in (256, 10000):
        assert failure(nested(depth, opener), {"a": ONE}) == "statement blocks are nested more than 256 levels deep"
