import random
import re

import pyarrow as pa
import pytest

import tarnvel_native as tn
from steps import execute
from typed_program import set_

render = tn.render_diagnostics_pellora

ANSI = re.compile(r"\x1b\[[0-9;]*m")


def plain(text):
    return ANSI.sub("", text)


def one(diagnostic, **payload):
    return render({"diagnostics": [diagnostic], **payload})


class DictSub(dict):
    pass


class ListSub(list):
    pass


# --- reading -----------------------------------------------------------------


def test_missing_diagnostics_is_a_value_error():
    with pytest.raises(ValueError) as info:
        render({"source_text": "x"})
    assert str(info.value) == "payload.diagnostics is required"


@pytest.mark.parametrize(
    "payload, error, where",
    [
        ({"diagnostics": None}, TypeError, "payload.diagnostics"),
        ({"diagnostics": ({"code": "C"},)}, TypeError, "payload.diagnostics"),
        ({"diagnostics": ["error[C]: m"]}, TypeError, "payload.diagnostics[0]"),
        ({"diagnostics": [None]}, TypeError, "payload.diagnostics[0]"),
        ({"diagnostics": [{"labels": None}]}, TypeError, "payload.diagnostics[0].labels"),
        ({"diagnostics": [{"labels": [["span"]]}]}, TypeError, "payload.diagnostics[0].labels[0]"),
        ({"diagnostics": [{"labels": [{"kind": 1}]}]}, TypeError, "payload.diagnostics[0].labels[0].kind"),
        ({"diagnostics": [{"labels": [{"span": [0, 1]}]}]}, TypeError, "payload.diagnostics[0].labels[0].span"),
        ({"diagnostics": [{"notes": "a note"}]}, TypeError, "payload.diagnostics[0].notes"),
        ({"diagnostics": [{"notes": None}]}, TypeError, "payload.diagnostics[0].notes"),
        ({"diagnostics": [{"notes": ["ok", 3]}]}, TypeError, "payload.diagnostics[0].notes[1]"),
        ({"diagnostics": [{"code": 42}]}, TypeError, "payload.diagnostics[0].code"),
        ({"diagnostics": [{"message": b"bytes"}]}, TypeError, "payload.diagnostics[0].message"),
        ({"diagnostics": [{"source_text": ["x"]}]}, TypeError, "payload.diagnostics[0].source_text"),
        ({"diagnostics": [{"span": {"line": -1}}]}, OverflowError, "payload.diagnostics[0].span.line"),
        ({"diagnostics": [{"span": {"end_column": -5}}]}, OverflowError, "payload.diagnostics[0].span.end_column"),
        ({"diagnostics": [{"span": {"start": 2**64}}]}, OverflowError, "payload.diagnostics[0].span.start"),
        ({"diagnostics": [{"span": {"end": 1.0}}]}, TypeError, "payload.diagnostics[0].span.end"),
        ({"diagnostics": [{"span": {"source_id": 7}}]}, TypeError, "payload.diagnostics[0].span.source_id"),
        ({"diagnostics": [{"span": "0..1"}]}, TypeError, "payload.diagnostics[0].span"),
        ({"source_id": 1, "diagnostics": []}, TypeError, "payload.source_id"),
        ({"source_text": b"x", "diagnostics": []}, TypeError, "payload.source_text"),
    ],
)
def test_reading_errors(payload, error, where):
    with pytest.raises(error) as info:
        render(payload)
    assert str(info.value).startswith(where + ": ")


def test_text_without_utf8_form_raises_the_codec_error():
    with pytest.raises(UnicodeEncodeError):
        one({"message": "lone \ud800 surrogate"})


def test_fields_are_read_in_order_and_the_first_error_wins():
    # "labels" is read before "code", and every entry before anything is drawn.
    with pytest.raises(TypeError, match=r"^payload\.diagnostics\[0\]\.labels: "):
        one({"code": 1, "labels": "x"})
    with pytest.raises(OverflowError, match=r"^payload\.diagnostics\[1\]\.span\.column: "):
        render({"diagnostics": [{"code": "FINE"}, {"span": {"column": -1}}]})


def test_none_counts_as_absent_for_texts_counts_and_spans():
    diagnostic = {key: None for key in ("code", "severity", "message", "location", "stage", "span", "source_text")}
    assert render({"source_id": None, "source_text": None, "diagnostics": [diagnostic]}) == "error[UNKNOWN]: "
    span = {key: None for key in ("start", "end", "line", "column", "end_line", "end_column", "source_id")}
    drawn = plain(one({"span": span, "labels": [{"span": None, "message": None, "kind": None}]}, source_text="ab"))
    assert "╭─[ <dsl>:1:1 ]" in drawn


def test_subclasses_of_dict_and_list_are_read():
    payload = DictSub(
        source_text="abc",
        diagnostics=ListSub([DictSub(code="C", span=DictSub(start=1, end=2), labels=ListSub([DictSub(message="m")]))]),
    )
    assert "╭─[ <dsl>:1:2 ]" in plain(render(payload))


# --- plain lines ---------------------------------------------------------------


@pytest.mark.parametrize(
    "diagnostic, expected",
    [
        ({"code": "PARSE_VORN_AST_DESERIALIZE_FAILED", "severity": "error", "location": "ast", "message": "bad json"},
         "error[PARSE_VORN_AST_DESERIALIZE_FAILED]: bad json (ast)"),
        ({"code": "C", "stage": "lower", "message": "m", "location": "where"}, "error[C] [stage: lower]: m (where)"),
        ({"code": "C", "stage": "lower", "message": "m"}, "error[C] [stage: lower]: m"),
        ({"code": "C"}, "error[C]: "),
        ({}, "error[UNKNOWN]: "),
        ({"code": "C", "message": "m", "notes": ["first", "second"]}, "error[C]: m\nnote: first\nnote: second"),
        ({"code": "C", "severity": "WARNING", "message": "m"}, "warning[C]: m"),
        ({"code": "C", "severity": "Note", "message": "m"}, "note[C]: m"),
        ({"code": "C", "severity": "INFO", "message": "m"}, "info[C]: m"),
        ({"code": "C", "severity": "fatal", "message": "m"}, "fatal[C]: m"),
        ({"code": "C", "severity": "ÉRREUR", "message": "m"}, "érreur[C]: m"),
        ({"code": "", "location": "", "message": "m"}, "error[]: m"),
    ],
)
def test_plain_lines(diagnostic, expected):
    assert one(diagnostic) == expected


# What a terminal would act on is shown as the drawn report shows it: C0
# controls and DEL as their control pictures, C1 controls, line separators and
# bidirectional controls as U+FFFD, tabs as spaces.
TITLE_OSC = "\x1b]0;owned\x07"
SHOWN_OSC = "\u241b]0;owned\u2407"


@pytest.mark.parametrize(
    "diagnostic, expected",
    [
        pytest.param({"code": "C", "message": "value " + TITLE_OSC + "\x1b[2J"},
                     "error[C]: value " + SHOWN_OSC + "\u241b[2J", id="escape-sequences-in-message"),
        pytest.param({"code": "C\nerror[FORGED]: x", "message": "m"}, "error[C\u240aerror[FORGED]: x]: m",
                     id="line-break-in-code"),
        pytest.param({"code": "C", "message": "one\r\ntwo\nthree"}, "error[C]: one\u240d\u240atwo\u240athree",
                     id="line-breaks-in-message"),
        pytest.param({"code": "C", "message": "m", "location": "at\x9b31m\u202eevil\u2028", "stage": "s\x00\x7f"},
                     "error[C] [stage: s\u2400\u2421]: m (at\ufffd31m\ufffdevil\ufffd)", id="c1-bidi-separator"),
        pytest.param({"code": "C", "severity": "WARN\x1bING", "message": "m"}, "warn\u241bing[C]: m", id="severity"),
        pytest.param({"code": "C", "message": "m", "notes": ["a\nnote: forged", "b\x1b[0m"]},
                     "error[C]: m\nnote: a\u240anote: forged\nnote: b\u241b[0m", id="notes"),
        pytest.param({"code": "C", "message": "a\tb"}, "error[C]: a   b", id="tab"),
        pytest.param({"code": "C", "message": "é 日本 😀 e\u0301"}, "error[C]: é 日本 😀 e\u0301", id="printable-kept"),
    ],
)
def test_plain_lines_show_control_characters_visibly(diagnostic, expected):
    assert one(diagnostic) == expected


def test_a_report_past_the_drawing_budget_shows_control_characters_visibly():
    big = {"code": "A", "message": "m", "span": {"start": 0, "end": 1}, "source_text": "x" * (1 << 20)}
    hostile = {"code": "B", "message": TITLE_OSC, "span": {"start": 0, "end": 1}, "source_text": "y"}
    text = render({"diagnostics": [big] * 80 + [hostile]})
    assert text.endswith("\nerror[B]: " + SHOWN_OSC)
    assert TITLE_OSC not in text


def test_an_execute_block_diagnostic_keeps_its_text_and_renders_visibly():
    name = "in" + TITLE_OSC
    result = execute([set_(name)], {"other": pa.table({"x": [1]})})
    (diagnostic,) = result["diagnostics"]
    assert diagnostic["message"].endswith(f"SET source '{name}'.")
    assert diagnostic["location"] == "dataset:" + name
    line = render({"diagnostics": [diagnostic]})
    assert "\x1b" not in line and "\x07" not in line
    assert line.endswith("'in" + SHOWN_OSC + "'. (dataset:in" + SHOWN_OSC + ")")


@pytest.mark.parametrize(
    "payload_text, diagnostic",
    [
        (None, {"code": "C", "message": "m", "span": {"start": 0, "end": 1}}),
        ("some text", {"code": "C", "message": "m"}),
        (None, {"code": "C", "message": "m", "labels": [{"span": {"start": 0}}], "source_text": None}),
    ],
    ids=["span_without_text", "text_without_span", "label_span_is_not_enough"],
)
def test_plain_line_without_text_or_span(payload_text, diagnostic):
    assert one(diagnostic, source_text=payload_text) == "error[C]: m"


def test_empty_list_gives_empty_text():
    assert render({"diagnostics": []}) == ""
    assert isinstance(render({"diagnostics": []}), str)


def test_outputs_are_joined_with_line_breaks():
    text = render(
        {
            "source_text": "x = 1;\n",
            "diagnostics": [
                {"code": "A", "message": "first"},
                {"code": "B", "message": "second", "span": {"start": 0, "end": 1}},
                {"code": "C", "message": "third"},
            ],
        }
    )
    first, rest = text.split("\n", 1)
    assert first == "error[A]: first"
    # The drawn report keeps its own final line break; the join adds one more.
    assert rest.endswith("───╯\x1b[0m\n\nerror[C]: third")
    assert plain(rest).startswith("error[B]: second\n")


def test_a_report_too_large_to_draw_falls_back_to_the_plain_line():
    text = "x" * (1 << 21)
    diagnostic = {"code": "C", "message": "m", "location": "ast", "span": {"start": (1 << 21) - 1, "end": 1 << 21}}
    assert one(diagnostic, source_text=text) == "error[C]: m (ast)"


# --- what is drawn ---------------------------------------------------------------


def location_of(text):
    match = re.search(r"╭─\[ (.*) \]", plain(text))
    return match.group(1)


def underline_rows(text):
    return [line for line in plain(text).split("\n") if line.startswith("   │ ") and set(line[5:]) <= set(" ─┬")]


@pytest.mark.parametrize(
    "text, start, end, location, underline",
    [
        ("abcdefghij", 5, 2, "1:6", "     ─"),
        ("abcdefghij", 12, 13, "1:11", "          ─"),
        ("abcdefghij", 0, 99, "1:1", "──────────"),
        ("abcdefghij", 3, 3, "1:4", "   ─"),
        ("abcdefghij", 2**64 - 1, 2**64 - 1, "1:11", "          ─"),
        ("abcdefghij", 4, 2**64 - 1, "1:5", "    ──────"),
        # 11 characters in 13 bytes: the byte bound leaves ranges past the
        # last character, which are drawn at the end of the text.
        ("héllo wörld", 12, 20, "1:12", "           ─"),
        ("héllo wörld", 1, 2, "1:2", " ─"),
        ("日本語", 8, 9, "1:4", "      ─"),
        ("日本語", 1, 2, "1:2", "  ──"),
    ],
)
def test_clamped_ranges(text, start, end, location, underline):
    drawn = one({"code": "C", "span": {"start": start, "end": end}}, source_text=text)
    assert location_of(drawn) == "<dsl>:" + location
    assert underline_rows(drawn) == ["   │ " + underline]


@pytest.mark.parametrize(
    "payload_id, span_id, label_id, shown",
    [
        (None, None, None, "<dsl>"),
        ("prog.tv", None, None, "<dsl>"),
        ("prog.tv", "", None, "prog.tv"),
        (None, "", None, "<dsl>"),
        ("prog.tv", "other.tv", "ignored.tv", "other.tv"),
    ],
)
def test_source_id_choice(payload_id, span_id, label_id, shown):
    span = {"start": 0, "end": 1}
    if span_id is not None:
        span["source_id"] = span_id
    label_span = {"start": 0, "end": 1}
    if label_id is not None:
        label_span["source_id"] = label_id
    drawn = one({"span": span, "labels": [{"span": label_span, "message": "m"}]}, source_id=payload_id, source_text="x")
    assert location_of(drawn) == shown + ":1:1"
    assert "ignored.tv" not in drawn


def test_labels_without_span_leave_the_default_label_without_message():
    drawn = plain(one({"code": "C", "span": {"start": 2, "end": 4}, "labels": [{"message": "lost"}, {}]}, source_text="abcdef"))
    assert "lost" not in drawn
    assert underline_rows(drawn) == ["   │   ──"]


def test_label_without_span_is_skipped_among_others():
    drawn = plain(
        one(
            {"span": {"start": 0, "end": 1}, "labels": [{"message": "lost"}, {"span": {"start": 4, "end": 5}, "message": "kept"}]},
            source_text="abcdef",
        )
    )
    assert "lost" not in drawn
    assert "   │     ╰── kept" in drawn
    assert underline_rows(drawn) == ["   │     ┬"]  # no default label on the span


def test_empty_label_message_and_any_kind():
    drawn = plain(one({"span": {"start": 0, "end": 1}, "labels": [{"span": {"start": 1, "end": 3}, "message": "", "kind": "whatever"}]}, source_text="abcd"))
    assert underline_rows(drawn) == ["   │  ──"]
    assert "╰" not in drawn


def test_own_source_text_wins_over_the_payloads():
    drawn = plain(one({"span": {"start": 0, "end": 3}, "source_text": "own text"}, source_text="payload text"))
    assert " 1 │ own text" in drawn


@pytest.mark.parametrize(
    "severity, heading",
    [
        ("error", "\x1b[1;31merror[C]"),
        ("WARNING", "\x1b[1;33mwarning[C]"),
        ("Note", "\x1b[1;36madvice[C]"),
        ("INFO", "\x1b[1;36madvice[C]"),
        ("fatal", "\x1b[1;31merror[C]"),
        ("warn", "\x1b[1;31merror[C]"),
        (" info", "\x1b[1;31merror[C]"),
    ],
)
def test_kind_from_severity(severity, heading):
    drawn = one({"code": "C", "severity": severity, "message": "m", "span": {"start": 0, "end": 1}}, source_text="x")
    assert drawn.startswith(heading + "\x1b[0m: m\n")


PROGRAM = "data out;\n\tset in;\n  x = y + 1;\nrun;\n"

FULL_REPORT = {
    "source_id": "prog.tv",
    "source_text": PROGRAM,
    "diagnostics": [
        {
            "code": "RUNTIME_EXPRESSION_EVALUATION_ERROR",
            "stage": "execute",
            "message": "Vorn statement execution failed: y is missing",
            "location": "statement:3",
            "span": {"start": 21, "end": 30, "source_id": ""},
            "labels": [
                {"span": {"start": 25, "end": 26}, "message": "never assigned"},
                {"span": {"start": 0, "end": 36}, "message": "in this step"},
                {"span": {"start": 11, "end": 14}, "message": "read here", "kind": "secondary"},
            ],
            "notes": ["assign y before use"],
        }
    ],
}


def test_drawn_report_golden_with_colours():
    expected = (
        "\x1b[1;31merror[RUNTIME_EXPRESSION_EVALUATION_ERROR]\x1b[0m: [stage: execute] Vorn statement execution failed: y is missing\n"
        "\x1b[90m   ╭─[\x1b[0m prog.tv:3:3 \x1b[90m]\x1b[0m\n"
        "\x1b[90m   │\x1b[0m\n"
        "\x1b[90m 1 │\x1b[0m \x1b[31m╭─▶ \x1b[0mdata out;\n"
        "\x1b[90m 2 │\x1b[0m \x1b[31m│   \x1b[0m    \x1b[31mset\x1b[0m in;\n"
        "\x1b[90m   │\x1b[0m \x1b[31m│       ─┬─\x1b[0m\n"
        "\x1b[90m   │\x1b[0m \x1b[31m│        ╰───\x1b[0m read here\n"
        "\x1b[90m 3 │\x1b[0m \x1b[31m│   \x1b[0m  x = \x1b[31my\x1b[0m + 1;\n"
        "\x1b[90m   │\x1b[0m \x1b[31m│         ┬\x1b[0m\n"
        "\x1b[90m   │\x1b[0m \x1b[31m│         ╰──\x1b[0m never assigned\n"
        "\x1b[90m 4 │\x1b[0m \x1b[31m├─▶ \x1b[0mrun;\n"
        "\x1b[90m   │\x1b[0m \x1b[31m╰─────\x1b[0m in this step\n"
        "\x1b[90m   │\x1b[0m\n"
        "\x1b[90m   │\x1b[0m \x1b[1mnote:\x1b[0m assign y before use\n"
        "\x1b[90m───╯\x1b[0m\n"
    )
    assert render(FULL_REPORT) == expected


def test_drawn_report_shows_tabs_as_four_columns():
    drawn = plain(render(FULL_REPORT))
    assert " 2 │ │       set in;\n   │ │       ─┬─\n" in drawn


@pytest.mark.parametrize(
    "interior, end, drawn_lines",
    [
        # Up to three lines inside a span are shown, longer runs become a gap row.
        (["  3 +", "  4 +", "  5 +"], 39, [" 3 │ │     3 +", " 4 │ │     4 +", " 5 │ │     5 +", " 6 │ ├─▶   6);"]),
        (["  3 +", "  4 +", "  5 +", "  6 +"], 45, ["   ┆ ┆", " 7 │ ├─▶   7);"]),
    ],
)
def test_multi_line_span_from_the_middle_of_a_line(interior, end, drawn_lines):
    last = "  %d);" % (len(interior) + 3)
    text = "\n".join(["a = 1;", "b = (2 +", *interior, last, "c = 3;", ""])
    span = {"start": 11, "end": end}
    drawn = plain(one({"code": "C", "message": "m", "span": span, "labels": [{"span": span, "message": "this sum"}]}, source_text=text))
    assert drawn == "\n".join(
        [
            "error[C]: m",
            "   ╭─[ <dsl>:2:5 ]",
            "   │",
            " 2 │     b = (2 +",
            "   │ ╭───────┘",
            *drawn_lines,
            "   │ ╰───── this sum",
            "───╯",
            "",
        ]
    )


# --- never a crash ------------------------------------------------------------------

FRAGMENTS = ["a", "bc", " ", "\n", "\r\n", "\t", "é", "日本", "e\u0301", "😀", "\x1b[31m", "\x00", "\u202e", ";", "\u2028"]


def random_offset(rng, size):
    choice = rng.randrange(6)
    if choice == 0:
        return 2**64 - 1 - rng.randrange(3)
    if choice == 1:
        return size + rng.randrange(5)
    return rng.randrange(size + 2)


def random_span(rng, size):
    span = {"start": random_offset(rng, size), "end": random_offset(rng, size)}
    if rng.random() < 0.2:
        span["source_id"] = rng.choice(["", "x.tv", "日本"])
    return span


def test_random_spans_and_texts_never_crash_and_give_valid_text():
    rng = random.Random(97531)
    for _ in range(400):
        text = "".join(rng.choice(FRAGMENTS) for _ in range(rng.randrange(30)))
        size = len(text.encode())
        diagnostics = []
        for _ in range(rng.randrange(1, 4)):
            diagnostic = {
                "code": rng.choice(["C", "", "日本\n"]),
                "severity": rng.choice(["error", "WARNING", "Note", "INFO", "fatal"]),
                "message": rng.choice(FRAGMENTS),
                "span": random_span(rng, size) if rng.random() < 0.9 else None,
                "labels": [
                    {"span": random_span(rng, size) if rng.random() < 0.9 else None, "message": rng.choice(["", "m", "\x1b", "a\nb"])}
                    for _ in range(rng.randrange(5))
                ],
                "notes": [rng.choice(FRAGMENTS) for _ in range(rng.randrange(3))],
            }
            if rng.random() < 0.2:
                diagnostic["source_text"] = rng.choice(FRAGMENTS)
            diagnostics.append(diagnostic)
        result = render({"source_text": text if rng.random() < 0.9 else None, "diagnostics": diagnostics})
        assert isinstance(result, str)
        result.encode("utf-8")  # no lone surrogates: the bytes were valid UTF-8
