/*
 * Takes the tag off a tagged union on either reader side and returns the variant index with the
 * rest of the value, which the variant's own reader then reads. The buffered side works on a
 * JsonValue already held and accepts a tag as a string or as an unsigned index. The text side
 * accepts only a string tag, matches it when it is met, and buffers every other member or element
 * as a JsonValue. Both sides report a missing or repeated tag under the union's tag key.
 */
#include "typed_ast/record_sides.h"

namespace tarnvel {
namespace {

std::string variant_index_text(const UnionLayout& layout) {
  return "variant index 0 <= i < " + std::to_string(layout.count);
}

// Returns layout.count when no tag matches, and callers test for that value as the not-found mark.
size_t tag_index(const UnionLayout& layout, std::string_view tag) {
  for (size_t i = 0; i < layout.count; ++i)
    if (layout.tags[i] == tag) return i;
  return layout.count;
}

// The tag of a union inside a buffered value: a tag string, or a
// non-negative integer selecting the variant by index.
ReadResult<size_t> buffered_tag(const UnionLayout& layout, const JsonValue& tag) {
  if (tag.kind() == JsonKind::String) {
    const size_t index = tag_index(layout, tag.as_string());
    if (index == layout.count) return read_failure(unknown_variant_message(tag.as_string(), layout.tags, layout.count));
    return index;
  }
  if (tag.kind() == JsonKind::Unsigned) {
    // With three tags, 2 selects the third variant and 3 fails as an invalid value. A negative
    // number is Signed, not Unsigned, so it falls to the invalid-type failure below.
    if (tag.as_unsigned() < layout.count) return static_cast<size_t>(tag.as_unsigned());
    return read_failure(invalid_value_message(describe_json_value(tag), variant_index_text(layout)));
  }
  return read_failure(invalid_type_message(describe_json_value(tag), "variant identifier"));
}

}  // namespace

std::string record_array_text(const RecordLayout& layout) {
  // A count of 1 takes the singular, as in "... with 1 element".
  return std::string(layout.name_text) + " with " + std::to_string(layout.count) +
         (layout.count == 1 ? " element" : " elements");
}

ReadResult<TaggedValue> BufferedSide::tagged(const UnionLayout& layout) {
  JsonValue& v = *value_;
  TaggedValue out;
  if (v.kind() == JsonKind::Object) {
    bool have_tag = false;
    JsonObject rest;
    // Members are moved out, so this consumes the buffered value. Non-tag members keep their order
    // in rest.
    for (JsonMember& member : v.as_object()) {
      if (member.key == layout.tag_key) {
        if (have_tag) return read_failure(duplicate_field_message(layout.tag_key));
        TV_ASSIGN_OR_RETURN(out.variant, buffered_tag(layout, member.value));
        have_tag = true;
      } else {
        rest.push_back(std::move(member));
      }
    }
    if (!have_tag) return read_failure(missing_field_message(layout.tag_key));
    out.rest = JsonValue::object(std::move(rest));
    return out;
  }
  if (v.kind() == JsonKind::Array) {
    JsonArray& items = v.as_array();
    // An empty array has no tag and is reported as a missing tag field.
    if (items.empty()) return read_failure(missing_field_message(layout.tag_key));
    TV_ASSIGN_OR_RETURN(out.variant, buffered_tag(layout, items.front()));
    JsonArray rest;
    rest.reserve(items.size() - 1);
    for (size_t i = 1; i < items.size(); ++i) rest.push_back(std::move(items[i]));
    out.rest = JsonValue::array(std::move(rest));
    return out;
  }
  return read_failure(invalid_type_message(describe_json_value(v), layout.name_text));
}

ReadResult<size_t> TextSide::read_text_tag(const UnionLayout& layout) {
  const int c = r_->skip_white_space();
  if (c < 0) return make_error(r_->error_ahead("EOF while parsing a value"));
  // A number is refused here, even though a buffered tag may be an index.
  if (c != '"') return make_error(r_->invalid_type_here("variant identifier"));
  TV_ASSIGN_OR_RETURN(const std::string tag, r_->read_string());
  const size_t index = tag_index(layout, tag);
  if (index == layout.count) return make_error(r_->error_here(unknown_variant_message(tag, layout.tags, layout.count)));
  return index;
}

ReadResult<TaggedValue> TextSide::tagged(const UnionLayout& layout) {
  const int c = r_->skip_white_space();
  if (c < 0) return make_error(r_->error_ahead("EOF while parsing a value"));
  TaggedValue out;
  if (c == '[') {
    JsonArray rest;
    TV_TRY_STATUS(container(/*array=*/true, [&]() -> ReadStatus {
      bool first = true;
      TV_ASSIGN_OR_RETURN(const bool any, r_->has_next_element(first));
      if (!any) return read_failure(missing_field_message(layout.tag_key));
      TV_ASSIGN_OR_RETURN(out.variant, read_text_tag(layout));
      while (true) {
        TV_ASSIGN_OR_RETURN(const bool more, r_->has_next_element(first));
        if (!more) return {};
        // Elements after the tag are collected into rest without any count check. The variant's
        // reader judges them later.
        TV_ASSIGN_OR_RETURN(JsonValue item, r_->read_value());
        rest.push_back(std::move(item));
      }
    }));
    out.rest = JsonValue::array(std::move(rest));
    return out;
  }
  if (c == '{') {
    JsonObject rest;
    TV_TRY_STATUS(container(/*array=*/false, [&]() -> ReadStatus {
      bool first = true;
      bool have_tag = false;
      while (true) {
        TV_ASSIGN_OR_RETURN(const bool more, r_->has_next_key(first));
        if (!more) break;
        TV_ASSIGN_OR_RETURN(std::string key, r_->read_key());
        // The key is matched before its colon, so a second tag key fails before its value is read.
        if (key == layout.tag_key) {
          if (have_tag) return read_failure(duplicate_field_message(layout.tag_key));
          TV_TRY_STATUS(r_->read_colon());
          TV_ASSIGN_OR_RETURN(out.variant, read_text_tag(layout));
          have_tag = true;
        } else {
          TV_TRY_STATUS(r_->read_colon());
          TV_ASSIGN_OR_RETURN(JsonValue value, r_->read_value());
          rest.push_back(JsonMember{std::move(key), std::move(value)});
        }
      }
      // An object with only other members, or "{}", fails here after all of them have been
      // buffered.
      if (!have_tag) return read_failure(missing_field_message(layout.tag_key));
      return {};
    }));
    out.rest = JsonValue::object(std::move(rest));
    return out;
  }
  return make_error(r_->invalid_type_here(layout.name_text));
}

}  // namespace tarnvel
