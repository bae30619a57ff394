// OutputColumn's appends of many rows at once: elements of an input array
// picked by index, and computed numbers. Each gives exactly what the
// one-row appends give row by row (output_column.cpp); where the column is
// not yet in the form the values take, or a value does not fit it, the
// rows go through those appends.
#include <algorithm>
#include <cassert>
#include <bit>
#include <cstring>
#include <limits>
#include <type_traits>

#include "output/output_column.h"

#include "arrow_c/buffer_reader.h"
#include "calendar/civil_date.h"
#include "unicode/unicode_text.h"

namespace tarnvel {
namespace {

constexpr size_t kMaxTextBytes = static_cast<size_t>(std::numeric_limits<int32_t>::max());

bool ascii(const char* p, size_t n) {
  uint64_t high = 0;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    high |= word;
  }
  for (; n > 0; ++p, --n) high |= static_cast<uint8_t>(*p);
  return (high & 0x8080808080808080ULL) == 0;
}

// memcpy, with the short texts most columns hold copied inline.
inline void copy_text(uint8_t* out, const char* in, size_t n) {
  if (n > 16) {
    std::memcpy(out, in, n);
  } else if (n >= 8) {
    uint64_t head, tail;
    std::memcpy(&head, in, 8);
    std::memcpy(&tail, in + n - 8, 8);
    std::memcpy(out, &head, 8);
    std::memcpy(out + n - 8, &tail, 8);
  } else if (n >= 4) {
    uint32_t head, tail;
    std::memcpy(&head, in, 4);
    std::memcpy(&tail, in + n - 4, 4);
    std::memcpy(out, &head, 4);
    std::memcpy(out + n - 4, &tail, 4);
  } else {
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(in[i]);
  }
}

// The texts of elements indices[0, count) of a Utf8 (int32 offsets) or
// LargeUtf8 array: where each starts in the data buffer, its size (0 for a
// missing one) and whether it is missing; their bytes in all.
// Element indices of an array: at[i] + base.
struct ElementIndices {
  const int64_t* at;
  int64_t base;
  int64_t operator[](size_t i) const { return at[i] + base; }
};

template <typename Offset>
size_t text_sizes_as(const arrow_c::TextBuffers& texts, const uint8_t* validity, ElementIndices indices, size_t count,
                     int64_t* starts, int64_t* sizes, uint8_t* missing) {
  size_t bytes = 0;
  for (size_t i = 0; i < count; ++i) {
    const int64_t index = indices[i];
    const bool present = validity == nullptr || arrow_c::bit_is_set(validity, index);
    // A missing element's offsets may point anywhere: none of them is read.
    const int64_t start = present ? texts.offset_as<Offset>(index) : 0;
    const int64_t size = present ? texts.offset_as<Offset>(index + 1) - start : 0;
    starts[i] = start;
    sizes[i] = size;
    missing[i] = static_cast<uint8_t>(!present);
    bytes += static_cast<size_t>(size);
  }
  return bytes;
}

size_t text_sizes(const arrow_c::ArrayData& data, const uint8_t* validity, ElementIndices indices, size_t count,
                  int64_t* starts, int64_t* sizes, uint8_t* missing) {
  const arrow_c::TextBuffers texts = arrow_c::TextBuffers::of(data);
  return texts.large ? text_sizes_as<int64_t>(texts, validity, indices, count, starts, sizes, missing)
                     : text_sizes_as<int32_t>(texts, validity, indices, count, starts, sizes, missing);
}

// A bit per byte of flags[0, 8): bit k set where flags[k] is not zero.
inline uint8_t nonzero_bits(const uint8_t* flags) {
  if constexpr (std::endian::native == std::endian::little) {
    uint64_t word;
    std::memcpy(&word, flags, 8);
    // The high bit of each byte lane: set where the lane is not zero.
    const uint64_t high = (((word & 0x7F7F7F7F7F7F7F7FULL) + 0x7F7F7F7F7F7F7F7FULL) | word) & 0x8080808080808080ULL;
    // Lane k's bit to bit 56 + k: the products of distinct lanes never
    // meet, so nothing carries.
    return static_cast<uint8_t>(((high >> 7) * 0x0102040810204080ULL) >> 56);
  } else {
    uint8_t byte = 0;
    for (unsigned k = 0; k < 8; ++k) byte |= static_cast<uint8_t>((flags[k] != 0) << k);
    return byte;
  }
}

// Appends the bits of rows row .. row + count - 1 to a bitmap of `row`
// rows (whose bits above its last row are clear), bit i as bit(i) gives
// it: as push_bit() of each, whole bytes at once (byte(i): bits i .. i + 7).
// Where `words` is given, words(i, out, bytes) first writes the whole
// bytes from bit i on into out[0, bytes) as far as it can, eight at a
// time, and says how many it wrote.
template <typename Bit, typename Byte, typename Words = std::nullptr_t>
void push_bits(ColumnBuffer& bits, size_t row, size_t count, Bit bit, Byte byte, Words words = nullptr) {
  size_t i = 0;
  for (; i < count && ((row + i) & 7) != 0; ++i) bits.push_bit(row + i, bit(i));
  const size_t bytes = (count - i) / 8;
  if (bytes != 0) {
    uint8_t* out = bits.grow(bytes);
    size_t b = 0;
    if constexpr (!std::is_null_pointer_v<Words>) b = words(i, out, bytes);
    for (; b < bytes; ++b) out[b] = byte(i + 8 * b);
    i += 8 * bytes;
  }
  for (; i < count; ++i) bits.push_bit(row + i, bit(i));
}

// values[i] to out, or zeros where missing[i] (as append_null stores a
// missing row); whether any row is missing.
bool store_numbers(uint8_t* out, const double* values, const uint8_t* missing, size_t count) {
  uint8_t any = 0;
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC ivdep
#endif
  for (size_t i = 0; i < count; ++i) {
    uint64_t bits;
    std::memcpy(&bits, values + i, 8);
    bits &= uint64_t{0} - static_cast<uint64_t>(missing[i] == 0);
    std::memcpy(out + i * 8, &bits, 8);
    any |= missing[i];
  }
  return any != 0;
}

}  // namespace

void OutputColumn::append_picked(const PickedRows& picks, size_t count, const void* values, int width,
                                 const picked_rows::Missing& missing, bool integers, bool input) {
  // An input column's rows after the span are the next chunk's.
  const size_t ahead = input ? picks.bytes * 8 * static_cast<size_t>(width) : 0;
  uint8_t* out = values_.grow(count * 8);
  // A piece of the span at a time, whose missing marks the bits below hold.
  constexpr size_t kPieceBytes = 256;
  uint8_t missing_bits[kPieceBytes + 8];  // the gather stores eight bytes at a time
  bool fit = true;
  size_t taken = 0;
  for (size_t from = 0; from < picks.bytes; from += kPieceBytes) {
    const PickedRows piece{picks.bits + from, picks.first + static_cast<int64_t>(8 * from),
                           std::min(kPieceBytes, picks.bytes - from)};
    picked_rows::Missing marks = missing;
    if (marks.bytes != nullptr) marks.bytes += 8 * from;
    marks.validity_at += static_cast<int64_t>(8 * from);
    const picked_rows::Gathered gathered =
        picked_rows::gather(piece, static_cast<const uint8_t*>(values) + 8 * from * static_cast<size_t>(width), width,
                            marks, integers, ahead, out + taken * 8, missing_bits);
    end_stored_bits(missing_bits, gathered.missing, gathered.count);
    fit &= gathered.integers_fit;
    taken += gathered.count;
  }
  assert(taken == count);
  if (integers) integers_fit_float_ &= fit;
}

bool OutputColumn::holds_fixed(const arrow_c::ArrayData& data, SourceReadCache::Kind kind) const {
  switch (kind) {
    case SourceReadCache::Kind::Int64: return form_ == ColumnForm::Integer;
    case SourceReadCache::Kind::Float64: return form_ == ColumnForm::Number;
    case SourceReadCache::Kind::Timestamp:
      return form_ == ColumnForm::RawTimestamp && data.type->unit == unit_ && data.type->timezone == timezone_;
    case SourceReadCache::Kind::Date32: return form_ == ColumnForm::Date;
    default: return false;
  }
}

bool OutputColumn::takes_picked_elements(const arrow_c::ArrayData& data, SourceReadCache::Kind kind) const {
  return holds_fixed(data, kind) && picked_rows::available();
}

bool OutputColumn::takes_picked_numbers() const { return form_ == ColumnForm::Number && picked_rows::available(); }

void OutputColumn::append_elements(const arrow_c::ArrayRef& array, const int64_t* rows, size_t count,
                                   SourceReadCache::Kind kind, int64_t base, const PickedRows* picks) {
  ElementIndices indices{rows, base};
  // Consecutive elements (every row of a span) into a column that keeps
  // runs, or has none yet: as one range, which a run takes at once. (A
  // repeated target's rows may repeat: the first and last alone do not
  // tell.)
  if (count != 0 && (form_ == ColumnForm::SourceRun || (form_ == ColumnForm::Undecided && length_ == 0))) {
    size_t next = 1;
    while (next < count && rows[next] == rows[next - 1] + 1) ++next;
    if (next == count) {
      append_elements(array, indices[0], count, kind);
      return;
    }
  }
  // While the column may still take the elements as a run, one by one.
  size_t k = 0;
  for (; k < count && (form_ == ColumnForm::SourceRun || form_ == ColumnForm::Undecided); ++k) {
    if (!extend_run(array, indices[k], kind)) append_element(*array, indices[k], kind);
  }
  if (k == count) return;
  indices.at += k;
  count -= k;
  const arrow_c::ArrayData& data = *array;
  const uint8_t* validity = data.validity();
  auto present = [&](int64_t index) { return validity == nullptr || arrow_c::bit_is_set(validity, index); };

  // Fixed-width values (int64, float64, timestamps, and date32's days
  // widened) into a column of their form, 8 bytes a row.
  const bool fixed = holds_fixed(data, kind);
  if (fixed && k == 0 && picks != nullptr && picked_rows::available()) {
    // Row r's element is base + r.
    const int width = kind == SourceReadCache::Kind::Date32 ? 4 : 8;
    const int64_t at = base + picks->first;
    picked_rows::Missing missing;
    if (validity != nullptr) missing = picked_rows::Missing{nullptr, validity, at, data.offset + data.length};
    append_picked(*picks, count, static_cast<const uint8_t*>(data.buffers[1]) + at * width, width, missing,
                  kind == SourceReadCache::Kind::Int64, true);
    return;
  }
  if (fixed) {
    const char* source = static_cast<const char*>(data.buffers[1]);
    uint8_t* out = values_.grow(count * 8);
    const bool integers = kind == SourceReadCache::Kind::Int64;
    const bool days = kind == SourceReadCache::Kind::Date32;
    const auto element_value = [&](int64_t index) {
      uint64_t value;
      if (days) {
        int32_t day;
        std::memcpy(&day, source + index * 4, 4);
        value = static_cast<uint64_t>(static_cast<int64_t>(day));
      } else {
        std::memcpy(&value, source + index * 8, 8);
      }
      return value;
    };
    if (validity == nullptr && null_count_ == 0 && !integer_rows_) {
      if (days) {
        for (size_t i = 0; i < count; ++i) {
          const uint64_t value = element_value(indices[i]);
          std::memcpy(out + i * 8, &value, 8);
        }
      } else if (integers) {
        bool fit = true;
        for (size_t i = 0; i < count; ++i) {
          int64_t value;
          std::memcpy(&value, source + indices[i] * 8, 8);
          std::memcpy(out + i * 8, &value, 8);
          fit &= static_cast<uint64_t>(value) + kMaxExactFloatInteger <= 2 * kMaxExactFloatInteger;
        }
        integers_fit_float_ &= fit;
      } else {
        for (size_t i = 0; i < count; ++i) std::memcpy(out + i * 8, source + indices[i] * 8, 8);
      }
      length_ += count;
      return;
    }
    // With missing elements: a block of rows at a time, the values (zeros
    // for a missing one, as append_null stores it) and the marks of the
    // missing ones, then the block's bits at once.
    constexpr size_t kBlock = 256;
    uint8_t missing[kBlock];
    bool fit = true;
    for (size_t done = 0; done < count;) {
      const size_t block = std::min(count - done, kBlock);
      for (size_t i = 0; i < block; ++i) {
        const int64_t index = indices[done + i];
        const bool here = present(index);
        missing[i] = static_cast<uint8_t>(!here);
        const uint64_t value = here ? element_value(index) : 0;
        std::memcpy(out + (done + i) * 8, &value, 8);
        fit &= !integers || value + kMaxExactFloatInteger <= 2 * kMaxExactFloatInteger;
      }
      end_rows(missing, nullptr, block);
      done += block;
    }
    if (integers) integers_fit_float_ &= fit;
    return;
  }

  if (kind == SourceReadCache::Kind::Decimal128 && form_ == ColumnForm::Decimal && data.type->scale == scale_) {
    // A block of rows at a time: 16 bytes a row (zeros where missing, as
    // append_null stores a missing row), then the block's bits at once.
    constexpr size_t kBlock = 256;
    uint8_t missing[kBlock];
    const auto* source = static_cast<const uint8_t*>(data.buffers[1]);
    for (size_t done = 0; done < count;) {
      const size_t block = std::min(count - done, kBlock);
      uint8_t* out = values_.grow(block * 16);
      for (size_t i = 0; i < block; ++i) {
        const int64_t index = indices[done + i];
        const bool here = present(index);
        missing[i] = static_cast<uint8_t>(!here);
        if (here) {
          std::memcpy(out + i * 16, source + index * 16, 16);
        } else {
          std::memset(out + i * 16, 0, 16);
        }
      }
      end_rows(missing, nullptr, block);
      done += block;
    }
    return;
  }

  if (kind == SourceReadCache::Kind::Bool && form_ == ColumnForm::Bool) {
    // A block of rows at a time: the truth values (false where missing, as
    // append_null stores a missing row) and the marks of the missing ones,
    // then the block's bits at once.
    constexpr size_t kBlock = 256;
    uint8_t truths[kBlock];
    uint8_t missing[kBlock];
    const auto* bits = static_cast<const uint8_t*>(data.buffers[1]);
    for (size_t done = 0; done < count;) {
      const size_t block = std::min(count - done, kBlock);
      for (size_t i = 0; i < block; ++i) {
        const int64_t index = indices[done + i];
        const bool here = present(index);
        missing[i] = static_cast<uint8_t>(!here);
        truths[i] = static_cast<uint8_t>(here && arrow_c::bit_is_set(bits, index));
      }
      push_bits(
          values_, length_, block, [&truths](size_t i) { return truths[i] != 0; },
          [&truths](size_t i) { return nonzero_bits(truths + i); });
      end_rows(missing, nullptr, block);
      done += block;
    }
    return;
  }

  if (kind == SourceReadCache::Kind::Utf8 || kind == SourceReadCache::Kind::LargeUtf8) {
    // A block of texts at a time: the texts copied in one pass, then their
    // bytes checked where they now lie (where they are ASCII every text is
    // well-formed UTF-8, else each is checked). A block too large, or with
    // a text that is not well-formed, is taken back, and from it the texts
    // go one by one (the texts before it went in as append_text would have
    // put them).
    constexpr size_t kBlock = 256;
    int64_t starts[kBlock], sizes[kBlock];
    uint8_t missing[kBlock];
    const char* const bytes_in = static_cast<const char*>(data.buffers[2]);
    while (count > 0 && form_ == ColumnForm::Text) {
      const size_t block = std::min(count, kBlock);
      const size_t bytes = text_sizes(data, validity, indices, block, starts, sizes, missing);
      if (values_.size() + bytes > kMaxTextBytes) break;
      const size_t base = values_.size();
      const size_t offsets_before = offsets_.size();
      uint8_t* const start = values_.grow(bytes);
      uint8_t* out = start;
      uint8_t* offsets = offsets_.grow(block * sizeof(int32_t));
      for (size_t i = 0; i < block; ++i) {
        copy_text(out, bytes_in + starts[i], static_cast<size_t>(sizes[i]));  // a missing row: 0 bytes at 0
        out += sizes[i];
        const int32_t end = static_cast<int32_t>(base + static_cast<size_t>(out - start));
        std::memcpy(offsets + i * sizeof(int32_t), &end, sizeof end);
      }
      if (bytes != 0 && !ascii(reinterpret_cast<const char*>(start), bytes)) {
        bool well_formed = true;
        size_t at = 0;
        for (size_t i = 0; i < block && well_formed; at += static_cast<size_t>(sizes[i]), ++i)
          if (sizes[i] != 0)
            well_formed = unicode::is_valid_utf8(
                std::string_view(reinterpret_cast<const char*>(start) + at, static_cast<size_t>(sizes[i])));
        if (!well_formed) {
          values_.truncate(base);
          offsets_.truncate(offsets_before);
          break;
        }
      }
      if (validity == nullptr && null_count_ == 0 && !integer_rows_) {
        length_ += block;
      } else {
        end_rows(missing, nullptr, block);
      }
      indices.at += block;
      count -= block;
    }
  }

  for (size_t i = 0; i < count; ++i) append_element(data, indices[i], kind);
}

void OutputColumn::append_numbers(const double* values, const uint8_t* missing, size_t count) {
  // One by one until the column holds floats: the first present value
  // decides its form, and an Integer column turns into one first.
  size_t k = 0;
  for (; k < count && form_ != ColumnForm::Number; ++k) {
    if (missing[k]) {
      append_null();
    } else {
      append_number(values[k]);
    }
  }
  if (k == count) return;
  values += k;
  missing += k;
  count -= k;
  uint8_t* out = values_.grow(count * 8);
  end_stored_rows(missing, store_numbers(out, values, missing, count), count);
}

void OutputColumn::append_texts(const std::string_view* texts, const uint32_t* which, size_t count) {
  size_t bytes = 0;
  for (size_t i = 0; i < count; ++i) bytes += texts[which[i]].size();
  if (form_ != ColumnForm::Text || values_.size() + bytes > kMaxTextBytes) {
    for (size_t i = 0; i < count; ++i) append_text(texts[which[i]]);
    return;
  }
  const size_t base = values_.size();
  uint8_t* const start = values_.grow(bytes);
  uint8_t* const offsets = offsets_.grow(count * sizeof(int32_t));
  // Texts that lie one after the other (a text call's rows, written in
  // order into one block) are copied at once, a run at a time.
  size_t at = 0;
  const char* run = nullptr;  // the run's first byte; null before its first text with bytes
  size_t run_bytes = 0;
  for (size_t i = 0; i < count; ++i) {
    const std::string_view text = texts[which[i]];
    if (!text.empty()) {
      if (run != nullptr && text.data() != run + run_bytes) {
        std::memcpy(start + at, run, run_bytes);
        at += run_bytes;
        run = nullptr;
        run_bytes = 0;
      }
      if (run == nullptr) run = text.data();
      run_bytes += text.size();
    }
    const int32_t end = static_cast<int32_t>(base + at + run_bytes);
    std::memcpy(offsets + i * sizeof(int32_t), &end, sizeof end);
  }
  if (run != nullptr) std::memcpy(start + at, run, run_bytes);  // `start` is null when no text has bytes
  end_stored_rows(nullptr, false, count);
}

bool OutputColumn::store_int64s(uint8_t* out, const int64_t* values, const uint8_t* missing, size_t count,
                                bool& fit) {
  uint8_t any = 0;
  bool all_fit = true;
  for (size_t i = 0; i < count; ++i) {
    // Zeros where missing, as append_null stores them.
    const int64_t value = values[i] & (int64_t{0} - static_cast<int64_t>(missing[i] == 0));
    std::memcpy(out + i * 8, &value, 8);
    all_fit &= static_cast<uint64_t>(value) + kMaxExactFloatInteger <= 2 * kMaxExactFloatInteger;
    any |= missing[i];
  }
  fit = all_fit;
  return any != 0;
}

void OutputColumn::append_integers(const int64_t* values, const uint8_t* missing, size_t count) {
  // One by one until the column holds integers, as append_numbers().
  size_t k = 0;
  for (; k < count && form_ != ColumnForm::Integer; ++k) {
    if (missing[k]) {
      append_null();
    } else {
      append_integer(values[k]);
    }
  }
  if (k == count) return;
  bool fit = true;
  const bool any = store_int64s(values_.grow((count - k) * 8), values + k, missing + k, count - k, fit);
  integers_fit_float_ &= fit;
  end_stored_rows(missing + k, any, count - k);
}

void OutputColumn::append_dates(const int64_t* days, const uint8_t* missing, size_t count) {
  const auto append_one = [&](size_t k) {
    if (missing[k]) {
      append_null();
    } else {
      append_date(days[k]);
    }
  };
  // One by one until the column holds dates, and where a day lies beyond
  // the years Python's date holds (append_date() turns the column into
  // cells there).
  size_t k = 0;
  for (; k < count && form_ != ColumnForm::Date; ++k) append_one(k);
  bool in_years = true;
  for (size_t i = k; i < count; ++i)
    in_years &= missing[i] != 0 ||
                calendar::python_date(Date{static_cast<int32_t>(days[i] + calendar::kUnixEpochDayNumber)});
  if (!in_years) {
    for (; k < count; ++k) append_one(k);
    return;
  }
  if (k == count) return;
  bool fit = true;  // not asked of days
  const bool any = store_int64s(values_.grow((count - k) * 8), days + k, missing + k, count - k, fit);
  end_stored_rows(missing + k, any, count - k);
}

void OutputColumn::append_numbers_at(RowsOf<const double> values, RowsOf<const uint8_t> missing,
                                     const int64_t* rows, size_t count, uint8_t* gathered, const PickedRows* picks) {
  // One by one until the column holds floats, as append_numbers().
  size_t k = 0;
  for (; k < count && form_ != ColumnForm::Number; ++k) {
    if (missing[rows[k]]) {
      append_null();
    } else {
      append_number(values[rows[k]]);
    }
  }
  if (k == count) return;
  if (k == 0 && picks != nullptr && picked_rows::available()) {
    append_picked(*picks, count, values.at(picks->first), 8, picked_rows::Missing{missing.at(picks->first)}, false,
                  false);
    return;
  }
  rows += k;
  count -= k;
  uint8_t* out = values_.grow(count * 8);
  // The missing rows' marks as bits, eight rows a byte: a byte store per
  // row besides the value's would make the stores, not the reads, bound
  // the loop.
  size_t missing_rows = 0;
  const auto gather_row = [&](size_t i) {
    const int64_t row = rows[i];
    uint64_t bits;
    std::memcpy(&bits, &values[row], 8);
    const uint8_t gone = missing[row];
    bits &= uint64_t{0} - static_cast<uint64_t>(gone == 0);  // zeros where missing, as append_null stores them
    std::memcpy(out + i * 8, &bits, 8);
    return static_cast<unsigned>(gone != 0);
  };
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    unsigned byte = 0;
    for (unsigned b = 0; b < 8; ++b) byte |= gather_row(i + b) << b;
    gathered[i / 8] = static_cast<uint8_t>(byte);
    missing_rows += static_cast<size_t>(std::popcount(byte));
  }
  if (i < count) {
    unsigned byte = 0;
    for (unsigned b = 0; i + b < count; ++b) byte |= gather_row(i + b) << b;
    gathered[i / 8] = static_cast<uint8_t>(byte);
    missing_rows += static_cast<size_t>(std::popcount(byte));
  }
  end_stored_bits(gathered, missing_rows, count);
}

void OutputColumn::end_stored_bits(const uint8_t* missing, size_t missing_rows, size_t count) {
  if (missing_rows == 0) {
    end_stored_rows(nullptr, false, count);
    return;
  }
  // The first missing row: every row before it is present.
  if (null_count_ == 0 && length_ > 0) start_validity();
  // Bits i .. i + 7 of the marks, for i + 7 below count.
  const auto eight_from = [missing](size_t i) {
    const size_t at = i / 8, shift = i % 8;
    unsigned eight = missing[at];
    if (shift != 0) eight = (eight >> shift) | (static_cast<unsigned>(missing[at + 1]) << (8 - shift));
    return static_cast<uint8_t>(eight);
  };
  // Sixty-four bits at a time while the marks hold the byte after them.
  const size_t marks = (count + 7) / 8;
  const auto sixty_four_at_a_time = [missing, marks](size_t i, uint8_t* out, size_t bytes) {
    const size_t shift = i % 8;
    size_t b = 0;
    for (; b + 8 <= bytes && i / 8 + b + 9 <= marks; b += 8) {
      uint64_t word;
      std::memcpy(&word, missing + i / 8 + b, 8);
      if (shift != 0) word = (word >> shift) | (static_cast<uint64_t>(missing[i / 8 + b + 8]) << (64 - shift));
      word = ~word;
      std::memcpy(out + b, &word, 8);
    }
    return b;
  };
  push_bits(
      validity_, length_, count, [missing](size_t i) { return ((missing[i / 8] >> (i % 8)) & 1) == 0; },
      [&eight_from](size_t i) { return static_cast<uint8_t>(~eight_from(i)); }, sixty_four_at_a_time);
  if (integer_rows_) integer_bits_.extend_bits(length_, count);
  null_count_ += missing_rows;
  length_ += count;
}

void OutputColumn::end_stored_rows(const uint8_t* missing, bool any_missing, size_t count) {
  if (!any_missing && null_count_ == 0 && !integer_rows_) {
    length_ += count;
    return;
  }
  if (missing != nullptr) {
    end_rows(missing, nullptr, count);
    return;
  }
  // Every row present, as end_rows() ends rows none of which is missing.
  if (null_count_ != 0)
    push_bits(
        validity_, length_, count, [](size_t) { return true; }, [](size_t) { return uint8_t{0xFF}; });
  if (integer_rows_) integer_bits_.extend_bits(length_, count);
  length_ += count;
}

// The bits of `count` rows whose values were just stored, as
// end_missing_row() and end_present_row() (or, where integers[i], an
// Integer row of a Number column) of each give them.
void OutputColumn::end_rows(const uint8_t* missing, const uint8_t* integers, size_t count) {
  size_t missing_rows = 0;
  for (size_t i = 0; i < count; ++i) missing_rows += static_cast<size_t>(missing[i] != 0);
  // The first missing row: every row before it is present.
  if (missing_rows != 0 && null_count_ == 0 && length_ > 0) start_validity();
  if (null_count_ != 0 || missing_rows != 0)
    push_bits(
        validity_, length_, count, [missing](size_t i) { return missing[i] == 0; },
        [missing](size_t i) { return static_cast<uint8_t>(~nonzero_bits(missing + i)); });
  if (integer_rows_) {
    if (integers == nullptr) {
      integer_bits_.extend_bits(length_, count);
    } else {
      push_bits(
          integer_bits_, length_, count, [missing, integers](size_t i) { return integers[i] != 0 && missing[i] == 0; },
          [missing, integers](size_t i) {
            return static_cast<uint8_t>(nonzero_bits(integers + i) & ~nonzero_bits(missing + i));
          });
    }
  }
  null_count_ += missing_rows;
  length_ += count;
}

void OutputColumn::append_numbers(const double* values, const uint8_t* missing, const uint8_t* integers,
                                  size_t count) {
  size_t k = 0;
  for (; k < count && form_ != ColumnForm::Number; ++k) {
    if (missing[k]) {
      append_null();
    } else if (integers[k]) {
      append_integer(static_cast<int64_t>(values[k]));
    } else {
      append_number(values[k]);
    }
  }
  if (k == count) return;
  values += k;
  missing += k;
  integers += k;
  count -= k;
  uint8_t any_integer = 0;
  for (size_t i = 0; i < count; ++i) any_integer |= static_cast<uint8_t>((integers[i] != 0) & (missing[i] == 0));
  if (any_integer == 0) return append_numbers(values, missing, count);
  if (!integer_rows_) {
    // The first Integer row: no row before it is one.
    integer_bits_.assign(arrow_c::bitmap_bytes(static_cast<int64_t>(length_)), 0);
    integer_rows_ = true;
  }
  // An integer row holds its value as a double.
  store_numbers(values_.grow(count * 8), values, missing, count);
  end_rows(missing, integers, count);
}

void OutputColumn::reserve(size_t rows, size_t text_bytes) {
  switch (form_) {
    case ColumnForm::Integer:
    case ColumnForm::Number:
    case ColumnForm::RawTimestamp:
    case ColumnForm::RawTime:
    case ColumnForm::Date: values_.reserve(rows * 8); break;
    case ColumnForm::Decimal: values_.reserve(rows * 16); break;
    case ColumnForm::Text:
      offsets_.reserve(rows * sizeof(int32_t));
      values_.reserve(text_bytes);
      break;
    case ColumnForm::Bool: values_.reserve(rows / 8 + 1); break;
    default: return;
  }
  if (null_count_ != 0) validity_.reserve(rows / 8 + 1);
  if (integer_rows_) integer_bits_.reserve(rows / 8 + 1);
}

}  // namespace tarnvel
