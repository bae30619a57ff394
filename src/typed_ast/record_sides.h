// The record, list, map and union rules of the typed program reader, on its
// two sides. The text side reads straight from the document (the root, the
// statements of `statements` with their spans and apply references, the
// effective output options, and the tags of a statement's payload and of a
// top-level WHERE=); the buffered side reads from the JsonValue that a tagged
// union was first read into. Record readers are written once as templates
// over the side, so a record reads alike on both sides; the sides differ
// where the rules do: surplus array elements, accepted tag forms and when a
// failure receives its position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "typed_ast/json_text_reader.h"
#include "typed_ast/json_value.h"
#include "typed_ast/reader_error.h"

namespace tarnvel {

// A record, or a variant read as a record of its own fields.
struct RecordLayout {
  std::string_view name_text;  // "struct TypedSpan", "struct variant TypedExpression::Name"
  const std::string_view* fields;
  size_t count;
};

// "struct TypedSpan with 7 elements".
std::string record_array_text(const RecordLayout& layout);

struct UnionLayout {
  std::string_view tag_key;    // "tag", or "kind" for WHERE= conditions
  std::string_view name_text;  // "internally tagged enum TypedExpression"
  const std::string_view* tags;
  size_t count;
};

// A tagged union after its tag was taken: the variant index and the rest of
// the value (the object without its tag member, or the array after the tag).
struct TaggedValue {
  size_t variant = 0;
  JsonValue rest;
};

template <typename R>
struct ResultValue;
template <typename T>
struct ResultValue<Result<T, ReadError>> {
  using type = T;
};
template <typename F, typename Side>
using ReadValueOf = typename ResultValue<std::invoke_result_t<F, Side>>::type;

template <typename T>
ReadStatus store(T& slot, ReadResult<T> result) {
  if (!result.ok()) return make_error(std::move(result).error());
  slot = std::move(result).value();
  return {};
}

// ---------------------------------------------------------------------------
// Buffered side.

class BufferedSide {
 public:
  explicit BufferedSide(JsonValue& value) : value_(&value) {}

  JsonValue& value() { return *value_; }

  template <typename F>
  ReadStatus record(const RecordLayout& layout, F&& field) {
    JsonValue& v = *value_;
    if (v.kind() == JsonKind::Object) {
      uint32_t seen = 0;
      for (JsonMember& member : v.as_object()) {
        const size_t index = field_index(layout, member.key);
        if (index == layout.count) return read_failure(unknown_field_message(member.key, layout.fields, layout.count));
        if (seen & (1u << index)) return read_failure(duplicate_field_message(member.key));
        seen |= 1u << index;
        TV_TRY_STATUS(field(index, BufferedSide(member.value)));
      }
      for (size_t i = 0; i < layout.count; ++i)
        if (!(seen & (1u << i))) return read_failure(missing_field_message(layout.fields[i]));
      return {};
    }
    if (v.kind() == JsonKind::Array) {
      JsonArray& items = v.as_array();
      for (size_t i = 0; i < layout.count; ++i) {
        if (i >= items.size()) return read_failure(invalid_length_message(i, record_array_text(layout)));
        TV_TRY_STATUS(field(i, BufferedSide(items[i])));
      }
      if (items.size() > layout.count)
        return read_failure(invalid_length_message(items.size(), elements_in_sequence(layout.count)));
      return {};
    }
    return read_failure(invalid_type_message(describe_json_value(v), layout.name_text));
  }

  ReadResult<std::string> string() {
    if (value_->kind() != JsonKind::String) return wrong_kind("a string");
    return std::move(value_->as_string());
  }

  ReadResult<bool> boolean() {
    if (value_->kind() != JsonKind::Bool) return wrong_kind("a boolean");
    return value_->as_bool();
  }

  // An unsigned integer up to `max`; `kind_name` is the expected-text.
  ReadResult<uint64_t> unsigned_integer(std::string_view kind_name, uint64_t max) {
    switch (value_->kind()) {
      case JsonKind::Unsigned:
        if (value_->as_unsigned() <= max) return value_->as_unsigned();
        return read_failure(invalid_value_message(describe_json_value(*value_), kind_name));
      case JsonKind::Signed: return read_failure(invalid_value_message(describe_json_value(*value_), kind_name));
      default: return wrong_kind(kind_name);
    }
  }

  template <typename F>
  ReadResult<std::optional<ReadValueOf<F, BufferedSide>>> nullable(F&& read) {
    using T = ReadValueOf<F, BufferedSide>;
    if (value_->kind() == JsonKind::Null) return std::optional<T>();
    auto result = read(*this);
    if (!result.ok()) return make_error(std::move(result).error());
    return std::optional<T>(std::move(result).value());
  }

  template <typename F>
  ReadResult<std::vector<ReadValueOf<F, BufferedSide>>> list(F&& read) {
    using T = ReadValueOf<F, BufferedSide>;
    if (value_->kind() != JsonKind::Array) return wrong_kind("a sequence");
    std::vector<T> out;
    out.reserve(value_->as_array().size());
    for (JsonValue& item : value_->as_array()) {
      auto result = read(BufferedSide(item));
      if (!result.ok()) return make_error(std::move(result).error());
      out.push_back(std::move(result).value());
      item = JsonValue();  // a long list need not be held twice
    }
    return out;
  }

  // A free map: a repeated key replaces the earlier value.
  template <typename F>
  ReadResult<std::map<std::string, ReadValueOf<F, BufferedSide>>> map(F&& read) {
    using T = ReadValueOf<F, BufferedSide>;
    if (value_->kind() != JsonKind::Object) return wrong_kind("a map");
    std::map<std::string, T> out;
    for (JsonMember& member : value_->as_object()) {
      auto result = read(BufferedSide(member.value));
      if (!result.ok()) return make_error(std::move(result).error());
      out.insert_or_assign(std::move(member.key), std::move(result).value());
    }
    return out;
  }

  // Inside a buffered value a tag may also be a variant index.
  ReadResult<TaggedValue> tagged(const UnionLayout& layout);

  ReadResult<JsonValue> whole_value() { return std::move(*value_); }

 private:
  static size_t field_index(const RecordLayout& layout, std::string_view key) {
    for (size_t i = 0; i < layout.count; ++i)
      if (layout.fields[i] == key) return i;
    return layout.count;
  }
  Err<ReadError> wrong_kind(std::string_view expected) const {
    return read_failure(invalid_type_message(describe_json_value(*value_), expected));
  }

  JsonValue* value_;
};

// ---------------------------------------------------------------------------
// Text side.

class TextSide {
 public:
  explicit TextSide(JsonTextReader& reader) : r_(&reader) {}

  JsonTextReader& reader() { return *r_; }

  template <typename F>
  ReadStatus record(const RecordLayout& layout, F&& field) {
    const int c = r_->skip_white_space();
    if (c < 0) return make_error(r_->error_ahead("EOF while parsing a value"));
    if (c == '[') {
      return container(/*array=*/true, [&]() -> ReadStatus {
        bool first = true;
        for (size_t i = 0; i < layout.count; ++i) {
          TV_ASSIGN_OR_RETURN(const bool more, r_->has_next_element(first));
          if (!more) return read_failure(invalid_length_message(i, record_array_text(layout)));
          TV_TRY_STATUS(field(i, *this));
        }
        // A surplus element is left for the closing check, which reports it.
        return {};
      });
    }
    if (c == '{') {
      return container(/*array=*/false, [&]() -> ReadStatus {
        bool first = true;
        uint32_t seen = 0;
        while (true) {
          TV_ASSIGN_OR_RETURN(const bool more, r_->has_next_key(first));
          if (!more) break;
          TV_ASSIGN_OR_RETURN(const std::string key, r_->read_key());
          size_t index = layout.count;
          for (size_t i = 0; i < layout.count; ++i)
            if (layout.fields[i] == key) index = i;
          if (index == layout.count) return read_failure(unknown_field_message(key, layout.fields, layout.count));
          if (seen & (1u << index)) return read_failure(duplicate_field_message(key));
          seen |= 1u << index;
          TV_TRY_STATUS(r_->read_colon());
          TV_TRY_STATUS(field(index, *this));
        }
        for (size_t i = 0; i < layout.count; ++i)
          if (!(seen & (1u << i))) return read_failure(missing_field_message(layout.fields[i]));
        return {};
      });
    }
    return make_error(r_->invalid_type_here(layout.name_text));
  }

  ReadResult<std::string> string() {
    const int c = r_->skip_white_space();
    if (c < 0) return make_error(r_->error_ahead("EOF while parsing a value"));
    if (c != '"') return make_error(r_->invalid_type_here("a string"));
    return r_->read_string();
  }

  ReadResult<bool> boolean() {
    const int c = r_->skip_white_space();
    if (c < 0) return make_error(r_->error_ahead("EOF while parsing a value"));
    if (c == 't') {
      r_->eat();
      TV_TRY_STATUS(r_->read_ident("rue"));
      return true;
    }
    if (c == 'f') {
      r_->eat();
      TV_TRY_STATUS(r_->read_ident("alse"));
      return false;
    }
    return make_error(r_->invalid_type_here("a boolean"));
  }

  ReadResult<uint64_t> unsigned_integer(std::string_view kind_name, uint64_t max) {
    const int c = r_->skip_white_space();
    if (c < 0) return make_error(r_->error_ahead("EOF while parsing a value"));
    if (c != '-' && !(c >= '0' && c <= '9')) return make_error(r_->invalid_type_here(kind_name));
    TV_ASSIGN_OR_RETURN(const JsonValue number, r_->read_number());
    const std::string found = describe_json_value(number);
    switch (number.kind()) {
      case JsonKind::Unsigned:
        if (number.as_unsigned() <= max) return number.as_unsigned();
        return make_error(r_->error_here(invalid_value_message(found, kind_name)));
      case JsonKind::Signed: return make_error(r_->error_here(invalid_value_message(found, kind_name)));
      default: return make_error(r_->error_here(invalid_type_message(found, kind_name)));
    }
  }

  // Null (spelt exactly) gives none; anything else is read as the value.
  template <typename F>
  ReadResult<std::optional<ReadValueOf<F, TextSide>>> nullable(F&& read) {
    using T = ReadValueOf<F, TextSide>;
    if (r_->skip_white_space() == 'n') {
      r_->eat();
      TV_TRY_STATUS(r_->read_ident("ull"));
      return std::optional<T>();
    }
    auto result = read(*this);
    if (!result.ok()) return make_error(std::move(result).error());
    return std::optional<T>(std::move(result).value());
  }

  template <typename F>
  ReadResult<std::vector<ReadValueOf<F, TextSide>>> list(F&& read) {
    using T = ReadValueOf<F, TextSide>;
    const int c = r_->skip_white_space();
    if (c < 0) return make_error(r_->error_ahead("EOF while parsing a value"));
    if (c != '[') return make_error(r_->invalid_type_here("a sequence"));
    std::vector<T> out;
    TV_TRY_STATUS(container(/*array=*/true, [&]() -> ReadStatus {
      bool first = true;
      while (true) {
        TV_ASSIGN_OR_RETURN(const bool more, r_->has_next_element(first));
        if (!more) return {};
        auto result = read(*this);
        if (!result.ok()) return make_error(std::move(result).error());
        out.push_back(std::move(result).value());
      }
    }));
    return out;
  }

  // A free map: a repeated key replaces the earlier value.
  template <typename F>
  ReadResult<std::map<std::string, ReadValueOf<F, TextSide>>> map(F&& read) {
    using T = ReadValueOf<F, TextSide>;
    const int c = r_->skip_white_space();
    if (c < 0) return make_error(r_->error_ahead("EOF while parsing a value"));
    if (c != '{') return make_error(r_->invalid_type_here("a map"));
    std::map<std::string, T> out;
    TV_TRY_STATUS(container(/*array=*/false, [&]() -> ReadStatus {
      bool first = true;
      while (true) {
        TV_ASSIGN_OR_RETURN(const bool more, r_->has_next_key(first));
        if (!more) return {};
        TV_ASSIGN_OR_RETURN(std::string key, r_->read_key());
        TV_TRY_STATUS(r_->read_colon());
        auto result = read(*this);
        if (!result.ok()) return make_error(std::move(result).error());
        out.insert_or_assign(std::move(key), std::move(result).value());
      }
    }));
    return out;
  }

  // On the text side a tag must be a string; it is matched when met, and
  // the rest of the union is read whole before any variant field.
  ReadResult<TaggedValue> tagged(const UnionLayout& layout);

  ReadResult<JsonValue> whole_value() { return r_->read_value(); }

 private:
  // Runs `body` inside an array or object whose opening bracket is next,
  // then the closing check, which runs even after a failed body. A failure
  // of the body without a position takes the position reached after it.
  template <typename Body>
  ReadStatus container(bool array, Body&& body) {
    TV_TRY_STATUS(r_->enter_level());
    r_->eat();
    ReadStatus status = body();
    r_->leave_level();
    ReadStatus closing = array ? r_->end_array() : r_->end_object();
    if (!status.ok()) return make_error(r_->placed(std::move(status).error()));
    return closing;
  }

  ReadResult<size_t> read_text_tag(const UnionLayout& layout);

  JsonTextReader* r_;
};

}  // namespace tarnvel
