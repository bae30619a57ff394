"""The typed program as a user of execute_block meets it: a faulty
"native_program_json" ends the call with the one "ast" diagnostic, whose
message is the reader's (with its line and column), validation's (with its
path) or lowering's; a sound one runs, and its literals reach real steps with
the values their lexemes stand for.

The reader's finer points are pinned by the C++ tests; the cases here are the
ones where the whole road matters: a Python str with multi-byte characters,
NUL and escapes, turned into UTF-8, read, and reported."""

import json

import pyarrow as pa
import pytest

import tarnvel_native as tn
from steps import diagnostic, payload, read_outputs
from typed_program import (
    add, assign, call, concat, data, dataset_options, dataset_ref, deferred_expr, do, document,
    element_target, else_, fmt, gt, if_, inline_deferred, literal, missing, name, neg, not_,
    num, output_stmt, set_, span, statement, string, subscript, where, where_and, where_cmp,
    where_not, where_null, where_or,
)

PREFIX = "Vorn native parser/runtime failed to deserialize AST payload: "
ROOT_FIELDS = ("one of `version`, `output_targets`, `default_target`, `suppress_implicit_output`, "
               "`effective_output_options`, `statements`")
PAYLOAD_TAGS = ("one of `data`, `source`, `where`, `assign`, `sum`, `name_list`, `label`, `rename`, `output`, "
                "`if`, `else`, `do`, `array`, `delete`, `stop`, `end`, `run`, `skipped`, `deferred`")
SPAN_FIELDS = "one of `start`, `end`, `line`, `column`, `end_line`, `end_column`, `source_id`"
TYPED_INTEGER_MISMATCH = "data did not match any variant of untagged enum TypedInteger"


# --- helpers -----------------------------------------------------------------

def ast_message(text):
    """The detail of the "ast" diagnostic that ``text`` ends the call with;
    nothing after the program is read before it."""
    d = diagnostic(tn.execute_block({"native_program_json": text}))
    assert (d["code"], d["severity"], d["location"]) == ("PARSE_VORN_AST_DESERIALIZE_FAILED", "error", "ast"), d
    assert d["message"].startswith(PREFIX)
    return d["message"][len(PREFIX):]


def run_text(text, inputs):
    """Runs a step from a document text; returns its result dict."""
    return tn.execute_block(payload(None, inputs, program_text=text))


def position(text, offset=None):
    """The reader's suffix for a byte offset into ``text`` (its end when None)."""
    data_ = text.encode()
    k = len(data_) if offset is None else offset
    line_start = data_.rfind(b"\n", 0, k) + 1
    line = data_.count(b"\n", 0, line_start) + 1
    return f" at line {line} column {k - line_start}"


def after(text, marker, last=False):
    """The byte offset just after the first (or last) ``marker`` in ``text``."""
    data_, m = text.encode(), marker.encode()
    at = data_.rfind(m) if last else data_.find(m)
    assert at >= 0, marker
    return at + len(m)


def offset_of(text, where_):
    """where_: None for the end of the text, a byte offset, a marker to stand
    just after, or (marker, "last") for its last occurrence."""
    if where_ is None or isinstance(where_, int):
        return where_
    if isinstance(where_, tuple):
        return after(text, where_[0], last=True)
    return after(text, where_)


def with_raw(doc, **raw):
    """``doc`` as JSON text in which each string "@key@" is replaced by the
    raw JSON text given for key (lexemes and forms json.dumps cannot write)."""
    text = json.dumps(doc, ensure_ascii=False)
    for key, value in raw.items():
        marker = f'"@{key}@"'
        assert text.count(marker) == 1, key
        text = text.replace(marker, value)
    return text


def raw_offset(doc, key, value):
    """The document text with "@key@" replaced, and the byte offset just after
    the replacement."""
    text = json.dumps(doc, ensure_ascii=False)
    marker = f'"@{key}@"'
    start = text.encode().find(marker.encode())
    return text.replace(marker, value), start + len(value.encode())


def step_doc(*statements, **kw):
    return document([set_("in"), *statements], **kw)


X15 = pa.table({"x": [1.5]})


# --- reader messages and positions -------------------------------------------

VALID = json.dumps(step_doc())
NO_STATEMENTS = json.dumps({k: v for k, v in step_doc().items() if k != "statements"}, indent=2)
NO_DEFAULT = json.dumps({k: v for k, v in step_doc().items() if k != "default_target"})
SPAN_EXTRA = json.dumps(step_doc(assign("y", 1, span={**span(), "extra": 1})), ensure_ascii=False)

READER_CASES = [
    # (id, text, message, where: see offset_of)
    ("empty", "", "EOF while parsing a value", None),
    ("blanks, CR is no line break", " \t\r\n ", "EOF while parsing a value", None),
    ("bare number", "5", "invalid type: integer `5`, expected struct TypedAstPayload", None),
    ("bare number on line 2", "\n  -7 ", "invalid type: integer `-7`, expected struct TypedAstPayload", "-7"),
    ("bare string", '"x"', 'invalid type: string "x", expected struct TypedAstPayload', None),
    ("a byte-order mark is no white space", "\ufeff{}", "expected value", 1),
    ("missing field", '{"version": 1}', "missing field `output_targets`", None),
    ("missing field, pretty printed", NO_STATEMENTS, "missing field `statements`", None),
    ("missing nullable field", NO_DEFAULT, "missing field `default_target`", None),
    ("unknown field, columns count bytes", '{"version": 1, "vérsion": 2}',
     "unknown field `vérsion`, expected " + ROOT_FIELDS, '"vérsion"'),
    ("unknown field of a statement span", SPAN_EXTRA, "unknown field `extra`, expected " + SPAN_FIELDS, '"extra"'),
    ("duplicate field", '{"version": 1, "version": 1}', "duplicate field `version`", ('"version"', "last")),
    ("trailing characters", VALID + " x", "trailing characters", None),
    ("trailing characters on a later line", VALID + "\n\n  }", "trailing characters", None),
    ("trailing comma in a list", '{"version": 1, "output_targets": ["OUT",]}', "trailing comma", ",]"),
    ("trailing comma in an object", '{"version": 1,}', "trailing comma", ",}"),
    ("trailing comma before white space", '{"version": 1, "output_targets": ["OUT", \n ]}', "trailing comma",
     "\n ]"),
    ("end inside a list", '{"version": 1, "output_targets": ["OUT"', "EOF while parsing a list", None),
    ("end inside an object", '{"version": 1', "EOF while parsing an object", None),
    ("end after a key", '{"version"', "EOF while parsing an object", None),
    ("end inside a string", '{"version": "ab', "EOF while parsing a string", None),
    ("end inside an escape", '{"version": "ab\\', "EOF while parsing a string", None),
    ("end after a colon", '{"version":', "EOF while parsing a value", None),
    ("end after a comma", '{"version": 1, "output_targets": ["OUT", ', "EOF while parsing a value", None),
    ("end inside a word", '{"version": tr', "EOF while parsing a value", None),
    ("expected colon", '{"version" 1}', "expected `:`", '"version" 1'),
    ("expected comma or brace", '{"version": 1 "x": 2}', "expected `,` or `}`", '1 "'),
    ("expected comma or bracket", '{"version": 1, "output_targets": ["a" "b"]}', "expected `,` or `]`", '"a" "'),
    ("misspelt null", '{"version": 1, "output_targets": [], "default_target": nil}', "expected ident", ": ni"),
    ("capital null", '{"version": 1, "output_targets": [], "default_target": Null}', "expected value", ": N"),
    ("key not a string", '{"version": 1, 2: 3}', "key must be a string", ", 2"),
    ("leading zero", '{"version": 01}', "invalid number", "01"),
    ("number beyond the float range", '{"version": 1e400}', "number out of range", "1e400"),
    ("NUL outside a string", '{"version": 1\0}', "expected `,` or `}`", "1\0"),
    ("NUL inside a string", '{"version": "a\0b"}', "control character (\\u0000-\\u001F) found while parsing a string",
     "a\0"),
    ("unit separator inside a string", '{"version": "a\x1fb"}',
     "control character (\\u0000-\\u001F) found while parsing a string", "a\x1f"),
    ("unknown escape", '{"version": "é\\q"}', "invalid escape", "\\q"),
    ("no hex digit in an escape", '{"version": "\\u12G4"}', "invalid escape", "\\u12G"),
    ("lone trailing surrogate", '{"version": "\\uDC00"}', "lone leading surrogate in hex escape", "\\uDC00"),
    ("leading surrogate, plain character", '{"version": "\\uD800x"}', "unexpected end of hex escape", "\\uD800x"),
    ("leading surrogate, other escape", '{"version": "\\uD800\\n"}', "unexpected end of hex escape", "\\uD800\\n"),
    ("leading surrogate, no trailing one", '{"version": "\\uD800\\u0041"}', "lone leading surrogate in hex escape",
     "\\uD800\\u0041"),
    ("leading surrogate at the end", '{"version": "\\uD800', "EOF while parsing a string", None),
    ("surrogate pair", '{"version": "\\uD83D\\uDE00"}', 'invalid type: string "😀", expected u32', '\\uDE00"'),
]


@pytest.mark.parametrize("text, message, where_", [c[1:] for c in READER_CASES], ids=[c[0] for c in READER_CASES])
def test_reader_messages_and_positions(text, message, where_):
    assert ast_message(text) == message + position(text, offset_of(text, where_))


def test_a_lone_surrogate_in_the_python_str_has_no_text_to_read():
    assert ast_message('{"version": "a\ud800"}') == (
        "payload.native_program_json must be a string: UnicodeEncodeError: 'utf-8' codec can't encode character "
        "'\\ud800' in position 14: surrogates not allowed")


@pytest.mark.parametrize("ensure_ascii", [True, False], ids=["escaped", "raw"])
def test_found_strings_stand_in_quoted_form(ensure_ascii):
    # The same text, written with JSON escapes or as raw UTF-8, is found alike.
    value = "q\"b\\\t\0\x01é\u0301'😀"
    text = '{"version": ' + json.dumps(value, ensure_ascii=ensure_ascii) + "}"
    assert ast_message(text) == (
        'invalid type: string "q\\"b\\\\\\t\\0\\u{1}é\\u{301}\'😀", expected u32' + position(text, len(text.encode()) - 1))


# --- the nesting allowance ---------------------------------------------------

def test_nesting_counts_from_the_root():
    # Root, statements, statement and payload take levels 1 to 4; the arrays
    # of a stray payload member start at level 5.
    def text(depth):
        return with_raw(step_doc(statement("RUN", "@P@")), P='{"tag": "run", "x": ' + "[" * depth + "]" * depth + "}")

    read = text(123)
    assert ast_message(read) == "unknown field `x`, there are no fields" + position(read, after(read, "]" * 123 + "}"))
    refused = text(124)
    first = refused.index("[[[")
    assert ast_message(refused) == "recursion limit exceeded" + position(refused, first + 124)


def nots(operand, count):
    for _ in range(count):
        operand = not_(operand)
    return operand


def test_nesting_in_a_where_condition():
    # Each NOT is one level and the name's span lies one below the name: 121
    # of them are read (and run), the 122nd is refused at that span's brace.
    table = pa.table({"x": [0, 1, 2]})
    result = run_text(json.dumps(step_doc(where(nots("x", 121)))), {"in": table})
    assert read_outputs(result)["OUT"].to_pydict() == {"x": [0]}

    refused = json.dumps(step_doc(where(nots("x", 122))))
    brace = refused.index("{", refused.index('{"tag": "name"') + 1)
    assert ast_message(refused) == "recursion limit exceeded" + position(refused, brace + 1)


def test_nesting_in_an_output_where_option():
    # Root 1, the options map 2, the options record 3: the condition starts
    # at level 4, so 123 NOT nodes over a missing-value test are read.
    def doc(count):
        condition = where_null("x")
        for _ in range(count):
            condition = where_not(condition)
        return json.dumps(step_doc(effective_output_options={"OUT": dataset_options(where=condition)}))

    result = run_text(doc(123), {"in": pa.table({"x": [1, None, 3]})})
    assert read_outputs(result)["OUT"].to_pydict() == {"x": [1, 3]}

    refused = doc(124)
    brace = refused.rindex('{"kind": "null"')
    assert ast_message(refused) == "recursion limit exceeded" + position(refused, brace + 1)


# --- number classes by context -------------------------------------------------

@pytest.mark.parametrize(
    "lexeme, message",
    [
        ("-0", "invalid type: floating point `-0.0`, expected u32"),
        ("1.0", "invalid type: floating point `1.0`, expected u32"),
        ("4294967296", "invalid value: integer `4294967296`, expected u32"),
        ("18446744073709551615", "invalid value: integer `18446744073709551615`, expected u32"),
        ("18446744073709551616", "invalid type: floating point `1.8446744073709552e19`, expected u32"),
        ("-9223372036854775809", "invalid type: floating point `-9.223372036854776e18`, expected u32"),
    ],
)
def test_numbers_as_version(lexeme, message):
    text, end = raw_offset(step_doc(version="@V@"), "V", lexeme)
    assert ast_message(text) == message + position(text, end)


def test_largest_version_is_read_then_refused():
    text = with_raw(step_doc(version="@V@"), V="4294967295")
    assert ast_message(text) == "unsupported typed payload version 4294967295; expected 1"


@pytest.mark.parametrize(
    "lexeme, message",
    [
        ("-0", "invalid type: floating point `-0.0`, expected usize"),
        ("1.0", "invalid type: floating point `1.0`, expected usize"),
        ("-1", "invalid value: integer `-1`, expected usize"),
        ("4294967296", None),
        ("18446744073709551615", None),
        ("18446744073709551616", "invalid type: floating point `1.8446744073709552e19`, expected usize"),
        ("-9223372036854775809", "invalid type: floating point `-9.223372036854776e18`, expected usize"),
    ],
)
def test_numbers_as_a_span_field(lexeme, message):
    doc = step_doc(assign("y", 1, span=span(end="@E@")))
    text, end = raw_offset(doc, "E", lexeme)
    if message is None:
        assert read_outputs(run_text(text, {"in": X15}))["OUT"].to_pydict() == {"x": [1.5], "y": [1]}
    else:
        assert ast_message(text) == message + position(text, end)


@pytest.mark.parametrize(
    "lexeme, outcome",
    [
        ("-0", TYPED_INTEGER_MISMATCH),
        ("1.0", TYPED_INTEGER_MISMATCH),
        ("2", [2, 3]),
        ("4294967296", []),
        ("18446744073709551615", "FIRSTOBS value 18446744073709551615 is outside the native i64 range"),
        ("18446744073709551616", TYPED_INTEGER_MISMATCH),
        ("-9223372036854775809", TYPED_INTEGER_MISMATCH),
    ],
)
def test_numbers_as_firstobs(lexeme, outcome):
    doc = step_doc(effective_output_options={"OUT": dataset_options(firstobs="@F@")})
    text, end = raw_offset(doc, "F", lexeme)
    if isinstance(outcome, list):
        result = run_text(text, {"in": pa.table({"x": [1, 2, 3]})})
        assert read_outputs(result)["OUT"].column("x").to_pylist() == outcome
    elif outcome == TYPED_INTEGER_MISMATCH:
        # Reported where the options record stops reading: after the value.
        assert ast_message(text) == outcome + position(text, end)
    else:
        assert ast_message(text) == outcome  # lowering: no position


@pytest.mark.parametrize(
    "lexeme, operator, kept",
    [
        ("-0", "=", [0]),
        ("1.0", "=", [1]),
        ("4294967296", "=", [4294967296]),
        ("4294967296", "<", [-5, 0, 1]),
        ("18446744073709551615", "<", [-5, 0, 1, 4294967296]),
        ("18446744073709551615", "=", []),
        ("18446744073709551616", ">", []),
        ("-9223372036854775809", ">", [-5, 0, 1, 4294967296]),
    ],
)
def test_numbers_as_a_where_option_value(lexeme, operator, kept):
    doc = step_doc(effective_output_options={"OUT": dataset_options(where=where_cmp("x", operator, "@W@"))})
    result = run_text(with_raw(doc, W=lexeme), {"in": pa.table({"x": [-5, 0, 1, 4294967296]})})
    assert read_outputs(result)["OUT"].column("x").to_pylist() == kept


# --- tag regimes and the order of failures -------------------------------------

NESTED_ELSE_19 = json.dumps({"tag": "else", "action": {"tag": "statement", "statement": statement("RUN", {"tag": 19})}})

TAG_CASES = [
    # (id, kind, payload text, message, where: see offset_of; "payload" for
    #  just after the payload)
    ("unknown tag before a later syntax error", "ELSE", '{"tag": "Else", "x": [1,]}',
     "unknown variant `Else`, expected " + PAYLOAD_TAGS, '"Else"'),
    ("syntax error before a missing tag", "RUN", '{"x": [1,]}', "trailing comma", ",]"),
    ("syntax error before a bad member", "WHERE", '{"tag": "where", "bogus": 1, "x": [1,]}', "trailing comma", ",]"),
    ("missing tag", "RUN", '{"x": 1}', "missing field `tag`", "payload"),
    ("repeated tag", "DELETE", '{"tag": "delete", "tag": "delete"}', "duplicate field `tag`", ('"tag"', "last")),
    ("repeated tag before a later syntax error", "DELETE", '{"tag": "delete", "tag": "delete", "x": [1,]}',
     "duplicate field `tag`", ('"tag"', "last")),
    ("integer tag of a statement payload", "DELETE", '{"tag": 13}',
     "invalid type: integer `13`, expected variant identifier", "13"),
    ("null tag", "DELETE", '{"tag": null}', "invalid type: null, expected variant identifier", '"tag": null'),
    ("member failure found after the payload", "WHERE", '{"tag": "where", "condition": null}',
     "invalid type: null, expected internally tagged enum TypedExpression", "payload"),
    ("nested payload tag index past the end", "ELSE", NESTED_ELSE_19,
     "invalid value: integer `19`, expected variant index 0 <= i < 19", "payload"),
    ("nested expression tag is case-sensitive", "WHERE", '{"tag": "where", "condition": {"tag": "Name"}}',
     "unknown variant `Name`, expected one of `literal`, `name`, `unary`, `binary`, `call`, `subscript`, `concat`, "
     "`deferred`", "payload"),
]


@pytest.mark.parametrize("kind, payload_text, message, where_", [c[1:] for c in TAG_CASES],
                         ids=[c[0] for c in TAG_CASES])
def test_tag_regimes_and_failure_order(kind, payload_text, message, where_):
    text = with_raw(step_doc(statement(kind, "@P@")), P=payload_text)
    offset = after(text, payload_text) if where_ == "payload" else offset_of(text, where_)
    assert ast_message(text) == message + position(text, offset)


def test_variant_indexes_select_variants_inside_a_payload():
    # IF x > 1 THEN DELETE, with the expression, inline action and nested
    # payload tags written as indexes.
    x_by_index = {**name("x"), "tag": 1}
    condition = {**gt("x", 1), "left": x_by_index}
    then = {"tag": 0, "statement": statement("DELETE", {"tag": 13})}
    doc = step_doc(if_(condition))
    doc["statements"][1]["payload"]["then_action"] = then
    result = run_text(json.dumps(doc), {"in": pa.table({"x": [0, 1, 2, 3]})})
    assert read_outputs(result)["OUT"].to_pydict() == {"x": [0, 1]}


def test_a_repeated_key_in_a_free_map_keeps_the_later_value():
    # Records refuse a repeated key; the free maps take the later value.
    doc = step_doc(statement("RENAME", "@R@"))
    doc["effective_output_options"] = "@E@"
    keep_z, drop_z = json.dumps(dataset_options(keep=["z"])), json.dumps(dataset_options(drop=["z"]))
    text = with_raw(doc, R='{"tag": "rename", "rename_map": {"x": "a", "x": "b"}}',
                    E='{"OUT": ' + keep_z + ', "OUT": ' + drop_z + "}")
    result = run_text(text, {"in": pa.table({"x": [1], "z": [2]})})
    assert read_outputs(result)["OUT"].to_pydict() == {"b": [1]}


def test_where_kind_indexes_are_read_only_inside_payloads():
    condition = {"kind": 2, "operator": "and", "operands": [where_null("x", negated=True)]}
    # Inside a DATA statement's dataset reference the index 2 is "logical".
    inside = json.dumps(step_doc(data(dataset_ref("OUT", where=condition))))
    assert read_outputs(run_text(inside, {"in": X15}))["OUT"].to_pydict() == {"x": [1.5]}
    # An output target's own options are read from the text: a string only.
    top = json.dumps(step_doc(effective_output_options={"OUT": dataset_options(where=condition)}))
    assert ast_message(top) == "invalid type: integer `2`, expected variant identifier" + position(
        top, after(top, '"kind": 2'))


# --- records and unions written as arrays ------------------------------------

def test_array_forms_read_like_objects():
    s = [0, 1, 1, 1, None, None, "<dsl>"]
    set_stmt = ["SET", ["source", [["in", dataset_options(), s]], [None, None]], "set in;", s, None, []]
    assign_stmt = ["ASSIGN", ["assign", ["name", "y", s], ["binary", s, None, "+", ["name", s, None, "x"], num(1)]],
                   "y = x + 1;", s, None, []]
    root = [1, ["OUT"], "OUT", False, {"OUT": dataset_options()}, [set_stmt, assign_stmt]]
    result = run_text(json.dumps(root), {"in": X15})
    assert read_outputs(result)["OUT"].to_pydict() == {"x": [1.5], "y": [2.5]}


SPAN6 = "[0, 1, 1, 1, null, null]"
SPAN8 = '[0, 1, 1, 1, null, null, "s", 9]'
STATEMENT7 = '["RUN", {"tag": "run"}, "", ' + json.dumps(span()) + ", null, [], 1]"
ASSIGN1 = '["assign", ' + json.dumps({"tag": "name", "name": "y", "span": span()}) + "]"
SET_REF4 = '{"tag": "source", "refs": [["in", ' + json.dumps(dataset_options()) + ', ' + json.dumps(span()) + \
           ', 1]], "options": {"indsname_var": null, "end_var": null}}'

ARRAY_CASES = [
    # (id, text, message, where: see offset_of)
    ("root of five values", "[1, [], null, false, {}]",
     "invalid length 5, expected struct TypedAstPayload with 6 elements", None),
    ("root of seven values", "[1, [], null, false, {}, [], 7]", "trailing characters", "], 7"),
    ("root with a trailing comma", "[1, [], null, false, {}, [],]", "trailing comma", ",]"),
    ("statement span of six values", with_raw(step_doc(assign("y", 1, span="@S@")), S=SPAN6),
     "invalid length 6, expected struct TypedSpan with 7 elements", SPAN6),
    ("statement span of eight values", with_raw(step_doc(assign("y", 1, span="@S@")), S=SPAN8),
     "trailing characters", '"s", 9'),
    ("statement of seven values", with_raw(step_doc("@S@"), S=STATEMENT7), "trailing characters", "[], 1"),
    ("expression span of eight values", with_raw(step_doc(assign("y", name("x", span="@S@"))), S=SPAN8),
     "invalid length 8, expected 7 elements in sequence", '"name": "x"}}'),
    ("dataset reference of four values", with_raw(document([statement("SET", "@P@")]), P=SET_REF4),
     "invalid length 4, expected 3 elements in sequence", SET_REF4),
    ("assign payload without its value", with_raw(step_doc(statement("ASSIGN", "@P@")), P=ASSIGN1),
     "invalid length 1, expected struct variant TypedStatementPayload::Assign with 2 elements", ASSIGN1),
    ("delete payload with an element", with_raw(step_doc(statement("DELETE", "@P@")), P='["delete", 1]'),
     "invalid length 1, expected 0 elements in sequence", '["delete", 1]'),
]


@pytest.mark.parametrize("text, message, where_", [c[1:] for c in ARRAY_CASES], ids=[c[0] for c in ARRAY_CASES])
def test_array_form_lengths(text, message, where_):
    assert ast_message(text) == message + position(text, offset_of(text, where_))


# --- the quoted form in validation messages ----------------------------------

@pytest.mark.parametrize(
    "kind, quoted",
    [
        ('A"B', '"A\\"B"'),
        ("A\\B", '"A\\\\B"'),
        ("SET\t", '"SET\\t"'),
        ("SET\0", '"SET\\0"'),
        ("\x01SET", '"\\u{1}SET"'),
        ("E\u0301LSE", '"E\\u{301}LSE"'),
        ("IT'S", "\"IT'S\""),
        ("ÉTÉ", '"ÉTÉ"'),
        ("set", '"set"'),
        ("ELSE  IF", '"ELSE  IF"'),
    ],
)
def test_unknown_statement_kinds_stand_quoted(kind, quoted):
    text = json.dumps(step_doc(statement(kind, {"tag": "run"})))
    assert ast_message(text) == f"statements[1].kind has unknown statement kind {quoted}"


def test_an_option_key_stands_quoted_in_its_path():
    target = 'a"b\\é\u0301'
    doc = step_doc(output_targets=[target],
                   effective_output_options={target: dataset_options(where=where_not(where_cmp("x", "=", None)))})
    assert ast_message(json.dumps(doc)) == (
        'effective_output_options["a\\"b\\\\é\\u{301}"].where_expr.operand.value must be a JSON scalar')


# --- validation paths ----------------------------------------------------------

BAD_LINE = span(line=0)

VALIDATION_CASES = [
    ("a span deep in nested IF inline statements",
     [if_(gt("x", 0), then=if_(gt("x", 1), then=assign("y", add("x", name("z", span=BAD_LINE)))))],
     "statements[1].payload.then_action.statement.payload.then_action.statement.payload.value.right.span.line and "
     "statements[1].payload.then_action.statement.payload.then_action.statement.payload.value.right.span.column "
     "are 1-based"),
    ("a deferred ELSE action",
     [if_(gt("x", 0), then=assign("y", 1)), else_(inline_deferred("later", span=span(start=5, end=4)))],
     "statements[2].payload.action.span.end must not precede statements[2].payload.action.span.start"),
    ("a SET option's WHERE=",
     [set_("more", dataset_ref("other", where=where_or(where_null("x"), where_not(where_cmp("x", "=", [1])))))],
     "statements[1].payload.refs[1].options.where_expr.operands[1].operand.value must be a JSON scalar"),
    ("an array subscript",
     [assign("y", add(1, subscript("arr", name("i", span=span(end_line=0)))))],
     "statements[1].payload.value.right.index.span.end_line and statements[1].payload.value.right.index.span.end_column "
     "are 1-based"),
    ("an array element target's index",
     [assign(element_target("arr", call("f", name("i", origin=BAD_LINE))), 1)],
     "statements[1].payload.target.index.arguments[0].origin.line and "
     "statements[1].payload.target.index.arguments[0].origin.column are 1-based"),
    ("a DATA dataset's options", [data(dataset_ref("out", where=where_and()))],
     "statements[1].payload[0].options.where_expr.operands must not be empty for a logical WHERE expression"),
    ("a concatenation of one part", [assign("y", concat("x"))],
     "statements[1].payload.value.parts must contain at least two expressions"),
]


@pytest.mark.parametrize("statements, message", [c[1:] for c in VALIDATION_CASES], ids=[c[0] for c in VALIDATION_CASES])
def test_validation_paths(statements, message):
    assert ast_message(json.dumps(step_doc(*statements))) == message


def test_option_sets_are_validated_before_statements():
    doc = step_doc(assign("y", name("x", span=BAD_LINE)),
                   effective_output_options={"OUT": dataset_options(where=where_and())})
    assert ast_message(json.dumps(doc)) == (
        'effective_output_options["OUT"].where_expr.operands must not be empty for a logical WHERE expression')


# --- lowering ------------------------------------------------------------------

LOWERING_CASES = [
    ("FIRSTOBS of an output option set", [], {"OUT": dataset_options(firstobs=2**63)},
     "FIRSTOBS value 9223372036854775808 is outside the native i64 range"),
    ("OBS of a SET dataset", [set_(dataset_ref("more", obs=2**64 - 1))], None,
     "OBS value 18446744073709551615 is outside the native i64 range"),
    ("FIRSTOBS of an inline OUTPUT target", [if_(gt("x", 1), then=output_stmt(dataset_ref("OUT", firstobs=2**63)))],
     None, "FIRSTOBS value 9223372036854775808 is outside the native i64 range"),
    ("option sets before statements", [assign("y", num("1e5"))], {"OUT": dataset_options(obs=2**63)},
     "OBS value 9223372036854775808 is outside the native i64 range"),
    ("the first failing statement", [assign("y", missing()), assign("y", num("1.2.3")), assign("y", num("1e5"))], None,
     "invalid number literal: 1.2.3"),
    ("a missing-value lexeme deep in IF inline statements",
     [if_(gt("x", 0), then=if_(gt("x", 1), then=assign("y", literal("missing", ".A"))))], None,
     'invalid missing-value lexeme: ".A"'),
    ("a quoted string lexeme stands quoted", [assign("y", literal("string", "'a\tb"))], None,
     'invalid quoted string literal: "\'a\\tb"'),
    ("a subscript of a named constant", [assign("y", subscript("null", 1))], None,
     "typed subscript base must be a name"),
    ("the left operand's failure first", [assign("y", add(num("1e5"), num("1.2.3")))], None,
     "invalid numeric literal: 1e5"),
    ("a DO bound", [do("i", num("+1"), 3)], None, "invalid numeric literal: +1"),
    ("an array element target's index", [assign(element_target("arr", num("18446744073709551616")), 1)], None,
     "invalid integer literal: 18446744073709551616"),
]


@pytest.mark.parametrize("statements, options, message", [c[1:] for c in LOWERING_CASES],
                         ids=[c[0] for c in LOWERING_CASES])
def test_lowering_messages(statements, options, message):
    doc = step_doc(*statements, effective_output_options=options)
    assert ast_message(json.dumps(doc)) == message


# --- literals through real steps -----------------------------------------------

def valued(expression, text="y = value;"):
    """An assignment of ``expression`` whose snippet in messages is ``value``."""
    expression = {**expression, "span": span(start=4, end=9)}
    return assign("y", expression, display_text=text, span=span(start=0, end=len(text)))


LITERAL_CASES = [
    ("007", num("007"), pa.int64(), [7]),
    ("-0", num("-0"), pa.int64(), [0]),
    ("-0.0 is the float negative zero", call("cat", num("-0.0")), pa.string(), ["-0"]),
    ("-0 is the integer zero", call("cat", num("-0")), pa.string(), ["0"]),
    ("1.", num("1."), pa.float64(), [1.0]),
    (".5", num(".5"), pa.float64(), [0.5]),
    ("2^63 is kept exact", call("cat", num("9223372036854775808")), pa.string(), ["9223372036854775808"]),
    ("minus 2^63 folds into the smallest integer", neg(num("9223372036854775808")), pa.int64(), [-2**63]),
    ("minus folds twice", neg(neg(5)), pa.int64(), [5]),
    ("folding stops at the smallest integer", neg(neg(num("9223372036854775808"))), pa.float64(), [2.0**63]),
    ("'It''s' keeps its doubled quote", string("It''s"), pa.string(), ["It''s"]),
    ("8. as a string literal", literal("string", "8."), pa.string(), ["8."]),
    ("8. as a format", call("put", "x", fmt("8.")), pa.string(), ["2"]),
    ("8.2 as a format", call("put", "x", fmt("8.2")), pa.string(), ["1.50"]),
    ("best. as a format", call("put", "x", fmt("best.")), pa.string(), ["1.5"]),
    ("a concatenation of four parts", concat(string("a"), "x", num(7), missing()), pa.string(), ["a1.57"]),
]


@pytest.mark.parametrize("expression, arrow_type, values", [c[1:] for c in LITERAL_CASES],
                         ids=[c[0] for c in LITERAL_CASES])
def test_literals_reach_steps_as_their_values(expression, arrow_type, values):
    result = run_text(json.dumps(step_doc(valued(expression))), {"in": X15})
    y = read_outputs(result)["OUT"].column("y")
    assert y.type == arrow_type
    assert y.to_pylist() == values


@pytest.mark.parametrize(
    "expression, message",
    [
        (num("-9223372036854775809"), "invalid integer literal: -9223372036854775809"),
        (num("1e5"), "invalid numeric literal: 1e5"),
        (num("1.2.3"), "invalid number literal: 1.2.3"),
        (neg(num("1e5")), "invalid numeric literal: 1e5"),
    ],
)
def test_literals_that_do_not_convert(expression, message):
    assert ast_message(json.dumps(step_doc(valued(expression)))) == message


def test_best12_names_an_unknown_format():
    result = run_text(json.dumps(step_doc(valued(call("put", "x", fmt("best12."))))), {"in": X15})
    d = diagnostic(result)
    assert (d["code"], d["location"], d["message"]) == (
        "RUNTIME_EXPRESSION_EVALUATION_ERROR", "statement",
        "Vorn statement execution failed: assignment expression failed: 'value': Unsupported format: best12")


def test_a_deferred_expression_fails_with_its_cause_when_evaluated():
    result = run_text(json.dumps(step_doc(valued(deferred_expr("not typed here", display_text="z ~ 1")))),
                      {"in": X15})
    assert diagnostic(result)["message"] == (
        "Vorn statement execution failed: assignment expression failed: 'z ~ 1': not typed here")


def test_a_concatenation_of_200000_parts_is_read_converted_and_evaluated():
    parts = 200_000
    # One name per part: the converted tree leans left, one call per part.
    doc = step_doc(assign("y", concat(*(["x"] * (parts - 1) + [string("!")]))))
    result = run_text(json.dumps(doc, separators=(",", ":")), {"in": pa.table({"x": ["ab"]})})
    y = read_outputs(result)["OUT"].column("y").to_pylist()
    assert y == ["ab" * (parts - 1) + "!"]
