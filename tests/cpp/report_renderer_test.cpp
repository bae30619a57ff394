/*
 * Checks write_report by rendering reports built from one template and comparing the output, with
 * colour escapes stripped, against drawn layouts. It also checks the colour codes, the heading
 * form, appending to the buffer, refusal of oversized drawings and, over random inputs, that any
 * successful output is valid UTF-8 ending in a line break. sample_report fixes the source id, code
 * and message, so each case varies only the location, labels and notes. The parametrised suites
 * feed GoldenCase and KindCase values through TEST_P, and each golden instance is named after its
 * case.
 */
#include "report_renderer/report.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

#include "unicode/unicode_text.h"

namespace tarnvel::report {
namespace {

// Removes every escape of the form ESC [ digits-and-semicolons m, so golden strings compare only
// the glyph layout. The regex is static and is compiled once for all calls.
std::string without_colours(const std::string& text) {
  static const std::regex escape("\x1b\\[[0-9;]*m");
  return std::regex_replace(text, escape, "");
}

// Fills every field a test doesn't vary with fixed values, so each heading reads E7 with the same
// message and each location row names step.tv. The kind is left at its default, which the golden
// headings and the append test show is drawn as error.
Report sample_report(CharRange location, std::vector<Label> labels, std::vector<std::string> notes = {}) {
  Report report;
  report.source_id = "step.tv";
  report.code = "E7";
  report.message = "what went wrong";
  report.location = location;
  report.labels = std::move(labels);
  report.notes = std::move(notes);
  return report;
}

// One layout case: the source text, the location and label ranges as byte offsets into that text,
// the notes, and the drawing expected once colours are removed. name becomes the instance name, so
// it must only hold characters gtest accepts in a test name.
struct GoldenCase {
  const char* name;
  std::string text;
  CharRange location;
  std::vector<Label> labels;
  std::vector<std::string> notes;
  std::string expected;  // without colour codes
};

class ReportGolden : public ::testing::TestWithParam<GoldenCase> {};

// The write must succeed before its layout is compared; out starts empty, so the drawing is the
// whole of it.
TEST_P(ReportGolden, DrawsTheExpectedLayout) {
  const GoldenCase& c = GetParam();
  std::string out;
  ASSERT_TRUE(write_report(sample_report(c.location, c.labels, c.notes), c.text, out).ok());
  EXPECT_EQ(without_colours(out), c.expected);
}

const std::vector<GoldenCase> kGoldenCases = {
    {"single_label", "data out;\n  x = y + 1;\nrun;\n", {12, 13}, {{{12, 13}, "assigned here"}}, {},
     R"txt(error[E7]: what went wrong
   ╭─[ step.tv:2:3 ]
   │
 2 │   x = y + 1;
   │   ┬
   │   ╰── assigned here
───╯
)txt"},
    {"labels_on_one_line_rightmost_first", "  total = price * qty;", {2, 3},
   {{{10, 15}, "price"}, {{18, 21}, "quantity"}, {{2, 7}, "total"}}, {},
     R"txt(error[E7]: what went wrong
   ╭─[ step.tv:1:3 ]
   │
 1 │   total = price * qty;
   │   ──┬──   ──┬──   ─┬─
   │     │       │      ╰─── quantity
   │     │       ╰────────── price
   │     ╰────────────────── total
───╯
)txt"},
    {"nested_labels_and_shared_anchor", "  x = y + zed;", {2, 3},
   {{{2, 14}, "statement"}, {{6, 7}, "name"}, {{6, 7}, "same place"}}, {},
     R"txt(error[E7]: what went wrong
   ╭─[ step.tv:1:3 ]
   │
 1 │   x = y + zed;
   │   ────┬┬──────
   │       │╰──────── statement
   │       ├───────── name
   │       ╰───────── same place
───╯
)txt"},
    {"label_without_message_is_only_underlined", "let a = 1;", {4, 5}, {{{4, 5}, std::nullopt}, {{8, 9}, "value"}}, {},
     R"txt(error[E7]: what went wrong
   ╭─[ step.tv:1:5 ]
   │
 1 │ let a = 1;
   │     ─   ┬
   │         ╰── value
───╯
)txt"},
    {"multi_line_label_with_arrows", "do;\n  x = 1;\nend;\nrun;\n", {0, 1}, {{{0, 16}, "the block"}}, {},
     R"txt(error[E7]: what went wrong
   ╭─[ step.tv:1:1 ]
   │
 1 │ ╭─▶ do;
 2 │ │     x = 1;
 3 │ │   end;
   │ ├─────┘
   │ ╰──────── the block
───╯
)txt"},
    {"multi_line_label_from_and_to_mid_line", "  if x then do;\na\nb\nc\nd\ne\n  end; run;\n", {12, 13},
   {{{12, 31}, "from here to there"}}, {},
     R"txt(error[E7]: what went wrong
   ╭─[ step.tv:1:13 ]
   │
 1 │       if x then do;
   │ ╭───────────────┘
   ┆ ┆
 7 │ │     end; run;
   │ ├───────┘
   │ ╰────────── from here to there
───╯
)txt"},
    {"crossing_margin_lines_leave_a_gap", "l1 aaaa\nl2 bbbb\nl3 cccc\nl4 dddd\nl5 eeee\nl6 ffff\nl7 gggg\n", {0, 1},
   {{{0, 44}, "outer"}, {{19, 55}, "overlapping"}}, {},
     R"txt(error[E7]: what went wrong
   ╭─[ step.tv:1:1 ]
   │
 1 │ ╭───▶ l1 aaaa
 2 │ │     l2 bbbb
 3 │ │     l3 cccc
   │ │ ╭──────┘
 4 │ │ │   l4 dddd
 5 │ │ │   l5 eeee
 6 │ │ │   l6 ffff
   │ ├─│──────┘
   │ ╰─│───────── outer
 7 │   ├─▶ l7 gggg
   │   ╰───── overlapping
───╯
)txt"},
    {"tabs_expand_to_the_next_stop_of_four", "\tx\ty = 1;", {3, 4}, {{{3, 4}, "after two tabs"}, {{0, 1}, "tab"}}, {},
     R"txt(error[E7]: what went wrong
   ╭─[ step.tv:1:4 ]
   │
 1 │     x   y = 1;
   │ ─┬──    ┬
   │  │      ╰── after two tabs
   │  ╰───────── tab
───╯
)txt"},
    {"wide_and_combining_characters", "h\xC3\xA9llo \xE6\x97\xA5\xE6\x9C\xAC e\xCC\x81t\xC3\xA9", {6, 8},
   {{{6, 8}, "wide"}, {{9, 11}, "with accent"}}, {},
     R"txt(error[E7]: what went wrong
   ╭─[ step.tv:1:7 ]
   │
 1 │ héllo 日本 été
   │       ─┬── ┬
   │        │   ╰── with accent
   │        ╰────── wide
───╯
)txt"},
    {"ranges_past_the_end_or_reversed", "abcdefgh", {UINT64_MAX, UINT64_MAX},
   {{{UINT64_MAX, UINT64_MAX}, "past the end"}, {{5, 2}, "reversed"}, {{3, 3}, "empty"}}, {},
     R"txt(error[E7]: what went wrong
   ╭─[ step.tv:1:9 ]
   │
 1 │ abcdefgh
   │    ┬ ┬  ┬
   │    │ │  ╰── past the end
   │    │ ╰───── reversed
   │    ╰─────── empty
───╯
)txt"},
    {"empty_text", "", {0, 1}, {{{0, 1}, "nothing here"}}, {},
     R"txt(error[E7]: what went wrong
   ╭─[ step.tv:1:1 ]
   │
 1 │
   │ ┬
   │ ╰── nothing here
───╯
)txt"},
    {"controls_are_made_visible", "a\x1b[31mb\x01\r\nnext", {7, 8}, {{{7, 8}, "bell\x07 and\ttab"}}, {},
     R"txt(error[E7]: what went wrong
   ╭─[ step.tv:1:8 ]
   │
 1 │ a␛[31mb␁
   │        ┬
   │        ╰── bell␇ and   tab
───╯
)txt"},
    {"notes_and_multi_line_messages", "x = 1;\ny = 2;\n", {0, 1},
   {{{0, 1}, "first line\nsecond line"}, {{7, 8}, "other"}}, {"one note", "a note\nover two lines"},
     R"txt(error[E7]: what went wrong
   ╭─[ step.tv:1:1 ]
   │
 1 │ x = 1;
   │ ┬
   │ ╰── first line
   │     second line
 2 │ y = 2;
   │ ┬
   │ ╰── other
   │
   │ note: one note
   │ note: a note
   │       over two lines
───╯
)txt"},
    {"crlf_line_breaks", "a = 1;\r\nb = 2;\r\n", {8, 9}, {{{8, 9}, "b"}, {{6, 8}, "line break"}}, {},
     R"txt(error[E7]: what went wrong
   ╭─[ step.tv:2:1 ]
   │
 1 │ a = 1;
   │       ┬
   │       ╰── line break
 2 │ b = 2;
   │ ┬
   │ ╰── b
───╯
)txt"},
    {"lines_far_apart_get_a_gap_row", "one\ntwo\nthree\nfour\nfive\nsix\nseven\neight\nnine\nten\neleven\n", {0, 3},
   {{{0, 3}, "first"}, {{54, 60}, "last"}}, {},
     R"txt(error[E7]: what went wrong
    ╭─[ step.tv:1:1 ]
    │
  1 │ one
    │ ─┬─
    │  ╰─── first
    ┆
 11 │ eleven
    │      ┬─
    │      ╰─── last
────╯
)txt"},
};

// Names instances by case name, so a failure is reported as, for example, single_label rather than
// by index.
INSTANTIATE_TEST_SUITE_P(Layouts, ReportGolden, ::testing::ValuesIn(kGoldenCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Expected escape prefixes for one kind: heading is the first line's coloured start up to and
// including the code, and label is the prefix that opens both the marked text and the connector.
struct KindCase {
  ReportKind kind;
  const char* heading;
  const char* label;
};

class ReportColours : public ::testing::TestWithParam<KindCase> {};

// Compares the raw output. The first line must be the heading prefix, a reset, then the message.
// The marked character x and the connector must each sit between the kind's label prefix and a
// reset. The gutter number uses the same prefix whatever the kind.
TEST_P(ReportColours, HeadingAndLabelsTakeTheKindColour) {
  const KindCase& c = GetParam();
  Report report = sample_report({0, 1}, {{{0, 1}, "here"}});
  report.kind = c.kind;
  std::string out;
  ASSERT_TRUE(write_report(report, "x = 1;", out).ok());
  EXPECT_EQ(out.substr(0, out.find('\n')), std::string(c.heading) + "\x1b[0m: what went wrong");
  EXPECT_NE(out.find(std::string(c.label) + "x\x1b[0m"), std::string::npos);       // the marked text
  EXPECT_NE(out.find(std::string(c.label) + "╰──\x1b[0m here"), std::string::npos);  // the connector
  EXPECT_NE(out.find("\x1b[90m 1 │\x1b[0m"), std::string::npos);                    // the gutter
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ReportColours,
    ::testing::Values(KindCase{ReportKind::Error, "\x1b[1;31merror[E7]", "\x1b[31m"},
                      KindCase{ReportKind::Warning, "\x1b[1;33mwarning[E7]", "\x1b[33m"},
                      KindCase{ReportKind::Advice, "\x1b[1;36madvice[E7]", "\x1b[36m"}));

// Uses a label over all three lines, a nested label and a note, so margin, connector and note rows
// all appear. Walking the output line by line, every line must end with a line break. On any line
// holding an escape, the last escape must be the reset, so no colour carries into the next line.
TEST(ReportRenderer, EveryLineResetsItsColours) {
  Report report = sample_report({0, 1}, {{{0, 9}, "block"}, {{2, 3}, "inner"}}, {"a note"});
  std::string out;
  ASSERT_TRUE(write_report(report, "ab\ncd\nef\n", out).ok());
  size_t begin = 0;
  while (begin < out.size()) {
    const size_t end = out.find('\n', begin);
    ASSERT_NE(end, std::string::npos) << "the report ends with a line break";
    const std::string line = out.substr(begin, end - begin);
    const size_t last_escape = line.rfind('\x1b');
    if (last_escape != std::string::npos) {
      // The four bytes are ESC [ 0 m. A reset with parameters, or any other escape placed last,
      // fails here.
      EXPECT_EQ(line.substr(last_escape, 4), "\x1b[0m") << line;
    }
    begin = end + 1;
  }
}

// With an empty code the bracketed part is dropped, and the heading becomes just the kind and the
// message.
TEST(ReportRenderer, CodeIsLeftOutWhenEmpty) {
  Report report = sample_report({0, 1}, {{{0, 1}, std::nullopt}});
  report.code = "";
  std::string out;
  ASSERT_TRUE(write_report(report, "x", out).ok());
  EXPECT_TRUE(without_colours(out).starts_with("error: what went wrong\n"));
}

// write_report appends rather than clearing. The earlier text survives, and the coloured heading
// follows right after it.
TEST(ReportRenderer, AppendsToWhatTheBufferHolds) {
  std::string out = "before\n";
  ASSERT_TRUE(write_report(sample_report({0, 1}, {{{0, 1}, "x"}}), "x", out).ok());
  EXPECT_TRUE(out.starts_with("before\n\x1b[1;31merror[E7]"));
}

// Byte 1 is ill-formed UTF-8. The line must show the replacement character in its place, and the
// marker must still fall under it, one column after the a.
TEST(ReportRenderer, IllFormedSourceBytesAreDrawnAsReplacementCharacters) {
  std::string out;
  ASSERT_TRUE(write_report(sample_report({1, 2}, {{{1, 2}, "bad byte"}}), "a\xFF" "b", out).ok());
  EXPECT_TRUE(unicode::is_valid_utf8(out));
  EXPECT_NE(without_colours(out).find(" 1 │ a\xEF\xBF\xBD" "b\n   │  ┬\n"), std::string::npos);
}

// The text is a single 2^21-byte line. It is refused with the label on its first byte and with the
// label on its last byte.
TEST(ReportRenderer, RefusesLinesTooWideToDraw) {
  const std::string long_line(size_t{1} << 21, 'x');
  for (const CharRange range : {CharRange{0, 1}, CharRange{(size_t{1} << 21) - 1, size_t{1} << 21}}) {
    std::string out;
    EXPECT_FALSE(write_report(sample_report(range, {{range, "far"}}), long_line, out).ok());
  }
}

TEST(ReportRenderer, RefusesReportsTooLargeToDraw) {
  // Thousands of labels with long messages on one line grow the drawing
  // quadratically; the size bound stops it.
  std::string text(4000, 'x');
  std::vector<Label> labels;
  // 4000 one-byte labels, each with a 200-byte message, all on one 4000-byte line.
  for (uint64_t i = 0; i < 4000; ++i) labels.push_back({{i, i + 1}, std::string(200, 'm')});
  std::string out;
  EXPECT_FALSE(write_report(sample_report({0, 1}, labels), text, out).ok());
}

// Line N holds "line N-1" and has a label on its first three bytes, and one more label covers the
// whole text. The 200 line numbers need a three-digit gutter, visible in "200 │" and in the
// five-column bottom rule that closes the drawing.
TEST(ReportRenderer, ManyLabelsOverManyLinesStillDraw) {
  std::string text;
  std::vector<Label> labels;
  for (uint64_t line = 0; line < 200; ++line) {
    labels.push_back({{text.size(), text.size() + 3}, "label " + std::to_string(line)});
    text += "line " + std::to_string(line) + "\n";
  }
  labels.push_back({{0, text.size()}, "everything"});
  std::string out;
  ASSERT_TRUE(write_report(sample_report({0, 1}, labels), text, out).ok());
  const std::string plain = without_colours(out);
  EXPECT_NE(plain.find("200 │ ├─▶ line 199\n"), std::string::npos);
  EXPECT_NE(plain.find("\n     │ ╰──────── everything\n─────╯\n"), std::string::npos);
}

// Random texts (with multi-byte, wide, combining, control and ill-formed
// bytes) and random ranges (empty, reversed, past the end, near 2^64): the
// renderer must always succeed or refuse, and its output is valid UTF-8
// that ends with a line break.
TEST(ReportRenderer, RandomTextsAndRangesAlwaysGiveValidText) {
  const std::vector<std::string> fragments = {"a", "b ", "\n", "\r\n", "\t", "\xC3\xA9", "\xE6\x97\xA5", "e\xCC\x81",
                                           "\xF0\x9F\x98\x80", "\x1b", "\x01", "\xFF", "\xE2\x80\xAE", "  ", ";"};
  std::mt19937_64 random(20240611);
  // Draws an offset: in about one case in six it lies within 2 of UINT64_MAX, in one in six it
  // lies from the end up to 3 past it, and otherwise it lies anywhere in 0 to size + 1. Ranges are
  // therefore often empty, reversed or out of bounds. The modulus size + 2 is never zero, even for
  // an empty text.
  auto pick_offset = [&](uint64_t size) -> uint64_t {
    switch (random() % 6) {
      case 0:
        return UINT64_MAX - random() % 3;
      case 1:
        return size + random() % 4;
      default:
        return random() % (size + 2);
    }
  };
  for (int round = 0; round < 1500; ++round) {
    std::string text;
    const size_t fragment_count = random() % 40;
    for (size_t i = 0; i < fragment_count; ++i) text += fragments[random() % fragments.size()];
    std::vector<Label> labels;
    const size_t label_count = random() % 6;
    for (size_t i = 0; i < label_count; ++i) {
      std::optional<std::string> message;
      if (random() % 3 != 0) message = fragments[random() % fragments.size()] + "msg";
      labels.push_back({{pick_offset(text.size()), pick_offset(text.size())}, message});
    }
    // The note carries an ill-formed byte too, so notes are also covered by the UTF-8 check.
    Report report = sample_report({pick_offset(text.size()), pick_offset(text.size())}, labels, {"n\xFF"});
    // Picks one of the first three enumerator values of ReportKind.
    report.kind = static_cast<ReportKind>(random() % 3);
    std::string out;
    // Refusing is an allowed outcome; only successful output is checked.
    if (!write_report(report, text, out).ok()) continue;
    ASSERT_TRUE(unicode::is_valid_utf8(out)) << "round " << round;
    ASSERT_TRUE(out.ends_with("\n")) << "round " << round;
  }
}

}  // namespace
}  // namespace tarnvel::report
