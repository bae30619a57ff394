// The syntax layer of the typed program reader: a pull reader over the
// document's UTF-8 bytes. It knows JSON's grammar, the four white-space
// bytes, the nesting allowance and the exact syntax messages with their
// positions; the typed record and union rules sit on top of it
// (record_sides.h). All reading goes by lengths, so the text may hold NUL or
// any other byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "typed_ast/json_value.h"
#include "typed_ast/reader_error.h"

namespace tarnvel {

class JsonTextReader {
 public:
  explicit JsonTextReader(std::string_view text) : text_(text) {}

  std::string_view text() const { return text_; }
  size_t consumed() const { return index_; }

  // Skips white space and returns the next byte without taking it, or -1 at
  // the end of the text.
  int skip_white_space();
  void eat() { ++index_; }

  // A failure at the consumed position (naming the last byte taken) or at
  // the look-ahead position (naming the next byte, or the last one when the
  // text is exhausted).
  ReadError error_here(std::string message) const { return ReadError{std::move(message), index_}; }
  ReadError error_ahead(std::string message) const;
  // Gives an unplaced failure the consumed position.
  ReadError placed(ReadError error) const {
    if (!error.offset) error.offset = index_;
    return error;
  }

  // Opening a nested array or object; fails with "recursion limit exceeded"
  // at the bracket when the allowance runs out. The caller has peeked the
  // bracket and eats it after a successful enter.
  ReadStatus enter_level();
  void leave_level() { ++remaining_depth_; }

  // Container protocol. `first` starts true for each container.
  ReadResult<bool> has_next_element(bool& first);
  ReadResult<bool> has_next_key(bool& first);
  // Reads a key after has_next_key() found its opening quote.
  ReadResult<std::string> read_key();
  ReadStatus read_colon();
  // The closing checks of an array or object: they take the closing bracket
  // (or, for an array, a comma and the white space after it) and report what
  // else they find.
  ReadStatus end_array();
  ReadStatus end_object();

  // After the root value: only white space may follow.
  ReadStatus end_of_document();

  // Reads a whole value of any kind into a tree.
  ReadResult<JsonValue> read_value();
  // Scalars; the caller has peeked the first byte of the value.
  ReadResult<std::string> read_string();       // at the opening quote
  ReadResult<JsonValue> read_number();         // at '-' or a digit
  ReadStatus read_ident(std::string_view rest);  // after the first letter was taken

  // The failure for a value of the wrong kind where `expected` belongs: a
  // scalar is read to its end first (its own syntax failures win) and the
  // failure names its last byte; an array or object names the byte before
  // its opening bracket.
  ReadError invalid_type_here(std::string_view expected);

 private:
  ReadStatus read_escape(std::string& out);
  ReadResult<uint32_t> read_hex_escape();
  ReadResult<JsonValue> read_array_value();
  ReadResult<JsonValue> read_object_value();

  std::string_view text_;
  size_t index_ = 0;
  uint32_t remaining_depth_ = 128;
};

}  // namespace tarnvel
