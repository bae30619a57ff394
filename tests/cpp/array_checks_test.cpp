// The scans of text arrays before they are handed on: offsets that never go
// back and texts that are well-formed UTF-8, against plain references, with
// the faults placed at and around the edges of the blocks the scans take at
// once.

#include "source_view/array_checks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <initializer_list>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace tarnvel {
namespace {

// UTF-8 as the standard defines it, one byte at a time: no overlong forms,
// no surrogates, nothing above U+10FFFF, no stray continuation bytes.
bool reference_valid_utf8(const uint8_t* bytes, size_t size) {
  size_t i = 0;
  while (i < size) {
    const uint8_t lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    size_t length;
    uint32_t code;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      code = lead & 0x07;
    } else {
      return false;
    }
    if (i + length > size) return false;
    for (size_t k = 1; k < length; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) return false;
      code = (code << 6) | (bytes[i + k] & 0x3F);
    }
    if ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000) || code > 0x10FFFF ||
        (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

// Byte runs, mostly ASCII, with characters of two to four bytes (and
// broken ones: cut short, overlong, surrogates, stray continuation bytes)
// put where they straddle a 64-byte or 256-byte edge, or anywhere.
std::string random_bytes(std::mt19937_64& random, size_t size, bool faults) {
  std::string bytes(size, 'a');
  for (auto& c : bytes) c = static_cast<char>('a' + random() % 26);
  const std::vector<std::string> good = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xED\x9F\xBF",
                                         "\xF4\x8F\xBF\xBF", "\xEF\xBF\xBD"};
  const std::vector<std::string> bad = {"\xC3",         "\xE2\x82",     "\xF0\x9F\x98", "\x80",
                                        "\xC0\xAF",     "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                                        "\xF8\x88\x80", "\xFF"};
  const int characters = static_cast<int>(random() % 4);
  for (int c = 0; c < characters; ++c) {
    const bool broken = faults && random() % 3 == 0;
    const std::string& piece = broken ? bad[random() % bad.size()] : good[random() % good.size()];
    if (piece.size() > size) continue;
    size_t at;
    if (random() % 2) {
      const size_t edge = (random() % 2 ? 64 : 256) * (1 + random() % 8);
      at = edge - random() % (piece.size() + 1);
    } else {
      at = random() % size;
    }
    if (at + piece.size() > size) at = size - piece.size();
    bytes.replace(at, piece.size(), piece);
  }
  return bytes;
}

template <typename Offset>
void check_well_formed_against_reference(uint64_t seed) {
  std::mt19937_64 random(seed);
  for (int round = 0; round < 3000; ++round) {
    const std::string bytes = random_bytes(random, 1 + random() % 1200, random() % 2 == 0);
    // Texts cut at random points (some inside a character), starting past
    // a prefix that is not scanned.
    std::vector<Offset> offsets = {static_cast<Offset>(random() % 3)};
    while (static_cast<size_t>(offsets.back()) < bytes.size()) {
      const size_t step = random() % 4 == 0 ? random() % 300 : random() % 12;
      offsets.push_back(static_cast<Offset>(std::min(bytes.size(), static_cast<size_t>(offsets.back()) + step)));
    }
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    const auto count = static_cast<int64_t>(offsets.size() - 1);
    bool expected = true;
    for (int64_t i = 0; i < count; ++i) {
      expected &= reference_valid_utf8(data + offsets[i], static_cast<size_t>(offsets[i + 1] - offsets[i]));
    }
    ASSERT_EQ(texts_well_formed(data, offsets.data(), count), expected) << "round " << round;
  }
}

TEST(ArrayChecks, TextsWellFormedAsTheReferenceSays) {
  check_well_formed_against_reference<int32_t>(11);
  check_well_formed_against_reference<int64_t>(12);
}

template <typename Offset>
arrow_c::ArrayData text_array(const std::vector<Offset>& offsets, const std::string& bytes, int64_t offset) {
  auto type = std::make_shared<arrow_c::DataType>();
  type->id = sizeof(Offset) == 8 ? arrow_c::TypeId::LargeUtf8 : arrow_c::TypeId::Utf8;
  type->format = sizeof(Offset) == 8 ? "U" : "u";
  arrow_c::ArrayData array;
  array.type = type;
  array.length = static_cast<int64_t>(offsets.size()) - 1 - offset;
  array.offset = offset;
  array.null_count = 0;
  array.buffers = {nullptr, offsets.data(), bytes.data()};
  return array;
}

// One offset below the one before it, at every place around the edges of
// 8, 16, 32, 64 and 256 offsets (and the last): no array with it hands on
// or has its offsets read, whichever element it lies in.
template <typename Offset>
void check_offsets_going_back() {
  constexpr int64_t kTexts = 700;
  const std::string bytes(kTexts * 2, 'x');
  std::vector<int64_t> places;
  for (const int64_t edge : std::initializer_list<int64_t>{8, 16, 32, 64, 128, 256, 512, kTexts}) {
    for (int64_t near = edge - 2; near <= edge + 2; ++near) {
      if (near >= 1 && near <= kTexts) places.push_back(near);
    }
  }
  for (const int64_t array_offset : std::initializer_list<int64_t>{0, 1, 5}) {
    std::vector<Offset> offsets(kTexts + 1);
    for (int64_t i = 0; i <= kTexts; ++i) offsets[i] = static_cast<Offset>(2 * i);
    const arrow_c::ArrayData in_order = text_array(offsets, bytes, array_offset);
    ASSERT_TRUE(text_offsets_readable(in_order));
    ASSERT_TRUE(utf8_texts_hand_on(in_order, array_offset, in_order.length));
    for (const int64_t place : places) {
      if (place <= array_offset) continue;
      std::vector<Offset> back = offsets;
      back[place] = static_cast<Offset>(back[place - 1] - 1);
      const arrow_c::ArrayData array = text_array(back, bytes, array_offset);
      EXPECT_FALSE(text_offsets_readable(array)) << "offset " << place << " of array at " << array_offset;
      EXPECT_FALSE(utf8_texts_hand_on(array, array_offset, array.length))
          << "offset " << place << " of array at " << array_offset;
      // A stretch that ends before the offset going back hands on.
      if (place - 1 > array_offset) {
        EXPECT_TRUE(utf8_texts_hand_on(array, array_offset, place - 1 - array_offset)) << "offset " << place;
      }
    }
  }
}

TEST(ArrayChecks, AnOffsetGoingBackIsFoundWhereverItLies) {
  check_offsets_going_back<int32_t>();
  check_offsets_going_back<int64_t>();
}

}  // namespace
}  // namespace tarnvel
