/*
 * Splits the pattern texts of prxmatch() and prxchange() into expression, replacement template and
 * trailing flag letters, then compiles the expression with RE2. The expression is first rewritten
 * by translate_pattern (which takes the m flag), and RE2 compiles that engine text. When
 * compilation fails, the quoted part of the error is mapped back to the pattern as the program
 * wrote it. Both entry points share compile_expression, and prxchange then parses its template
 * against the compiled regex.
 */
#include "expressions/functions/prx_pattern.h"

#include <new>
#include <string>

#include "expressions/functions/prx_syntax.h"
#include "unicode/unicode_text.h"

namespace tarnvel {
namespace {

// The engine's error text, with the piece it quotes mapped back to the
// pattern as the program wrote it.
std::string engine_error_text(const re2::RE2& regex, const EnginePattern& engine, std::string_view expression) {
  std::string text = regex.error();
  // A too-large program gets the limit named in bytes (10 MiB gives 10485760).
  if (regex.error_code() == re2::RE2::ErrorPatternTooLarge) {
    return text + ": the compiled program exceeds the limit of " + std::to_string(kMaxCompiledPatternBytes) +
           " bytes";
  }
  const std::string& arg = regex.error_arg();
  // RE2 quotes the failing piece of the engine text at the end of its message; that suffix is
  // swapped for the matching piece of the program's own pattern.
  if (!arg.empty() && text.size() >= arg.size() && text.compare(text.size() - arg.size(), arg.size(), arg) == 0) {
    text.resize(text.size() - arg.size());
    text += pattern_piece(engine, expression, arg);
  }
  return text;
}

Result<std::shared_ptr<CompiledPrx>> compile_expression(std::string_view expression, const PrxFlags& flags,
                                                        std::string_view error_prefix) {
  auto engine = translate_pattern(expression, flags.multi_line);
  if (!engine.ok()) return fail(std::string(error_prefix) + engine.error());

  re2::RE2::Options options;
  options.set_encoding(re2::RE2::Options::EncodingUTF8);
  // Leftmost-first matching, as the header states, rather than the longest match.
  options.set_longest_match(false);
  options.set_log_errors(false);
  options.set_max_mem(kMaxCompiledPatternBytes);
  options.set_case_sensitive(!flags.case_insensitive);
  options.set_dot_nl(flags.dot_all);
  options.set_never_nl(false);

  // An allocation failure while RE2 builds the program becomes an error result instead of an
  // exception.
  try {
    auto compiled = std::make_shared<CompiledPrx>();
    compiled->regex = std::make_unique<re2::RE2>(re2::StringPiece(engine->text), options);
    if (!compiled->regex->ok())
      return fail(std::string(error_prefix) + engine_error_text(*compiled->regex, *engine, expression));
    return compiled;
  } catch (const std::bad_alloc&) {
    return fail(std::string(error_prefix) + "pattern too large - out of memory while compiling");
  }
}

}  // namespace

Result<PrxFlags> parse_prx_flags(std::string_view flags) {
  PrxFlags out;
  size_t pos = 0;
  while (pos < flags.size()) {
    // decode_next steps over one whole UTF-8 character, so an unsupported non-ASCII flag is
    // reported in full. Only ASCII letters are lowered, and a repeated flag is accepted.
    char32_t c = unicode::decode_next(flags, pos);
    if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
    switch (c) {
      case 'i': out.case_insensitive = true; break;
      case 'm': out.multi_line = true; break;
      case 's': out.dot_all = true; break;
      case 'x': out.extended = true; break;
      default: {
        std::string message = "Unsupported PRX flag: ";
        unicode::append_utf8(message, c);
        return fail(std::move(message));
      }
    }
  }
  return out;
}

Result<std::shared_ptr<const CompiledPrx>> compile_prx_pattern(std::string_view pattern) {
  std::string_view expression = pattern;
  std::string_view flag_text;
  const size_t last_slash = pattern.rfind('/');
  // "/abc/i" gives expression "abc" and flags "i". "/abc" has its last slash at 0, so the whole
  // text, slash included, is the expression with no flags.
  if (pattern.size() >= 2 && pattern.front() == '/' && last_slash != 0) {
    expression = pattern.substr(1, last_slash - 1);
    flag_text = pattern.substr(last_slash + 1);
  }
  TV_ASSIGN_OR_RETURN(const PrxFlags flags, parse_prx_flags(flag_text));
  TV_ASSIGN_OR_RETURN(std::shared_ptr<CompiledPrx> compiled,
                      compile_expression(expression, flags, "Invalid prxmatch pattern: "));
  return std::shared_ptr<const CompiledPrx>(std::move(compiled));
}

Result<std::shared_ptr<const CompiledPrx>> parse_prxchange_pattern(std::string_view pattern) {
  if (pattern.substr(0, 2) != "s/") return fail("prxchange pattern must start with s/");
  // The first slashes found end each part, so "s/a/b/i" gives expression "a", template "b" and
  // flags "i"; a slash cannot appear inside the expression.
  const size_t expression_end = pattern.find('/', 2);
  if (expression_end == std::string_view::npos) return fail("prxchange pattern is missing replacement separator");
  const size_t template_end = pattern.find('/', expression_end + 1);
  if (template_end == std::string_view::npos) return fail("prxchange pattern is missing closing separator");
  const std::string_view expression = pattern.substr(2, expression_end - 2);
  const std::string_view template_text = pattern.substr(expression_end + 1, template_end - expression_end - 1);
  TV_ASSIGN_OR_RETURN(const PrxFlags flags, parse_prx_flags(pattern.substr(template_end + 1)));
  TV_ASSIGN_OR_RETURN(std::shared_ptr<CompiledPrx> compiled,
                      compile_expression(expression, flags, "Invalid prxchange pattern: "));
  // The template is parsed only after compilation because its parser takes the compiled regex.
  compiled->replacement = parse_replacement_template(template_text, *compiled->regex);
  return std::shared_ptr<const CompiledPrx>(std::move(compiled));
}

}  // namespace tarnvel
