// SPDX-License-Identifier: Apache-2.0
#pragma once

// The records the decoder binds, each as one table of fields: its JSON key
// and its member, in the order of the record's JSON text. The table drives
// everything else: the key lookup, which decoder call fills a field (chosen
// by the member's type), the type named in error messages, and the reset
// when an exact member replaces a case-folded one. The writer spells the
// same keys in the same order; the writer test checks them against these
// tables.
//
// Adding a field is one line in its record's table (and the member in the
// writer).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "detail/json/member_names.hpp"
#include "detail/json/reader.hpp"
#include "trelm/json.hpp"

namespace trelm::detail {

/// Where a value goes, for error messages: a field of a record or a whole
/// value (no record).
struct Where {
  const char* record;
  const char* key;
  const char* type;
};

/// One field of a record: its JSON key and its member.
template <class Rec, class M>
struct Field {
  using Member = M;
  std::string_view key;
  M Rec::*member;
};

template <class Rec, class M>
constexpr Field<Rec, M> field(std::string_view key, M Rec::*member) {
  return {key, member};
}

template <class Rec>
struct RecordInfo;

template <>
struct RecordInfo<SignatureEntry> {
  static constexpr const char* kName = "SignatureEntry";
  static constexpr auto kFields = std::make_tuple(field("agent_id", &SignatureEntry::AgentID),
                                                  field("signature", &SignatureEntry::Signature),
                                                  field("timestamp", &SignatureEntry::Timestamp));
};

template <>
struct RecordInfo<ObjectValue> {
  static constexpr const char* kName = "ObjectValue";
  static constexpr auto kFields =
      std::make_tuple(field("type", &ObjectValue::Type), field("value", &ObjectValue::Value));
};

template <>
struct RecordInfo<AssertionResponse> {
  using R = AssertionResponse;
  static constexpr const char* kName = "AssertionResponse";
  static constexpr auto kFields =
      std::make_tuple(field("hash", &R::Hash), field("subject", &R::Subject),
                      field("predicate", &R::Predicate), field("object", &R::Object),
                      field("confidence", &R::Confidence), field("parent_hash", &R::ParentHash),
                      field("source_hash", &R::SourceHash), field("source_class", &R::SourceClass),
                      field("visual_hash", &R::VisualHash), field("epoch", &R::Epoch),
                      field("lifecycle", &R::Lifecycle), field("signatures", &R::Signatures),
                      field("timestamp", &R::Timestamp), field("vector", &R::Vector));
};

template <>
struct RecordInfo<Assertion> {
  using R = Assertion;
  static constexpr const char* kName = "Assertion";
  static constexpr auto kFields = std::make_tuple(
      field("subject", &R::Subject), field("predicate", &R::Predicate), field("object", &R::Object),
      field("confidence", &R::Confidence), field("signatures", &R::Signatures),
      field("parent_hash", &R::ParentHash), field("source_hash", &R::SourceHash),
      field("source_class", &R::SourceClass), field("visual_hash", &R::VisualHash),
      field("epoch", &R::Epoch), field("lifecycle", &R::Lifecycle), field("vector", &R::Vector));
};

template <>
struct RecordInfo<QueryResult> {
  static constexpr const char* kName = "QueryResult";
  static constexpr auto kFields = std::make_tuple(field("assertions", &QueryResult::Assertions),
                                                  field("total_count", &QueryResult::TotalCount),
                                                  field("has_more", &QueryResult::HasMore));
};

template <>
struct RecordInfo<CreateResponse> {
  static constexpr const char* kName = "CreateResponse";
  static constexpr auto kFields = std::make_tuple(field("hash", &CreateResponse::Hash),
                                                  field("status", &CreateResponse::Status));
};

template <>
struct RecordInfo<HealthResponse> {
  static constexpr const char* kName = "HealthResponse";
  static constexpr auto kFields = std::make_tuple(
      field("status", &HealthResponse::Status), field("version", &HealthResponse::Version),
      field("assertions_count", &HealthResponse::AssertionsCount));
};

template <>
struct RecordInfo<ErrorBody> {
  static constexpr const char* kName = "ErrorBody";
  static constexpr auto kFields =
      std::make_tuple(field("error", &ErrorBody::Error), field("code", &ErrorBody::Code));
};

// ---------------------------------------------------------------------------
// What the tables give

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

template <class T>
inline constexpr bool kIsText = false;
template <class Tag>
inline constexpr bool kIsText<TextType<Tag>> = true;
template <class Tag>
inline constexpr bool kIsText<std::optional<TextType<Tag>>> = true;

/// Whether a member takes a JSON string: a string or a text type, optional
/// or not.
template <class M>
inline constexpr bool kIsStringField =
    std::is_same_v<M, std::string> || std::is_same_v<M, std::optional<std::string>> || kIsText<M>;

template <class T>
inline constexpr bool kIsRecordList = false;
template <class Rec>
inline constexpr bool kIsRecordList<std::vector<Rec>> = !std::is_same_v<Rec, float>;

/// The Go-style type name of a member, for error messages.
template <class M>
constexpr const char* typeNameOf() {
  if constexpr (kIsStringField<M>) {
    return "string";
  } else if constexpr (std::is_same_v<M, double> || std::is_same_v<M, json::Value>) {
    return "float64";  // an any-value fails only on a number out of range
  } else if constexpr (std::is_same_v<M, std::uint64_t>) {
    return "uint64";
  } else if constexpr (std::is_same_v<M, std::int64_t>) {
    return "int64";
  } else if constexpr (std::is_same_v<M, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<M, std::vector<float>>) {
    return "float32";
  } else if constexpr (kIsRecordList<M>) {
    return RecordInfo<typename M::value_type>::kName;
  } else {
    return RecordInfo<M>::kName;
  }
}

template <class Rec>
inline constexpr std::size_t kFieldCount = std::tuple_size_v<decltype(RecordInfo<Rec>::kFields)>;

/// The keys of a record, in the order of its fields.
template <class Rec>
constexpr std::array<std::string_view, kFieldCount<Rec>> keysOf() {
  return std::apply(
      [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; },
      RecordInfo<Rec>::kFields);
}

/// The keys of a record, with their words precomputed for matchKey.
template <class Rec>
inline constexpr KeyTable<kFieldCount<Rec>> kKeysOf{keysOf<Rec>()};

/// What becomes of one member of a record object.
enum class MemberUse {
  Skip,     ///< no field has this name, or a case-folded name after the exact one: checked only
  Bind,     ///< the first exact name, a later exact one, or a case-folded one before any exact one
  Restart,  ///< an exact name after a case-folded one: the field starts afresh, then binds
  Unknown,  ///< refused (Refuse::UnknownKeys): no field has exactly this name
  Duplicate,  ///< refused (Refuse::DuplicateKeys): the name came before in this object
};

struct Member {
  MemberUse use = MemberUse::Skip;
  std::size_t field = 0;  ///< the field's index (for Bind and Restart)
  bool folded = false;    ///< matched only ignoring letter case
};

/// The rule for the members of one record object, for both decoders: an
/// exact name beats a name that differs only in letter case, whichever comes
/// first (a case-folded member after an exact one is ignored; an exact
/// member after a case-folded one starts the field afresh); otherwise the
/// later of two members wins. Under the strict options, also the refusals of
/// unknown and repeated names. Names handed to `take` must stay valid while
/// the rule lives.
template <class Rec>
class MemberRule {
 public:
  explicit MemberRule(DecodeOptions opts)
      : refuseUnknown(opts.refuses(json::Refuse::UnknownKeys)),
        refuseDuplicate(opts.refuses(json::Refuse::DuplicateKeys)) {}

  [[nodiscard]] Member take(std::string_view name) {
    constexpr std::size_t N = kFieldCount<Rec>;
    static_assert(N <= 32);
    bool exact = false;
    const std::size_t i = matchKey(name, kKeysOf<Rec>, hint, exact);
    if (i == N || !exact) {
      if (refuseUnknown) return {MemberUse::Unknown, i, false};
      if (refuseDuplicate && !others.insert(name).second) return {MemberUse::Duplicate, i, false};
      if (i == N) return {MemberUse::Skip, i, false};
    }
    const std::uint32_t bit = std::uint32_t{1} << i;
    if (exact) {
      if (refuseDuplicate && (exactSeen & bit) != 0) return {MemberUse::Duplicate, i, false};
      exactSeen |= bit;
      if ((foldedSeen & bit) != 0) {
        foldedSeen &= ~bit;
        return {MemberUse::Restart, i, false};
      }
      return {MemberUse::Bind, i, false};
    }
    if ((exactSeen & bit) != 0) return {MemberUse::Skip, i, true};
    foldedSeen |= bit;
    return {MemberUse::Bind, i, true};
  }

 private:
  std::uint32_t exactSeen = 0;
  std::uint32_t foldedSeen = 0;
  std::size_t hint = 0;
  bool refuseUnknown;
  bool refuseDuplicate;
  std::set<std::string_view> others;  // names that matched no field exactly (strict only)
};

/// Calls `fn(field)` for the field with index `i` of `Rec`; returns its
/// result.
template <class Rec, class Fn>
inline bool withField(std::size_t i, Fn&& fn) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    bool result = false;
    (void)((i == I ? (result = fn(std::get<I>(RecordInfo<Rec>::kFields)), true) : false) || ...);
    return result;
  }
  (std::make_index_sequence<kFieldCount<Rec>>{});
}

/// Has the decoder `r` fill field `i` of `rec` from the value `v`: the
/// decoder call is chosen by the member's type.
template <class Rec, class R, class V>
inline bool bindField(R& r, V& v, std::size_t i, Rec& rec) {
  return withField<Rec>(i, [&](const auto& f) {
    using M = typename std::remove_cvref_t<decltype(f)>::Member;
    const Where where{RecordInfo<Rec>::kName, f.key.data(), typeNameOf<M>()};
    M& out = rec.*f.member;
    if constexpr (kIsStringField<M>) {
      return r.stringField(v, out, where);
    } else if constexpr (std::is_same_v<M, double>) {
      return r.f64(v, out, where);
    } else if constexpr (std::is_same_v<M, std::uint64_t>) {
      return r.u64(v, out, where);
    } else if constexpr (std::is_same_v<M, std::int64_t>) {
      return r.i64(v, out, where);
    } else if constexpr (std::is_same_v<M, bool>) {
      return r.boolean(v, out, where);
    } else if constexpr (std::is_same_v<M, json::Value>) {
      return r.anyValue(v, out, where);
    } else if constexpr (std::is_same_v<M, std::vector<float>>) {
      return r.floats(v, out, where);
    } else if constexpr (kIsRecordList<M>) {
      return r.records(v, out, where);
    } else {
      return r.record(v, out, where);
    }
  });
}

/// Gives field `i` of `rec` its zero value back.
template <class Rec>
inline void resetField(Rec& rec, std::size_t i) {
  withField<Rec>(i, [&](const auto& f) {
    using M = typename std::remove_cvref_t<decltype(f)>::Member;
    rec.*f.member = M{};
    return true;
  });
}

template <class T>
constexpr const char* typeName() {
  if constexpr (std::is_same_v<T, json::Value>) {
    return "value";
  } else {
    return RecordInfo<T>::kName;
  }
}

// ---------------------------------------------------------------------------
// String fields, shared by both decoders: how a decoded string and a null
// land in each kind of string member.

inline void storeString(std::string& out, std::string_view s) { out.assign(s); }
inline void storeString(std::optional<std::string>& out, std::string_view s) {
  if (out) {
    out->assign(s);
  } else {
    out.emplace(s);
  }
}
template <class Tag>
void storeString(TextType<Tag>& out, std::string_view s) {
  out = TextType<Tag>(s);
}
template <class Tag>
void storeString(std::optional<TextType<Tag>>& out, std::string_view s) {
  out.emplace(s);
}

/// null leaves a plain string as it is and makes an optional one absent.
template <class M>
void storeNull(M& out) {
  if constexpr (kIsOptional<M>) out.reset();
}

}  // namespace trelm::detail
