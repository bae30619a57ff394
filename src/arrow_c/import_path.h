// Naming where in an input an import error arose. A nested node is reached
// from its column through child fields and dictionaries; the steps are
// gathered while the error unwinds, so the innermost comes first.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnvel::arrow_c {

struct NodeStep {
  std::string field_name;   // the child field stepped into
  bool dictionary = false;  // or else the node's dictionary values
};
using NodePath = std::vector<NodeStep>;

inline NodeStep field_step(std::string_view name) { return NodeStep{std::string(name), false}; }
inline NodeStep dictionary_step() { return NodeStep{std::string(), true}; }

// "column 'c' > 'item' > dictionary: {message}" for a failure under column
// `column`, with `inner` the steps below it, innermost first.
inline std::string column_error(std::string_view column, const NodePath& inner, std::string_view message) {
  std::string text = "column '";
  text += column;
  text += '\'';
  for (auto step = inner.rbegin(); step != inner.rend(); ++step) {
    text += step->dictionary ? " > dictionary" : " > '" + step->field_name + "'";
  }
  text += ": ";
  text += message;
  return text;
}

}  // namespace tarnvel::arrow_c
