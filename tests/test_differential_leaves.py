"""The frame loop against the general loop over random programs that put
every kind of leaf in every place a leaf can stand, compared bit for bit.

A second generator, written apart from test_loop_differential.py's, so
that one generator's blind spots do not hide a fault: its leaves are names
(source columns of every numeric kind, names the step writes, names no
source binds), constants (-0.0 and missing among them), automatic
variables, array elements by literal, column, loop counter and computed
indexes (in range, and now and then out of it), dim(), lag() of names,
constants, automatic variables and expressions, lead() and shift() of
names and shift() of values, and calls; and it puts them in plain
assignments, beside lag() (lagged tapes), over unwritten columns (batched
tapes), in straight-line programs (chunks of rows), in conditions, in
element indexes, in DO bounds, in element stores and in an output target's
WHERE=. The inputs carry NaN of both signs and with a payload, -0.0,
infinities, missing values and integers beyond 2**53; outputs are compared
bit for bit (exact_outputs.py), types included.

TARNVEL_DIFFERENTIAL_SEEDS sets how many seeds run (and
TARNVEL_DIFFERENTIAL_FIRST_SEED the first), for a longer search.
"""

from __future__ import annotations

import os
import random
import struct

import pyarrow as pa
import pytest

from exact_outputs import exact_outcome
from typed_program import (add, and_, array, assign, by, call, dataset_options, dataset_ref, delete, div, do,
                           element_target, else_, else_if, end, eq, ge, gt, if_, inline, le, lt, missing, mod, mul,
                           name, ne, neg, not_, num, or_, output_stmt, pow_, retain, set_, string, sub, subscript,
                           sum_, where, where_and, where_cmp, where_null)

SEEDS = int(os.environ.get("TARNVEL_DIFFERENTIAL_SEEDS", "400"))
FIRST_SEED = int(os.environ.get("TARNVEL_DIFFERENTIAL_FIRST_SEED", "0"))

APPLY_REGISTRY = {"echo": lambda *args: args[0] if args else None, "twice": lambda x=None: None if x is None else x * 2}


def _double(bits: int) -> float:
    return struct.unpack("<d", struct.pack("<Q", bits))[0]


# Floats by their bits: NaN of both signs and with a payload, -0.0, the
# infinities, and plain numbers.
SPECIAL_FLOATS = [_double(0x7FF8000000000000), _double(0xFFF8000000000000), _double(0x7FF800000000BEEF),
                  -0.0, float("inf"), float("-inf"), 1e300]
PLAIN_FLOATS = [1.5, -2.25, 0.0, 3.0, 10.0, 0.5, 2.0, -1.0]


def float_column(values: list) -> pa.Array:
    """A float64 array that keeps each value's bits (the sign of NaN too)."""
    data = struct.pack(f"<{len(values)}d", *(0.0 if v is None else v for v in values))
    validity = None
    if any(v is None for v in values):
        bits = bytearray((len(values) + 7) // 8)
        for i, v in enumerate(values):
            if v is not None:
                bits[i // 8] |= 1 << (i % 8)
        validity = pa.py_buffer(bytes(bits))
    return pa.Array.from_buffers(pa.float64(), len(values), [validity, pa.py_buffer(data)])


def leaf_table(rng: random.Random, rows: int) -> pa.Table:
    """x and y floats (x with the special values), h integers (a few beyond
    2**53), k small integers for DO bounds, i3 in 1..3 for indexes, g sorted
    groups, s texts; in batches cut at random rows."""
    p_special = rng.choice([0.0, 0.0, 0.02, 0.2])
    p_null = rng.choice([0.0, 0.1])

    def maybe(value):
        return None if rng.random() < p_null else value

    x = [maybe(rng.choice(SPECIAL_FLOATS) if rng.random() < p_special else rng.choice(PLAIN_FLOATS))
         for _ in range(rows)]
    y = [maybe(rng.choice(PLAIN_FLOATS + [-0.0])) for _ in range(rows)]
    big = rng.random() < 0.1
    columns = {
        "x": float_column(x),
        "y": float_column(y),
        "h": pa.array([maybe(rng.choice([2**53 + 1, -(2**53) - 3]) if big and rng.random() < 0.02
                             else rng.randrange(-3, 8)) for _ in range(rows)], pa.int64()),
        "k": pa.array([maybe(rng.randrange(-1, 4)) for _ in range(rows)], pa.int64()),
        "i3": pa.array([rng.randrange(1, 4) for _ in range(rows)], pa.int64()),
        "g": pa.array(sorted(rng.randrange(4) for _ in range(rows)), pa.int64()),
        "s": pa.array([maybe(rng.choice(["1", "a", "", "2.5"])) for _ in range(rows)], pa.string()),
    }
    table = pa.table(columns)
    cuts = sorted({0, rows, *(rng.randrange(rows + 1) for _ in range(rng.randrange(3)))})
    batches = [table.slice(a, b - a) for a, b in zip(cuts, cuts[1:]) if b > a]
    return pa.Table.from_batches([b for part in batches for b in part.to_batches()], schema=table.schema)


class LeafMaker:
    """One program: "rows" mode runs row by row (RETAIN, BY, SUM, OUTPUT,
    automatic variables, lag()); "straight" mode is mostly what runs a chunk
    of rows at a time (arithmetic, IF/ELSE, DELETE, loops over arrays with
    bounds known before the first row), with now and then a leaf or a
    statement that sends it row by row."""

    SOURCE = ["x", "y", "h", "k"]
    WRITTEN = ["v1", "v2", "v3", "tot"]
    ARRAYS = {"q": ["x", "y", "h"], "r": ["k", "i3"], "w": ["v1", "v2", "v3"]}

    def __init__(self, rng: random.Random, mode: str):
        self.rng = rng
        self.mode = mode
        self.by_group = mode == "rows" and rng.random() < 0.3
        self.counters: list[tuple[str, str]] = []  # (counter, array it runs over) of the loops around
        self.depth = 0

    def chance(self, p: float) -> bool:
        return self.rng.random() < p

    # --- leaves -------------------------------------------------------------

    def constant(self):
        rng = self.rng
        roll = rng.random()
        if roll < 0.75:
            return num(rng.choice([0, 1, 2, 3, -1, 0.5, 2.5, 10, 1000]))
        if roll < 0.85:
            return num(-0.0)
        if roll < 0.98:
            return missing()
        return num(rng.choice([1e300, 2**53 + 1]))

    def plain_name(self):
        rng = self.rng
        roll = rng.random()
        if roll < 0.55:
            return rng.choice(self.SOURCE)
        if roll < 0.92:
            return rng.choice(self.WRITTEN)
        return rng.choice(["nothere", "i3", "g"])

    def automatic(self):
        names = ["_N_", "_ERROR_"]
        if self.by_group:
            names += ["first.g", "last.g"]
        if self.mode == "rows":
            names.append("inq")
        return name(self.rng.choice(names))

    def index(self, array_name):
        """An element's index: a literal, a column, the counter of a loop
        over the same array, a computed one; now and then out of range."""
        rng = self.rng
        size = len(self.ARRAYS[array_name])
        own = [c for c, a in self.counters if a == array_name]
        roll = rng.random()
        if own and roll < 0.4:
            return rng.choice(own)
        if roll < 0.65:
            return num(rng.randrange(1, size + 1))
        if roll < 0.75:
            return "i3" if size >= 3 else call("min", "i3", size)
        if roll < 0.85 and self.mode == "rows":
            return rng.choice([add(mod("_N_", size), 1), call("lag", "i3", 1, 1), call("lead", string("i3"), 1, 1),
                               call("max", 1, call("min", "k", size))])
        if roll < 0.99:
            return rng.choice([add(num(rng.randrange(0, size)), 1), sub(num(size + 1), 1), mul(1, num(size)),
                               num(1.9)])
        return rng.choice([num(0), num(size + 1), "k", missing()])  # out of range, or missing

    def element(self):
        rng = self.rng
        array_name = rng.choice(["q", "q", "w", "r"])
        if self.chance(0.08):
            return call("dim", array_name)
        return subscript(array_name, self.index(array_name))

    def other_row(self):
        """lag() (a leaf when of a name, constant or automatic variable with a
        literal default), lead() and shift() of names, shift() of values."""
        rng = self.rng
        roll = rng.random()
        if roll < 0.45:
            argument = rng.choice(self.SOURCE + self.WRITTEN + ["_N_", num(4), "s"]) if roll < 0.35 else self.element()
            arguments = [argument]
            if self.chance(0.4):
                arguments.append(num(rng.choice([1, 1, 2, 3])))
                if self.chance(0.5):
                    arguments.append(rng.choice([num(0), num(-1.5), missing()]))
            return call("lag", *arguments)
        if roll < 0.8:
            # A name the step writes fails the lookup: now and then.
            names = ["x", "y", "h", "k", "x", "y", "h", "s", "nothere"] + (["v1"] if self.chance(0.1) else [])
            column = rng.choice(names)
            offset = rng.choice([1, 1, 2, -1, -2, 3, 700])
            function = "lead" if offset > 0 and self.chance(0.5) else "shift"
            arguments = [string(column)]
            fallback = self.chance(0.3)
            if offset != 1 or fallback or self.chance(0.3):
                arguments.append(num(offset))
            if fallback:
                arguments.append(num(rng.choice([0, -7.5])))
            return call(function, *arguments)
        if roll < 0.9:
            return call("shift", rng.choice(self.SOURCE), num(rng.choice([-1, -2])))
        return call("lag", add(rng.choice(self.SOURCE), 1))  # no leaf: a call of its own

    def a_call(self):
        rng = self.rng
        roll = rng.random()
        if roll < 0.3:
            return call("abs", self.leaf())
        if roll < 0.55:
            return call(rng.choice(["max", "min"]), self.leaf(), self.leaf())
        if roll < 0.75:
            return call("sum", self.leaf(), self.leaf(), self.leaf())
        if roll < 0.9:
            return call("missing", self.leaf())
        return call("apply", string("echo"), self.leaf())

    def leaf(self):
        """Any kind of leaf, by weight; straight-line programs keep to what
        a chunk runs but now and then."""
        rng = self.rng
        if self.mode == "straight" and not self.chance(0.03):
            roll = rng.random()
            if roll < 0.45:
                return rng.choice(["x", "y", "h", "k", "x", "y"] + self.WRITTEN)
            if roll < 0.7:
                return self.constant()
            counters = [(c, a) for c, a in self.counters if a in ("q", "w", "r")]
            if counters and roll < 0.95:
                counter, array_name = rng.choice(counters)
                return subscript(array_name, counter)
            return call("dim", rng.choice(["q", "w"])) if roll < 0.97 else "nothere"
        roll = rng.random()
        if roll < 0.25:
            return self.plain_name()
        if roll < 0.4:
            return self.constant()
        if roll < 0.5:
            return self.automatic()
        if roll < 0.68:
            return self.element()
        if roll < 0.9:
            return self.other_row()
        return self.a_call()

    # --- expressions ----------------------------------------------------------

    def expression(self, depth=0):
        rng = self.rng
        if depth >= 3 or self.chance(0.3):
            return self.leaf()
        roll = rng.random()
        if roll < 0.75:
            op = rng.choice([add, add, sub, mul, mul, div, mod, pow_])
            return op(self.expression(depth + 1), self.expression(depth + 1))
        if roll < 0.85:
            return neg(self.expression(depth + 1))
        if self.mode == "straight":
            return self.expression(depth + 1)
        if roll < 0.95:
            return rng.choice([eq, ne, gt, lt])(self.expression(depth + 1), self.expression(depth + 1))
        return rng.choice([and_, or_])(self.expression(depth + 1), self.expression(depth + 1))

    def over_the_batch(self, depth=0):
        """Arithmetic of constants, columns no statement writes and lead()
        or shift() of them: a tape that runs a chunk of rows at once (in
        a step that runs row by row)."""
        rng = self.rng
        if depth >= 2 or self.chance(0.3):
            roll = rng.random()
            if roll < 0.55:
                return rng.choice(["y", "k", "i3", "g"])
            if roll < 0.75:
                return self.constant()
            offset = rng.choice([1, 2, -1, -3, 250])
            function = "lead" if offset > 0 and self.chance(0.5) else "shift"
            return call(function, string(rng.choice(["y", "k", "i3", "x"])), num(offset))
        return rng.choice([add, sub, mul, div, mod])(self.over_the_batch(depth + 1), self.over_the_batch(depth + 1))

    def pure_leaf(self):
        """A leaf that reads without failing or remembering: a name, a
        constant, an automatic variable, an element by a literal, a name or
        an automatic variable, dim(), lead() or shift() of a name; or a
        lag() of a name, a constant or an automatic variable (a lag leaf)."""
        rng = self.rng
        roll = rng.random()
        if roll < 0.2:
            return self.plain_name()
        if roll < 0.3:
            return self.constant()
        if roll < 0.4:
            return self.automatic()
        if roll < 0.6:
            array_name = rng.choice(["q", "w", "r"])
            size = len(self.ARRAYS[array_name])
            own = [c for c, a in self.counters if a == array_name]
            picks = [num(rng.randrange(1, size + 1))] * 3 + own * 3 + ["i3" if size == 3 else num(size), "_ERROR_"]
            if self.chance(0.02):
                picks = [num(0), num(size + 1), "k"]
            return subscript(array_name, rng.choice(picks)) if self.chance(0.9) else call("dim", array_name)
        if roll < 0.7:
            return call(rng.choice(["lead", "shift"]), string(rng.choice(["x", "h", "y"])), num(rng.choice([1, 2])))
        argument = rng.choice(self.SOURCE + self.WRITTEN + ["_N_", "first.g" if self.by_group else "_ERROR_", num(2)])
        return call("lag", argument, *([num(rng.choice([1, 2]))] + ([num(0)] if self.chance(0.5) else [])
                                       if self.chance(0.4) else []))

    def lagged_expression(self, depth=0):
        """Arithmetic of pure leaves with lag leaves among them: a lagged tape."""
        if depth >= 2 or self.chance(0.35):
            return self.pure_leaf()
        if self.chance(0.1):
            return neg(self.lagged_expression(depth + 1))
        op = self.rng.choice([add, add, sub, mul, mul, div, mod, pow_])
        return op(self.lagged_expression(depth + 1), self.lagged_expression(depth + 1))

    def condition(self):
        rng = self.rng
        roll = rng.random()
        if roll < 0.7:
            op = rng.choice([eq, ne, gt, ge, lt, le])
            return op(self.expression(1), self.expression(1))
        if roll < 0.85:
            return call("missing", self.leaf())
        if self.mode == "straight":
            return self.expression(1)
        return rng.choice([self.automatic(), not_(self.expression(2)), self.expression(1)])

    def bound(self):
        """A DO bound: a leaf whose values stay small (a long loop would
        only make the run slow), of every kind."""
        rng = self.rng
        if self.mode == "straight" and not self.chance(0.1):
            return rng.choice([num(1), num(1), num(2), num(3), num(0), call("dim", rng.choice(["q", "w", "r"]))])
        # lag() of a distance no other call here uses: calls of one distance
        # share a queue, and a value pushed by another could be 1e300.
        return rng.choice([num(1), num(3), num(0), "k", "i3", call("lag", "k", 4), call("lag", "i3", 4, 2),
                           call("lead", string("k")), call("shift", string("i3"), num(-1), 1),
                           subscript("r", rng.choice([num(1), num(2), call("min", "i3", 2)])),
                           call("dim", "q"), name("_ERROR_"), call("min", "k", 3), add("i3", 0.5), missing()])

    # --- statements -----------------------------------------------------------

    def target(self):
        rng = self.rng
        if self.mode == "straight" and not self.chance(0.03):
            # A chunk stores elements picked by the counter of a loop over their array.
            own = [(c, a) for c, a in self.counters if a in ("w", "q")]
            if own and self.chance(0.4):
                counter, array_name = rng.choice(own)
                return element_target(array_name, counter)
            return rng.choice(self.WRITTEN)
        if self.chance(0.3):
            array_name = rng.choice(["w", "w", "q"])
            return element_target(array_name, self.index(array_name), delimiter=rng.choice(["(", "["]))
        return rng.choice(self.WRITTEN + (["x", "h"] if self.chance(0.15) else []))

    def statement(self):
        rng = self.rng
        roll = rng.random()
        if roll < 0.45 or self.depth >= 2:
            if self.mode == "rows" and self.chance(0.45):
                value = self.over_the_batch() if self.chance(0.45) else self.lagged_expression()
                return [assign(self.target(), value)]
            return [assign(self.target(), self.expression())]
        if roll < 0.6:
            out = [if_(self.condition(), then=inline(assign(self.target(), self.expression())))]
            if self.chance(0.3):
                out.append(else_if(self.condition(), then=inline(assign(self.target(), self.expression()))))
            if self.chance(0.4):
                out.append(else_(inline(assign(self.target(), self.expression()))))
            return out
        if roll < 0.72:
            self.depth += 1
            body = self.statements(rng.randrange(1, 3))
            self.depth -= 1
            return [if_(self.condition(), then_do=True), *body, end()]
        if roll < 0.86:
            return self.loop()
        if roll < 0.92:
            return [if_(self.condition(), subset=True)]
        if self.mode == "straight":
            return [delete()] if self.chance(0.3) else [assign(self.target(), self.expression())]
        return rng.choice([
            lambda: [sum_(rng.choice(["tot", "v2"]), self.expression())],
            lambda: [output_stmt(rng.choice(["OUT", "OUT2"]))],
            lambda: [if_(self.condition(), then=inline(delete()))],
        ])()

    def loop(self):
        rng = self.rng
        if self.chance(0.35):
            # Bounds of every kind of leaf; its counter picks no element (a
            # bound beyond the array would end most steps), the body reads it.
            counter = f"n{self.depth}"  # nested loops of one counter could run on and on
            self.depth += 1
            body = [assign(self.target(), add(self.expression(1), counter)), *self.statements(rng.randrange(0, 2))]
            self.depth -= 1
            return [do(counter, self.bound(), self.bound()), *body, end()]
        counter = rng.choice([c for c in ("j", "m") if c not in [c for c, _ in self.counters]] or ["p"])
        array_name = rng.choice(list(self.ARRAYS))
        size = len(self.ARRAYS[array_name])
        start, stop = num(1), rng.choice([num(size), call("dim", array_name)])
        if self.chance(0.15):
            start, stop = rng.choice([(num(2), num(size)), (num(1), num(0)), (num(size), num(1))])
        self.counters.append((counter, array_name))
        self.depth += 1
        body = []
        for _ in range(rng.randrange(1, 4)):
            pick = rng.random()
            element = subscript(array_name, counter)
            if pick < 0.3:
                fill = self.expression(2) if self.chance(0.5) else num(0)
                store = assign(element_target(array_name, counter), fill)
                body.append(if_(call("missing", element), then=inline(store)))
            elif pick < 0.5:
                body.append(assign("tot", add("tot", element)))
            elif pick < 0.7:
                body.append(assign(element_target(array_name, counter), self.expression(1)))
            else:
                body.extend(self.statement())
        self.depth -= 1
        self.counters.pop()
        return [do(counter, start, stop), *body, end()]

    def statements(self, count):
        out = []
        for _ in range(count):
            out.extend(self.statement())
        return out

    def where_option(self):
        """An output target's WHERE=: columns of every kind against numbers."""
        rng = self.rng

        def one():
            columns = ["x", "h", "k", "v1", "tot", "y", "v3", "_N_", "x", "h"]
            column = rng.choice(columns + (["nothere"] if self.chance(0.1) else []))
            if self.chance(0.2):
                return where_null(column, self.chance(0.5))
            return where_cmp(column, rng.choice(["=", "!=", ">", ">=", "<", "<="]),
                             rng.choice([0, 1, 2, -1, 2.5, 1e300]))

        return one() if self.chance(0.7) else where_and(one(), one())

    def program(self):
        rng = self.rng
        sources = ["t"] if self.chance(0.8) else ["t", "t2"]
        refs = [dataset_ref(s, in_var="inq" if s == "t" and self.mode == "rows" else None) for s in sources]
        statements = [set_(*refs)]
        if self.by_group:
            statements.append(by("g"))
        if self.mode == "rows" and self.chance(0.5):
            statements.append(retain(*rng.sample(self.WRITTEN, rng.randrange(1, 3))))
        if self.chance(0.05):
            statements.append(where(self.condition()))
        statements += [array(n, v, declared_size=len(v)) for n, v in self.ARRAYS.items()]
        if self.chance(0.5):
            statements.append(assign("tot", 0))
        statements += self.statements(rng.randrange(2, 7))
        options = {"OUT": dataset_options(), "OUT2": dataset_options()}
        if self.chance(0.25 if self.mode == "rows" else 0.08):
            options["OUT"]["where_expr"] = self.where_option()
        if self.chance(0.15):
            options["OUT2"]["where_expr"] = self.where_option()
        writes_output = any(s["kind"] == "OUTPUT" for s in statements)
        return statements, {"output_targets": ("OUT", "OUT2"), "effective_output_options": options,
                            "suppress_implicit_output": writes_output and self.chance(0.5)}


def leaf_step(seed: int):
    rng = random.Random(f"leaves {seed}")
    mode = "straight" if rng.random() < 0.35 else "rows"
    rows = rng.choice([0, 1, 5, 40, 300, 700] if mode == "rows" else [40, 300, 700, 2500])
    table = leaf_table(rng, rows)
    statements, options = LeafMaker(rng, mode).program()
    inputs = {"t": table, "t2": table.drop_columns(["y", "s"])}
    return mode, inputs, statements, options


def check_seed(monkeypatch, seed: int):
    mode, inputs, statements, options = leaf_step(seed)
    frame = exact_outcome(monkeypatch, "frame", statements, inputs, apply_registry=APPLY_REGISTRY, **options)
    general = exact_outcome(monkeypatch, "general", statements, inputs, apply_registry=APPLY_REGISTRY, **options)
    assert frame == general


@pytest.mark.parametrize("seed", range(FIRST_SEED, FIRST_SEED + SEEDS))
def test_every_leaf_in_every_place_agrees_with_the_general_loop(monkeypatch, seed):
    check_seed(monkeypatch, seed)
