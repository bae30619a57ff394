/*
 * Matches a called function name to one entry of a fixed table of builtins and calls its body once
 * the argument count fits. The table is kept ordered by name length, and two tables are built from
 * it at compile time: per-length index ranges and each name packed into two 64-bit words. Static
 * assertions check that ordering and that each name fits a key. A name of ASCII bytes no longer
 * than kLongestName is lowered a word at a time and compared word for word within its length's
 * range; any other name goes through LoweredFunctionName first. dispatch_builtin_function() looks
 * the name up on every call, while ResolvedBuiltin looks it up once and keeps the entry.
 */
#include "expressions/functions/dispatch.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>

#include "expressions/functions/apply_builtin.h"
#include "expressions/functions/format_builtins.h"
#include "expressions/functions/function_name.h"
#include "expressions/functions/numeric_builtins.h"
#include "expressions/functions/regex_builtins.h"
#include "expressions/functions/shift_builtins.h"
#include "expressions/functions/string_builtins.h"

namespace tarnvel {

namespace {

// As most_arguments it sets no upper limit, since no count exceeds the largest size_t.
constexpr size_t kAny = std::numeric_limits<size_t>::max();

// The bodies take the arguments only, or with the execution state, or (apply)
// with the labels too; each is wrapped to the one calling form.
#define TV_PLAIN(function) [](BuiltinArgs a, std::span<const std::string>, ExecutionState&) { return function(a); }
// Both wrappers drop the labels; only apply()'s own lambda passes them on.
#define TV_STATEFUL(function) \
  [](BuiltinArgs a, std::span<const std::string>, ExecutionState& s) { return function(a, s); }

// Ordered by name length, so that a name is compared only with the names of
// its own length.
constexpr std::array<BuiltinEntry, 52> kBuiltins = {{
    {"abs", 1, 1, "abs() expects 1 argument", TV_PLAIN(builtin_abs)},
    {"int", 1, 1, "int() expects 1 argument", TV_PLAIN(builtin_int)},
    {"exp", 1, 1, "exp() expects 1 argument", TV_PLAIN(builtin_exp)},
    {"log", 1, 2, "log() expects 1 or 2 arguments", TV_PLAIN(builtin_log)},
    {"pow", 2, 2, "pow() expects 2 arguments", TV_PLAIN(builtin_pow)},
    {"mod", 2, 2, "mod() expects 2 arguments", TV_PLAIN(builtin_mod)},
    {"sum", 0, kAny, "", TV_PLAIN(builtin_sum)},
    {"max", 0, kAny, "", TV_PLAIN(builtin_max)},
    {"min", 0, kAny, "", TV_PLAIN(builtin_min)},
    {"mdy", 3, 3, "mdy() expects 3 arguments", TV_PLAIN(builtin_mdy)},
    {"cat", 0, kAny, "", TV_PLAIN(builtin_cat), append_cat},
    {"put", 2, 2, "put() expects 2 arguments", TV_STATEFUL(builtin_put)},
    {"lag", 1, 3, "lag() expects 1 to 3 arguments", TV_STATEFUL(builtin_lag)},
    {"ceil", 1, 1, "ceil() expects 1 argument", TV_PLAIN(builtin_ceil)},
    {"sqrt", 1, 1, "sqrt() expects 1 argument", TV_PLAIN(builtin_sqrt)},
    {"sign", 1, 1, "sign() expects 1 argument", TV_PLAIN(builtin_sign)},
    {"mean", 0, kAny, "", TV_PLAIN(builtin_mean)},
    {"hour", 1, 1, "hour() expects 1 argument", TV_PLAIN(builtin_hour)},
    {"year", 1, 1, "year() expects 1 argument", TV_PLAIN(builtin_year)},
    {"cats", 0, kAny, "", TV_PLAIN(builtin_cats), append_cats},
    {"catt", 0, kAny, "", TV_PLAIN(builtin_catt), append_catt},
    {"catx", 1, kAny, "catx() expects at least 1 argument", TV_PLAIN(builtin_catx), append_catx},
    {"trim", 1, 1, "trim() expects 1 argument", TV_PLAIN(builtin_trim), append_trim},
    {"scan", 2, 3, "scan() expects 2 or 3 arguments", TV_PLAIN(builtin_scan), append_scan},
    {"find", 2, 4, "find() expects 2 to 4 arguments", TV_PLAIN(builtin_find)},
    {"lead", 1, 3, "lead() expects 1 to 3 arguments", TV_STATEFUL(builtin_lead)},
    {"floor", 1, 1, "floor() expects 1 argument", TV_PLAIN(builtin_floor)},
    {"round", 1, 2, "round() expects 1 or 2 arguments", TV_PLAIN(builtin_round)},
    {"nmiss", 0, kAny, "", TV_PLAIN(builtin_nmiss)},
    {"cmiss", 0, kAny, "", TV_PLAIN(builtin_nmiss)},
    {"intck", 3, 3, "intck() expects 3 arguments", TV_PLAIN(builtin_intck)},
    {"strip", 1, 1, "strip() expects 1 argument", TV_PLAIN(builtin_strip), append_trim},
    {"index", 2, 2, "index() expects 2 arguments", TV_PLAIN(builtin_index)},
    {"input", 2, 2, "input() expects 2 arguments", TV_STATEFUL(builtin_input)},
    {"shift", 1, 3, "shift() expects 1 to 3 arguments", TV_STATEFUL(builtin_shift)},
    {"apply", 1, kAny, "apply() expects at least 1 argument",
     [](BuiltinArgs a, std::span<const std::string> labels, ExecutionState& s) { return builtin_apply(a, labels, s); }},
    {"length", 1, 1, "length() expects 1 argument", TV_PLAIN(builtin_length)},
    {"upcase", 1, 1, "upcase() expects 1 argument", TV_PLAIN(builtin_upcase), append_upcase},
    {"countw", 1, 2, "countw() expects 1 or 2 arguments", TV_PLAIN(builtin_countw)},
    {"substr", 2, 3, "substr() expects 2 or 3 arguments", TV_PLAIN(builtin_substr), append_substr},
    {"repeat", 2, 2, "repeat() expects 2 arguments", TV_PLAIN(builtin_repeat), append_repeat},
    {"missing", 1, 1, "missing() expects 1 argument", TV_PLAIN(builtin_missing)},
    {"lengthn", 1, 1, "lengthn() expects 1 argument", TV_PLAIN(builtin_lengthn)},
    {"lowcase", 1, 1, "lowcase() expects 1 argument", TV_PLAIN(builtin_lowcase), append_lowcase},
    {"reverse", 1, 1, "reverse() expects 1 argument", TV_PLAIN(builtin_reverse), append_reverse},
    {"tranwrd", 3, 3, "tranwrd() expects 3 arguments", TV_PLAIN(builtin_tranwrd), append_tranwrd},
    {"propcase", 1, 1, "propcase() expects 1 argument", TV_PLAIN(builtin_propcase), append_propcase},
    {"compress", 1, 2, "compress() expects 1 or 2 arguments", TV_PLAIN(builtin_compress), append_compress},
    {"prxmatch", 2, 2, "prxmatch() expects 2 arguments", TV_STATEFUL(builtin_prxmatch)},
    {"translate", 3, 3, "translate() expects 3 arguments", TV_PLAIN(builtin_translate), append_translate},
    {"prxchange", 3, 3, "prxchange() expects 3 arguments", TV_STATEFUL(builtin_prxchange)},
    {"__dsl_concat__", 0, kAny, "", TV_PLAIN(builtin_cat), append_cat},
}};

#undef TV_PLAIN
#undef TV_STATEFUL

// Bounds both the fast path and the table; it must not exceed the 16 bytes of a NameKey.
constexpr size_t kLongestName = LoweredFunctionName::kMaxMatchedLength;

// first[n] .. first[n + 1]: the entries whose names have n bytes.
constexpr std::array<uint8_t, kLongestName + 2> kFirstOfLength = [] {
  // Entry first[n] is the index of the first entry whose name has at least n bytes. The 13
  // three-byte names (abs through lag) give first[0] through first[3] = 0 and first[4] = 13, so
  // length 3 searches indices [0, 13).
  std::array<uint8_t, kLongestName + 2> first{};
  for (size_t length = 0; length <= kLongestName + 1; ++length) {
    size_t i = 0;
    while (i < kBuiltins.size() && kBuiltins[i].name.size() < length) ++i;
    // uint8_t holds every index because the table has 52 entries. first[kLongestName + 1] is 52,
    // since no name is longer than kLongestName.
    first[length] = static_cast<uint8_t>(i);
  }
  return first;
}();

// A name of at most 16 bytes packed into two words, zero-padded, so that a
// name is matched by two word comparisons (names of one length only).
struct NameKey {
  uint64_t low = 0;
  uint64_t high = 0;
  friend constexpr bool operator==(const NameKey&, const NameKey&) = default;
};

// Bytes past the sixteenth are dropped. Zero padding cannot make two names equal, because keys are
// compared only between names of the same length.
constexpr NameKey key_of(std::string_view name) {
  std::array<unsigned char, sizeof(NameKey)> bytes{};
  for (size_t i = 0; i < name.size() && i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(name[i]);
  // The byte order inside each word depends on the platform. Table keys and looked-up keys are
  // both built with bit_cast, so they always agree.
  return std::bit_cast<NameKey>(bytes);
}

// ASCII letters of a word of ASCII bytes lowered eight at a time: a byte is
// upper-case when adding 0x80 - 'A' sets its top bit and adding
// 0x80 - 'Z' - 1 does not (no byte carries into the next, all being below
// 0x80); its 0x20 bit is then set.
constexpr uint64_t lowered_ascii_word(uint64_t word) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  // Example 'A' (0x41): 0x41 + 0x3F = 0x80, so the top bit is set.
  const uint64_t at_least_a = word + kOnes * (0x80 - 'A');
  // For 'A', 0x41 + 0x25 = 0x66, so the top bit is clear and 'A' counts as upper case. For '['
  // (0x5B), 0x5B + 0x25 = 0x80, so it does not. The largest sum, 0x7F + 0x3F, stays below 0x100.
  const uint64_t above_z = word + kOnes * (0x80 - 'Z' - 1);
  const uint64_t upper = at_least_a & ~above_z & (kOnes * 0x80);
  // Shifting the 0x80 flag right by two gives the 0x20 bit that lowers the letter. Zero padding
  // bytes are left at zero.
  return word | (upper >> 2);
}

constexpr std::array<NameKey, kBuiltins.size()> kKeys = [] {
  std::array<NameKey, kBuiltins.size()> keys{};
  for (size_t i = 0; i < kBuiltins.size(); ++i) keys[i] = key_of(kBuiltins[i].name);
  return keys;
}();

constexpr bool ordered_by_length() {
  for (size_t i = 1; i < kBuiltins.size(); ++i)
    if (kBuiltins[i - 1].name.size() > kBuiltins[i].name.size()) return false;
  return kBuiltins.back().name.size() <= kLongestName;
}
static_assert(kLongestName <= sizeof(NameKey), "a name key holds every matched name");
// Checks the letters next to the A–Z and a–z boundaries ('@', '[', '`', '{'), which must stay
// unchanged.
static_assert(lowered_ascii_word(key_of("AZaz@[`{").low) == key_of("azaz@[`{").low);
static_assert(ordered_by_length(), "the builtins are listed by name length, none longer than a matched name");

}  // namespace

namespace {

const BuiltinEntry* find_key(const NameKey& key, size_t length) {
  // The search covers only entries whose names have exactly `length` bytes.
  for (size_t i = kFirstOfLength[length]; i < kFirstOfLength[length + 1]; ++i)
    if (kKeys[i] == key) return &kBuiltins[i];
  return nullptr;
}

}  // namespace

const BuiltinEntry* find_builtin(std::string_view name) {
  // An empty name would also find an empty range; it is refused here before any copy.
  if (name.empty()) return nullptr;
  if (name.size() <= kLongestName) {
    // Nearly every name is short ASCII: lowered and matched as two words.
    std::array<char, sizeof(NameKey)> bytes{};
    // This copy stays within the 16-byte buffer because name.size() is at most kLongestName, which
    // is at most 16.
    std::memcpy(bytes.data(), name.data(), name.size());
    const NameKey key = std::bit_cast<NameKey>(bytes);
    constexpr uint64_t kHighBits = 0x8080808080808080ULL;
    // Only the name's bytes can have a high bit set, since the padding is zero. A pure-ASCII name
    // that misses returns null here without taking the full mapping.
    if (((key.low | key.high) & kHighBits) == 0)
      return find_key(NameKey{lowered_ascii_word(key.low), lowered_ascii_word(key.high)}, name.size());
  }
  // Any other name takes the full lower-case mapping, which may change its
  // length.
  const LoweredFunctionName lowered(name);
  const std::string_view n = lowered.view();
  // The lowered form may have grown past kLongestName, and key_of would then cut it short, so such
  // names are refused first.
  if (n.empty() || n.size() > kLongestName) return nullptr;
  return find_key(key_of(n), n.size());
}

ResolvedBuiltin::ResolvedBuiltin(std::string_view name) : entry_(find_builtin(name)) {
  // Only an unknown name keeps its text, and only for unknown()'s message. A known name is
  // reported through its entry.
  if (entry_ == nullptr) name_ = std::string(name);
}

// Gives the same text as dispatch_builtin_function() for an unknown name.
Result<RuntimeValue> ResolvedBuiltin::unknown() const { return fail("unsupported function: " + name_); }

Result<RuntimeValue> dispatch_builtin_function(std::string_view name, BuiltinArgs args,
                                               std::span<const std::string> labels, ExecutionState& state) {
  const BuiltinEntry* entry = find_builtin(name);
  if (entry == nullptr) return fail("unsupported function: " + std::string(name));
  // The count is checked before any argument is converted, and the table entry supplies the
  // failure message.
  if (args.size() < entry->fewest_arguments || args.size() > entry->most_arguments)
    return fail(entry->arity_message);
  // Every body is given the labels, but only apply()'s body uses them.
  return entry->body(args, labels, state);
}

}  // namespace tarnvel
