#include "arrow_c/export_schema.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <new>

namespace tarnvel::arrow_c {
namespace {

constexpr int64_t kTypeFlags = kFlagDictionaryOrdered | kFlagMapKeysSorted;

Result<std::vector<std::pair<std::string, std::string>>> decode_metadata(const char* data) {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (data == nullptr) return pairs;
  auto read_int32 = [&data]() {
    int32_t value = 0;
    std::memcpy(&value, data, sizeof value);
    data += sizeof value;
    return value;
  };
  const int32_t count = read_int32();
  if (count < 0) return fail("schema metadata has a negative entry count");
  pairs.reserve(static_cast<size_t>(std::min<int32_t>(count, 1024)));
  for (int32_t i = 0; i < count; ++i) {
    const int32_t key_length = read_int32();
    if (key_length < 0) return fail("schema metadata has a negative key length");
    std::string key(data, static_cast<size_t>(key_length));
    data += key_length;
    const int32_t value_length = read_int32();
    if (value_length < 0) return fail("schema metadata has a negative value length");
    std::string value(data, static_cast<size_t>(value_length));
    data += value_length;
    pairs.emplace_back(std::move(key), std::move(value));
  }
  return pairs;
}

Result<OwnedSchema> copy_node(const ArrowSchema& schema, int depth) {
  if (depth > kMaxSchemaDepth) return fail("schema nesting exceeds " + std::to_string(kMaxSchemaDepth) + " levels");
  if (schema.release == nullptr) return fail("schema structure is released");
  if (schema.format == nullptr) return fail("schema has no format");
  if (schema.n_children < 0) return fail("schema has a negative child count");
  if (schema.n_children > 0 && schema.children == nullptr) return fail("schema children are missing");
  OwnedSchema out;
  out.format = schema.format;
  if (schema.name != nullptr) out.name = schema.name;
  TV_ASSIGN_OR_RETURN(out.metadata, decode_metadata(schema.metadata));
  out.flags = schema.flags;
  out.children.reserve(static_cast<size_t>(schema.n_children));
  for (int64_t i = 0; i < schema.n_children; ++i) {
    const ArrowSchema* child = schema.children[i];
    if (child == nullptr) return fail("schema child " + std::to_string(i) + " is missing");
    TV_ASSIGN_OR_RETURN(OwnedSchema copy, copy_node(*child, depth + 1));
    out.children.push_back(std::move(copy));
  }
  if (schema.dictionary != nullptr) {
    TV_ASSIGN_OR_RETURN(OwnedSchema dictionary, copy_node(*schema.dictionary, depth + 1));
    out.dictionary = std::make_shared<const OwnedSchema>(std::move(dictionary));
  }
  return out;
}

// Duplicate keys collapse to their last value, as a map would hold them.
std::map<std::string, std::string> metadata_map(const OwnedSchema& field) {
  std::map<std::string, std::string> map;
  for (const auto& [key, value] : field.metadata) map[key] = value;
  return map;
}

bool same_child_field(const OwnedSchema& a, const OwnedSchema& b) { return a.name == b.name && compatible_fields(a, b); }

void append_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\0': out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 0xf];
          out += '}';
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

const char* unit_name(char code) {
  switch (code) {
    case 's': return "Second";
    case 'm': return "Millisecond";
    case 'u': return "Microsecond";
    case 'n': return "Nanosecond";
    default: return nullptr;
  }
}

std::string scalar_type_text(std::string_view f) {
  struct Name {
    std::string_view format;
    const char* text;
  };
  static constexpr Name kNames[] = {
      {"n", "Null"},      {"b", "Boolean"},      {"c", "Int8"},        {"C", "UInt8"},        {"s", "Int16"},
      {"S", "UInt16"},    {"i", "Int32"},        {"I", "UInt32"},      {"l", "Int64"},        {"L", "UInt64"},
      {"e", "Float16"},   {"f", "Float32"},      {"g", "Float64"},     {"z", "Binary"},       {"Z", "LargeBinary"},
      {"vz", "BinaryView"}, {"u", "Utf8"},       {"U", "LargeUtf8"},   {"vu", "Utf8View"},    {"tdD", "Date32"},
      {"tdm", "Date64"},  {"tts", "Time32(Second)"}, {"ttm", "Time32(Millisecond)"}, {"ttu", "Time64(Microsecond)"},
      {"ttn", "Time64(Nanosecond)"}, {"tiM", "Interval(YearMonth)"}, {"tiD", "Interval(DayTime)"},
      {"tin", "Interval(MonthDayNano)"},
  };
  for (const Name& name : kNames) {
    if (name.format == f) return name.text;
  }
  if (f.size() >= 4 && f.substr(0, 2) == "ts" && f[3] == ':' && unit_name(f[2]) != nullptr) {
    std::string out = "Timestamp(";
    out += unit_name(f[2]);
    out += ", ";
    if (f.size() == 4) {
      out += "None";
    } else {
      out += "Some(";
      append_quoted(out, f.substr(4));
      out += ')';
    }
    return out + ")";
  }
  if (f.size() == 3 && f.substr(0, 2) == "tD" && unit_name(f[2]) != nullptr) {
    return std::string("Duration(") + unit_name(f[2]) + ")";
  }
  if (f.substr(0, 2) == "d:") {
    std::string_view params = f.substr(2);
    std::string width = "128";
    const size_t first = params.find(',');
    const size_t second = first == std::string_view::npos ? first : params.find(',', first + 1);
    if (second != std::string_view::npos) {
      width = std::string(params.substr(second + 1));
      params = params.substr(0, second);
    }
    std::string out = "Decimal" + width + "(" + std::string(params) + ")";
    const size_t comma = out.find(',', 8);
    if (comma != std::string::npos) out.insert(comma + 1, " ");
    return out;
  }
  if (f.substr(0, 2) == "w:") return "FixedSizeBinary(" + std::string(f.substr(2)) + ")";
  std::string out = "Unknown(";
  append_quoted(out, f);
  return out + ")";
}

std::string type_text(const OwnedSchema& type);

std::string children_text(const OwnedSchema& type) {
  std::string out;
  for (size_t i = 0; i < type.children.size(); ++i) {
    if (i > 0) out += ", ";
    out += field_text(type.children[i]);
  }
  return out;
}

std::string type_text(const OwnedSchema& type) {
  const std::string_view f = type.format;
  std::string out;
  if (f == "+l") {
    out = "List(" + children_text(type) + ")";
  } else if (f == "+L") {
    out = "LargeList(" + children_text(type) + ")";
  } else if (f == "+vl") {
    out = "ListView(" + children_text(type) + ")";
  } else if (f == "+vL") {
    out = "LargeListView(" + children_text(type) + ")";
  } else if (f.substr(0, 3) == "+w:") {
    out = "FixedSizeList(" + children_text(type) + ", " + std::string(f.substr(3)) + ")";
  } else if (f == "+s") {
    out = "Struct([" + children_text(type) + "])";
  } else if (f == "+m") {
    out = "Map(" + children_text(type) + ", " + ((type.flags & kFlagMapKeysSorted) ? "true" : "false") + ")";
  } else if (f == "+r") {
    out = "RunEndEncoded(" + children_text(type) + ")";
  } else if (f.substr(0, 4) == "+ud:" || f.substr(0, 4) == "+us:") {
    out = std::string("Union([") + children_text(type) + "], " + (f[2] == 'd' ? "Dense" : "Sparse") + ", [" +
          std::string(f.substr(4)) + "])";
  } else {
    out = scalar_type_text(f);
  }
  if (type.dictionary) {
    out = "Dictionary(" + out + ", " + type_text(*type.dictionary) + ")";
  }
  return out;
}

struct ExportedSchema {
  std::string format;
  std::string name;
  std::string metadata;
  std::vector<ArrowSchema*> children;
  ArrowSchema* dictionary = nullptr;
};

void release_one(ArrowSchema* schema) {
  if (schema == nullptr) return;
  if (schema->release != nullptr) schema->release(schema);
  delete schema;
}

void release_exported_schema(ArrowSchema* schema) {
  auto* data = static_cast<ExportedSchema*>(schema->private_data);
  for (ArrowSchema* child : data->children) release_one(child);
  release_one(data->dictionary);
  delete data;
  schema->release = nullptr;
  schema->private_data = nullptr;
}

// Fills `out` from `node`; on failure `out` stays released.
Status export_node(const OwnedSchema& node, ArrowSchema* out, int depth) {
  *out = ArrowSchema{};
  if (depth > kMaxSchemaDepth) return fail("schema nesting exceeds " + std::to_string(kMaxSchemaDepth) + " levels");
  auto* data = new (std::nothrow) ExportedSchema;
  if (data == nullptr) return fail("out of memory while exporting a schema");
  try {
    data->format = node.format;
    data->name = node.name;
    data->metadata = encode_metadata(node.metadata);
    data->children.reserve(node.children.size());
  } catch (const std::bad_alloc&) {
    delete data;
    return fail("out of memory while exporting a schema");
  }
  // From here on `out` owns `data`, so every failure path releases it whole.
  out->format = data->format.c_str();
  out->name = data->name.c_str();
  out->metadata = data->metadata.empty() ? nullptr : data->metadata.data();
  out->flags = node.flags;
  out->private_data = data;
  out->release = &release_exported_schema;
  for (const OwnedSchema& child : node.children) {
    auto* exported = new (std::nothrow) ArrowSchema{};
    if (exported == nullptr) {
      out->release(out);
      return fail("out of memory while exporting a schema");
    }
    data->children.push_back(exported);  // capacity reserved above
    Status status = export_node(child, exported, depth + 1);
    if (!status.ok()) {
      out->release(out);
      return status;
    }
  }
  out->n_children = static_cast<int64_t>(data->children.size());
  out->children = data->children.empty() ? nullptr : data->children.data();
  if (node.dictionary) {
    data->dictionary = new (std::nothrow) ArrowSchema{};
    if (data->dictionary == nullptr) {
      out->release(out);
      return fail("out of memory while exporting a schema");
    }
    Status status = export_node(*node.dictionary, data->dictionary, depth + 1);
    if (!status.ok()) {
      out->release(out);
      return status;
    }
    out->dictionary = data->dictionary;
  }
  return ok_status();
}

}  // namespace

Result<OwnedSchema> copy_schema(const ArrowSchema& schema) {
  try {
    return copy_node(schema, 0);
  } catch (const std::bad_alloc&) {
    return fail("out of memory while copying a schema");
  } catch (const std::length_error&) {
    return fail("schema is too large to copy");
  }
}

OwnedSchema renamed_field(const OwnedSchema& field, std::string name, bool nullable) {
  OwnedSchema out = field;
  out.name = std::move(name);
  out.flags = nullable ? (out.flags | kFlagNullable) : (out.flags & ~kFlagNullable);
  return out;
}

bool is_nullable(const OwnedSchema& field) { return (field.flags & kFlagNullable) != 0; }

bool is_nested_type(const OwnedSchema& field) {
  if (field.dictionary) return false;
  const std::string_view f = field.format;
  return f == "+l" || f == "+L" || f == "+s" || f.substr(0, 3) == "+w:";
}

bool same_data_type(const OwnedSchema& a, const OwnedSchema& b) {
  if (a.format != b.format) return false;
  if ((a.flags & kTypeFlags) != (b.flags & kTypeFlags)) return false;
  if (a.children.size() != b.children.size()) return false;
  for (size_t i = 0; i < a.children.size(); ++i) {
    if (!same_child_field(a.children[i], b.children[i])) return false;
  }
  if (static_cast<bool>(a.dictionary) != static_cast<bool>(b.dictionary)) return false;
  return !a.dictionary || same_data_type(*a.dictionary, *b.dictionary);
}

bool same_metadata(const OwnedSchema& a, const OwnedSchema& b) {
  if (a.metadata.empty() && b.metadata.empty()) return true;
  return metadata_map(a) == metadata_map(b);
}

bool compatible_fields(const OwnedSchema& a, const OwnedSchema& b) {
  return is_nullable(a) == is_nullable(b) && same_data_type(a, b) && same_metadata(a, b);
}

std::string data_type_text(const OwnedSchema& type) { return type_text(type); }

std::string field_text(const OwnedSchema& field) {
  std::string out = "Field { name: ";
  append_quoted(out, field.name);
  out += ", data_type: ";
  out += type_text(field);
  out += ", nullable: ";
  out += is_nullable(field) ? "true" : "false";
  out += ", metadata: {";
  bool first = true;
  for (const auto& [key, value] : metadata_map(field)) {
    if (!first) out += ", ";
    first = false;
    append_quoted(out, key);
    out += ": ";
    append_quoted(out, value);
  }
  out += "} }";
  return out;
}

std::string encode_metadata(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  if (pairs.empty()) return out;
  auto append_int32 = [&out](size_t value) {
    const int32_t v = static_cast<int32_t>(value);
    char bytes[sizeof v];
    std::memcpy(bytes, &v, sizeof v);
    out.append(bytes, sizeof v);
  };
  append_int32(pairs.size());
  for (const auto& [key, value] : pairs) {
    append_int32(key.size());
    out += key;
    append_int32(value.size());
    out += value;
  }
  return out;
}

Status export_schema(const OwnedSchema& schema, ArrowSchema* out) {
  try {
    return export_node(schema, out, 0);
  } catch (const std::bad_alloc&) {
    return fail("out of memory while exporting a schema");
  }
}

}  // namespace tarnvel::arrow_c
