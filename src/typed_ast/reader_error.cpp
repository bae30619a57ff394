/*
 * Builds the texts of reader failures: the position suffix that turns a byte count into a line and
 * a column, the list form of accepted names, and one message builder per rule. Each builder
 * returns an owned string that callers pair with a position.
 */
#include "typed_ast/reader_error.h"

namespace tarnvel {

std::string position_suffix(std::string_view text, size_t offset) {
  // An offset past the end is clamped, so it points just after the last byte.
  if (offset > text.size()) offset = text.size();
  const std::string_view before = text.substr(0, offset);
  const size_t last_feed = before.rfind('\n');
  const size_t line_start = last_feed == std::string_view::npos ? 0 : last_feed + 1;
  size_t line = 1;
  for (size_t i = 0; i < line_start; ++i)
    if (before[i] == '\n') ++line;
  return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start);
}

std::string name_list(const std::string_view* names, size_t count) {
  std::string out;
  // A count of 0 reaches the last branch and yields only "one of ". unknown_field_message tests
  // for zero before it calls this.
  if (count == 1) {
    out.append("`").append(names[0]).append("`");
  } else if (count == 2) {
    out.append("`").append(names[0]).append("` or `").append(names[1]).append("`");
  } else {
    out = "one of ";
    for (size_t i = 0; i < count; ++i) {
      if (i > 0) out += ", ";
      out += "`";
      out += names[i];
      out += "`";
    }
  }
  return out;
}

std::string name_list(std::initializer_list<std::string_view> names) { return name_list(names.begin(), names.size()); }

std::string missing_field_message(std::string_view field) { return "missing field `" + std::string(field) + "`"; }

std::string duplicate_field_message(std::string_view field) {
  return "duplicate field `" + std::string(field) + "`";
}

std::string unknown_field_message(std::string_view key, const std::string_view* fields, size_t count) {
  std::string out = "unknown field `" + std::string(key) + "`, ";
  if (count == 0) return out + "there are no fields";
  return out + "expected " + name_list(fields, count);
}

std::string unknown_variant_message(std::string_view value, const std::string_view* names, size_t count) {
  return "unknown variant `" + std::string(value) + "`, expected " + name_list(names, count);
}

std::string invalid_type_message(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_value_message(std::string_view found, std::string_view expected) {
  return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_length_message(size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string elements_in_sequence(size_t count) {
  return std::to_string(count) + (count == 1 ? " element in sequence" : " elements in sequence");
}

}  // namespace tarnvel
