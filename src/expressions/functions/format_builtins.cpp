#include "expressions/functions/format_builtins.h"

#include <new>
#include <optional>
#include <string>
#include <vector>

#include "expressions/catalogs.h"
#include "expressions/compare.h"
#include "expressions/conversions.h"
#include "expressions/functions/builtin_formats.h"
#include "runtime/execution_state.h"
#include "unicode/unicode_text.h"

namespace tarnvel {
namespace {

struct FormatName {
  std::string name;
  bool character = false;  // a leading '$' chose the character group
  bool had_point = false;
};

FormatName normalise_format_name(std::string_view written) {
  FormatName result;
  result.name = unicode::ascii_lower(unicode::trim_white_space(written));
  result.had_point = result.name.find('.') != std::string::npos;
  if (!result.name.empty() && result.name.front() == '$') {
    result.character = true;
    result.name.erase(0, 1);
  }
  while (!result.name.empty() && result.name.back() == '.') result.name.pop_back();
  return result;
}

std::string normalise_informat_name(std::string_view written) {
  std::string name = unicode::ascii_lower(unicode::trim_white_space(written));
  while (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

// put() with one format: the format's text read, its name normalised and
// looked up in the catalogs, and a builtin format read, once, in the order
// put() does each (so that a failure comes where put() gives it: a format
// that has no text fails for every value, a name put() refuses for every
// value, missing included, a builtin format's refusal only for a value
// that is not missing).
class PutFormat {
 public:
  PutFormat(const RuntimeValue& format, const ExecutionState& state) {
    Result<std::string> written = value_to_text(format);
    if (!written.ok()) {
      failure_ = std::move(written).error();
      return;
    }
    FormatName name = normalise_format_name(written.value());
    entries_ = user_format_entries(state, name.name, name.character);
    if (entries_ != nullptr) {
      route_ = Route::User;
      return;
    }
    // There are no builtin character formats; and a width format needs its
    // point, so that a bare number is never taken for a format by accident.
    if (name.character || is_numeric_format_name(name.name, name.had_point)) {
      failure_ = "Unsupported format: " + written.value();
      return;
    }
    route_ = Route::Builtin;
    builtin_.emplace(name.name);
  }

  // put(value, format): its text appended to `out`, and true; false for a
  // missing result; or put()'s failure (with `out` to be cut back by the
  // caller).
  Result<bool> append(const RuntimeValue& value, std::string& out) const {
    switch (route_) {
      case Route::User: {
        for (const FormatEntry& entry : *entries_) {
          if (value_eq(entry.key, value)) {
            out += entry.label;
            return true;
          }
        }
        if (value.kind() == ValueKind::Text) {
          out += value.as_text();
          return true;
        }
        TV_ASSIGN_OR_RETURN(const std::string text, value_to_text(value));
        out += text;
        return true;
      }
      case Route::Builtin: {
        if (value.is_null()) return false;
        TV_TRY_STATUS(builtin_->append(out, value));
        return true;
      }
      case Route::Refused: break;
    }
    return fail(failure_);
  }

  Result<bool> append_number(double x, std::string& out) const {
    switch (route_) {
      case Route::User: {
        for (const FormatEntry& entry : *entries_) {
          if (entry.key.kind() == ValueKind::Number && entry.key.as_number() == x) {
            out += entry.label;
            return true;
          }
        }
        append_number_text(out, x);
        return true;
      }
      case Route::Builtin: {
        TV_TRY_STATUS(builtin_->append_number(out, x));
        return true;
      }
      case Route::Refused: break;
    }
    return fail(failure_);
  }

  const BuiltinFormat* builtin() const { return route_ == Route::Builtin ? &*builtin_ : nullptr; }

 private:
  enum class Route : uint8_t { Refused, User, Builtin };

  Route route_ = Route::Refused;
  std::string failure_;                                // Refused's
  const std::vector<FormatEntry>* entries_ = nullptr;  // User's
  std::optional<BuiltinFormat> builtin_;               // Builtin's
};

// input() with one informat, read and looked up once, as PutFormat is.
class InputInformat {
 public:
  InputInformat(const RuntimeValue& informat, const ExecutionState& state) {
    Result<std::string> written = value_to_text(informat);
    if (!written.ok()) {
      failure_ = std::move(written).error();
      return;
    }
    const std::string name = normalise_informat_name(written.value());
    entries_ = user_informat_entries(state, name);
    route_ = entries_ != nullptr ? Route::User : Route::Builtin;
    if (entries_ == nullptr) builtin_.emplace(name);
  }

  Result<RuntimeValue> read(const RuntimeValue& value) const {
    switch (route_) {
      case Route::User: {
        for (const InformatEntry& entry : *entries_)
          if (value_eq(entry.key, value)) return RuntimeValue::number(entry.number);
        return RuntimeValue::null();
      }
      case Route::Builtin: {
        if (value.kind() == ValueKind::Text) return builtin_->read(value.as_text());
        TV_ASSIGN_OR_RETURN(const std::string text, value_to_text(value));
        return builtin_->read(text);
      }
      case Route::Refused: break;
    }
    return fail(failure_);
  }

  // read() of the Text `text`.
  Result<RuntimeValue> read_text(std::string_view text) const {
    switch (route_) {
      case Route::User: {
        for (const InformatEntry& entry : *entries_)
          if (entry.key.kind() == ValueKind::Text && entry.key.as_text() == text)
            return RuntimeValue::number(entry.number);
        return RuntimeValue::null();
      }
      case Route::Builtin: return builtin_->read(text);
      case Route::Refused: break;
    }
    return fail(failure_);
  }

 private:
  enum class Route : uint8_t { Refused, User, Builtin };

  Route route_ = Route::Refused;
  std::string failure_;
  const std::vector<InformatEntry>* entries_ = nullptr;
  std::optional<BuiltinInformat> builtin_;
};

constexpr const char* kPutOutOfMemory = "out of memory during put()";
constexpr const char* kInputOutOfMemory = "out of memory during input()";

// A prepared put()'s `append`, with `out` cut back to what it held where
// it fails (running out of memory included).
template <typename Append>
Result<bool> appended_or_restored(std::string& out, Append&& append) {
  const size_t start = out.size();
  try {
    Result<bool> given = append();
    if (!given.ok()) out.resize(start);
    return given;
  } catch (const std::bad_alloc&) {
    out.resize(start);
    return fail(kPutOutOfMemory);
  }
}

}  // namespace

BuiltinResult builtin_put(BuiltinArgs args, ExecutionState& state) {
  if (args.size() != 2) return fail("put() expects 2 arguments");
  try {
    const PutFormat format(args[1], state);
    std::string text;
    TV_ASSIGN_OR_RETURN(const bool given, format.append(args[0], text));
    if (!given) return RuntimeValue::null();
    return RuntimeValue::text(std::move(text));
  } catch (const std::bad_alloc&) {
    return fail(kPutOutOfMemory);
  }
}

BuiltinResult builtin_input(BuiltinArgs args, ExecutionState& state) {
  if (args.size() != 2) return fail("input() expects 2 arguments");
  try {
    return InputInformat(args[1], state).read(args[0]);
  } catch (const std::bad_alloc&) {
    return fail(kInputOutOfMemory);
  }
}

struct PreparedPut::Prepared {
  PutFormat format;
};

PreparedPut::PreparedPut(const RuntimeValue& format, ExecutionState& state)
    : prepared_(new Prepared{PutFormat(format, state)}) {}
PreparedPut::~PreparedPut() = default;
PreparedPut::PreparedPut(PreparedPut&&) noexcept = default;
PreparedPut& PreparedPut::operator=(PreparedPut&&) noexcept = default;

Result<bool> PreparedPut::append(const RuntimeValue& value, std::string& out) const {
  return appended_or_restored(out, [&] { return prepared_->format.append(value, out); });
}

Result<bool> PreparedPut::append_number(double x, std::string& out) const {
  return appended_or_restored(out, [&] { return prepared_->format.append_number(x, out); });
}

const BuiltinFormat* PreparedPut::builtin_format() const { return prepared_->format.builtin(); }

struct PreparedInput::Prepared {
  InputInformat informat;
};

PreparedInput::PreparedInput(const RuntimeValue& informat, ExecutionState& state)
    : prepared_(new Prepared{InputInformat(informat, state)}) {}
PreparedInput::~PreparedInput() = default;
PreparedInput::PreparedInput(PreparedInput&&) noexcept = default;
PreparedInput& PreparedInput::operator=(PreparedInput&&) noexcept = default;

Result<RuntimeValue> PreparedInput::read(const RuntimeValue& value) const {
  try {
    return prepared_->informat.read(value);
  } catch (const std::bad_alloc&) {
    return fail(kInputOutOfMemory);
  }
}

Result<RuntimeValue> PreparedInput::read_text(std::string_view text) const {
  try {
    return prepared_->informat.read_text(text);
  } catch (const std::bad_alloc&) {
    return fail(kInputOutOfMemory);
  }
}

}  // namespace tarnvel
