// Small builders of typed program documents (JSON text) for the typed_* tests.
#pragma once

#include <string>
#include <vector>

namespace tarnvel::testdoc {

// Comma-separates already-rendered JSON items without brackets; an empty vector gives an empty
// string, which callers wrap in [] to make an empty list.
inline std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ",";
    out += items[i];
  }
  return out;
}

inline std::string span(int start = 0, int end = 1, int line = 1, int column = 1) {
  return "{\"start\":" + std::to_string(start) + ",\"end\":" + std::to_string(end) + ",\"line\":" +
         std::to_string(line) + ",\"column\":" + std::to_string(column) +
         ",\"end_line\":null,\"end_column\":null,\"source_id\":\"s\"}";
}

// The name is inserted without escaping, so it must not contain quotes or backslashes.
inline std::string name(const std::string& n, const std::string& sp = span()) {
  return "{\"tag\":\"name\",\"span\":" + sp + ",\"origin\":null,\"name\":\"" + n + "\"}";
}

// lexeme_json is raw JSON, quotes included, so callers can also pass non-string lexemes.
inline std::string literal(const std::string& kind, const std::string& lexeme_json) {
  return "{\"tag\":\"literal\",\"span\":" + span() + ",\"origin\":null,\"kind\":\"" + kind +
         "\",\"lexeme\":" + lexeme_json + "}";
}

inline std::string unary(const std::string& op, const std::string& operand) {
  return "{\"tag\":\"unary\",\"span\":" + span() + ",\"origin\":null,\"operator\":\"" + op +
         "\",\"operand\":" + operand + "}";
}

// where and firstobs are raw JSON, null by default; the remaining option fields are always empty
// or null.
inline std::string options(const std::string& where = "null", const std::string& firstobs = "null") {
  return "{\"in_var\":null,\"keep_vars\":[],\"drop_vars\":[],\"where_expr\":" + where +
         ",\"rename_map\":{},\"firstobs\":" + firstobs + ",\"obs\":null}";
}

inline std::string dataset_ref(const std::string& n, const std::string& opts = options()) {
  return "{\"name\":\"" + n + "\",\"options\":" + opts + ",\"span\":" + span() + "}";
}

// display_text is empty, origin null and apply_references empty; sp may be any JSON, such as an
// array-form span.
inline std::string statement(const std::string& kind, const std::string& payload, const std::string& sp = span()) {
  return "{\"kind\":\"" + kind + "\",\"payload\":" + payload + ",\"display_text\":\"\",\"span\":" + sp +
         ",\"origin\":null,\"apply_references\":[]}";
}

inline std::string where_statement(const std::string& condition) {
  return statement("WHERE", "{\"tag\":\"where\",\"condition\":" + condition + "}");
}

// A SET statement's payload carries the tag "source", with both statement options null.
inline std::string set_statement(const std::vector<std::string>& refs) {
  return statement("SET", "{\"tag\":\"source\",\"refs\":[" + join(refs) +
                              "],\"options\":{\"indsname_var\":null,\"end_var\":null}}");
}

inline std::string assign_statement(const std::string& target, const std::string& value) {
  return statement("ASSIGN", "{\"tag\":\"assign\",\"target\":" + target + ",\"value\":" + value + "}");
}

inline std::string name_target(const std::string& n) {
  return "{\"tag\":\"name\",\"name\":\"" + n + "\",\"span\":" + span() + "}";
}

// A whole document; `effective_options` is the JSON object text.
inline std::string document(const std::vector<std::string>& statements, const std::string& targets = "[]",
                            const std::string& effective_options = "{}") {
  // Version 1 with a null default target and implicit output not suppressed; targets and
  // effective_options are inserted as raw JSON.
  return "{\"version\":1,\"output_targets\":" + targets +
         ",\"default_target\":null,\"suppress_implicit_output\":false,\"effective_output_options\":" +
         effective_options + ",\"statements\":[" + join(statements) + "]}";
}

}  // namespace tarnvel::testdoc
