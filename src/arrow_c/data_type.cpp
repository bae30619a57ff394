/*
 * Holds type predicates, structural equality for types, fields and metadata, and debug text for
 * types and fields. Equality first compares the kind, then only the parameters that kind uses, and
 * recurses through child fields and dictionary types; pointer identity short-cuts each step. The
 * debug text puts the kind name first, then its parameters and child fields in brackets. Names,
 * metadata and time zones are quoted through append_debug_quoted.
 */
#include "arrow_c/data_type.h"

#include <algorithm>
#include <cstdio>

#include "unicode/debug_quote.h"

namespace tarnvel::arrow_c {

// Only List, LargeList, FixedSizeList and Struct count as nested source kinds.
bool is_nested_source_kind(TypeId id) {
  return id == TypeId::List || id == TypeId::LargeList || id == TypeId::FixedSizeList || id == TypeId::Struct;
}

// Null, Union and RunEndEncoded have no validity bitmap; import_node and ArrayData::validity
// depend on this.
bool has_validity_buffer(TypeId id) {
  return id != TypeId::Null && id != TypeId::Union && id != TypeId::RunEndEncoded;
}

namespace {

bool type_ref_equal(const DataTypeRef& a, const DataTypeRef& b) {
  // The same pointer, or two nulls, are equal; a null compared with a non-null is not.
  if (a == b) return true;
  if (!a || !b) return false;
  return data_type_equal(*a, *b);
}

bool children_equal(const std::vector<FieldRef>& a, const std::vector<FieldRef>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // A child is compared field by field only when its pointer differs.
    if (a[i] == b[i]) continue;
    if (!a[i] || !b[i] || !field_equal(*a[i], *b[i])) return false;
  }
  return true;
}

}  // namespace

bool data_type_equal(const DataType& a, const DataType& b) {
  if (a.id != b.id) return false;
  switch (a.id) {
    case TypeId::Time32:
    case TypeId::Time64:
    case TypeId::Duration:
      return a.unit == b.unit;
    case TypeId::Timestamp:
      return a.unit == b.unit && a.timezone == b.timezone;
    case TypeId::Interval:
      return a.interval_unit == b.interval_unit;
    case TypeId::Decimal32:
    case TypeId::Decimal64:
    case TypeId::Decimal128:
    case TypeId::Decimal256:
      return a.precision == b.precision && a.scale == b.scale;
    case TypeId::FixedSizeBinary:
      return a.fixed_size == b.fixed_size;
    case TypeId::FixedSizeList:
      return a.fixed_size == b.fixed_size && children_equal(a.children, b.children);
    case TypeId::Map:
      return a.keys_sorted == b.keys_sorted && children_equal(a.children, b.children);
    case TypeId::Union:
      // Type codes are compared in order, so the same codes listed in a different order are not
      // equal.
      return a.union_mode == b.union_mode && a.union_type_codes == b.union_type_codes &&
             children_equal(a.children, b.children);
    case TypeId::List:
    case TypeId::LargeList:
    case TypeId::ListView:
    case TypeId::LargeListView:
    case TypeId::Struct:
    case TypeId::RunEndEncoded:
      return children_equal(a.children, b.children);
    case TypeId::Dictionary:
      // A dictionary also compares its ordered flag and both its index and value types.
      return a.dictionary_ordered == b.dictionary_ordered && type_ref_equal(a.index_type, b.index_type) &&
             type_ref_equal(a.value_type, b.value_type);
    default:
      // Kinds without parameters are equal when their ids match.
      return true;
  }
}

bool metadata_equal(const std::optional<Metadata>& a, const std::optional<Metadata>& b) {
  static const Metadata empty;
  // A missing map counts as empty. The sorted copies make order irrelevant, so {a:1, b:2} equals
  // {b:2, a:1}, while repeated entries still count.
  Metadata x = a ? *a : empty;
  Metadata y = b ? *b : empty;
  if (x.size() != y.size()) return false;
  std::sort(x.begin(), x.end());
  std::sort(y.begin(), y.end());
  return x == y;
}

bool field_equal(const Field& a, const Field& b) {
  return a.name == b.name && a.nullable == b.nullable && type_ref_equal(a.type, b.type) &&
         metadata_equal(a.metadata, b.metadata);
}

namespace {

const char* kind_name(TypeId id) {
  switch (id) {
    case TypeId::Null: return "Null";
    case TypeId::Boolean: return "Boolean";
    case TypeId::Int8: return "Int8";
    case TypeId::Int16: return "Int16";
    case TypeId::Int32: return "Int32";
    case TypeId::Int64: return "Int64";
    case TypeId::UInt8: return "UInt8";
    case TypeId::UInt16: return "UInt16";
    case TypeId::UInt32: return "UInt32";
    case TypeId::UInt64: return "UInt64";
    case TypeId::Float16: return "Float16";
    case TypeId::Float32: return "Float32";
    case TypeId::Float64: return "Float64";
    case TypeId::Binary: return "Binary";
    case TypeId::LargeBinary: return "LargeBinary";
    case TypeId::BinaryView: return "BinaryView";
    case TypeId::Utf8: return "Utf8";
    case TypeId::LargeUtf8: return "LargeUtf8";
    case TypeId::Utf8View: return "Utf8View";
    case TypeId::FixedSizeBinary: return "FixedSizeBinary";
    case TypeId::Date32: return "Date32";
    case TypeId::Date64: return "Date64";
    case TypeId::Time32: return "Time32";
    case TypeId::Time64: return "Time64";
    case TypeId::Timestamp: return "Timestamp";
    case TypeId::Duration: return "Duration";
    case TypeId::Interval: return "Interval";
    case TypeId::Decimal32: return "Decimal32";
    case TypeId::Decimal64: return "Decimal64";
    case TypeId::Decimal128: return "Decimal128";
    case TypeId::Decimal256: return "Decimal256";
    case TypeId::List: return "List";
    case TypeId::LargeList: return "LargeList";
    case TypeId::ListView: return "ListView";
    case TypeId::LargeListView: return "LargeListView";
    case TypeId::FixedSizeList: return "FixedSizeList";
    case TypeId::Struct: return "Struct";
    case TypeId::Map: return "Map";
    case TypeId::Union: return "Union";
    case TypeId::RunEndEncoded: return "RunEndEncoded";
    case TypeId::Dictionary: return "Dictionary";
  }
  // Reached only for a value outside the enumerators listed above.
  return "Unknown";
}

// Declared ahead because append_field and append_type call each other.
void append_type(std::string& out, const DataType& type);

void append_field(std::string& out, const Field& field) {
  out += "Field { name: ";
  unicode::append_debug_quoted(out, field.name);
  out += ", data_type: ";
  if (field.type) append_type(out, *field.type);
  out += ", nullable: ";
  out += field.nullable ? "true" : "false";
  // dict_id is always written as 0; dict_is_ordered is true only for Dictionary fields whose
  // ordered flag is set.
  out += ", dict_id: 0, dict_is_ordered: ";
  out += (field.type && field.type->id == TypeId::Dictionary && field.type->dictionary_ordered) ? "true" : "false";
  out += ", metadata: {";
  if (field.metadata) {
    bool first = true;
    for (const auto& [key, value] : *field.metadata) {
      if (!first) out += ", ";
      first = false;
      unicode::append_debug_quoted(out, key);
      out += ": ";
      unicode::append_debug_quoted(out, value);
    }
  }
  out += "} }";
}

void append_child(std::string& out, const DataType& type, size_t index) {
  // An index past the children, or a null child, adds nothing, so the brackets may be left empty.
  if (index < type.children.size() && type.children[index]) append_field(out, *type.children[index]);
}

void append_type(std::string& out, const DataType& type) {
  out += kind_name(type.id);
  switch (type.id) {
    case TypeId::Time32:
    case TypeId::Time64:
    case TypeId::Duration:
      out += '(';
      out += time_unit_name(type.unit);
      out += ')';
      break;
    case TypeId::Timestamp:
      out += '(';
      out += time_unit_name(type.unit);
      out += ", ";
      if (type.timezone) {
        out += "Some(";
        unicode::append_debug_quoted(out, *type.timezone);
        out += ')';
      } else {
        out += "None";
      }
      out += ')';
      break;
    case TypeId::Interval:
      // Any unit other than YearMonth or DayTime prints as MonthDayNano.
      out += type.interval_unit == IntervalUnit::YearMonth ? "(YearMonth)"
             : type.interval_unit == IntervalUnit::DayTime ? "(DayTime)"
                                                           : "(MonthDayNano)";
      break;
    case TypeId::Decimal32:
    case TypeId::Decimal64:
    case TypeId::Decimal128:
    case TypeId::Decimal256:
      out += '(' + std::to_string(type.precision) + ", " + std::to_string(type.scale) + ')';
      break;
    case TypeId::FixedSizeBinary:
      out += '(' + std::to_string(type.fixed_size) + ')';
      break;
    case TypeId::List:
    case TypeId::LargeList:
    case TypeId::ListView:
    case TypeId::LargeListView:
      out += '(';
      append_child(out, type, 0);
      out += ')';
      break;
    case TypeId::FixedSizeList:
      out += '(';
      append_child(out, type, 0);
      out += ", " + std::to_string(type.fixed_size) + ')';
      break;
    case TypeId::Struct:
      out += "([";
      for (size_t i = 0; i < type.children.size(); ++i) {
        if (i > 0) out += ", ";
        append_child(out, type, i);
      }
      out += "])";
      break;
    case TypeId::Map:
      out += '(';
      append_child(out, type, 0);
      out += type.keys_sorted ? ", true)" : ", false)";
      break;
    case TypeId::Union:
      out += "([";
      for (size_t i = 0; i < type.children.size(); ++i) {
        if (i > 0) out += ", ";
        out += '(';
        // Writes 0 as the code of any child beyond the listed type codes.
        out += std::to_string(i < type.union_type_codes.size() ? type.union_type_codes[i] : 0);
        out += ", ";
        append_child(out, type, i);
        out += ')';
      }
      out += type.union_mode == UnionMode::Sparse ? "], Sparse)" : "], Dense)";
      break;
    case TypeId::RunEndEncoded:
      out += '(';
      append_child(out, type, 0);
      out += ", ";
      append_child(out, type, 1);
      out += ')';
      break;
    case TypeId::Dictionary:
      out += '(';
      // The index and value types print as bare types, without a Field wrapper, and a missing one
      // prints nothing.
      if (type.index_type) append_type(out, *type.index_type);
      out += ", ";
      if (type.value_type) append_type(out, *type.value_type);
      out += ')';
      break;
    default:
      break;
  }
}

}  // namespace

std::string debug_type_text(const DataType& type) {
  std::string out;
  append_type(out, type);
  return out;
}

std::string debug_field_text(const Field& field) {
  std::string out;
  append_field(out, field);
  return out;
}

}  // namespace tarnvel::arrow_c
