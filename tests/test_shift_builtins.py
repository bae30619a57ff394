"""lag(), lead() and shift() through real steps."""

import pyarrow as pa
import pytest

from builtin_steps import column, failure, run_step
from typed_program import add, assign, call, mul, neg, num, string

X = [("in", pa.table({"x": [1.0, 2.0, 3.0, 4.0, 5.0]}))]


@pytest.mark.parametrize(
    "value, expected",
    [
        pytest.param(call("lag", "x"), [None, 1, 2, 3, 4], id="first_row_missing"),
        pytest.param(call("lag", "x", 1, 0), [0, 1, 2, 3, 4], id="first_row_default"),
        pytest.param(call("lag", "x", 3), [None, None, None, 1, 2], id="offset_three"),
        pytest.param(call("lag", "x", 1.9), [None, 1, 2, 3, 4], id="offset_truncated"),
        pytest.param(call("shift", "x", 0), [1, 2, 3, 4, 5], id="shift_zero"),
        pytest.param(call("shift", "x", neg(2)), [None, None, 1, 2, 3], id="shift_negative"),
        pytest.param(call("lead", string("x")), [2, 3, 4, 5, None], id="lead_last_row_missing"),
        pytest.param(call("lead", string("X"), 2, 0), [3, 4, 5, 0, 0], id="lead_offset_default"),
        pytest.param(call("shift", string("x")), [2, 3, 4, 5, None], id="shift_name_forward"),
        pytest.param(call("shift", string("x"), neg(1), 0), [0, 1, 2, 3, 4], id="shift_name_back"),
        pytest.param(call("lead", string("nope"), 1, 7), [7] * 5, id="lead_unknown_name"),
        pytest.param(call("lead", string("_N_"), 1, 7), [7] * 5, id="lead_automatic"),
        # lead(x) looks up the column named by x's value (1, 2, ...): none.
        pytest.param(call("lead", "x", 1, 7), [7] * 5, id="lead_of_a_value"),
    ],
)
def test_values_of_other_rows(value, expected):
    assert column([assign("y", value)], "y", X) == expected


def test_calls_of_one_distance_share_a_queue():
    table = run_step(
        [
            assign("z", mul("x", 10)),
            assign("a", call("lag", "x")),
            assign("b", call("lag", "z")),
            assign("s", call("shift", "x", neg(1))),
        ],
        X,
    )
    # Per row the one distance-1 queue takes x, then z, then x again, and
    # each call receives what the call before it pushed.
    assert table.column("a").to_pylist() == [None, 1, 2, 3, 4]
    assert table.column("b").to_pylist() == [1, 2, 3, 4, 5]
    assert table.column("s").to_pylist() == [10, 20, 30, 40, 50]


def test_queues_cross_sources_and_lookups_do_not():
    sources = [("a", pa.table({"x": [1.0, 2.0]})), ("b", pa.table({"x": [3.0, 4.0]}))]
    table = run_step([assign("y", call("lag", "x")), assign("z", call("lead", string("x")))], sources)
    assert table.column("y").to_pylist() == [None, 1, 2, 3]
    assert table.column("z").to_pylist() == [2, None, 4, None]


@pytest.mark.parametrize(
    "statements, message",
    [
        pytest.param([assign("y", call("lag", "x", 0))], "lag() offset must be >= 1", id="lag_zero"),
        pytest.param([assign("y", call("lag", "x", neg(1)))], "lag() offset must be >= 1", id="lag_negative"),
        pytest.param([assign("y", call("lead", string("x"), 0))], "lead() offset must be >= 1", id="lead_zero"),
        pytest.param(
            [assign("y", call("shift", "x"))],
            "shift() with positive offset requires variable name text argument",
            id="shift_value_forward",
        ),
        pytest.param(
            [assign("w", 1), assign("y", call("lead", string("w")))],
            "owned value for logical column 'w' is missing (binding=W)",
            id="lead_written_column",
        ),
    ],
)
def test_failures(statements, message):
    assert failure(statements, X).endswith(message)


# Offsets at and past the ends of int64 (a literal of -2**63 or below
# saturates to its smallest value), and around the largest offset the frame
# loop reads from the batches itself (2**40): every row reaches past the
# source's ends. Alone, in arithmetic (a batched tape over 300 rows, filled
# a chunk at a time) and beside lag() (a lagged tape).
FAR_OFFSETS = [
    pytest.param(num("-9223372036854775808"), id="int64_min"),
    pytest.param(num(-9.3e18), id="below_int64_min"),
    pytest.param(num(-1e300), id="far_below"),
    pytest.param(num(-(2.0**40) - 1), id="beyond_2_40_back"),
    pytest.param(num(-(2.0**40)), id="2_40_back"),
    pytest.param(num(2.0**40), id="2_40_forward"),
    pytest.param(num(2.0**40 + 1), id="beyond_2_40_forward"),
    pytest.param(num(9.3e18), id="above_int64_max"),
    pytest.param(num(1e300), id="far_above"),
]
LONG = [("in", pa.table({"x": [float(k) for k in range(300)]}))]


@pytest.mark.parametrize("offset", FAR_OFFSETS)
def test_offsets_at_the_ends_of_int64_reach_no_row(offset):
    far = call("shift", string("x"), offset)
    table = run_step([assign("a", call("shift", string("x"), offset, 7)), assign("b", add(far, "x")),
                      assign("c", add(call("lag", "x"), call("shift", string("x"), offset, 0)))], LONG)
    assert table.column("a").to_pylist() == [7] * 300
    assert table.column("b").to_pylist() == [None] * 300
    assert table.column("c").to_pylist() == [None] + [float(k) for k in range(299)]
