// Failures of the typed program reader. A failure is one message text plus
// the byte count that fixes its position in the document; a failure raised
// while converting a buffered value has no position yet and receives one on
// its way out, from the innermost value that was being read straight from
// the text at that moment. The final text is the message followed by
// " at line {} column {}".
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace tarnvel {

struct ReadError {
  std::string message;
  std::optional<size_t> offset;  // byte count k of the position, when fixed
};

template <typename T>
using ReadResult = Result<T, ReadError>;
using ReadStatus = Result<void, ReadError>;

inline Err<ReadError> read_failure(std::string message) { return Err<ReadError>{ReadError{std::move(message), {}}}; }

// Line and column of the point after the first `offset` bytes of `text`:
// line counts the line feeds before the point from 1, column the bytes
// between the last of them and the point.
std::string position_suffix(std::string_view text, size_t offset);

// A list of accepted names as the messages write it: "`a`", "`a` or `b`",
// "one of `a`, `b`, `c`".
std::string name_list(std::initializer_list<std::string_view> names);
std::string name_list(const std::string_view* names, size_t count);

// The rule texts.
std::string missing_field_message(std::string_view field);
std::string duplicate_field_message(std::string_view field);
std::string unknown_field_message(std::string_view key, const std::string_view* fields, size_t count);
std::string unknown_variant_message(std::string_view value, const std::string_view* names, size_t count);
std::string invalid_type_message(std::string_view found, std::string_view expected);
std::string invalid_value_message(std::string_view found, std::string_view expected);
std::string invalid_length_message(size_t length, std::string_view expected);
// "{n} elements in sequence", "1 element in sequence".
std::string elements_in_sequence(size_t count);

inline constexpr std::string_view kTypedIntegerMismatch =
    "data did not match any variant of untagged enum TypedInteger";

}  // namespace tarnvel
