// Arrow data types, fields and schemas as plain descriptors, read from the
// format strings of the C Data interface (see schema_import.h).
//
// Ownership: descriptors are immutable once built and travel as
// shared_ptr<const ...>; they own deep copies of every text the producer
// gave (format, names, metadata), so they outlive the producer's ArrowSchema,
// which the importer releases right after reading it. Sharing one descriptor
// between a source view, a row view's field list and an output column is the
// normal case; nobody mutates them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "expressions/value.h"

namespace tarnvel::arrow_c {

enum class TypeId : uint8_t {
  Null,
  Boolean,
  Int8,
  Int16,
  Int32,
  Int64,
  UInt8,
  UInt16,
  UInt32,
  UInt64,
  Float16,
  Float32,
  Float64,
  Binary,
  LargeBinary,
  BinaryView,
  Utf8,
  LargeUtf8,
  Utf8View,
  FixedSizeBinary,
  Date32,
  Date64,
  Time32,
  Time64,
  Timestamp,
  Duration,
  Interval,
  Decimal32,
  Decimal64,
  Decimal128,
  Decimal256,
  List,
  LargeList,
  ListView,
  LargeListView,
  FixedSizeList,
  Struct,
  Map,
  Union,
  RunEndEncoded,
  Dictionary,
};

enum class IntervalUnit : uint8_t { YearMonth, DayTime, MonthDayNano };
enum class UnionMode : uint8_t { Sparse, Dense };

// Key/value pairs in the producer's order; bytes copied as given.
using Metadata = std::vector<std::pair<std::string, std::string>>;

struct Field;
struct DataType;
using DataTypeRef = std::shared_ptr<const DataType>;
using FieldRef = std::shared_ptr<const Field>;

struct DataType {
  TypeId id = TypeId::Null;
  // The C format string as received. For a dictionary type it is the index
  // type's format (the C interface carries the value type separately).
  std::string format;
  TimeUnit unit = TimeUnit::Second;        // Time32, Time64, Timestamp, Duration
  std::optional<std::string> timezone;     // Timestamp
  IntervalUnit interval_unit = IntervalUnit::YearMonth;
  int32_t precision = 0;                   // decimals
  int32_t scale = 0;                       // decimals
  int64_t fixed_size = 0;                  // FixedSizeBinary width, FixedSizeList size
  bool keys_sorted = false;                // Map
  UnionMode union_mode = UnionMode::Sparse;
  std::vector<int8_t> union_type_codes;    // Union, parallel to children
  // Child fields: the element of the list kinds, the fields of Struct, the
  // entries struct of Map, the alternatives of Union, run ends and values of
  // RunEndEncoded.
  std::vector<FieldRef> children;
  // Dictionary: the integer index type and the value type.
  DataTypeRef index_type;
  DataTypeRef value_type;
  bool dictionary_ordered = false;
};

struct Field {
  std::string name;
  DataTypeRef type;
  bool nullable = true;
  std::optional<Metadata> metadata;  // absent when the producer gave none
};

// The schema of a C stream: the fields of its top-level struct type.
struct Schema {
  std::vector<FieldRef> fields;
  std::optional<Metadata> metadata;
};
using SchemaRef = std::shared_ptr<const Schema>;

// Whether arrays of the kind carry a validity bitmap as their first buffer
// (Null, Union and RunEndEncoded do not).
bool has_validity_buffer(TypeId id);

// List, LargeList, FixedSizeList or Struct: the kinds whose cells stay in the
// source data as references instead of being decoded.
bool is_nested_source_kind(TypeId id);

// Equality as the output side needs it: same kind and parameters, child
// fields equal by name, type, nullability and metadata. Metadata compares as
// a set of pairs (order ignored); absent metadata equals empty metadata.
bool data_type_equal(const DataType& a, const DataType& b);
bool field_equal(const Field& a, const Field& b);
bool metadata_equal(const std::optional<Metadata>& a, const std::optional<Metadata>& b);

// The engine's debug notation of a type, used inside error messages: the
// kind's name and, for parameterised kinds, the parameters in parentheses
// separated by ", " with time units by name, e.g. Float16, Duration(Second),
// Decimal128(10, -2), Timestamp(Nanosecond, Some("UTC")), Dictionary(Int8, Utf8),
// List(Field { name: "item", data_type: Int64, nullable: true, dict_id: 0,
// dict_is_ordered: false, metadata: {} }).
std::string debug_type_text(const DataType& type);
std::string debug_field_text(const Field& field);

}  // namespace tarnvel::arrow_c
