// What the batch being run binds for the chunk engine (run/bind_batch.cpp
// builds it as each batch begins, from the plan and the batch's columns;
// nothing changes it until the next batch): whether the batch runs in
// chunks at all, each slot's column, each lead() and shift() site's column
// and each lag() call's queue. Types only.
#pragma once

#include <cstdint>
#include <vector>

namespace tarnvel {
struct LagQueue;
struct DecodedColumn;
namespace arrow_c {
struct ArrayData;
}
namespace [[gnu::visibility("hidden")]] frame {  // see frame_step.h
namespace [[gnu::visibility("hidden")]] chunk {

// What a slot's name starts each row as in this batch. The number kinds:
// the batch's column, loaded (a float64 column read in place where it
// can be); Missing: an owned column this source does not bind; Unbound: a
// name no source column or assignment binds (each leaf knows its form);
// Other: any other column, which the statements may write but not read.
struct BoundColumn {
  enum class Kind : uint8_t {
    Missing, Unbound, Int8, Int16, Int32, Int64, UInt8, UInt16, UInt32, UInt64, Float32, Float64, Bool,
    // Plain UTF-8 text (32-bit offsets; LargeText: 64-bit), or keys of a
    // dictionary whose entries are texts or missing (Dictionary, its
    // decoded column in `dictionary`), read only by text comparisons.
    Text, LargeText, Dictionary,
    // A date32 column's days since 1970-01-01 as numbers, read only by
    // year() and missing() (a slot no statement writes).
    Date32, Other
  };
  Kind kind = Kind::Missing;
  const uint8_t* validity = nullptr;
  const void* values = nullptr;  // Text, LargeText: the offsets
  const char* bytes = nullptr;   // Text, LargeText: the texts' bytes
  int64_t offset = 0;
  const DecodedColumn* dictionary = nullptr;
  // Text, LargeText: the array itself, for a text call's reads.
  const arrow_c::ArrayData* text = nullptr;
  // A text call's argument that is no text column: its decoded column.
  const DecodedColumn* cells = nullptr;
};

// Whether a column of this kind loads into its slot's lane (with
// store_lane_value) as exactly the value its decoded cell holds: a float,
// an integer or unsigned integer of up to 32 bits, a truth value. (A
// 64-bit integer beyond 2^53 would leave its rows to the per-row path; a
// date32 column's lane holds plain numbers.)
inline bool lane_holds_cells(BoundColumn::Kind kind) {
  switch (kind) {
    case BoundColumn::Kind::Int8:
    case BoundColumn::Kind::Int16:
    case BoundColumn::Kind::Int32:
    case BoundColumn::Kind::UInt8:
    case BoundColumn::Kind::UInt16:
    case BoundColumn::Kind::UInt32:
    case BoundColumn::Kind::Float32:
    case BoundColumn::Kind::Float64:
    case BoundColumn::Kind::Bool: return true;
    default: return false;
  }
}

struct ChunkBinding {
  // Every name the statements read is a number column here, or none: the
  // batch runs in chunks.
  bool active = false;
  // Per slot of the plan: its column in this batch.
  std::vector<BoundColumn> columns;
  // Per lead() and shift() site (FrameStep::other_rows), where the plan
  // reads one: its column in this batch.
  std::vector<BoundColumn> other_row_columns;
  // Per lag() call of the plan: its queue (which stays where it is for
  // the whole step).
  std::vector<LagQueue*> queues;
};

}  // namespace chunk
}  // namespace frame
}  // namespace tarnvel
