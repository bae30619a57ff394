"""The frame loop against the general row loop: random programs over random
inputs must give the same output tables (types and values) and the same
diagnostics through both.

TARNVEL_NATIVE_LOOP=general sends a step to the general loop, the
reference; any other value (the tests say "frame") runs the frame loop,
which takes every step.
"""

from __future__ import annotations

import contextlib
import datetime
import math
import os
import random

import pyarrow as pa
import pytest

from exact_outputs import exact_outcome
from steps import payload, read_outputs
from typed_program import (add, and_, array, assign, by, call, concat, dataset_options, dataset_ref, deferred,
                           deferred_expr, delete, div, do, drop, element_target, else_, else_if, end, eq, fmt, ge, gt,
                           if_, inline, inline_deferred, keep, le, lt, missing, mod, mul, name, ne, neg, not_, num, or_,
                           output_stmt, pow_, rename, retain, set_, stop, string, sub, subscript, sum_, where,
                           where_and, where_cmp, where_not, where_null, where_or)

import tarnvel_native as tn

# More seeds for a longer search: TARNVEL_DIFFERENTIAL_SEEDS=5000.
SEEDS = int(os.environ.get("TARNVEL_DIFFERENTIAL_SEEDS", "400"))

COLUMNS = ["g", "h", "x", "s", "flag", "d", "u", "ts", "lst"]
NEW_VARIABLES = ["v1", "v2", "v3", "total"]


def _fussy(*args):
    if any(isinstance(a, float) and a > 100 for a in args) or "xyz" in args:
        raise ValueError(f"fussy about {args!r}")
    return len(args)


def _kinds(*args):
    first = args[0] if args else None
    if first is None or isinstance(first, (bool, str)):
        return first
    if isinstance(first, (int, float)):
        return first * 2
    return str(first)


# The callables of apply() in the random programs: stateless, so that both
# loops call them alike; they take and give values of several kinds, and
# some raise.
APPLY_REGISTRY = {
    "echo": lambda *args: args[0] if args else None,
    "total": lambda *args: sum(a for a in args if isinstance(a, (int, float)) and not isinstance(a, bool)),
    "text": lambda *args: "|".join(map(str, args)),
    "fussy": _fussy,
    "kinds": _kinds,
    "constant": 7,  # not callable
}


def random_table(rng: random.Random) -> pa.Table:
    rows = rng.choice([0, 1, 2, 7, 40, 130, 700])

    def maybe(value, p_null=0.15):
        return None if rng.random() < p_null else value

    groups = sorted(rng.randrange(4) for _ in range(rows))
    texts = ["", "a", " b ", "Ab c", "xyz", "é ü", "a-b-c", "  "]
    floats = [0.0, 1.5, -2.25, 10.0, 0.1, 1e-13, 123456.789, 3.0]
    if rng.random() < 0.3:
        floats.append(float("nan"))
    columns = {
        "g": pa.array([None if i == 0 and rng.random() < 0.3 else g for i, g in enumerate(groups)], pa.int64()),
        "h": pa.array([maybe(rng.randrange(-3, 12)) for _ in range(rows)], pa.int64()),
        "x": pa.array([maybe(rng.choice(floats)) for _ in range(rows)], pa.float64()),
        "s": pa.array([maybe(rng.choice(texts)) for _ in range(rows)], pa.string()),
        "flag": pa.array([maybe(rng.random() < 0.5) for _ in range(rows)], pa.bool_()),
        "d": pa.array([maybe(datetime.date(2020, 1, 1) + datetime.timedelta(days=rng.randrange(400)))
                       for _ in range(rows)], pa.date32()),
        "u": pa.array([maybe(rng.randrange(0, 50)) for _ in range(rows)], pa.uint64()),
        "ts": pa.array([maybe(datetime.datetime(2021, 5, 1) + datetime.timedelta(seconds=rng.randrange(10**6)))
                        for _ in range(rows)], pa.timestamp("us")),
        "lst": pa.array([maybe([rng.randrange(5) for _ in range(rng.randrange(3))]) for _ in range(rows)],
                        pa.list_(pa.int64())),
    }
    table = pa.table(columns)
    # Several batches, so that values and BY groups cross batch edges.
    cuts = sorted({0, rows, *(rng.randrange(rows + 1) for _ in range(rng.randrange(3)))})
    batches = [table.slice(a, b - a) for a, b in zip(cuts, cuts[1:]) if b > a]
    return pa.Table.from_batches([b for t in batches for b in t.to_batches()], schema=table.schema)


def straight_line_table(rng: random.Random) -> pa.Table:
    """More rows than a chunk holds, in batches of odd sizes, with the
    values that leave a row to the per-row path: integers at and beyond
    2**53, NaN, missing values; -0.0 and infinities pass as numbers."""
    rows = rng.choice([300, 700, 1100, 2100, 4500])
    limit = 2**53

    def maybe(value, p_null):
        return None if rng.random() < p_null else value

    p_null = rng.choice([0.0, 0.02, 0.2])
    p_odd = rng.choice([0.0, 0.0, 0.003, 0.02])
    floats = [0.0, -0.0, 1.5, -2.25, 10.0, 0.1, 3.0, 1e300, float("inf")]
    columns = {
        "g": pa.array(sorted(rng.randrange(6) for _ in range(rows)), pa.int64()),
        "h": pa.array([maybe(rng.choice([limit + 1, -limit - 1, limit]) if rng.random() < p_odd
                             else rng.randrange(-3, 12), p_null) for _ in range(rows)], pa.int64()),
        "x": pa.array([maybe(float("nan") if rng.random() < p_odd else rng.choice(floats), p_null)
                       for _ in range(rows)], pa.float64()),
        "y": pa.array([rng.randrange(-50, 50) / 4 for _ in range(rows)], pa.float64()),
        "s": pa.array([maybe(rng.choice(["a", "", "1.5"]), p_null) for _ in range(rows)], pa.string()),
        "u": pa.array([maybe(rng.randrange(0, 50), p_null) for _ in range(rows)], pa.uint64()),
    }
    table = pa.table(columns)
    cuts = sorted({0, rows, *(rng.randrange(rows + 1) for _ in range(rng.randrange(4)))})
    batches = [table.slice(a, b - a) for a, b in zip(cuts, cuts[1:]) if b > a]
    return pa.Table.from_batches([b for t in batches for b in t.to_batches()], schema=table.schema)


class ProgramMaker:
    """Mostly well-typed programs (numeric and text expressions where each
    is expected), with a share of mixed ones that fail or coerce."""

    NUMERIC = ["g", "h", "x", "u", "v1", "v2", "total", "_N_", "_ERROR_", "nothere"]
    TEXT = ["s", "v3"]

    def __init__(self, rng: random.Random, by_group: bool, extra: random.Random | None = None, calls_seed=None,
                 failing: FailingSteps | None = None):
        self.rng = rng
        # Failing steps (see FailingSteps), drawn from a stream of their own.
        self.failing = failing
        # lead(), shift(), lag() and apply() take the place of some leaves,
        # drawn from a stream of their own: the seeds keep the rest of their
        # programs.
        self.calls = random.Random(f"calls {calls_seed}") if calls_seed is not None else None
        self.by_group = by_group
        # Mostly the sorted integer key; also float (NaN, missing), text and
        # unsorted integer keys, whose groups end wherever neighbours differ.
        self.by_name = rng.choice(["g", "g", "g", "x", "s", "h"]) if by_group else None
        # `extra` draws the constructs that only the general evaluator's and
        # executor's exact rules decide (nested reads, the dot rule, long
        # concatenations, deferred and malformed statements, odd BY
        # variables), without moving `rng`: a seed keeps the rest of its
        # program.
        self.extra = extra
        self.retain_by = False
        if extra is not None and by_group and extra.random() < 0.25:
            # A BY variable retained, written by the step, owned, or nested.
            self.by_name = extra.choice(["lst", "v1", "total", "g", "x"])
            self.retain_by = extra.random() < 0.5
        flags = [f"first.{self.by_name}", f"last.{self.by_name}", f"FIRST.{self.by_name}"] if by_group else []
        self.numeric = list(self.NUMERIC) + flags + ["flag"]
        # Arrays draw from a generator of their own, seeded from this one's
        # state without drawing from it, so that a seed's other choices stay
        # what they were. {name: ("num" or "text", variables)}, once their
        # ARRAY statements are in the program.
        self.array_rng = random.Random(hash(rng.getstate()))
        self.arrays: dict[str, tuple[str, list[str]]] = {}

    def exact_leaf(self):
        extra = self.extra
        return extra.choice(["lst", "lst", name(" Lst "), name("p."), name("w."), name("fmt."), "s", "x", "h",
                             string("a"), missing(), num(2)])

    def exact_expression(self, depth=0):
        """An expression whose reads or shape take the exact road."""
        extra = self.extra
        roll = extra.random()
        if roll < 0.25 or depth > 1:
            # A concatenation, sometimes longer than any nesting of nodes.
            count = extra.choice([2, 3, 5, 70, 300])
            return concat(*(self.exact_leaf() for _ in range(count)))
        if roll < 0.55:
            op = extra.choice([add, mul, or_, and_, eq, lt])
            return op(self.exact_leaf(), self.exact_leaf())
        if roll < 0.65:
            return extra.choice([not_, neg])(self.exact_leaf())
        if roll < 0.75:
            return call(extra.choice(["missing", "cats", "max"]), self.exact_leaf(), self.exact_leaf())
        if roll < 0.85:
            # Deeper than the long tape's stack.
            expression = name(extra.choice(["x", "h", "g"]))
            for k in range(extra.choice([20, 70, 100])):
                expression = add(expression, num(k % 3)) if k % 2 else sub(num(1), expression)
            return expression
        if roll < 0.92:
            return deferred_expr("exact: deferred expression")
        return mul(add("x", 1), self.exact_expression(depth + 1))

    def exact_statements(self, depth):
        """A statement, or a few, that the executor runs by its exact rules."""
        extra = self.extra
        roll = extra.random()
        if roll < 0.3:
            target = extra.choice(["v1", "v3", "w.", "total"])
            return [assign(target, self.exact_expression())]
        if roll < 0.38:
            return [sum_(extra.choice(["lst", "total"]), self.exact_leaf())]
        if roll < 0.46:
            return [deferred(extra.choice(["ASSIGN", "KEEP", "DO", "IF"]), "exact: deferred statement")]
        if roll < 0.54:
            action = extra.choice([inline_deferred("exact: deferred action"), inline(deferred("SUM", "exact: sum")),
                                   inline(keep("x")), inline(do("i", 1, 2))])
            return [if_(self.expression(), then=action)]
        if roll < 0.62:
            chain = [if_(self.expression(), then=inline(self.simple_statement()))]
            chain.append(extra.choice([deferred("ELSE IF", "exact: else if"),
                                       else_if(self.expression(), then=inline(self.simple_statement()))]))
            if extra.random() < 0.5:
                chain.append(extra.choice([deferred("ELSE", "exact: else"), else_(inline(self.simple_statement()))]))
            return chain
        if roll < 0.7:
            # An ELSE outside a chain, passed over with the statement after it.
            return [else_(inline(self.simple_statement())), self.simple_statement()]
        if roll < 0.75 and depth == 0:
            # An END that closes nothing ends the block's run.
            return [end()]
        if roll < 0.82:
            # A block without its END, or a DO that is not a loop.
            opener = extra.choice([if_(self.expression(), then_do=True), do(), do("i", 1), do("i", 1, 2)])
            tail = [end()] if extra.random() < 0.4 else []
            return [opener, self.simple_statement(), *tail]
        if roll < 0.9:
            return [if_(self.expression(), then=inline(self.simple_statement())), else_(do()),
                    self.simple_statement(), *([end()] if extra.random() < 0.7 else [])]
        return [retain(extra.choice(["lst", "total", "p."]))]

    def leaf(self, kind):
        if self.arrays and kind in ("num", "text") and self.array_rng.random() < 0.06:
            with self.drawing_arrays():
                return self.element_read(kind)
        made = self.plain_leaf(kind)
        if self.calls is not None and self.calls.random() < 0.06:
            return self.reaching_call("text" if kind == "text" else "num")
        if self.failing is not None and self.failing.active and self.failing.rng.random() < 0.05:
            return self.failing.operator()
        return made

    # Names that lead() and shift() look up: columns of every kind (nested
    # and missing in t2 included), names the step writes, automatic and
    # unknown names, spellings that trim and fold to a column, an empty one.
    OTHER_ROW_NAMES = ["x", "h", "g", "u", "h", "x", "X ", " g", "s", "d", "ts", "flag", "lst", "v1", "total",
                       "_N_", "first.g", "nothere", ""]
    OTHER_ROW_TEXTS = ["s", "v3"]  # computed names: texts of the row

    def calls_leaf(self, kind):
        """A leaf, or a sum of two, for the arguments of the calls below."""
        r = self.calls
        roll = r.random()
        if roll < 0.15:
            return add(self.calls_leaf("num"), self.calls_leaf("num"))
        if kind == "text" or roll < 0.3:
            return r.choice(["s", "v3", string("xyz"), string("a")])
        if roll < 0.8:
            return r.choice(["x", "h", "g", "u", "v1", "total", "_N_", "d", "flag", "nothere"])
        return r.choice([num(1), num(2.5), num(200), missing()])

    def reaching_call(self, kind):
        """lead(), shift(), lag() or apply() of a few kinds: literal and
        computed names and offsets, defaults, queues, and the registry's
        callables by literal and computed names."""
        r = self.calls
        roll = r.random()
        if roll < 0.4:
            name = r.choice(self.OTHER_ROW_NAMES if kind == "num" or r.random() < 0.5 else ["s", "d", "ts", "x"])
            offset = r.choice([None, None, 1, 2, 3, 150, 800, -1, -2, 0, 2.7])
            default = r.choice([None, None, None, num(-1), string("none"), missing()])
            function = "shift" if offset is not None and offset <= 0 else r.choice(["lead", "lead", "shift"])
            if r.random() < 0.05:
                function = "lead"  # lead() of an offset below 1 fails
            arguments = [string(name)]
            if offset is not None or default is not None:
                arguments.append(num(1 if offset is None else offset) if r.random() < 0.9 else "h")
            if default is not None:
                arguments.append(default)
            return call(function, *arguments)
        if roll < 0.5:
            # The name computed in the row; shift() of a text looks it up.
            function = r.choice(["lead", "shift"])
            offset = r.choice([1, -1, 2])
            if function == "lead" and offset < 1:
                offset = 1
            return call(function, r.choice(self.OTHER_ROW_TEXTS + [concat(string("x"), string(""))]), num(offset))
        if roll < 0.75:
            function = r.choice(["lag", "lag", "shift"])
            arguments = [self.calls_leaf(kind)]
            if function == "shift":
                arguments.append(num(r.choice([-1, -1, -2, -3, 1, 0])))
            elif r.random() < 0.5:
                arguments.append(num(r.choice([1, 1, 2, 3, 0])) if r.random() < 0.9 else "h")
            if r.random() < 0.2:
                arguments.append(r.choice([num(0), string("first")]))
            return call(function, *arguments)
        name = r.choice(["echo", "total", "text", "kinds", "fussy", "echo", "kinds", "nope", "constant"])
        if kind == "text" and name not in ("echo", "text", "kinds"):
            name = "text"
        name_argument = string(name) if r.random() < 0.9 else r.choice(["s", "v3"])
        return call("apply", name_argument, *(self.calls_leaf(kind) for _ in range(r.randrange(0, 3))))

    def plain_leaf(self, kind):
        rng = self.rng
        if kind == "any":
            kind = rng.choice(["num", "text"])
            if rng.random() < 0.1:
                return rng.choice(["d", "ts", "best12."])
        roll = rng.random()
        if kind == "num":
            if roll < 0.6:
                return rng.choice(self.numeric)
            if roll < 0.93:
                return num(rng.choice([0, 1, 2, 3, 10, -1, 0.5, 2.5, 1000]))
            return missing()
        if roll < 0.6:
            return rng.choice(self.TEXT)
        return string(rng.choice(["a", "", "b c", "X", "1.5", "é"]))

    NUMERIC_CALLS = [("abs", "n"), ("int", "n"), ("round", "n"), ("floor", "n"), ("sqrt", "n"), ("max", "nn"),
                     ("min", "nn"), ("sum", "nnn"), ("mean", "nn"), ("nmiss", "nn"), ("missing", "a"),
                     ("mod", "nn"), ("length", "t"), ("find", "tt"), ("index", "tt"), ("lag", "n"),
                     ("lag", "t"), ("countw", "t"), ("year", "d")]
    TEXT_CALLS = [("upcase", "t"), ("lowcase", "t"), ("strip", "t"), ("trim", "t"), ("substr", "tnn"),
                  ("substr", "tn"), ("cats", "ta"), ("catx", "tta"), ("compress", "t"), ("reverse", "t"),
                  ("propcase", "t"), ("scan", "tn"), ("tranwrd", "ttt"), ("cat", "an"), ("put", "nf")]

    def argument(self, code, depth):
        if code == "f":
            return "best12."
        if code == "d":
            return self.rng.choice(["d", "ts"])
        return self.expression({"n": "num", "t": "text", "a": "any"}[code], depth)

    def expression(self, kind="num", depth=0):
        made = self.drawn_expression(kind, depth)
        if self.extra is not None and self.extra.random() < 0.015:
            return self.exact_expression()
        return made

    def drawn_expression(self, kind="num", depth=0):
        rng = self.rng
        if rng.random() < 0.05:
            kind = "any"
        if depth >= 3 or rng.random() < 0.3:
            return self.leaf(kind)
        roll = rng.random()
        if kind == "text" or (kind == "any" and roll < 0.3):
            if roll < 0.2:
                return concat(self.expression("any", depth + 1), self.expression("any", depth + 1))
            function, codes = rng.choice(self.TEXT_CALLS)
            return call(function, *(self.argument(code, depth + 1) for code in codes))
        if roll < 0.5:
            op = rng.choice([add, sub, mul, div, mod, pow_, and_, or_])
            return op(self.expression("num", depth + 1), self.expression("num", depth + 1))
        if roll < 0.65:
            side = rng.choice(["num", "num", "text"])
            op = rng.choice([eq, ne, gt, ge, lt, le])
            return op(self.expression(side, depth + 1), self.expression(side, depth + 1))
        if roll < 0.72:
            return rng.choice([not_, neg])(self.expression("num", depth + 1))
        function, codes = rng.choice(self.NUMERIC_CALLS)
        return call(function, *(self.argument(code, depth + 1) for code in codes))

    def simple_statement(self):
        rng = self.rng
        roll = rng.random()
        if roll < 0.55:
            variable = rng.choice(["v1", "v2", "total", "x", "h", "v3", "s"])
            kind = "text" if variable in ("v3", "s") else "num"
            return assign(variable, self.expression(kind if rng.random() < 0.95 else "any"))
        if roll < 0.7:
            return sum_(rng.choice(["v1", "total", "x"]), self.expression())
        if roll < 0.85:
            return output_stmt(*rng.choice([(), ("OUT",), ("OUT2",), ("OUT2", "out"), ("OUT",), ("NOPE",)]))
        if roll < 0.95:
            return delete()
        return stop()

    def statements(self, depth=0, count=None):
        rng = self.rng
        out = []
        for _ in range(count if count is not None else rng.randrange(1, 6)):
            if self.arrays and self.array_rng.random() < 0.3:
                with self.drawing_arrays():
                    out.extend(self.array_statements(depth))
            roll = rng.random()
            if roll < 0.45 or depth >= 2:
                out.append(self.simple_statement())
            elif roll < 0.65:
                out.append(if_(self.expression(), then=inline(self.simple_statement())))
                if rng.random() < 0.4:
                    out.append(else_if(self.expression(), then=inline(self.simple_statement())))
                if rng.random() < 0.5:
                    out.append(else_(inline(self.simple_statement())))
            elif roll < 0.8:
                out.append(if_(self.expression(), then_do=True))
                out.extend(self.statements(depth + 1, rng.randrange(1, 3)))
                out.append(end())
                if rng.random() < 0.4:
                    out.append(else_(inline(do())))
                    out.extend(self.statements(depth + 1, rng.randrange(1, 3)))
                    out.append(end())
            elif roll < 0.9:
                out.append(do("i", rng.choice([1, 0, "h"]), rng.choice([2, 3, "h", missing()])))
                out.extend(self.statements(depth + 1, rng.randrange(1, 3)))
                out.append(end())
            else:
                out.append(if_(self.expression(), subset=True))
            if self.extra is not None and self.extra.random() < 0.03:
                out.extend(self.exact_statements(depth))
        return out


    # --- arrays ---------------------------------------------------------------
    # Numeric and text columns, new names, and now and then a name that an
    # automatic variable shadows, a nested column, a name with another case,
    # one that trims to nothing or ends in "." (the frame loop leaves the
    # first two to the general loop).
    ARRAY_NUMERIC = ["x", "h", "g", "u", "v1", "v2", "total", "a1", "a2", "X", "Total"]
    ARRAY_TEXT = ["s", "v3", "c1", "S"]
    ARRAY_ODD = ["_N_", "lst", "  ", "fmt.", "d", "flag", "first.g"]
    # Case matters in array names; abs, sum and missing shadow builtins once defined.
    ARRAY_NAMES = ["arr", "Arr", "q", "t", "abs", "sum", "missing"]

    @contextlib.contextmanager
    def drawing_arrays(self):
        saved, self.rng = self.rng, self.array_rng
        try:
            yield
        finally:
            self.rng = saved

    def array_statement(self, name=None, kind=None):
        rng = self.rng
        name = name or rng.choice(self.ARRAY_NAMES)
        kind = kind or rng.choice(["num", "num", "text"])
        # Not the BY variable: an element target may write it, which the
        # frame loop leaves to the general loop.
        pool = [v for v in (self.ARRAY_NUMERIC if kind == "num" else self.ARRAY_TEXT)
                if v.upper() != (self.by_name or "").upper()]
        variables = rng.sample(pool, rng.randrange(1, min(5, len(pool) + 1)))
        if rng.random() < 0.04:
            variables.insert(rng.randrange(len(variables) + 1), rng.choice(self.ARRAY_ODD))
        self.arrays[name] = (kind, variables)
        return array(name, variables, declared_size=len(variables), character_array=kind == "text")

    def array_definitions(self):
        return [self.array_statement() for _ in range(self.rng.randrange(1, 3))]

    def index(self, name, loop_variable=None):
        rng = self.rng
        size = len(self.arrays[name][1])
        roll = rng.random()
        if loop_variable is not None and roll < 0.6:
            return loop_variable
        if roll < 0.88:
            return num(rng.randrange(1, size + 1))
        return rng.choice(["h", "g", num(0), num(size + 1), num(1.9), missing(), string("1"), "x",
                           add("_N_", 0), call("min", "h", size)])

    def element_read(self, kind, loop_variable=None):
        rng = self.rng
        names = [n for n, (k, _) in self.arrays.items() if k == kind] or list(self.arrays)
        name = rng.choice(names)
        index = self.index(name, loop_variable)
        roll = rng.random()
        if roll < 0.1:
            return call(name, index)  # the call form
        if roll < 0.15 and kind == "num":
            return call("dim", rng.choice([name, subscript(name, 99), call(name, 1)]))
        if roll < 0.2 and kind == "text":
            return call("vname", rng.choice([subscript(name, index), call(name, index)]))
        return subscript(name, index)

    def array_statements(self, depth):
        rng = self.rng
        name = rng.choice(list(self.arrays))
        kind, _ = self.arrays[name]
        roll = rng.random()
        if roll < 0.45 and depth < 2:
            # A DO loop over the array, the idiom: missing elements replaced,
            # totals, elements rewritten; sometimes a loop nested in another.
            variable = rng.choice(["j", "k"])
            body = []
            for _ in range(rng.randrange(1, 4)):
                pick = rng.random()
                element = subscript(name, variable)
                if pick < 0.3:
                    fill = self.expression(kind) if rng.random() < 0.5 else (num(0) if kind == "num" else string(""))
                    body.append(if_(call("missing", element), then=inline(assign(element_target(name, variable), fill))))
                elif pick < 0.5 and kind == "num":
                    body.append(rng.choice([assign("total", add("total", element)), sum_("total", element)]))
                elif pick < 0.7:
                    body.append(assign(element_target(name, variable), self.expression(kind, 2)))
                elif pick < 0.85:
                    body.append(if_(gt(element, self.leaf(kind)), then=inline(self.simple_statement())))
                else:
                    body.append(assign(rng.choice(["v1", "v3"]), self.element_read(kind, variable)))
            stop = rng.choice([call("dim", name), num(len(self.arrays[name][1])), "h"])
            out = [do(variable, rng.choice([1] * 8 + [0, 2]), stop), *body, end()]
            if rng.random() < 0.2:
                out = [do("m", 1, 2), *out, end()]
            return out
        if roll < 0.65:
            target = element_target(name, self.index(name), delimiter=rng.choice(["(", "[", "{"]))
            return [assign(target, self.expression(kind))]
        if roll < 0.85:
            return [assign("v3" if kind == "text" else rng.choice(["v1", "v2"]), self.element_read(kind))]
        if roll < 0.93:
            # Redefined: the new definition is current from here, on this
            # row and the next ones; sometimes only on some rows.
            if rng.random() < 0.5:
                return [self.array_statement(name)]
            return [if_(self.expression(), then_do=True), self.array_statement(name), end()]
        return [assign("v3", call("vname", subscript(name, self.index(name))))]

    def program(self):
        rng = self.rng
        statements = [rng.choice([set_("t", "t2"), set_("t2", "t")]) if rng.random() < 0.25 else set_("t")]
        if self.by_group:
            statements.append(by(self.by_name))
            if self.retain_by:
                statements.append(retain(self.by_name))
        if rng.random() < 0.4:
            statements.append(retain(*rng.sample(NEW_VARIABLES + ["x"], rng.randrange(1, 3))))
        if rng.random() < 0.2:
            statements.append(where(self.expression()))
        if rng.random() < 0.2:
            statements.append(keep(*rng.sample(COLUMNS + NEW_VARIABLES, rng.randrange(1, 5))))
        elif rng.random() < 0.2:
            statements.append(drop(*rng.sample(COLUMNS + NEW_VARIABLES, rng.randrange(1, 3))))
        if self.array_rng.random() < 0.3:
            with self.drawing_arrays():
                statements.extend(self.array_definitions())
        statements.extend(self.statements())
        options = {"OUT": dataset_options(firstobs=rng.randrange(1, 4), obs=rng.randrange(2, 60))
                   if rng.random() < 0.15 else dataset_options()}
        roll = rng.random()
        if roll < 0.3:
            options["OUT2"] = dataset_options(keep=rng.sample(COLUMNS + NEW_VARIABLES, 3))
        elif roll < 0.5:
            options["OUT2"] = dataset_options(rename={"x": "y", "v1": "w1"}, drop=["s"])
        elif roll < 0.6:
            options["OUT2"] = dataset_options(firstobs=2, obs=3)
        else:
            options["OUT2"] = dataset_options()
        suppress = rng.random() < 0.2
        # Drawn after everything above, so that the older seeds keep their
        # programs and gain these on top.
        if rng.random() < 0.3:
            self.target_where(options)
        if rng.random() < 0.25:
            self.shadowing_names(statements, options)
        if rng.random() < 0.08:
            self.blank_name(statements)
        if rng.random() < 0.08:
            self.dot_name(statements)
        if self.failing is not None and self.failing.active:
            self.failing.steps(self, statements, options)
        return statements, {"output_targets": ("OUT", "OUT2"), "effective_output_options": options,
                            "suppress_implicit_output": suppress}

    # Output targets' WHERE=: mostly numbers against numeric literals, also
    # texts, automatic variables, names renamed or dropped on the way (not
    # visible), nested and missing-value tests, and, or, not.
    WHERE_COLUMNS = ["x", "h", "g", "u", "v1", "total", "x", "h", "v1", "total", "_N_", "s", "v3", "y", "w1", "d",
                     "ts", "lst", "flag", "nothere"]

    def where_condition(self, depth=0):
        rng = self.rng
        roll = rng.random()
        if depth < 2 and roll < 0.2:
            maker = rng.choice([where_and, where_or])
            return maker(*(self.where_condition(depth + 1) for _ in range(rng.randrange(1, 4))))
        if depth < 2 and roll < 0.27:
            return where_not(self.where_condition(depth + 1))
        flags = [f"first.{self.by_name}", f"LAST.{self.by_name}"] if self.by_group else []
        column = rng.choice(self.WHERE_COLUMNS + flags)
        if roll < 0.4:
            return where_null(column, rng.random() < 0.5)
        values = [0, 1, 2, 10, -1, 2.5, 0.5, 1e300] if rng.random() < 0.8 else ["a", "", True, 2**63 + 5]
        return where_cmp(column, rng.choice(["=", "==", "!=", ">", ">=", "<", "<="]), rng.choice(values))

    def target_where(self, options):
        for target in self.rng.sample(["OUT", "OUT2"], self.rng.randrange(1, 3)):
            options[target]["where_expr"] = self.where_condition()

    def insert(self, statements, statement):
        # Anywhere after SET, but not between an IF and its ELSE IF / ELSE.
        at = self.rng.randrange(1, len(statements) + 1)
        while at < len(statements) and statements[at]["kind"] in ("ELSE", "ELSE IF"):
            at += 1
        statements.insert(at, statement)

    # Names whose key is an automatic variable's: written, summed, retained,
    # grouped by, shown through a RENAME; IN=, END= and INDSNAME= variables
    # that take the names of columns or of written variables.
    def shadowing_names(self, statements, options):
        rng = self.rng
        datasets = [ref["name"] for ref in statements[0]["payload"]["refs"]]
        in_var = rng.choice([n for n in ["int", "h", "v1", "x"] if n != self.by_name])
        end_var = rng.choice([None, "eof", "total"])
        indsname = rng.choice([None, "src", "s", "v3"])
        refs = [dataset_ref(name, in_var=in_var if name == "t" else None) for name in datasets]
        statements[0] = set_(*refs, end=end_var, indsname=indsname)
        automatic = ["_N_", "_error_", in_var] + [n for n in (end_var, indsname) if n]
        if self.by_group:
            automatic += [f"first.{self.by_name}", f"LAST.{self.by_name}"]
        # A BY name nothing writes (one written is another case).
        grouped = None
        if rng.random() < 0.25:
            grouped = rng.choice([n for n in automatic if n not in ("h", "x", "v1", "total", "s", "v3")])
            statements.append(by(grouped))
        for _ in range(rng.randrange(1, 4)):
            name = rng.choice([n for n in automatic if n != grouped])
            roll = rng.random()
            if roll < 0.35:
                self.insert(statements, assign(name, self.expression(rng.choice(["num", "any"]))))
            elif roll < 0.5:
                self.insert(statements, sum_(name, self.expression()))
            elif roll < 0.7:
                statements.append(retain(name))
            elif roll < 0.88:
                self.insert(statements, assign(rng.choice(["v1", "v2", "v3"]), name))
            else:
                options["OUT2"]["rename_map"][rng.choice(["x", "v1", "h", "total"])] = name
        if rng.random() < 0.3:
            options["OUT2"]["rename_map"][rng.choice(automatic)] = rng.choice(["n2", "e2"])

    # Blank names (that trim to nothing) read, written, retained, grouped by
    # or named as IN=, END= and INDSNAME= variables: the row view fails them.
    def blank_name(self, statements):
        rng = self.rng
        blank = rng.choice(["", " ", "  "])
        roll = rng.random()
        if roll < 0.2:
            self.insert(statements, assign(blank, self.expression()))
        elif roll < 0.35:
            self.insert(statements, assign("v2", rng.choice([blank, add(blank, 1), call("sum", blank, 1)])))
        elif roll < 0.45:
            self.insert(statements, sum_(blank, self.expression()))
        elif roll < 0.55:
            loop = [do(blank, rng.choice([1, 2, "h"]), rng.choice([0, 2, "h"])), assign("v1", 1), end()]
            at = len(statements)
            statements[at:at] = loop
        elif roll < 0.7:
            statements.append(retain(blank))
        elif roll < 0.85:
            statements.append(by(blank))
        else:
            refs = statements[0]["payload"]["refs"]
            which = rng.choice(["in", "end", "indsname"])
            if which == "in":
                refs[0]["options"]["in_var"] = blank
            else:
                statements[0]["payload"]["options"]["end_var" if which == "end" else "indsname_var"] = blank

    # Names ending in "." (as format names do) written and read whole, as
    # operands, as call arguments and beside a compound operand.
    def dot_name(self, statements):
        rng = self.rng
        self.insert(statements, assign("v1.", rng.choice([missing(), "x", "h", self.expression()])))
        read = rng.choice(["v1.", add("v1.", 1), call("cats", "v1."), add("v1.", mul("h", 2)), neg("v1.")])
        statements.append(assign(rng.choice(["v2", "v3"]), read))

    # Straight-line programs: assignments of arithmetic, subsetting IFs and
    # IF/ELSE chains of such statements and DELETE, which run a chunk of
    # rows at a time; now and then one statement of another kind.
    STRAIGHT_NUMERIC = ["g", "h", "x", "y", "v1", "v2", "total", "nothere"]

    def straight_leaf(self):
        rng = self.rng
        roll = rng.random()
        if roll < 0.65:
            return rng.choice(self.STRAIGHT_NUMERIC)
        if roll < 0.95:
            return num(rng.choice([0, 1, 2, 3, 10, -1, 0.5, 2.5, 1000]))
        if roll < 0.993:
            return missing()
        return rng.choice(["s", "u"])  # the batch then runs row by row

    def arithmetic(self, depth=0):
        rng = self.rng
        if depth >= 3 or rng.random() < 0.35:
            return self.straight_leaf()
        if rng.random() < 0.1:
            return neg(self.arithmetic(depth + 1))
        op = rng.choice([add, add, sub, mul, mul, div, mod, pow_])
        return op(self.arithmetic(depth + 1), self.arithmetic(depth + 1))

    def test(self):
        rng = self.rng
        if rng.random() < 0.8:
            op = rng.choice([eq, ne, gt, ge, lt, le])
            return op(self.arithmetic(1), self.arithmetic(1))
        return self.arithmetic(1)  # a number as a condition

    def straight_assign(self):
        return assign(self.rng.choice(["v1", "v2", "total", "x", "h"]), self.arithmetic())

    def almost(self):
        """One statement that is not straight-line."""
        rng = self.rng
        return rng.choice([
            lambda: sum_("total", self.arithmetic(1)),
            lambda: assign("v1", call("abs", self.arithmetic(1))),
            lambda: assign("v3", string("t")),
            lambda: assign("v2", add("_N_", 1)),
            lambda: assign("v1", 1),
            lambda: if_(gt("g", 3), then=inline(stop())),
            lambda: output_stmt(),
        ])()

    def straight_statements(self, depth=0, count=None):
        rng = self.rng
        out = []
        for _ in range(count if count is not None else rng.randrange(1, 6)):
            roll = rng.random()
            if roll < 0.45 or depth >= 2:
                out.append(self.straight_assign() if rng.random() < 0.9 else delete())
            elif roll < 0.65:
                out.append(if_(self.test(), subset=True))
            elif roll < 0.85:
                body = lambda: self.straight_assign() if rng.random() < 0.8 else delete()  # noqa: E731
                out.append(if_(self.test(), then=inline(body())))
                if rng.random() < 0.4:
                    out.append(else_if(self.test(), then=inline(body())))
                if rng.random() < 0.5:
                    out.append(else_(inline(body())))
            else:
                out.append(if_(self.test(), then_do=True))
                out.extend(self.straight_statements(depth + 1, rng.randrange(1, 4)))
                out.append(end())
                if rng.random() < 0.4:
                    out.append(else_(inline(do())))
                    out.extend(self.straight_statements(depth + 1, rng.randrange(1, 3)))
                    out.append(end())
        return out

    # The variables of arrays in straight-line programs: number columns
    # (integers, floats with NaN and missing values), names no source binds,
    # and now and then a text or unsigned column.
    LOOP_ELEMENTS = ["x", "y", "h", "g", "e1", "e2", "e3"]

    def array_loop(self):
        """ARRAY statements and a DO loop over the array: missing elements
        replaced, totals, elements rewritten, a second array written from
        the first, the counter read; bounds as numbers or dim(), sometimes
        beyond the array or empty, sometimes a loop around it."""
        rng = self.rng
        pool = self.LOOP_ELEMENTS + ([rng.choice(["s", "u"])] if rng.random() < 0.1 else [])
        variables = rng.sample(pool, rng.randrange(1, 5))
        size = len(variables)
        out = [array("arr", variables, declared_size=size)]
        copy = rng.random() < 0.3
        if copy:
            out.append(array("Twice", [f"n{k}" for k in range(1, size + 1)], declared_size=size))
        counter = rng.choice(["i", "j"])
        start = 1 if rng.random() < 0.85 else rng.choice([0, 2, size])
        stop = call("dim", "arr") if rng.random() < 0.4 else num(rng.choice([size] * 6 + [size - 1, size + 1, 0]))
        if rng.random() < 0.6:
            out.append(assign("total", 0))
        element = subscript("arr", counter)
        body = []
        for _ in range(rng.randrange(1, 4)):
            pick = rng.random()
            if pick < 0.3:
                fill = rng.choice([num(0), num(2.5), missing(), add(counter, 0.5), self.straight_leaf()])
                body.append(if_(call("missing", element), then=inline(assign(element_target("arr", counter), fill))))
            elif pick < 0.5:
                body.append(assign("total", add("total", element)))
            elif pick < 0.6:
                body.append(assign(element_target("arr", counter), mul(element, num(rng.choice([2, 0.5])))))
            elif pick < 0.7:
                body.append(assign("total", add("total", counter)))
            elif pick < 0.85:
                body.append(if_(gt(element, self.straight_leaf()), then_do=True))
                body.append(if_(call("missing", "total"), then=inline(assign("total", 0))))
                body.append(assign("v1", element))
                body.append(end())
                if rng.random() < 0.5:
                    body.append(else_(inline(assign("v2", add("v2", 1)))))
            else:
                body.append(self.straight_statements(2, 1)[0])
        if copy:
            body.append(assign(element_target("Twice", counter), mul(element, 2)))
        loop = [do(counter, start, stop), *body, end()]
        if rng.random() < 0.1:
            loop = [do("m", 1, 2), *loop, end()]
        return out + loop

    def straight_line_program(self):
        rng = self.rng
        statements = [rng.choice([set_("t", "t2"), set_("t2", "t")]) if rng.random() < 0.25 else set_("t")]
        if rng.random() < 0.2:
            statements.append(where(self.test()))
        if rng.random() < 0.2:
            statements.append(keep(*rng.sample(COLUMNS + NEW_VARIABLES + ["y"], rng.randrange(1, 5))))
        elif rng.random() < 0.2:
            statements.append(drop(*rng.sample(COLUMNS + NEW_VARIABLES + ["y"], rng.randrange(1, 3))))
        body = self.straight_statements()
        if rng.random() < 0.15:
            body.insert(rng.randrange(len(body) + 1), self.almost())
        if self.array_rng.random() < 0.35:
            # An ARRAY statement and a DO loop over it, drawn apart from the
            # rest: the seeds keep the programs they had.
            with self.drawing_arrays():
                loop = self.array_loop()
                at = self.rng.choice([0, len(body)])
            body[at:at] = loop
        statements.extend(body)
        roll = rng.random()
        if roll < 0.2:
            out = dataset_options(firstobs=rng.randrange(1, 300), obs=rng.randrange(0, 900))
        elif roll < 0.35:
            out = dataset_options(rename={"x": "w", "v1": "w1"}, drop=rng.sample(["s", "u", "y"], 1))
        elif roll < 0.45:
            out = dataset_options(keep=rng.sample(COLUMNS + NEW_VARIABLES + ["y"], 4))
        else:
            out = dataset_options()
        writes_output = any(st["kind"] == "OUTPUT" for st in statements)
        return statements, {"output_targets": ("OUT",), "effective_output_options": {"OUT": out},
                            "suppress_implicit_output": writes_output}


class FailingSteps:
    """Steps that fail on names that cannot be read, for a share of the
    seeds, drawn from a stream of their own so that the other seeds keep
    their tables and programs: columns of types the engine does not read
    (binary `bn`, duration `du`), blank names, the list column and
    automatic variables' names in RETAIN lists, RENAME (statement and
    target options) and binary operators whose left operand fails while
    the right one is such a name. Both loops must fail with the same text."""

    UNREAD = {"bn": pa.binary(), "du": pa.duration("s")}
    # Left operands that fail on every row (an absent date, an invalid
    # number, an apply() that raises, text arithmetic), and some that do not.
    FAILING_LEFT = [lambda: add(call("year", "nothere"), 1), lambda: call("input", string("z"), fmt("best.")),
                    lambda: call("apply", string("fussy"), string("xyz")), lambda: sub(string("a"), 1),
                    lambda: mul(sub(string("a"), 1), 2), lambda: add("x", 1), lambda: call("abs", "h"),
                    lambda: "lst", lambda: "x"]

    def __init__(self, seed: int):
        self.rng = random.Random(f"failing-{seed}")
        self.active = self.rng.random() < 0.15
        self.unread: list[str] = []
        self.automatic = ["_N_", "_ERROR_"]

    def table(self, table: pa.Table) -> pa.Table:
        if not self.active or self.rng.random() < 0.2:
            return table
        r = self.rng
        self.unread = r.sample(sorted(self.UNREAD), r.randrange(1, 3))
        for column in self.unread:
            kind = self.UNREAD[column]
            values = [None if r.random() < 0.3 else (b"ab" if kind == pa.binary() else r.randrange(100))
                      for _ in range(table.num_rows)]
            table = table.append_column(column, pa.array(values, kind))
        return table

    def name(self):
        """A name that cannot be read, or an automatic variable's, or an
        ordinary one."""
        r = self.rng
        return r.choice(self.unread + self.unread + [" ", "", "lst", "lst", "x", "s", "v1"] + self.automatic)

    def operator(self):
        r = self.rng
        op = r.choice([add, sub, mul, div, and_, or_, eq, ne, lt, gt, ge])
        left, right = r.choice(self.FAILING_LEFT)(), self.name()
        if r.random() < 0.15:
            left, right = right, left
        return op(left, right)

    def steps(self, maker: ProgramMaker, statements, options):
        r = self.rng
        source = statements[0]
        refs = source["payload"]["refs"]
        # Automatic variables under names of their own or of columns.
        if r.random() < 0.5 and refs[0]["options"]["in_var"] is None:
            refs[0]["options"]["in_var"] = r.choice(["e", "inx", "x", "lst"])
        if r.random() < 0.3 and source["payload"]["options"]["end_var"] is None:
            source["payload"]["options"]["end_var"] = r.choice(["eof", "e2", "bn"])
        if r.random() < 0.2 and source["payload"]["options"]["indsname_var"] is None:
            source["payload"]["options"]["indsname_var"] = r.choice(["src", "du"])
        self.automatic += [n for n in (refs[0]["options"]["in_var"], source["payload"]["options"]["end_var"],
                                       source["payload"]["options"]["indsname_var"]) if n]
        if maker.by_group:
            self.automatic += [f"first.{maker.by_name}", f"LAST.{maker.by_name}"]
        if r.random() < 0.5:
            names = [self.name() for _ in range(r.randrange(1, 5))]
            maker.insert(statements, retain(*names))
        if r.random() < 0.5 and self.unread:
            # The unread columns kept out of the outputs, so that the
            # program's own reads fail first.
            maker.insert(statements, drop(*self.unread))
        if r.random() < 0.3:
            mapping = {self.name(): r.choice(["r1", "r2", "bn_r", "r1", "r2", " "]) for _ in range(r.randrange(1, 3))}
            maker.insert(statements, rename(mapping))
        for target in ("OUT", "OUT2"):
            if r.random() < 0.25:
                options[target]["rename_map"][r.choice(self.unread + ["x", "lst"] + self.automatic)] = f"{target}_r"
        for _ in range(r.randrange(0, 3)):
            roll = r.random()
            if roll < 0.35:
                made = assign(r.choice(["v1", "v2", "total"]), self.operator())
            elif roll < 0.6:
                made = if_(self.operator(), then=inline(assign("v2", 1)))
            elif roll < 0.75:
                made = where(self.operator())
            elif roll < 0.9:
                made = sum_("total", self.operator())
            else:
                made = by(r.choice(self.unread + ["lst", " "]))
            maker.insert(statements, made)


def random_step(seed):
    """Seed's table, statements and options. A share of the seeds, drawn
    apart from the rest, get a straight-line program over a longer table;
    the others keep the programs they always had."""
    rng = random.Random(seed)
    if random.Random(-1 - seed).random() < 0.3:
        table = straight_line_table(rng)
        statements, options = ProgramMaker(rng, by_group=False).straight_line_program()
    else:
        extra = exact_rng(seed)
        failing = FailingSteps(seed)
        table = failing.table(with_dotted_column(random_table(rng), extra))
        statements, options = ProgramMaker(rng, by_group=rng.random() < 0.4, extra=extra, calls_seed=seed,
                                           failing=failing).program()
    return table, statements, options


def normalised(value):
    if isinstance(value, float) and math.isnan(value):
        return "NaN"
    if isinstance(value, list):
        return [normalised(v) for v in value]
    if isinstance(value, dict):
        return {k: normalised(v) for k, v in value.items()}
    return value


def outcome(monkeypatch, loop, statements, table, options, apply_registry=None):
    monkeypatch.setenv("TARNVEL_NATIVE_LOOP", loop)
    # A SET of two sources reads the second as the first without x and s:
    # names bound in one source and not the other, retained values carried
    # from one source into the next.
    # A dict of tables gives the inputs by name instead.
    inputs = table if isinstance(table, dict) else {
        "t": table, "t2": table.drop_columns([c for c in ("x", "s") if c in table.column_names])}
    step = payload(statements, inputs, **options)
    step["apply_registry"] = APPLY_REGISTRY if apply_registry is None else apply_registry
    try:
        result = tn.execute_block(step)
    except ValueError as error:
        return ("ValueError", str(error))
    if result["diagnostics"]:
        return ("diagnostics", result["diagnostics"])
    tables = read_outputs(result)
    return ("tables", {name: (str(t.schema), normalised(t.to_pylist())) for name, t in tables.items()})


def exact_rng(seed: int) -> random.Random:
    return random.Random(f"exact-{seed}")


def with_dotted_column(table: pa.Table, extra: random.Random) -> pa.Table:
    # Sometimes a column whose name ends in a dot, mostly missing.
    if extra.random() >= 0.15:
        return table
    values = [None if extra.random() < 0.7 else extra.choice([1.0, 2.5]) for _ in range(table.num_rows)]
    return table.append_column("p.", pa.array(values, pa.float64()))


@pytest.mark.parametrize("seed", range(SEEDS))
def test_frame_loop_agrees_with_general_loop(monkeypatch, seed):
    table, statements, options = random_step(seed)
    frame = outcome(monkeypatch, "frame", statements, table, options)
    general = outcome(monkeypatch, "general", statements, table, options)
    assert frame == general


@pytest.mark.parametrize("seed", range(40))
def test_a_step_without_statements_agrees_with_the_general_loop(monkeypatch, seed):
    # Such a step passes whole batches through (runs of the input arrays,
    # floats copied at once); sliced batches, missing values, NaN and -0.0
    # come out as the general loop gives them.
    rng = random.Random(seed)
    table = random_table(rng).drop_columns(["lst"])  # a nested column goes row by row
    floats = [None, float("nan"), -0.0, 0.1 + 0.2, 1e-300, 2.5, -7.125]
    table = table.append_column("f", pa.array([rng.choice(floats) for _ in range(table.num_rows)], pa.float64()))
    if table.num_rows > 3:
        table = pa.Table.from_batches([b for part in (table.slice(1, table.num_rows // 2), table.slice(table.num_rows // 2))
                                       for b in part.to_batches()])
    options = {"output_targets": ("OUT",), "effective_output_options": {"OUT": dataset_options()}}
    frame = outcome(monkeypatch, "frame", [set_("t")], table, options)
    assert frame[0] == "tables"
    assert frame == outcome(monkeypatch, "general", [set_("t")], table, options)


def chunk_table() -> pa.Table:
    # Over a thousand rows in batches of odd sizes, so that chunks of rows
    # start inside batches and end at their edges; integers beyond 2**53,
    # missing values, NaN and -0.0.
    rng = random.Random(7)
    rows = 1500
    ints = [None if rng.random() < 0.1 else (rng.choice([2**53, -(2**53)]) if rng.random() < 0.02
                                             else rng.randrange(-20, 20)) for _ in range(rows)]
    # Beyond 2**53 an integer takes the evaluator's own road (and its error).
    beyond = [2**53 + 1 if i == 1200 else i for i in range(rows)]
    floats = [None if rng.random() < 0.1 else rng.choice([0.5, -2.0, 3.25, 0.0, -0.0, 1e300, 7.0])
              for _ in range(rows)]
    # NaN is a number to arithmetic; a comparison with it fails.
    nans = [float("nan") if i % 5 == 0 else float(i) for i in range(rows)]
    table = pa.table({"a": pa.array(ints, pa.int64()), "b": pa.array(floats, pa.float64()),
                      "c": pa.array([i % 9 for i in range(rows)], pa.int64()), "e": pa.array(beyond, pa.int64()),
                      "f": pa.array(nans, pa.float64())})
    cuts = [0, 1, 300, 301, 777, 1100, rows]
    return pa.Table.from_batches([b for lo, hi in zip(cuts, cuts[1:]) for b in table.slice(lo, hi - lo).to_batches()])


CHUNK_PROGRAMS = {
    "arithmetic": [assign("x", add(mul("a", 2), "b")), assign("y", sub(neg("a"), div("c", "b"))),
                   assign("z", pow_("c", num(2))), assign("w", mod("a", "c")), assign("v", mul("f", "b"))],
    "conditions": [if_(gt(add("a", "c"), "b"), then=inline(assign("x", num(1)))),
                   else_if(eq("a", "c"), then=inline(assign("x", num(2)))),
                   if_(le(mul("b", 2), num(1)), subset=True)],
    "integer beyond doubles": [assign("x", add("e", 1))],
    "comparison beyond doubles": [if_(gt("e", "c"), subset=True)],
    "comparison with NaN": [if_(lt("f", "c"), subset=True)],
    "missing and written names": [assign("x", add("a", missing())), assign("c", add("c", 1)),
                                  assign("y", add(mul("a", "b"), "c")), if_(ne("a", "b"), subset=True)],
}


@pytest.mark.parametrize("name", CHUNK_PROGRAMS)
def test_expressions_over_chunks_of_rows_agree_with_the_general_loop(monkeypatch, name):
    statements = [set_("t"), *CHUNK_PROGRAMS[name]]
    options = {"output_targets": ("OUT",), "effective_output_options": {"OUT": dataset_options()}}
    frame = outcome(monkeypatch, "frame", statements, chunk_table(), options)
    failing = name in ("integer beyond doubles", "comparison with NaN")
    assert frame[0] == ("diagnostics" if failing else "tables")
    assert frame == outcome(monkeypatch, "general", statements, chunk_table(), options)


@pytest.mark.parametrize("order", [("t2", "t"), ("t", "t2")])
def test_a_retained_name_bound_in_one_source_only_agrees_with_the_general_loop(monkeypatch, order):
    # RETAIN x where t2 has no column x: in t2 the value goes on from row to
    # row; in t every row reads its own x again.
    table = pa.table({"x": pa.array([1.0, None, 3.0], pa.float64()), "h": pa.array([1, 2, 3], pa.int64())})
    statements = [set_(*order), retain("x"), assign("x", add("x", 1))]
    options = {"output_targets": ("OUT",), "effective_output_options": {"OUT": dataset_options()}}
    frame = outcome(monkeypatch, "frame", statements, table, options)
    assert frame[0] == "tables"
    assert frame == outcome(monkeypatch, "general", statements, table, options)


@pytest.mark.parametrize("statements", [
    [if_(eq(mod("h", 3), 0), subset=True)],
    [if_(gt("h", 16_000), then=inline(stop()))],
    [if_(lt("h", 5000), then=inline(delete())), assign("y", add("h", 1))],
    [if_(eq(mod("h", 1000), 999), then=inline(delete()))],
], ids=["every third row", "stop", "delete the first rows", "gaps"])
def test_long_batches_of_unchanged_columns_agree_with_the_general_loop(monkeypatch, statements):
    # More rows than the output keeps waiting per batch: the unchanged
    # columns take them in several goes, and may leave the run form between.
    rows = 30_000
    table = pa.table({"h": pa.array(range(rows), pa.int64()),
                      "x": pa.array([None if i % 7 == 0 else i / 4 for i in range(rows)], pa.float64()),
                      "s": pa.array([f"r{i}" for i in range(rows)], pa.string())})
    table = pa.Table.from_batches(table.slice(0, 20_000).to_batches() + table.slice(20_000).to_batches())
    options = {"output_targets": ("OUT",), "effective_output_options": {"OUT": dataset_options()}}
    frame = outcome(monkeypatch, "frame", [set_("t"), *statements], table, options)
    assert frame[0] == "tables"
    assert frame == outcome(monkeypatch, "general", [set_("t"), *statements], table, options)


def straight_table() -> pa.Table:
    # chunk_table and a float column x, which the second source of a SET
    # of two lacks (outcome() drops it there).
    table = chunk_table()
    rows = table.num_rows
    x = pa.array([None if i % 11 == 0 else (i % 13) / 2 for i in range(rows)], pa.float64())
    return pa.Table.from_batches([b.append_column("x", x.slice(start, b.num_rows))
                                  for start, b in zip(_starts(table), table.to_batches())])


def _starts(table):
    start = 0
    for b in table.to_batches():
        yield start
        start += b.num_rows


# Straight-line programs (assignments, subsetting IFs, IF/ELSE chains of
# assignments and DELETE), which run a chunk of rows at a time, and a few
# that are almost such programs.
STRAIGHT_PROGRAMS = {
    "chain with delete": [if_(gt("a", 5), then=inline(delete())),
                          else_if(lt("b", 1), then=inline(assign("y", mul("a", "b")))),
                          else_(inline(assign("y", neg("c"))))],
    "then do with a subsetting IF inside": [if_(gt("c", 3), then_do=True), assign("y", mul("c", 2)),
                                            if_(gt("y", 10), subset=True), assign("z", sub("y", 1)), end(),
                                            else_(inline(do())), assign("z", 0), end()],
    "where": [where(ge("c", 2)), assign("y", add("c", "x"))],
    "a source column rewritten": [assign("c", add("c", 1)), assign("y", mul("c", 2)), if_(lt("x", 3), subset=True)],
    "a source column written on some rows": [if_(gt("a", 0), then=inline(assign("c", "a"))),
                                             if_(lt("a", -5), then=inline(assign("x", 1)))],
    "a source column copied, then rewritten": [assign("y", "c"), assign("c", mul("c", 0.5)), assign("z", "c")],
    "copies and constants": [assign("y", "a"), assign("z", 1), assign("w", 2.5), assign("v", missing()),
                             assign("u", neg("b")), assign("t", "nothere"), assign("s", "x"), assign("r", "y")],
    "numbers as conditions": [if_("f", then=inline(assign("y", 1))), if_(sub("a", "c"), subset=True),
                              if_(neg("b"), then=inline(delete()))],
    "constant conditions": [if_(num(1), subset=True), if_(num(0), then=inline(delete())),
                            if_(missing(), then=inline(assign("y", 1))), else_(inline(assign("y", 2)))],
    "infinities and NaN from arithmetic": [assign("y", div("b", 0)), assign("z", div(0, 0)), assign("w", mod("a", 0)),
                                           assign("v", pow_("b", 0.5)), assign("u", mul("y", 0))],
    "comparisons with missing values": [if_(lt("a", 5), subset=True), if_(eq("x", "b"), then=inline(assign("y", 1)))],
    "almost: a SUM statement": [assign("y", add("a", 1)), sum_("total", "c"), if_(gt("y", 3), subset=True)],
    "almost: a call": [assign("y", add("a", 1)), assign("z", call("abs", "b")), if_(gt("y", 3), subset=True)],
    "almost: _N_": [assign("y", add("_N_", "c")), if_(gt("y", 3), subset=True)],
}

STRAIGHT_OPTIONS = {
    "plain": {"OUT": dataset_options()},
    "firstobs and obs": {"OUT": dataset_options(firstobs=100, obs=500)},
    "firstobs past the end": {"OUT": dataset_options(firstobs=1400)},
    "keep, drop and rename": {"OUT": dataset_options(keep=["a", "x", "y", "c", "z"], drop=["c"],
                                                     rename={"x": "renamed_x", "y": "renamed_y"})},
}


@pytest.mark.parametrize("options", STRAIGHT_OPTIONS)
@pytest.mark.parametrize("name", STRAIGHT_PROGRAMS)
def test_straight_line_programs_agree_with_the_general_loop(monkeypatch, name, options):
    statements = [set_("t"), *STRAIGHT_PROGRAMS[name]]
    program_options = {"output_targets": ("OUT",), "effective_output_options": STRAIGHT_OPTIONS[options]}
    frame = outcome(monkeypatch, "frame", statements, straight_table(), program_options)
    assert frame[0] == "tables"
    assert frame == outcome(monkeypatch, "general", statements, straight_table(), program_options)


@pytest.mark.parametrize("sources", [("t", "t2"), ("t2", "t")])
@pytest.mark.parametrize("statements", [
    [keep("a", "x", "y"), assign("y", add("x", "a")), if_(ne("x", 2), subset=True)],
    [drop("b"), if_(gt("c", 2), then_do=True), assign("x", mul("c", 2)), end(), assign("y", "x")],
], ids=["keep", "drop"])
def test_straight_line_programs_over_two_sources_agree_with_the_general_loop(monkeypatch, sources, statements):
    # t2 has no column x: there x is a name no column binds, or an owned
    # column when the step writes it.
    statements = [set_(*sources), *statements]
    options = {"output_targets": ("OUT",), "effective_output_options": {"OUT": dataset_options()}}
    frame = outcome(monkeypatch, "frame", statements, straight_table(), options)
    assert frame[0] == "tables"
    assert frame == outcome(monkeypatch, "general", statements, straight_table(), options)


def failing_rows_table(bad_rows) -> pa.Table:
    # 5000 rows in batches of 1, 2099, 1, 2399 and 500 rows, read a chunk
    # of 2048 rows at a time from each batch's first row: e is the row
    # number, except at `bad_rows`, where it is an odd integer beyond 2**53
    # that names its row (arithmetic with it fails, quoting it).
    rows = 5000
    e = [2**53 + 1 + 2 * i if i in bad_rows else i for i in range(rows)]
    table = pa.table({"e": pa.array(e, pa.int64()), "c": pa.array([i % 9 for i in range(rows)], pa.int64()),
                      "b": pa.array([None if i % 7 == 0 else i / 4 for i in range(rows)], pa.float64())})
    cuts = [0, 1, 2100, 2101, 4500, rows]
    return pa.Table.from_batches([b for lo, hi in zip(cuts, cuts[1:]) for b in table.slice(lo, hi - lo).to_batches()])


FAILING_PROGRAMS = {
    "assignment": [assign("y", add(mul("c", 2), "b")), assign("x", add(mul("e", 2), "c"))],
    "assignment in a branch": [if_(gt("c", 4), then=inline(assign("x", add("e", 1)))), else_(inline(assign("x", "c")))],
    "assignment after a subsetting IF": [if_(gt("b", 10), subset=True), assign("x", sub("e", "c"))],
    "comparison": [if_(gt("e", add("c", 0.5)), subset=True)],
}


@pytest.mark.parametrize("bad_rows", [(0, 5), (1, 2), (1000, 1001), (2047, 2048), (2048, 3000), (2049, 2050),
                                      (2099, 2100), (2100, 4999), (4148, 4149), (4149, 4150), (4999,)])
@pytest.mark.parametrize("program", FAILING_PROGRAMS)
def test_a_failing_row_inside_a_chunk_gives_the_general_loops_diagnostic(monkeypatch, program, bad_rows):
    # The first row that fails, wherever it lies in its chunk and batch,
    # ends the step with its own message (which quotes its value).
    statements = [set_("t"), *FAILING_PROGRAMS[program]]
    options = {"output_targets": ("OUT",), "effective_output_options": {"OUT": dataset_options()}}
    frame = outcome(monkeypatch, "frame", statements, failing_rows_table(bad_rows), options)
    general = outcome(monkeypatch, "general", statements, failing_rows_table(bad_rows), options)
    assert frame == general
    if program == "assignment":
        assert frame[0] == "diagnostics" and str(2**53 + 1 + 2 * bad_rows[0]) in frame[1][0]["message"]


@pytest.mark.parametrize("column", [
    pa.array([[i % 3] if i % 4 else None for i in range(1500)], pa.list_(pa.int64())),
    pa.array([datetime.date(2020, 1, 1) + datetime.timedelta(days=i % 50) for i in range(1500)], pa.date32()),
    pa.array([i % 7 for i in range(1500)], pa.uint64()),
], ids=["list", "date", "uint64"])
def test_chunked_rows_with_columns_the_output_reads_one_by_one_agree_with_the_general_loop(monkeypatch, column):
    # A nested or decoded column in the output takes a chunk's rows through
    # the per-row appends, with the written values of each row.
    table = straight_table()
    table = pa.Table.from_batches([b.append_column("k", column.slice(start, b.num_rows))
                                   for start, b in zip(_starts(table), table.to_batches())])
    statements = [set_("t"), assign("y", mul("a", 2)), if_(gt("c", 2), subset=True),
                  if_(lt("x", 3), then=inline(assign("z", "a")))]
    options = {"output_targets": ("OUT",), "effective_output_options": {"OUT": dataset_options(firstobs=5, obs=900)}}
    frame = outcome(monkeypatch, "frame", statements, table, options)
    assert frame[0] == "tables"
    assert frame == outcome(monkeypatch, "general", statements, table, options)


def loop_table() -> pa.Table:
    # 3000 rows in batches that chunks of 2048 rows straddle: floats with
    # missing values and NaN (from row 2201 on), integers with missing
    # values, an integer beyond 2**53 in row 2500, and a text column.
    rng = random.Random(11)
    rows = 3000

    def maybe(value, p_null=0.1):
        return None if rng.random() < p_null else value

    table = pa.table({
        "f1": pa.array([maybe(rng.choice([0.5, -2.0, 99.5, 0.0, 3.25])) for _ in range(rows)], pa.float64()),
        "f2": pa.array([float("nan") if i % 17 == 0 and i > 2200 else maybe(rng.uniform(-5, 100)) for i in range(rows)],
                       pa.float64()),
        "f3": pa.array([maybe(float(i % 120)) for i in range(rows)], pa.float64()),
        "n1": pa.array([maybe(rng.randrange(-9, 99)) for _ in range(rows)], pa.int64()),
        "n2": pa.array([maybe(i % 50) for i in range(rows)], pa.int64()),
        "b": pa.array([2**53 + 1 if i == 2500 else i for i in range(rows)], pa.int64()),
        "t": pa.array([maybe(rng.choice(["a", "", "2.5"]), 0.3) for _ in range(rows)], pa.string()),
    })
    cuts = [0, 5, 2100, 2101, 2600, rows]
    return pa.Table.from_batches([b for lo, hi in zip(cuts, cuts[1:]) for b in table.slice(lo, hi - lo).to_batches()])


def _fill_and_total(elements, start=1, stop=None, *, extra=()):
    stop = num(len(elements)) if stop is None else stop
    return [array("v", elements, declared_size=len(elements)), assign("total", 0), do("i", start, stop),
            if_(call("missing", subscript("v", "i")), then=inline(assign(element_target("v", "i", delimiter="["), 0))),
            assign("total", add("total", subscript("v", "i"))), *extra, end()]


# DO loops over arrays, which run an iteration at a time over a chunk of
# rows, and the rows and steps they leave to the per-row path: the kind of
# outcome each gives.
LOOP_PROGRAMS = {
    "missing elements to zero, a total": (_fill_and_total(["f1", "f2", "f3"]) + [drop("i")], "tables"),
    # A comparison with NaN fails: the first row with NaN ends the step.
    "NaN elements compared": (_fill_and_total(["f2", "f3"], extra=[
        if_(gt(subscript("v", "i"), 50), then=inline(assign("big", subscript("v", "i"))))]), "diagnostics"),
    "integer columns": ([array("v", ["n1", "n2"], declared_size=2), do("i", 1, 2),
                         if_(call("missing", subscript("v", "i")), then=inline(assign(element_target("v", "i"), 0))),
                         assign(element_target("v", "i"), mul(subscript("v", "i"), 2)), end()], "tables"),
    "a text element": ([array("v", ["f1", "t"], declared_size=2), assign("total", 0), do("i", 1, 2),
                        if_(call("missing", subscript("v", "i")), then=inline(assign("total", add("total", 1)))),
                        end()], "tables"),
    "bounds beyond the array": (_fill_and_total(["f1", "f2", "f3"], 1, num(4)), "diagnostics"),
    "bounds before the array": (_fill_and_total(["f1", "f2"], 0, num(2)), "diagnostics"),
    "an empty loop": (_fill_and_total(["f1", "f2"], 3, num(1)), "tables"),
    "the counter kept and read": ([assign("total", 0), do("i", 1, 3), assign("total", add("total", "i")), end(),
                                   assign("after", mul("i", 10))], "tables"),
    "dim() and two arrays": ([array("old", ["f3", "n2", "f1"], declared_size=3),
                              array("new", ["d1", "d2", "d3"], declared_size=3),
                              do("i", 1, call("dim", "old")),
                              assign(element_target("new", "i"), mul(subscript("old", "i"), 2)), end()], "tables"),
    "nested IFs and DELETE": ([array("v", ["n1", "f3"], declared_size=2), do("i", 1, 2),
                               if_(gt(subscript("v", "i"), 50), then_do=True),
                               if_(gt(subscript("v", "i"), 99), then=inline(delete())),
                               assign(element_target("v", "i"), 50), end(),
                               else_(inline(assign("low", add("low", 1)))), end()], "tables"),
    "nested loops": ([array("v", ["f1", "n1"], declared_size=2), assign("total", 0), do("m", 1, 2),
                      do("i", 1, call("dim", "v")),
                      assign("total", add("total", mul(subscript("v", "i"), "m"))), end(), end()], "tables"),
    "an integer beyond doubles": (_fill_and_total(["n1", "b"]), "diagnostics"),
    # Row 2500 leaves the chunk at the second iteration, after the first
    # wrote f1 and cnt: the per-row path runs it from its start.
    "an integer beyond doubles tested with missing()": (
        [array("v", ["f1", "b"], declared_size=2), assign("cnt", 0), do("i", 1, 2),
         if_(call("missing", subscript("v", "i")), then=inline(assign(element_target("v", "i"), -1))),
         assign("cnt", add("cnt", 1)), end()], "tables"),
    "a loop in a THEN DO": ([array("v", ["f1", "f3"], declared_size=2),
                             if_(gt("n2", 25), then_do=True), do("j", 1, 2),
                             if_(call("missing", subscript("v", "j")), then=inline(assign(element_target("v", "j"), 0))),
                             end(), end()], "tables"),
}


@pytest.mark.parametrize("name", LOOP_PROGRAMS)
def test_loops_over_arrays_agree_with_the_general_loop(monkeypatch, name):
    program, kind = LOOP_PROGRAMS[name]
    statements = [set_("t"), *program]
    options = {"output_targets": ("OUT",), "effective_output_options": {"OUT": dataset_options()}}
    frame = outcome(monkeypatch, "frame", statements, loop_table(), options)
    assert frame[0] == kind
    assert frame == outcome(monkeypatch, "general", statements, loop_table(), options)


# --- every kind of leaf in every place, compared bit for bit -----------------------


class WiderLeaves(ProgramMaker):
    """ProgramMaker's programs with leaves of every other kind drawn in
    among theirs, from a stream of their own: array elements by literal,
    column, automatic and computed indexes, dim(), lag() leaves beside the
    rest (lagged tapes), lead() and shift() of names, automatic variables,
    calls, -0.0; in element indexes too, and as DO bounds. An array of
    its own ("wq") is defined first, so that elements can stand anywhere."""

    WIDE_ARRAY = ["x", "h", "v1"]

    def __init__(self, rng, by_group, extra, calls_seed, wide):
        super().__init__(rng, by_group, extra=extra, calls_seed=calls_seed)
        self.wide = wide
        self.arrays["wq"] = ("num", list(self.WIDE_ARRAY))

    def wide_leaf(self):
        r = self.wide
        roll = r.random()
        if roll < 0.3:
            index = r.choice([num(1), num(2), num(3), num(2), "h", "_N_", add("g", 1), call("lag", "g", 1, 1),
                              call("lead", string("g"), 1, 1), num(0), num(4)])
            return subscript("wq", index)
        if roll < 0.5:
            argument = r.choice(["x", "h", "g", "v1", "total", "_N_", num(2), subscript("wq", 1)])
            extra = r.choice([[], [], [num(2)], [num(1), num(0)], [num(3), missing()]])
            return call("lag", argument, *extra)
        if roll < 0.65:
            function, offset = r.choice([("lead", 1), ("lead", 2), ("shift", -1), ("shift", 2), ("shift", -3)])
            return call(function, string(r.choice(["x", "h", "g", "u"])), num(offset))
        if roll < 0.75:
            flags = [f"first.{self.by_name}", f"last.{self.by_name}"] if self.by_group else []
            return name(r.choice(["_N_", "_ERROR_"] + flags))
        if roll < 0.82:
            return call("dim", "wq")
        if roll < 0.92:
            return call(r.choice(["abs", "max"]), *(r.choice(["x", "h", num(-2)]) for _ in range(r.choice([1, 2]))))
        return r.choice([num(-0.0), missing(), num(0.5)])

    def leaf(self, kind):
        made = super().leaf(kind)
        if kind == "num" and self.wide.random() < 0.2:
            return self.wide_leaf()
        return made

    def pure_leaf(self):
        """A leaf that reads without a call: a lag() leaf (of a name, an
        automatic variable or a constant, with a literal default), an
        element by a leaf index, dim(), lead() or shift() of a name, a name,
        an automatic variable, a constant."""
        r = self.wide
        roll = r.random()
        if roll < 0.35:
            extra = r.choice([[], [], [num(2)], [num(1), num(0)]])
            return call("lag", r.choice(["x", "h", "g", "v1", "total", "_N_", num(2)]), *extra)
        if roll < 0.6:
            return subscript("wq", r.choice([num(1), num(2), num(3), "h", "g", "_N_", num(0)]))
        if roll < 0.7:
            return r.choice([call("dim", "wq"), call("lead", string("x")), call("shift", string("h"), num(-1))])
        return r.choice(["x", "h", "v1", "total", "_N_", "_ERROR_", num(2), num(-0.0), missing()])

    def drawn_expression(self, kind="num", depth=0):
        made = super().drawn_expression(kind, depth)
        if kind == "num" and self.wide.random() < 0.12:
            # Arithmetic of such leaves only: a lagged tape when a lag() leaf is among them.
            r = self.wide
            op = r.choice([add, sub, mul, div, mod, pow_])
            made = op(self.pure_leaf(), self.pure_leaf())
            if r.random() < 0.4:
                made = r.choice([add, mul, sub])(made, self.pure_leaf())
        return made

    def index(self, name, loop_variable=None):
        made = super().index(name, loop_variable)
        if self.wide.random() < 0.15:
            size = len(self.arrays[name][1])
            return self.wide.choice([call("lag", "g", 1, 1), call("min", "_N_", size), subscript("wq", 2),
                                     call("lead", string("g"), 1, 1), made])
        return made

    # DO bounds: leaves of every kind whose values stay small (h, g and the
    # elements that hold them; lag() of a distance the other calls do not
    # use, which would hand it their values).
    WIDE_BOUNDS = [num(1), num(2), "g", "h", subscript("wq", 2), call("lag", "g", 5, 1), call("lead", string("g")),
                   call("shift", string("h"), num(-1), 1), call("dim", "wq"), name("_ERROR_"), num(-0.0)]

    def widen_bounds(self, statements):
        for statement in statements:
            if statement["payload"].get("tag") == "do" and statement["payload"]["loop_var"] and self.wide.random() < 0.5:
                payload = statement["payload"]
                payload["start" if self.wide.random() < 0.5 else "end"] = self.wide.choice(self.WIDE_BOUNDS)

    def program(self):
        statements, options = super().program()
        at = 1
        while at < len(statements) and statements[at]["kind"] in ("BY", "RETAIN"):
            at += 1
        statements.insert(at, array("wq", self.WIDE_ARRAY, declared_size=len(self.WIDE_ARRAY)))
        self.widen_bounds(statements)
        return statements, options


def wider_step(seed):
    rng = random.Random(seed)
    wide = random.Random(f"wide {seed}")
    extra = exact_rng(seed)
    table = with_dotted_column(random_table(rng), extra)
    maker = WiderLeaves(rng, by_group=rng.random() < 0.4, extra=extra, calls_seed=seed, wide=wide)
    statements, options = maker.program()
    return table, statements, options


@pytest.mark.parametrize("seed", range(SEEDS // 2))
def test_wider_leaves_agree_with_the_general_loop_bit_for_bit(monkeypatch, seed):
    table, statements, options = wider_step(seed)
    inputs = {"t": table, "t2": table.drop_columns([c for c in ("x", "s") if c in table.column_names])}
    frame = exact_outcome(monkeypatch, "frame", statements, inputs, apply_registry=APPLY_REGISTRY, **options)
    general = exact_outcome(monkeypatch, "general", statements, inputs, apply_registry=APPLY_REGISTRY, **options)
    assert frame == general


@pytest.mark.parametrize("seed", range(SEEDS // 4))
def test_straight_line_programs_agree_with_the_general_loop_bit_for_bit(monkeypatch, seed):
    # The chunks' own programs, their NaN, -0.0 and integers compared bit for bit.
    rng = random.Random(seed)
    table = straight_line_table(rng)
    statements, options = ProgramMaker(rng, by_group=False).straight_line_program()
    inputs = {"t": table, "t2": table.drop_columns([c for c in ("x", "s") if c in table.column_names])}
    frame = exact_outcome(monkeypatch, "frame", statements, inputs, **options)
    general = exact_outcome(monkeypatch, "general", statements, inputs, **options)
    assert frame == general
