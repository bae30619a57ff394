// The Arrow C Data and C Stream interface structures: a stable, documented
// ABI shared by every Arrow implementation. Declared here from the public
// interface description so that no Arrow library is needed at build or run
// time. Layouts and field order must not change.
#pragma once

#include <cstdint>

namespace tarnvel::arrow_c {

inline constexpr int64_t kFlagDictionaryOrdered = 1;
inline constexpr int64_t kFlagNullable = 2;
inline constexpr int64_t kFlagMapKeysSorted = 4;

struct ArrowSchema {
  const char* format;
  const char* name;
  const char* metadata;
  int64_t flags;
  int64_t n_children;
  ArrowSchema** children;
  ArrowSchema* dictionary;
  void (*release)(ArrowSchema*);
  void* private_data;
};

struct ArrowArray {
  int64_t length;
  int64_t null_count;
  int64_t offset;
  int64_t n_buffers;
  int64_t n_children;
  const void** buffers;
  ArrowArray** children;
  ArrowArray* dictionary;
  void (*release)(ArrowArray*);
  void* private_data;
};

struct ArrowArrayStream {
  int (*get_schema)(ArrowArrayStream*, ArrowSchema* out);
  int (*get_next)(ArrowArrayStream*, ArrowArray* out);
  const char* (*get_last_error)(ArrowArrayStream*);
  void (*release)(ArrowArrayStream*);
  void* private_data;
};

// Capsule names under which the structures travel between Python libraries.
inline constexpr const char* kSchemaCapsuleName = "arrow_schema";
inline constexpr const char* kArrayCapsuleName = "arrow_array";
inline constexpr const char* kStreamCapsuleName = "arrow_array_stream";

}  // namespace tarnvel::arrow_c
