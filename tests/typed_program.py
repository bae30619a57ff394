"""Builders of typed program documents ("native_program_json") for tests.

Every function returns a plain dict (or list) in the document's object form,
so a test can still change any member before serialising; ``program()``
returns the JSON text. Values given where an expression belongs are coerced
by ``expr()``: a str is a name, an int or float a numeric literal, True and
False the names true and false, None the missing literal.

Example::

    text = program(
        [set_("in"), assign("y", add("x", 1)), if_(gt("y", 2), then=output_stmt("out"))],
        output_targets=["out"],
    )
"""

from __future__ import annotations

import json
from decimal import Decimal

__all__ = [
    # spans
    "span",
    # expressions
    "expr", "name", "literal", "num", "string", "missing", "fmt", "unary", "neg", "not_",
    "binary", "or_", "and_", "eq", "ne", "gt", "ge", "lt", "le", "add", "sub", "mul", "div",
    "pow_", "mod", "call", "subscript", "concat", "deferred_expr", "apply_reference",
    # dataset WHERE= and options
    "where_cmp", "where_null", "where_and", "where_or", "where_not", "dataset_options",
    "dataset_ref",
    # targets and inline actions
    "target", "element_target", "inline", "inline_deferred",
    # statements
    "statement", "data", "set_", "merge", "where", "assign", "assign_shown", "sum_", "keep", "drop", "retain",
    "by", "label", "rename", "output_stmt", "if_", "else_if", "else_", "do", "array", "delete",
    "stop", "end", "run", "skipped", "deferred",
    # the document
    "program", "document",
]


# --------------------------------------------------------------------------
# Spans


def span(start=0, end=1, line=1, column=1, end_line=None, end_column=None, source_id="<dsl>"):
    return {
        "start": start,
        "end": end,
        "line": line,
        "column": column,
        "end_line": end_line,
        "end_column": end_column,
        "source_id": source_id,
    }


def _or_span(value):
    return value if value is not None else span()


def _spans(node_span, origin):
    return {"span": _or_span(node_span), "origin": origin}


# --------------------------------------------------------------------------
# Expressions


def expr(value):
    """Coerces a shorthand into an expression dict (dicts pass unchanged)."""
    if isinstance(value, dict):
        return value
    if value is None:
        return missing()
    if isinstance(value, bool):
        return name("true" if value else "false")
    if isinstance(value, (int, float)):
        return num(value)
    if isinstance(value, str):
        return name(value)
    raise TypeError(f"cannot make an expression of {value!r}")


def name(n, span=None, origin=None):
    return {"tag": "name", **_spans(span, origin), "name": n}


def literal(kind, lexeme, span=None, origin=None):
    """kind: "missing", "string", "numeric" or "format"; the lexeme as written."""
    return {"tag": "literal", **_spans(span, origin), "kind": kind, "lexeme": lexeme}


def _numeric_lexeme(value):
    if isinstance(value, int):
        return str(value)
    text = repr(float(value))
    if "e" in text or "E" in text:
        # The numeric literal form has no exponent.
        text = format(Decimal(text), "f")
        if "." not in text:
            text += ".0"
    return text


def num(value, span=None, origin=None):
    """A numeric literal; a str is taken as the lexeme unchanged."""
    lexeme = value if isinstance(value, str) else _numeric_lexeme(value)
    return literal("numeric", lexeme, span, origin)


def string(text, quote="'", span=None, origin=None):
    """A string literal whose lexeme is ``text`` between quotes; nothing is
    escaped (a doubled quote in ``text`` stays doubled in the value)."""
    return literal("string", f"{quote}{text}{quote}", span, origin)


def missing(span=None, origin=None):
    return literal("missing", ".", span, origin)


def fmt(lexeme, span=None, origin=None):
    """A format literal such as "best." or "comma12.2" (or one that fails, such as "best12.")."""
    return literal("format", lexeme, span, origin)


def unary(operator, operand, span=None, origin=None):
    """operator: "not" or "-"."""
    return {"tag": "unary", **_spans(span, origin), "operator": operator, "operand": expr(operand)}


def neg(operand, **kw):
    return unary("-", operand, **kw)


def not_(operand, **kw):
    return unary("not", operand, **kw)


def binary(operator, left, right, span=None, origin=None):
    """operator: one of or, and, ==, !=, >, >=, <, <=, +, -, *, /, **, mod."""
    return {
        "tag": "binary",
        **_spans(span, origin),
        "operator": operator,
        "left": expr(left),
        "right": expr(right),
    }


def _binary_helper(operator):
    def build(left, right, **kw):
        return binary(operator, left, right, **kw)

    build.__name__ = f"binary_{operator}"
    return build


or_ = _binary_helper("or")
and_ = _binary_helper("and")
eq = _binary_helper("==")
ne = _binary_helper("!=")
gt = _binary_helper(">")
ge = _binary_helper(">=")
lt = _binary_helper("<")
le = _binary_helper("<=")
add = _binary_helper("+")
sub = _binary_helper("-")
mul = _binary_helper("*")
div = _binary_helper("/")
pow_ = _binary_helper("**")
mod = _binary_helper("mod")


def call(function, *arguments, span=None, origin=None):
    return {
        "tag": "call",
        **_spans(span, origin),
        "name": function,
        "arguments": [expr(a) for a in arguments],
    }


def subscript(base, index, span=None, origin=None):
    """An array element read: ``subscript("arr", 2)``."""
    return {"tag": "subscript", **_spans(span, origin), "base": expr(base), "index": expr(index)}


def concat(*parts, span=None, origin=None):
    return {"tag": "concat", **_spans(span, origin), "parts": [expr(p) for p in parts]}


def apply_reference(target, call_span=None, owner_span=None):
    return {
        "target": target,
        "call_span": _or_span(call_span),
        "owner_span": _or_span(owner_span),
    }


def deferred_expr(native_cause, error_kind="deferred", where_syntax_summary="", display_text="",
                  apply_references=(), span=None, origin=None):
    """An expression the host kept untyped; evaluating it fails with native_cause."""
    return {
        "tag": "deferred",
        **_spans(span, origin),
        "error_kind": error_kind,
        "native_cause": native_cause,
        "where_syntax_summary": where_syntax_summary,
        "display_text": display_text,
        "apply_references": list(apply_references),
    }


# --------------------------------------------------------------------------
# Dataset WHERE= conditions, options and references


def where_cmp(column, operator, value):
    """operator: one of =, ==, !=, >, >=, <, <=; value: any JSON value."""
    return {"kind": "comparison", "column": column, "operator": operator, "value": value}


def where_null(column, negated=False):
    return {"kind": "null", "column": column, "negated": negated}


def where_and(*operands):
    return {"kind": "logical", "operator": "and", "operands": list(operands)}


def where_or(*operands):
    return {"kind": "logical", "operator": "or", "operands": list(operands)}


def where_not(operand):
    return {"kind": "not", "operand": operand}


def dataset_options(in_var=None, keep=(), drop=(), where=None, rename=None, firstobs=None, obs=None):
    return {
        "in_var": in_var,
        "keep_vars": list(keep),
        "drop_vars": list(drop),
        "where_expr": where,
        "rename_map": dict(rename or {}),
        "firstobs": firstobs,
        "obs": obs,
    }


def dataset_ref(name, options=None, span=None, **option_kw):
    """A dataset named by DATA, SET, MERGE or OUTPUT. Options may be given as
    a dict or as dataset_options() keywords (in_var=, keep=, where=, ...)."""
    if options is None:
        options = dataset_options(**option_kw)
    elif option_kw:
        raise TypeError("give options either as a dict or as keywords")
    return {"name": name, "options": options, "span": _or_span(span)}


def _ref(value):
    return value if isinstance(value, dict) else dataset_ref(value)


# --------------------------------------------------------------------------
# Assignment targets and inline actions


def target(name, span=None):
    return {"tag": "name", "name": name, "span": _or_span(span)}


def element_target(name, index, delimiter="(", span=None):
    """An array element written: delimiter "(", "[" or "{"."""
    return {
        "tag": "array_element",
        "name": name,
        "delimiter": delimiter,
        "index": expr(index),
        "span": _or_span(span),
    }


def _target(value):
    return value if isinstance(value, dict) else target(value)


def inline(statement_dict):
    """The action after THEN or ELSE that is a whole statement."""
    return {"tag": "statement", "statement": statement_dict}


def inline_deferred(native_cause, error_kind="deferred", where_syntax_summary="", display_text="",
                    span=None):
    return {
        "tag": "deferred",
        "error_kind": error_kind,
        "native_cause": native_cause,
        "where_syntax_summary": where_syntax_summary,
        "span": _or_span(span),
        "display_text": display_text,
    }


def _action(value):
    if value is None:
        return None
    if value.get("tag") in ("statement", "deferred") and "payload" not in value:
        return value
    return inline(value)


# --------------------------------------------------------------------------
# Statements


def statement(kind, payload, display_text=None, span=None, origin=None, apply_references=()):
    return {
        "kind": kind,
        "payload": payload,
        "display_text": display_text if display_text is not None else f"{kind.lower()};",
        "span": _or_span(span),
        "origin": origin,
        "apply_references": list(apply_references),
    }


def data(*outputs, **kw):
    return statement("DATA", {"tag": "data", "outputs": [_ref(o) for o in outputs]}, **kw)


def _source(kind, refs, indsname, end_var, kw):
    payload = {
        "tag": "source",
        "refs": [_ref(r) for r in refs],
        "options": {"indsname_var": indsname, "end_var": end_var},
    }
    return statement(kind, payload, **kw)


def set_(*refs, indsname=None, end=None, **kw):
    """SET of datasets given as names or dataset_ref() dicts."""
    return _source("SET", refs, indsname, end, kw)


def merge(*refs, indsname=None, end=None, **kw):
    return _source("MERGE", refs, indsname, end, kw)


def where(condition, **kw):
    return statement("WHERE", {"tag": "where", "condition": expr(condition)}, **kw)


def assign(target_, value, **kw):
    """``assign("y", add("x", 1))``; the target may be element_target(...)."""
    return statement("ASSIGN", {"tag": "assign", "target": _target(target_), "value": expr(value)}, **kw)


def assign_shown(target_, value, shown, **kw):
    """An ASSIGN displayed as "{target} = {shown};" whose value expression
    spans ``shown``, so a failing value is reported with ``shown`` as its
    snippet. ``target_`` must be a plain name."""
    start = len(target_) + 3
    value = dict(expr(value), span=span(start, start + len(shown)))
    return assign(target_, value, display_text=f"{target_} = {shown};", span=span(0, start + len(shown) + 1), **kw)


def sum_(target_, increment, **kw):
    return statement("SUM", {"tag": "sum", "target": _target(target_), "increment": expr(increment)}, **kw)


def _name_list(kind, names, kw):
    return statement(kind, {"tag": "name_list", "names": [expr(n) for n in names]}, **kw)


def keep(*names, **kw):
    return _name_list("KEEP", names, kw)


def drop(*names, **kw):
    return _name_list("DROP", names, kw)


def retain(*names, **kw):
    return _name_list("RETAIN", names, kw)


def by(*names, **kw):
    return _name_list("BY", names, kw)


def label(**kw):
    return statement("LABEL", {"tag": "label"}, **kw)


def rename(mapping, **kw):
    return statement("RENAME", {"tag": "rename", "rename_map": dict(mapping)}, **kw)


def output_stmt(*targets, **kw):
    """OUTPUT; with no targets the row goes to the default target."""
    return statement("OUTPUT", {"tag": "output", "targets": [_ref(t) for t in targets]}, **kw)


def if_(condition, then=None, subset=False, then_do=False, kind="IF", **kw):
    """IF; ``then`` is a statement dict (wrapped with inline()), an inline
    action, or None. ``subset=True`` makes a subsetting IF."""
    payload = {
        "tag": "if",
        "condition": expr(condition),
        "then_action": _action(then),
        "is_subset": subset,
        "is_then_do": then_do,
    }
    return statement(kind, payload, **kw)


def else_if(condition, then=None, then_do=False, **kw):
    return if_(condition, then=then, then_do=then_do, kind="ELSE IF", **kw)


def else_(action=None, **kw):
    return statement("ELSE", {"tag": "else", "action": _action(action)}, **kw)


def do(loop_var=None, start=None, end=None, **kw):
    """DO; with no arguments a plain DO block, else an iterative DO loop."""
    payload = {
        "tag": "do",
        "loop_var": loop_var,
        "start": None if start is None else expr(start),
        "end": None if end is None else expr(end),
    }
    return statement("DO", payload, **kw)


def array(array_name, variables, declared_size=None, wildcard_size=False, character_array=False,
          span=None, **kw):
    payload = {
        "tag": "array",
        "array_name": array_name,
        "variables": list(variables),
        "span": _or_span(span),
        "declared_size": declared_size,
        "wildcard_size": wildcard_size,
        "character_array": character_array,
    }
    return statement("ARRAY", payload, **kw)


def _fieldless(kind, tag):
    def build(**kw):
        return statement(kind, {"tag": tag}, **kw)

    build.__name__ = tag
    return build


delete = _fieldless("DELETE", "delete")
stop = _fieldless("STOP", "stop")
end = _fieldless("END", "end")
run = _fieldless("RUN", "run")
skipped = _fieldless("SKIPPED", "skipped")


def deferred(kind, native_cause, error_kind="deferred", where_syntax_summary="", payload_display_text="",
             payload_span=None, **kw):
    """A statement of keyword ``kind`` that the host kept untyped."""
    payload = {
        "tag": "deferred",
        "error_kind": error_kind,
        "native_cause": native_cause,
        "where_syntax_summary": where_syntax_summary,
        "span": _or_span(payload_span),
        "display_text": payload_display_text,
    }
    return statement(kind, payload, **kw)


# --------------------------------------------------------------------------
# The document


def document(statements, output_targets=("OUT",), default_target=..., suppress_implicit_output=False,
             effective_output_options=None, version=1):
    """The document as a dict. By default every output target gets empty
    options and the first target is the default target."""
    targets = list(output_targets)
    if default_target is ...:
        default_target = targets[0] if targets else None
    if effective_output_options is None:
        effective_output_options = {t: dataset_options() for t in targets}
    return {
        "version": version,
        "output_targets": targets,
        "default_target": default_target,
        "suppress_implicit_output": suppress_implicit_output,
        "effective_output_options": dict(effective_output_options),
        "statements": list(statements),
    }


def program(statements, output_targets=("OUT",), default_target=..., suppress_implicit_output=False,
            effective_output_options=None, version=1, indent=None):
    """The document as JSON text, ready for "native_program_json"."""
    doc = document(statements, output_targets, default_target, suppress_implicit_output,
                   effective_output_options, version)
    return json.dumps(doc, indent=indent, ensure_ascii=False)
