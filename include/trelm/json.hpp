// SPDX-License-Identifier: Apache-2.0
#pragma once

/// @file
/// The any-JSON value and the library's one JSON text encoder.
///
/// The encoder's output is fixed to the byte: no white space; record members
/// in declaration order with absent optional members left out; map members in
/// ascending byte order of their keys; strings with `<`, `>`, `&`, U+2028 and
/// U+2029 escaped and each malformed UTF-8 byte replaced by `\ufffd`; floats in
/// their shortest round-trip digits (at 32-bit width for vector elements),
/// plain from 1e-6 up to below 1e21 and in exponent form (`1e-7`, `1e+21`)
/// outside. A NaN or infinity anywhere makes the whole encoding fail.
///
/// @par Thread Safety
/// Encoding and decoding keep no state; calls may run on any threads at once.
///
/// @code
/// trelm::json::Value v = trelm::json::Value::Object{{"b", 1}, {"a", "x"}};
/// auto text = trelm::json::Marshal(v);  // {"a":"x","b":1}
/// trelm::json::Value back;
/// if (text && trelm::json::Unmarshal(*text, back) && back == v) std::puts(text->c_str());
/// @endcode

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "trelm/errors.hpp"
#include "trelm/export.hpp"

namespace trelm {

struct Assertion;
struct ObjectValue;
struct SignatureEntry;
struct AssertionResponse;
struct QueryResult;
struct CreateResponse;
struct HealthResponse;

/// The any-JSON value and the library's JSON encoder and decoder.
namespace json {

/// Any JSON value: null, a boolean, a number (64-bit float or integer), a
/// string, a list or a map from text keys (kept in byte order of the keys).
class TRELM_API Value {
 public:
  using Array = std::vector<Value>;                          ///< a JSON list
  using Object = std::map<std::string, Value, std::less<>>;  ///< a JSON map
  /// The alternatives, in this order.
  using Storage = std::variant<std::nullptr_t, bool, double, std::int64_t, std::uint64_t,
                               std::string, Array, Object>;

  /// JSON null by default, else the given value; an `int` is held as `std::int64_t`,
  /// a string view or C string as `std::string`.
  ///@{
  Value() = default;
  Value(std::nullptr_t) {}                                 // NOLINT
  Value(bool b) : storage(b) {}                            // NOLINT
  Value(double d) : storage(d) {}                          // NOLINT
  Value(int i) : storage(static_cast<std::int64_t>(i)) {}  // NOLINT
  Value(std::int64_t i) : storage(i) {}                    // NOLINT
  Value(std::uint64_t u) : storage(u) {}                   // NOLINT
  Value(std::string s) : storage(std::move(s)) {}          // NOLINT
  Value(std::string_view s) : storage(std::string(s)) {}   // NOLINT
  Value(const char* s) : storage(std::string(s)) {}        // NOLINT
  Value(Array a) : storage(std::move(a)) {}                // NOLINT
  Value(Object o) : storage(std::move(o)) {}               // NOLINT
  ///@}

  /// Whether the value is JSON null.
  [[nodiscard]] bool IsNull() const { return std::holds_alternative<std::nullptr_t>(storage); }
  /// The held value if it is of that kind, else null.
  ///@{
  [[nodiscard]] const bool* Bool() const { return std::get_if<bool>(&storage); }
  [[nodiscard]] const double* Double() const { return std::get_if<double>(&storage); }
  [[nodiscard]] const std::int64_t* Int() const { return std::get_if<std::int64_t>(&storage); }
  [[nodiscard]] const std::uint64_t* Uint() const { return std::get_if<std::uint64_t>(&storage); }
  [[nodiscard]] const std::string* String() const { return std::get_if<std::string>(&storage); }
  [[nodiscard]] const Array* List() const { return std::get_if<Array>(&storage); }
  [[nodiscard]] const Object* Map() const { return std::get_if<Object>(&storage); }
  ///@}

  /// The held alternative, for `std::visit`.
  [[nodiscard]] const Storage& Variant() const { return storage; }
  /// @copydoc Variant() const
  [[nodiscard]] Storage& Variant() { return storage; }

  friend bool operator==(const Value&, const Value&) = default;

 private:
  Storage storage;
};

/// The complete JSON text of a value, or an error naming the value that has
/// no JSON form (NaN or an infinity). Never a partial text.
///@{
[[nodiscard]] TRELM_API Result<std::string> Marshal(const Assertion& a);
[[nodiscard]] TRELM_API Result<std::string> Marshal(const ObjectValue& o);
[[nodiscard]] TRELM_API Result<std::string> Marshal(const SignatureEntry& s);
[[nodiscard]] TRELM_API Result<std::string> Marshal(const Value& v);
[[nodiscard]] TRELM_API Result<std::string> Marshal(const AssertionResponse& r);
[[nodiscard]] TRELM_API Result<std::string> Marshal(const QueryResult& r);
[[nodiscard]] TRELM_API Result<std::string> Marshal(const CreateResponse& r);
[[nodiscard]] TRELM_API Result<std::string> Marshal(const HealthResponse& r);
[[nodiscard]] TRELM_API Result<std::string> Marshal(double d);
///@}
/// A 32-bit float, written with the shortest digits of the 32-bit value.
[[nodiscard]] TRELM_API Result<std::string> MarshalFloat32(float f);
/// A string: a JSON string literal with the escapes above.
[[nodiscard]] TRELM_API std::string MarshalString(std::string_view s);

/// Decodes one JSON text into a record with the library's decoding rules:
/// exact member names first, else names equal ignoring letter case; unknown
/// members ignored; the later of two members wins; null leaves plain fields
/// alone and empties optional fields, lists and any-values; a value of the
/// wrong kind, a fraction for an integer, a negative number for an unsigned
/// field or a number out of range fails. A body that is not exactly one JSON
/// value fails. Malformed UTF-8 and lone surrogate escapes in strings become
/// U+FFFD. Numbers in any-values become 64-bit floats.
///@{
[[nodiscard]] TRELM_API Result<void> Unmarshal(std::string_view text, Assertion& out);
[[nodiscard]] TRELM_API Result<void> Unmarshal(std::string_view text, AssertionResponse& out);
[[nodiscard]] TRELM_API Result<void> Unmarshal(std::string_view text, QueryResult& out);
[[nodiscard]] TRELM_API Result<void> Unmarshal(std::string_view text, CreateResponse& out);
[[nodiscard]] TRELM_API Result<void> Unmarshal(std::string_view text, HealthResponse& out);
[[nodiscard]] TRELM_API Result<void> Unmarshal(std::string_view text, Value& out);
///@}

/// What a strict decoding refuses on top of the rules of `Unmarshal`, for
/// text that a person or another program wrote, where a typo in a key or a
/// member given twice must fail rather than mean something else. Flags,
/// combined with `|`; `Nothing` decodes by the rules alone.
enum class Refuse : std::uint32_t {
  Nothing = 0,
  /// A member that no field of its record has by exactly that name (a name
  /// equal to a key only ignoring letter case counts as unknown too). Maps
  /// (any-values) take any key.
  UnknownKeys = 1U << 0,
  /// A member name given twice in one object, at any depth, compared after
  /// unescaping (`"subj\u0065ct"` is `"subject"`).
  DuplicateKeys = 1U << 1,
  /// Malformed UTF-8 or a lone surrogate escape in any string or member
  /// name, in place of its replacement by U+FFFD.
  InvalidUTF8 = 1U << 2,
  /// All of the above.
  All = UnknownKeys | DuplicateKeys | InvalidUTF8,
};

/// The union of two sets of refusals.
[[nodiscard]] constexpr Refuse operator|(Refuse a, Refuse b) {
  return static_cast<Refuse>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b));
}
/// Whether `set` holds every refusal of `flags`.
[[nodiscard]] constexpr bool Refuses(Refuse set, Refuse flags) {
  return (static_cast<std::uint32_t>(set) & static_cast<std::uint32_t>(flags)) ==
         static_cast<std::uint32_t>(flags);
}

/// As `Unmarshal(text, out)`, refusing also what `refuse` names. Each
/// refusal fails the whole decoding, `out` untouched, and names the key:
/// `json: unknown key "lifecyle" in Assertion`, `json: key "subject" given
/// twice in Assertion` (in a map: `json: key "a" given twice`), `json:
/// invalid UTF-8 in the value of "subject"` (or `in the key "…"`, the key
/// shown with U+FFFD; `in the value` for a string that is the whole text).
/// Keys in messages are written as JSON strings, control characters
/// escaped. With `Refuse::Nothing`, exactly `Unmarshal(text, out)`.
///@{
[[nodiscard]] TRELM_API Result<void> Unmarshal(std::string_view text, Assertion& out,
                                               Refuse refuse);
[[nodiscard]] TRELM_API Result<void> Unmarshal(std::string_view text, AssertionResponse& out,
                                               Refuse refuse);
[[nodiscard]] TRELM_API Result<void> Unmarshal(std::string_view text, QueryResult& out,
                                               Refuse refuse);
[[nodiscard]] TRELM_API Result<void> Unmarshal(std::string_view text, CreateResponse& out,
                                               Refuse refuse);
[[nodiscard]] TRELM_API Result<void> Unmarshal(std::string_view text, HealthResponse& out,
                                               Refuse refuse);
[[nodiscard]] TRELM_API Result<void> Unmarshal(std::string_view text, Value& out, Refuse refuse);
///@}

}  // namespace json
}  // namespace trelm
