// Input columns into the chunk's lanes (kernels.h): every numeric kind
// a batch's column may have, as its cells read as values (integers of
// 8 to 64 bits and unsigned ones, floats of 32 and 64 bits, booleans as 1
// and 0), each row a number, missing where the validity bitmap says so,
// or Other where an integer is beyond 2^53 (the per-row path gives its
// exact value or failure); text columns as their texts, for comparisons
// with a literal and for the text functions that give numbers (length,
// find, index, countw). Buffers are read through the one reader
// (arrow_c/buffer_reader.h), so that data at any address the producer
// chose is read safely; a float64 column read in place only where it is
// aligned. Reads the batch's buffers, writes
// only the buffers it is given.
#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>

#include "arrow_c/buffer_reader.h"
#include "runtime/chunks/kernels/kernels.h"
#include "expressions/functions/text_search.h"
#include "unicode/unicode_text.h"

namespace tarnvel::frame::chunk {

namespace {

using Kind = BoundColumn::Kind;

// Per byte of a validity bitmap: 0xFF in each byte lane whose bit is set.
struct PresentLanes {
  uint64_t lanes[256] = {};
  constexpr PresentLanes() {
    for (unsigned byte = 0; byte < 256; ++byte)
      for (unsigned k = 0; k < 8; ++k)
        if ((byte >> k) & 1u) lanes[byte] |= uint64_t{0xFF} << (8 * k);
  }
};
constexpr PresentLanes kPresentLanes;

// forms[i] = Missing where bit `from + i` of the validity bitmap is clear.
[[gnu::always_inline]] inline void mark_missing(const uint8_t* validity, int64_t from, int64_t n, uint8_t* forms) {
  int64_t i = 0;
  auto one = [&](int64_t k) {
    if (!arrow_c::bit_is_set(validity, from + k)) forms[k] = kMissing;
  };
  if constexpr (std::endian::native == std::endian::little) {
    // A byte of the bitmap at a time: lane k of the forms' word is row k.
    for (; i < n && ((from + i) & 7) != 0; ++i) one(i);
    constexpr uint64_t kMissingLanes = 0x0101010101010101ULL * kMissing;
    for (; i + 8 <= n; i += 8) {
      const uint64_t present = kPresentLanes.lanes[validity[(from + i) >> 3]];
      uint64_t word;
      std::memcpy(&word, forms + i, 8);
      word = (word & present) | (kMissingLanes & ~present);
      std::memcpy(forms + i, &word, 8);
    }
  }
  for (; i < n; ++i) one(i);
}

// Whether bits [from, from + n) of the bitmap are all set: whole bytes,
// eight at a time, between the ragged ends.
[[gnu::always_inline]] inline bool all_present(const uint8_t* validity, int64_t from, int64_t n) {
  int64_t i = 0;
  for (; i < n && ((from + i) & 7) != 0; ++i)
    if (!arrow_c::bit_is_set(validity, from + i)) return false;
  const uint8_t* bytes = validity + ((from + i) >> 3);
  int64_t whole = (n - i) >> 3;
  for (; whole >= 8; whole -= 8, bytes += 8, i += 64) {
    uint64_t word;
    std::memcpy(&word, bytes, 8);
    if (word != ~uint64_t{0}) return false;
  }
  for (; whole > 0; --whole, ++bytes, i += 8)
    if (*bytes != 0xFF) return false;
  for (; i < n; ++i)
    if (!arrow_c::bit_is_set(validity, from + i)) return false;
  return true;
}

// The values of `n` fixed-width elements from element `base`, read through
// memcpy, converted to doubles.
template <typename T>
[[gnu::always_inline]] inline void convert(const void* data, int64_t base, int64_t n, double* v) {
  const uint8_t* const bytes = arrow_c::element_bytes<T>(data, base);
  TV_EACH_ROW for (int64_t i = 0; i < n; ++i) v[i] = static_cast<double>(arrow_c::load<T>(bytes, i));
}

// Integers of 64 bits: Other where beyond 2^53 (whether any is,
// returned). Within 2^51 an integer converts by the bits of 2^52 + 2^51
// plus the integer, less that double: exact, and a loop of integer
// additions and a subtraction that vectorises (there is no vector
// conversion of 64-bit integers below 512-bit vectors); a chunk with a
// larger integer converts each one.
constexpr uint64_t kMagicBits = 0x4338000000000000ULL;  // 2^52 + 2^51
constexpr double kMagic = 6755399441055744.0;
constexpr uint64_t kSmall = uint64_t{1} << 51;

template <typename T>
[[gnu::always_inline]] inline bool convert_wide(const void* data, int64_t base, int64_t n, double* v, uint8_t* f) {
  constexpr bool kSigned = std::is_signed_v<T>;
  const uint8_t* const bytes = arrow_c::element_bytes<T>(data, base);
  uint8_t large = 0;
  TV_EACH_ROW for (int64_t i = 0; i < n; ++i) {
    const auto x = arrow_c::load<uint64_t>(bytes, i);
    v[i] = std::bit_cast<double>(x + kMagicBits) - kMagic;
    // |x| >= 2^51 (as a signed integer, without the overflow of negating INT64_MIN).
    large |= static_cast<uint8_t>(kSigned ? x + kSmall >= 2 * kSmall : x >= kSmall);
  }
  if (large == 0) return false;
  constexpr uint64_t kLimit = static_cast<uint64_t>(kExactIntegerLimit);
  uint8_t any = 0;
  for (int64_t i = 0; i < n; ++i) {
    const T x = arrow_c::load<T>(bytes, i);
    v[i] = static_cast<double>(x);
    // |x| > 2^53.
    const uint64_t bits = static_cast<uint64_t>(x);
    const uint8_t beyond = kSigned ? bits + kLimit > 2 * kLimit : bits > kLimit;
    f[i] = beyond ? kOther : kNumber;
    any |= beyond;
  }
  return any != 0;
}

// Bits as 1 and 0: one by one to a byte's edge, then a byte's eight rows
// at a time (a loop the compiler runs on vectors), then the rest.
[[gnu::always_inline]] inline void convert_bits(const void* data, int64_t base, int64_t n, double* v) {
  const uint8_t* bits = static_cast<const uint8_t*>(data);
  const auto one = [&](int64_t i) {
    const int64_t bit = base + i;
    v[i] = static_cast<double>((bits[bit >> 3] >> (bit & 7)) & 1);
  };
  int64_t i = 0;
  for (; i < n && ((base + i) & 7) != 0; ++i) one(i);
  for (; i + 8 <= n; i += 8) {
    const uint32_t byte = bits[(base + i) >> 3];
    TV_EACH_ROW for (int k = 0; k < 8; ++k) v[i + k] = static_cast<double>(static_cast<int32_t>((byte >> k) & 1u));
  }
  for (; i < n; ++i) one(i);
}

}  // namespace

Kind loaded_kind(const DecodedColumn* column) {
  if (column == nullptr) return Kind::Other;
  switch (column->form) {
    case CellForm::Boolean: return Kind::Bool;
    case CellForm::Int8: return Kind::Int8;
    case CellForm::Int16: return Kind::Int16;
    case CellForm::Int32: return Kind::Int32;
    case CellForm::Int64: return Kind::Int64;
    case CellForm::UInt8: return Kind::UInt8;
    case CellForm::UInt16: return Kind::UInt16;
    case CellForm::UInt32: return Kind::UInt32;
    case CellForm::UInt64: return Kind::UInt64;
    case CellForm::Float32: return Kind::Float32;
    case CellForm::Float64: return Kind::Float64;
    case CellForm::AllNull:
    case CellForm::Date32:
    case CellForm::Date64:
    case CellForm::Time32Second:
    case CellForm::Time32Millisecond:
    case CellForm::Time64:
    case CellForm::Timestamp:
    case CellForm::Decimal128:
    case CellForm::Materialized:
    case CellForm::Dictionary: return Kind::Other;
  }
  return Kind::Other;
}

uint8_t column_kind(Kind kind) {
  switch (kind) {
    case Kind::Int8:
    case Kind::Int16:
    case Kind::Int32:
    case Kind::Int64: return kInteger;
    case Kind::UInt8:
    case Kind::UInt16:
    case Kind::UInt32:
    case Kind::UInt64: return kUnsigned;
    case Kind::Bool: return kBool;
    case Kind::Float32:
    case Kind::Float64:
    case Kind::Missing:
    case Kind::Unbound:
    case Kind::Text:
    case Kind::LargeText:
    case Kind::Dictionary:
    case Kind::Date32:
    case Kind::Other: return kFloat;
  }
  return kFloat;
}

TV_KERNEL Lane load_column(const BoundColumn& column, int64_t first, int64_t n, double* v, uint8_t* f, bool in_place) {
  const int64_t base = column.offset + first;
  Lane lane;
  lane.ck = column_kind(column.kind);
  lane.v = v;
  bool others = false;
  switch (column.kind) {
    case Kind::Float64: {
      const uint8_t* const bytes = arrow_c::element_bytes<double>(column.values, base);
      if (in_place && reinterpret_cast<uintptr_t>(bytes) % alignof(double) == 0) {
        lane.v = reinterpret_cast<const double*>(bytes);  // aligned: read where it is
      } else {
        arrow_c::load_run(column.values, base, n, v);
      }
      break;
    }
    case Kind::Float32: convert<float>(column.values, base, n, v); break;
    case Kind::Int8: convert<int8_t>(column.values, base, n, v); break;
    case Kind::Int16: convert<int16_t>(column.values, base, n, v); break;
    case Kind::Int32:
    case Kind::Date32: convert<int32_t>(column.values, base, n, v); break;
    case Kind::UInt8: convert<uint8_t>(column.values, base, n, v); break;
    case Kind::UInt16: convert<uint16_t>(column.values, base, n, v); break;
    case Kind::UInt32: convert<uint32_t>(column.values, base, n, v); break;
    case Kind::Int64: others = convert_wide<int64_t>(column.values, base, n, v, f); break;
    case Kind::UInt64: others = convert_wide<uint64_t>(column.values, base, n, v, f); break;
    case Kind::Bool: convert_bits(column.values, base, n, v); break;
    case Kind::Missing: return constant(0, kMissing);
    case Kind::Unbound:
    case Kind::Text:
    case Kind::LargeText:
    case Kind::Dictionary:
    case Kind::Other: return constant(0, kOther);
  }
  const bool nulls = column.validity != nullptr && !all_present(column.validity, base, n);
  if (!nulls && !others) return lane;
  if (!others) std::memset(f, kNumber, static_cast<size_t>(n));
  if (nulls) mark_missing(column.validity, base, n, f);
  lane.f = f;
  return lane;
}

// A text against `text`: its ordering (-1, 0 or 1), byte by byte, a
// prefix first; with kEquality only whether they are equal (0) or not (1),
// which the sizes mostly tell without reading a byte.
template <bool kEquality>
int8_t order_text(std::string_view row, std::string_view text) {
  const auto length = static_cast<int64_t>(row.size()), size = static_cast<int64_t>(text.size());
  if constexpr (kEquality) {
    return static_cast<int8_t>(!(length == size && (size == 0 || std::memcmp(row.data(), text.data(), text.size()) == 0)));
  } else {
    const int64_t common = std::max<int64_t>(0, std::min(length, size));
    const int bytes = common == 0 ? 0 : std::memcmp(row.data(), text.data(), static_cast<size_t>(common));
    return static_cast<int8_t>(bytes != 0 ? (bytes < 0 ? -1 : 1) : (length < size ? -1 : length > size ? 1 : 0));
  }
}

// A plain text column's offsets and bytes, read through the one reader.
arrow_c::TextBuffers text_buffers(const BoundColumn& column) {
  arrow_c::TextBuffers text;
  text.offsets = column.values;
  text.bytes = column.bytes;
  text.large = column.kind == Kind::LargeText;
  return text;
}

// The texts of rows [first, first + n) of a plain text column against
// `text`, each as order_text() orders it; a missing row's ordering is 0
// (its offsets may point anywhere: its bytes are never read).
template <bool kEquality, typename Offset>
void order_texts_as(const BoundColumn& column, int64_t first, int64_t n, std::string_view text, int8_t* order) {
  const arrow_c::TextBuffers texts = text_buffers(column);
  const int64_t base = column.offset + first;
  const uint8_t* const validity = column.validity;
  for (int64_t i = 0; i < n; ++i) {
    const bool present = validity == nullptr || arrow_c::bit_is_set(validity, base + i);
    order[i] = present ? order_text<kEquality>(texts.present_text_as<Offset>(base + i), text) : int8_t{0};
  }
}

template <bool kEquality>
void order_texts(const BoundColumn& column, int64_t first, int64_t n, std::string_view text, int8_t* order) {
  if (column.kind == Kind::LargeText) {
    order_texts_as<kEquality, int64_t>(column, first, n, text, order);
  } else {
    order_texts_as<kEquality, int32_t>(column, first, n, text, order);
  }
}

// The same for a dictionary column's rows: each entry's ordering, then
// each row's as its key's (`keys` scratch of n); `missing` per row, where
// the row or its entry is missing.
template <bool kEquality>
void order_dictionary(const DecodedColumn& column, int64_t first, int64_t n, std::string_view text, int8_t* order,
                      uint8_t* missing, int64_t* keys) {
  const std::vector<RuntimeValue>& entries = column.entries->materialized;
  dictionary_keys(column, first, n, keys);
  for (int64_t i = 0; i < n; ++i) {
    const bool present = column.validity == nullptr || arrow_c::bit_is_set(column.validity, column.offset + first + i);
    const RuntimeValue* entry = present ? &entries[static_cast<size_t>(keys[i])] : nullptr;
    missing[i] = static_cast<uint8_t>(entry == nullptr || entry->is_null());
    order[i] = missing[i] != 0 ? int8_t{0} : order_text<kEquality>(entry->as_text(), text);
  }
}

// `each(i, text)` for rows [first, first + n) of a plain text column, a
// missing row's text empty.
template <typename Each>
void each_plain_text(const BoundColumn& column, int64_t first, int64_t n, Each each) {
  const arrow_c::TextBuffers texts = text_buffers(column);
  const int64_t base = column.offset + first;
  for (int64_t i = 0; i < n; ++i) each(i, texts.text_or_empty(column.validity, base + i));
}

// The same for a text column of any form the chunk reads: a dictionary's
// row takes its entry's text, empty where the row or its entry is missing.
template <typename Each>
void each_text(const BoundColumn& column, int64_t first, int64_t n, int64_t* keys, Each each) {
  switch (column.kind) {
    case Kind::Text:
    case Kind::LargeText: each_plain_text(column, first, n, each); return;
    default: break;
  }
  const DecodedColumn& dictionary = *column.dictionary;
  const std::vector<RuntimeValue>& entries = dictionary.entries->materialized;
  dictionary_keys(dictionary, first, n, keys);
  for (int64_t i = 0; i < n; ++i) {
    const bool present =
        dictionary.validity == nullptr || arrow_c::bit_is_set(dictionary.validity, dictionary.offset + first + i);
    const RuntimeValue* entry = present ? &entries[static_cast<size_t>(keys[i])] : nullptr;
    each(i, entry == nullptr || entry->is_null() ? std::string_view() : std::string_view(entry->as_text()));
  }
}

void text_numbers(ChunkBuiltin which, const BoundColumn& column, const std::string_view* literals,
                  size_t count, int64_t first, int64_t n, double* out, int64_t* keys) {
  switch (which) {
    case ChunkBuiltin::Find:
      if (literals[0].size() == 1 && static_cast<unsigned char>(literals[0][0]) < 0x80) {
        // One ASCII byte: every ASCII byte is a character of its own, in
        // any text, so its first byte match is its first character match.
        const char byte = literals[0][0];
        each_text(column, first, n, keys, [&](int64_t i, std::string_view text) {
          const size_t at = text.find(byte);
          out[i] = at == std::string_view::npos ? 0.0 : static_cast<double>(unicode::char_count(text.substr(0, at))) + 1.0;
        });
        return;
      }
      each_text(column, first, n, keys,
                [&](int64_t i, std::string_view text) { out[i] = text_search::find_position(text, literals[0]); });
      return;
    case ChunkBuiltin::Index:
      each_text(column, first, n, keys,
                [&](int64_t i, std::string_view text) { out[i] = text_search::index_position(text, literals[0]); });
      return;
    case ChunkBuiltin::Countw: {
      const text_search::CharSet delimiters(count > 0 ? literals[0] : text_search::kDefaultDelimiters);
      each_text(column, first, n, keys,
                [&](int64_t i, std::string_view text) { out[i] = text_search::word_count(text, delimiters); });
      return;
    }
    default:  // length()
      each_text(column, first, n, keys, [&](int64_t i, std::string_view text) {
        out[i] = static_cast<double>(unicode::char_count(text));
      });
      return;
  }
}

Truth text_comparison(const ChunkPlan::TextComparison& comparison, const BoundColumn& column,
                      int64_t first, int64_t n, uint8_t* t, uint8_t* other, int64_t* keys) {
  const auto op = static_cast<BinaryOperator>(comparison.op);
  const bool equality = op == BinaryOperator::Equal || op == BinaryOperator::NotEqual;
  // The orderings in t (as bytes) first, then the truth over them.
  auto* order = reinterpret_cast<int8_t*>(t);
  // A dictionary's missing rows (the row's or its entry's) in `other`.
  const bool dictionary = column.kind == Kind::Dictionary;
  if (dictionary) {
    if (equality) {
      order_dictionary<true>(*column.dictionary, first, n, comparison.text, order, other, keys);
    } else {
      order_dictionary<false>(*column.dictionary, first, n, comparison.text, order, other, keys);
    }
  } else if (equality) {
    order_texts<true>(column, first, n, comparison.text, order);
  } else {
    order_texts<false>(column, first, n, comparison.text, order);
  }
  // The operator's truth for the left operand less than, equal to and
  // greater than the right: as it compares -1, 0 and 1 with 0.
  uint8_t truth[3];
  for (int k = 0; k < 3; ++k) truth[k] = static_cast<uint8_t>(compare_plain(op, k - 1, 0) == 1);
  // The ordering is the column's against the literal: the other way round
  // where the literal is the left operand.
  const int flip = comparison.literal_first ? -1 : 1;
  for (int64_t i = 0; i < n; ++i) t[i] = truth[order[i] * flip + 1];
  if (dictionary) {
    if (!equality) return Truth{t, other};  // a missing row ordered: the per-row path decides
    const auto missing_truth = static_cast<uint8_t>(op == BinaryOperator::NotEqual);
    for (int64_t i = 0; i < n; ++i) t[i] = other[i] != 0 ? missing_truth : t[i];
    return Truth{t, nullptr};
  }
  if (column.validity == nullptr) return Truth{t, nullptr};
  const int64_t base = column.offset + first;
  if (equality) {
    // A missing value equals no text.
    const auto missing_truth = static_cast<uint8_t>(op == BinaryOperator::NotEqual);
    for (int64_t i = 0; i < n; ++i)
      t[i] = arrow_c::bit_is_set(column.validity, base + i) ? t[i] : missing_truth;
    return Truth{t, nullptr};
  }
  // Ordered against a text, a missing value compares as a number (and
  // fails where the text is none): the per-row path decides.
  for (int64_t i = 0; i < n; ++i) other[i] = static_cast<uint8_t>(!arrow_c::bit_is_set(column.validity, base + i));
  return Truth{t, other};
}

}  // namespace tarnvel::frame::chunk
