/*
 * Turns an ArrowSchema tree from the C Data interface into the engine's Field and DataType
 * descriptors. read_schema and read_field both go through read_top_field, which rejects a released
 * schema and turns allocation failures into errors. The work is then done by read_field_at and
 * read_type_at, which call each other down through children and dictionaries, with
 * parse_leaf_format handling every format that does not start with '+'. As an error unwinds, each
 * level appends a NodePath step, innermost first, and read_schema turns the outermost step into
 * the column named by column_error.
 */
#include "arrow_c/schema_import.h"

#include <charconv>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#include "arrow_c/import_path.h"

namespace tarnvel::arrow_c {

namespace {

std::string quoted(std::string_view format) { return "'" + std::string(format) + "'"; }

// The message quotes the whole format, not the part that failed: for "d:10,2,7" it is the full
// text that is reported.
Err<std::string> bad_format(std::string_view format) {
  return fail("unrecognized Arrow C format string " + quoted(format));
}

// Only the id and the verbatim format are set; every other descriptor field keeps its default
// until the caller fills it.
std::shared_ptr<DataType> make_type(TypeId id, std::string_view format) {
  auto type = std::make_shared<DataType>();
  type->id = id;
  type->format = std::string(format);
  return type;
}

// Parses a decimal integer that spans all of `text`.
template <typename T>
bool parse_int(std::string_view text, T& out) {
  // from_chars takes a leading '-' for signed T but no '+' or spaces, and an out-of-range value
  // sets an error code. Requiring ptr == end rejects trailing text: "12x" fails and "-3" parses,
  // so callers that need a non-negative value check it themselves.
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && ptr == end;
}

Result<TimeUnit> time_unit_of(char c, std::string_view format) {
  switch (c) {
    case 's': return TimeUnit::Second;
    case 'm': return TimeUnit::Millisecond;
    case 'u': return TimeUnit::Microsecond;
    case 'n': return TimeUnit::Nanosecond;
    default: return bad_format(format);
  }
}

// Traces: "d:38,10" gives precision 38, scale 10 and the default width 128, so Decimal128;
// "d:9,2,32" gives Decimal32. Only the width is range-checked here.
Result<DataTypeRef> parse_decimal(std::string_view format) {
  // d:P,S[,W]
  std::string_view rest = format.substr(2);
  const size_t comma = rest.find(',');
  if (comma == std::string_view::npos) return bad_format(format);
  std::string_view precision_text = rest.substr(0, comma);
  rest = rest.substr(comma + 1);
  std::string_view scale_text = rest;
  int width = 128;
  const size_t comma2 = rest.find(',');
  if (comma2 != std::string_view::npos) {
    scale_text = rest.substr(0, comma2);
    // A third part is read only after a second comma; "d:5,2," leaves an empty width text, which
    // parse_int rejects.
    if (!parse_int(rest.substr(comma2 + 1), width)) return bad_format(format);
  }
  int32_t precision = 0;
  int32_t scale = 0;
  if (!parse_int(precision_text, precision) || !parse_int(scale_text, scale)) return bad_format(format);
  TypeId id;
  switch (width) {
    case 32: id = TypeId::Decimal32; break;
    case 64: id = TypeId::Decimal64; break;
    case 128: id = TypeId::Decimal128; break;
    case 256: id = TypeId::Decimal256; break;
    default: return bad_format(format);
  }
  auto type = make_type(id, format);
  type->precision = precision;
  type->scale = scale;
  return DataTypeRef(std::move(type));
}

// Used for the dictionary check: only these ids may serve as index types.
bool is_integer_kind(TypeId id) {
  switch (id) {
    case TypeId::Int8:
    case TypeId::Int16:
    case TypeId::Int32:
    case TypeId::Int64:
    case TypeId::UInt8:
    case TypeId::UInt16:
    case TypeId::UInt32:
    case TypeId::UInt64:
      return true;
    default:
      return false;
  }
}

// Struct is not listed because read_type_at exempts it from this count. A union expects one child
// per type code, so "+ud:0,5" expects 2.
size_t expected_children(const DataType& type) {
  switch (type.id) {
    case TypeId::List:
    case TypeId::LargeList:
    case TypeId::ListView:
    case TypeId::LargeListView:
    case TypeId::FixedSizeList:
    case TypeId::Map:
      return 1;
    case TypeId::RunEndEncoded:
      return 2;
    case TypeId::Union:
      return type.union_type_codes.size();
    default:
      return 0;
  }
}

// A null pointer gives an empty optional, which differs from a present list of zero pairs. A huge
// count can make reserve throw; read_top_field turns that into an error.
Result<std::optional<Metadata>> read_metadata(const char* data) {
  if (data == nullptr) return std::optional<Metadata>();
  // int32 count, then per pair: int32 key length, key bytes, int32 value
  // length, value bytes; native byte order.
  auto read_i32 = [&data]() {
    int32_t value = 0;
    std::memcpy(&value, data, sizeof value);
    data += sizeof value;
    return value;
  };
  // Example: count 1, then key length 3 with "abc", then value length 0, yields the single pair
  // ("abc", "").
  const int32_t count = read_i32();
  if (count < 0) return fail("invalid Arrow schema metadata: negative entry count");
  Metadata metadata;
  metadata.reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    const int32_t key_length = read_i32();
    if (key_length < 0) return fail("invalid Arrow schema metadata: negative key length");
    std::string key(data, static_cast<size_t>(key_length));
    data += key_length;
    const int32_t value_length = read_i32();
    if (value_length < 0) return fail("invalid Arrow schema metadata: negative value length");
    std::string value(data, static_cast<size_t>(value_length));
    data += value_length;
    metadata.emplace_back(std::move(key), std::move(value));
  }
  return std::optional<Metadata>(std::move(metadata));
}

// Declared ahead because the two readers call each other for child fields.
Result<FieldRef> read_field_at(const ArrowSchema& schema, int depth, NodePath& path);

// The type of one schema node, children and dictionary included. On failure
// `path` receives the steps from this node down to the failing one.
Result<DataTypeRef> read_type_at(const ArrowSchema& schema, int depth, NodePath& path) {
  // The top node has depth 0, and each child or dictionary adds one, so this bounds the recursion.
  if (depth > kMaxTypeDepth) return fail("Arrow schema nesting exceeds " + std::to_string(kMaxTypeDepth) + " levels");
  if (schema.format == nullptr) return fail("Arrow schema node has no format string");
  const std::string_view format(schema.format);
  if (schema.n_children < 0) return fail("Arrow schema node has a negative child count");
  if (schema.n_children > 0 && schema.children == nullptr) return fail("Arrow schema node has no children array");

  std::shared_ptr<DataType> type;
  if (!format.empty() && format[0] == '+') {
    if (format == "+l") {
      type = make_type(TypeId::List, format);
    } else if (format == "+L") {
      type = make_type(TypeId::LargeList, format);
    } else if (format == "+vl") {
      type = make_type(TypeId::ListView, format);
    } else if (format == "+vL") {
      type = make_type(TypeId::LargeListView, format);
    } else if (format.starts_with("+w:")) {
      type = make_type(TypeId::FixedSizeList, format);
      // "+w:4" has size 4. "+w:" fails on its empty text, and "+w:-1" parses but is rejected by
      // the sign check.
      if (!parse_int(format.substr(3), type->fixed_size) || type->fixed_size < 0) return bad_format(format);
    } else if (format == "+s") {
      type = make_type(TypeId::Struct, format);
    } else if (format == "+m") {
      type = make_type(TypeId::Map, format);
      type->keys_sorted = (schema.flags & kFlagMapKeysSorted) != 0;
    } else if (format.starts_with("+ud:") || format.starts_with("+us:")) {
      type = make_type(TypeId::Union, format);
      // After "+u", the letter at index 2 is 'd' or 's'; the prefix test has already guaranteed
      // one of them.
      type->union_mode = format[2] == 'd' ? UnionMode::Dense : UnionMode::Sparse;
      std::string_view codes = format.substr(4);
      // "+us:1,3" gives codes [1, 3], while "+us:" gives none and so expects zero children. A
      // trailing comma ("+us:1,") and an empty code ("+us:,1") are both bad formats.
      while (!codes.empty()) {
        const size_t comma = codes.find(',');
        const std::string_view code = codes.substr(0, comma);
        int value = 0;
        if (!parse_int(code, value) || value < 0 || value > 127) return bad_format(format);
        type->union_type_codes.push_back(static_cast<int8_t>(value));
        if (comma == std::string_view::npos) break;
        codes = codes.substr(comma + 1);
        if (codes.empty()) return bad_format(format);
      }
    } else if (format == "+r") {
      type = make_type(TypeId::RunEndEncoded, format);
    } else {
      return bad_format(format);
    }
    // Struct may have any number of children. All other nested kinds must match expected_children
    // exactly.
    if (type->id != TypeId::Struct && static_cast<size_t>(schema.n_children) != expected_children(*type)) {
      return fail("Arrow schema node of format " + quoted(format) + " has " + std::to_string(schema.n_children) +
                  " children");
    }
    type->children.reserve(static_cast<size_t>(schema.n_children));
    for (int64_t i = 0; i < schema.n_children; ++i) {
      const ArrowSchema* child = schema.children[i];
      if (child == nullptr) return fail("Arrow schema node has a missing child");
      // On failure, the step into this child is pushed after the steps the child pushed itself,
      // which keeps the path innermost first. An unnamed child gives an empty name.
      Result<FieldRef> field = read_field_at(*child, depth + 1, path);
      if (!field.ok()) {
        path.push_back(field_step(child->name != nullptr ? child->name : ""));
        return fail(std::move(field).error());
      }
      type->children.push_back(std::move(field).value());
    }
    // children[0] exists here because the count check above required exactly one child for Map.
    if (type->id == TypeId::Map) {
      const DataType& entries = *type->children[0]->type;
      if (entries.id != TypeId::Struct || entries.children.size() != 2)
        return fail("Arrow map entries must be a struct of two fields");
    }
  } else {
    if (schema.n_children != 0)
      return fail("Arrow schema node of format " + quoted(format) + " has " + std::to_string(schema.n_children) +
                  " children");
    // parse_leaf_format always builds a fresh descriptor with make_type, so dropping const here
    // alters nothing that is shared.
    TV_ASSIGN_OR_RETURN(DataTypeRef leaf, parse_leaf_format(format));
    type = std::const_pointer_cast<DataType>(leaf);
  }

  if (schema.dictionary == nullptr) return DataTypeRef(std::move(type));

  // A dictionary-encoded node: the format names the index type.
  if (!is_integer_kind(type->id))
    return fail("Arrow dictionary index type must be an integer, got format " + quoted(format));
  // A failure in the dictionary's value type adds a dictionary step, which column_error renders as
  // "> dictionary".
  Result<DataTypeRef> value_type = read_type_at(*schema.dictionary, depth + 1, path);
  if (!value_type.ok()) {
    path.push_back(dictionary_step());
    return value_type;
  }
  // The dictionary type keeps the node's format text, which names the index type. The field's name
  // and nullability come from read_field_at.
  auto dictionary = make_type(TypeId::Dictionary, format);
  dictionary->index_type = std::move(type);
  dictionary->value_type = std::move(value_type).value();
  dictionary->dictionary_ordered = (schema.flags & kFlagDictionaryOrdered) != 0;
  return DataTypeRef(std::move(dictionary));
}

Result<FieldRef> read_field_at(const ArrowSchema& schema, int depth, NodePath& path) {
  // The type is read before the metadata. A failure in either leaves the step into this field to
  // the parent.
  TV_ASSIGN_OR_RETURN(DataTypeRef type, read_type_at(schema, depth, path));
  TV_ASSIGN_OR_RETURN(std::optional<Metadata> metadata, read_metadata(schema.metadata));
  auto field = std::make_shared<Field>();
  field->name = schema.name != nullptr ? std::string(schema.name) : std::string();
  field->type = std::move(type);
  field->nullable = (schema.flags & kFlagNullable) != 0;
  field->metadata = std::move(metadata);
  return FieldRef(std::move(field));
}

}  // namespace

// Single-character codes are handled first, then the multi-character forms, which are told apart
// by prefix and length.
Result<DataTypeRef> parse_leaf_format(std::string_view format) {
  if (format.size() == 1) {
    switch (format[0]) {
      case 'n': return DataTypeRef(make_type(TypeId::Null, format));
      case 'b': return DataTypeRef(make_type(TypeId::Boolean, format));
      case 'c': return DataTypeRef(make_type(TypeId::Int8, format));
      case 'C': return DataTypeRef(make_type(TypeId::UInt8, format));
      case 's': return DataTypeRef(make_type(TypeId::Int16, format));
      case 'S': return DataTypeRef(make_type(TypeId::UInt16, format));
      case 'i': return DataTypeRef(make_type(TypeId::Int32, format));
      case 'I': return DataTypeRef(make_type(TypeId::UInt32, format));
      case 'l': return DataTypeRef(make_type(TypeId::Int64, format));
      case 'L': return DataTypeRef(make_type(TypeId::UInt64, format));
      case 'e': return DataTypeRef(make_type(TypeId::Float16, format));
      case 'f': return DataTypeRef(make_type(TypeId::Float32, format));
      case 'g': return DataTypeRef(make_type(TypeId::Float64, format));
      case 'z': return DataTypeRef(make_type(TypeId::Binary, format));
      case 'Z': return DataTypeRef(make_type(TypeId::LargeBinary, format));
      case 'u': return DataTypeRef(make_type(TypeId::Utf8, format));
      case 'U': return DataTypeRef(make_type(TypeId::LargeUtf8, format));
      default: return bad_format(format);
    }
  }
  if (format == "vz") return DataTypeRef(make_type(TypeId::BinaryView, format));
  if (format == "vu") return DataTypeRef(make_type(TypeId::Utf8View, format));
  if (format.starts_with("d:")) return parse_decimal(format);
  if (format.starts_with("w:")) {
    auto type = make_type(TypeId::FixedSizeBinary, format);
    if (!parse_int(format.substr(2), type->fixed_size) || type->fixed_size < 0) return bad_format(format);
    return DataTypeRef(std::move(type));
  }
  // The three-character 't' forms: "tdD" and "tdm" are dates, "ttm" gives Time32 in milliseconds,
  // "ttn" gives Time64, "tDs" gives a Duration and "tiM" gives a year-month interval.
  if (format.size() == 3 && format[0] == 't') {
    const char group = format[1];
    const char code = format[2];
    if (group == 'd') {
      if (code == 'D') return DataTypeRef(make_type(TypeId::Date32, format));
      if (code == 'm') return DataTypeRef(make_type(TypeId::Date64, format));
      return bad_format(format);
    }
    if (group == 't') {
      TV_ASSIGN_OR_RETURN(TimeUnit unit, time_unit_of(code, format));
      auto type = make_type(unit == TimeUnit::Second || unit == TimeUnit::Millisecond ? TypeId::Time32 : TypeId::Time64,
                            format);
      type->unit = unit;
      return DataTypeRef(std::move(type));
    }
    if (group == 'D') {
      TV_ASSIGN_OR_RETURN(TimeUnit unit, time_unit_of(code, format));
      auto type = make_type(TypeId::Duration, format);
      type->unit = unit;
      return DataTypeRef(std::move(type));
    }
    if (group == 'i') {
      auto type = make_type(TypeId::Interval, format);
      if (code == 'M') {
        type->interval_unit = IntervalUnit::YearMonth;
      } else if (code == 'D') {
        type->interval_unit = IntervalUnit::DayTime;
      } else if (code == 'n') {
        type->interval_unit = IntervalUnit::MonthDayNano;
      } else {
        return bad_format(format);
      }
      return DataTypeRef(std::move(type));
    }
    return bad_format(format);
  }
  // "tsu:" is a timestamp with no timezone, and "tsu:UTC" keeps the text after the colon as its
  // timezone. "tsu" alone has length 3, so it was already rejected above as group 's'.
  if (format.size() >= 4 && format[0] == 't' && format[1] == 's' && format[3] == ':') {
    TV_ASSIGN_OR_RETURN(TimeUnit unit, time_unit_of(format[2], format));
    auto type = make_type(TypeId::Timestamp, format);
    type->unit = unit;
    if (format.size() > 4) type->timezone = std::string(format.substr(4));
    return DataTypeRef(std::move(type));
  }
  return bad_format(format);
}

namespace {

Result<FieldRef> read_top_field(const ArrowSchema& schema, NodePath& path) {
  // A null release callback marks a structure that was already released.
  if (schema.release == nullptr) return fail("the Arrow schema was already released");
  // Vector and string growth anywhere in the tree can throw these, for example a reserve with a
  // huge metadata count; each becomes an ordinary error.
  try {
    return read_field_at(schema, 0, path);
  } catch (const std::bad_alloc&) {
    return fail("out of memory while reading an Arrow schema");
  } catch (const std::length_error&) {
    return fail("out of memory while reading an Arrow schema");
  }
}

}  // namespace

Result<FieldRef> read_field(const ArrowSchema& schema) {
  // The steps gathered here are dropped, so the message carries no column prefix.
  NodePath unnamed;  // a lone field is not a column
  return read_top_field(schema, unnamed);
}

Result<SchemaRef> read_schema(const ArrowSchema& schema) {
  NodePath path;
  Result<FieldRef> read = read_top_field(schema, path);
  if (!read.ok()) {
    // The outermost step is into the stream's column.
    if (path.empty() || path.back().dictionary) return fail(std::move(read).error());
    // Example: a failure inside the list item of column "c" leaves the path ["item", "c"]. That
    // gives column "c" with inner steps ["item"], and the message "column 'c' > 'item': ...".
    const std::string column = std::move(path.back().field_name);
    path.pop_back();
    return fail(column_error(column, path, read.error()));
  }
  const FieldRef top = std::move(read).value();
  // The top field must be a struct. Its children become the columns and its metadata becomes the
  // schema's, while its own name and nullability are dropped.
  if (top->type->id != TypeId::Struct)
    return fail("an Arrow C stream schema must be a struct, got format " + quoted(top->type->format));
  auto result = std::make_shared<Schema>();
  result->fields = top->type->children;
  result->metadata = top->metadata;
  return SchemaRef(std::move(result));
}

}  // namespace tarnvel::arrow_c
