// SPDX-License-Identifier: Apache-2.0
#pragma once

// The exact path's decoder: simdjson's On-Demand front end for the structure,
// and every scalar read from its own text (see reader.cpp). This header
// holds the class, its token readers and the record fields, which are
// templates or on the hot path; exact_values.cpp holds the failures, the
// any-value walk and the vector reader; exact_path.cpp the whole body.

#include <simdjson.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "detail/json/number.hpp"
#include "detail/json/reader.hpp"
#include "detail/json/records.hpp"
#include "detail/json/state.hpp"

namespace trelm::detail {

inline bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline std::string_view trimJSONSpace(std::string_view s) {
  while (!s.empty() && isJSONSpace(s.back())) s.remove_suffix(1);
  return s;
}

/// The kind of value a token can be, by its first byte.
enum class TokenKind : std::uint8_t { Invalid, Null, Bool, Number, String, Array, Object };

inline constexpr std::array<TokenKind, 256> kTokenKindOf = [] {
  std::array<TokenKind, 256> t{};
  t['{'] = TokenKind::Object;
  t['['] = TokenKind::Array;
  t['"'] = TokenKind::String;
  t['t'] = TokenKind::Bool;
  t['f'] = TokenKind::Bool;
  t['n'] = TokenKind::Null;
  t['-'] = TokenKind::Number;
  for (char c = '0'; c <= '9'; ++c) t[static_cast<unsigned char>(c)] = TokenKind::Number;
  return t;
}();

/// The kind of value a token starting with `c` can be.
inline TokenKind classify(char c) { return kTokenKindOf[static_cast<unsigned char>(c)]; }

/// "null", "bool", …, for messages.
const char* tokenKindName(TokenKind k);

/// The exact path (see the top of reader.cpp).
class ExactDecoder {
 public:
  template <class Rec, class R, class V>
  friend bool ::trelm::detail::bindField(R&, V&, std::size_t, Rec&);

  ExactDecoder(ThreadState& st, DecodeOptions opts) : st_(st), opts_(opts) {}

  /// The first value-level failure (wrong kind, out of range), or empty.
  std::string err;

  [[nodiscard]] bool nullDocument() const { return nullDocument_; }

  /// Whether the failure may come from malformed UTF-8 or a lone surrogate,
  /// which a repaired text may not have.
  [[nodiscard]] bool repairable() const;

  [[nodiscard]] std::string fatalMessage() const;

  /// Refuses, naming where it is, the first string or member name that
  /// holds one of the offsets `at` (into the text `run` is given): the
  /// places where a repair replaced malformed UTF-8.
  void refuseRepairedAt(const std::vector<std::size_t>* at) { repairedAt_ = at; }

  /// Decodes `text` into `out` (exact_path.cpp).
  template <class T>
  bool run(std::string_view text, T& out);

 private:
  ThreadState& st_;
  DecodeOptions opts_;
  const char* begin_ = nullptr;
  const char* end_ = nullptr;
  simdjson::error_code code_ = simdjson::SUCCESS;
  const char* why_ = nullptr;
  std::string whyText_;
  const std::vector<std::size_t>* repairedAt_ = nullptr;
  std::string_view member_;  // the innermost member being read, for messages
  bool inMember_ = false;
  std::vector<std::set<std::string_view>> names_;  // of open frames that have no map
  int depth_ = 0;
  bool fatal_ = false;
  bool nullDocument_ = false;

  // --- failures (exact_values.cpp) ------------------------------------------

  bool fail(simdjson::error_code e);
  bool failText(const char* why);
  bool failMessage(std::string why);
  void kindError(std::string_view what, const Where& w);
  void numberError(std::string_view text, const Where& w);
  /// The refusals of the strict options, naming the key and its record (or,
  /// with none, a map).
  bool refuseUnknown(std::string_view key, const char* record);
  bool refuseRepeated(std::string_view key, const char* record);
  /// Whether a repaired place lies in [from, to).
  [[nodiscard]] bool repairedIn(const char* from, const char* to) const;
  bool refuseInvalidValue();
  bool refuseInvalidKey(std::string_view key);

  bool enter() {
    if (++depth_ > kMaxDepth) return failText("exceeded max depth");
    return true;
  }
  void leave() { --depth_; }

  /// The member whose value is read until the matching `restoreMember`.
  std::pair<std::string_view, bool> enterMember(std::string_view name) {
    auto saved = std::pair(member_, inMember_);
    member_ = name;
    inMember_ = true;
    return saved;
  }
  void restoreMember(std::pair<std::string_view, bool> saved) {
    member_ = saved.first;
    inMember_ = saved.second;
  }

  // --- tokens ----------------------------------------------------------------

  static std::string_view token(od::value& v) { return trimJSONSpace(v.raw_json_token()); }

  bool literalNull(std::string_view tok) {
    if (tok == "null") return true;
    return failText("invalid JSON text: invalid literal");
  }

  bool literalBool(std::string_view tok, bool& out) {
    if (tok == "true") {
      out = true;
      return true;
    }
    if (tok == "false") {
      out = false;
      return true;
    }
    return failText("invalid JSON text: invalid literal");
  }

  bool number(std::string_view tok, NumText& n) {
    if (scanNumber(tok.data(), tok.data() + tok.size(), n) != tok.data() + tok.size()) {
      return failText("invalid JSON text: invalid number literal");
    }
    return true;
  }

  /// A string value: straight from the input when it holds no escape,
  /// else unescaped by simdjson (which also checks the escapes).
  template <class Src>
  bool string(Src& src, std::string_view tok, std::string_view& out) {
    if (tok.size() < 2 || tok.back() != '"') return failText("invalid JSON text: bad string");
    if (repairedAt_ != nullptr && repairedIn(tok.data(), tok.data() + tok.size())) {
      return refuseInvalidValue();
    }
    const std::string_view inner = tok.substr(1, tok.size() - 2);
    if (std::memchr(inner.data(), '\\', inner.size()) == nullptr) {
      out = inner;
      return true;
    }
    if (auto e = src.get_string().get(out)) return fail(e);
    return true;
  }

  bool key(od::field& f, std::string_view& out) {
    const char* const start = f.key().raw();
    const char* p = start;
    while (p < end_ && *p != '"' && *p != '\\') ++p;
    if (p < end_ && *p == '"') {
      out = std::string_view(start, static_cast<std::size_t>(p - start));
    } else if (auto e = f.unescaped_key().get(out)) {
      return fail(e);
    }
    if (repairedAt_ != nullptr && repairedIn(start, keyEnd(start))) return refuseInvalidKey(out);
    return true;
  }

  /// One past the closing quote of the member name that starts at `p`.
  [[nodiscard]] const char* keyEnd(const char* p) const {
    while (p < end_ && *p != '"') p += *p == '\\' ? 2 : 1;
    return p < end_ ? p + 1 : end_;
  }

  // --- any value, and the check of values nobody reads (exact_values.cpp) ---

  bool anyNumber(const NumText& n, std::string_view tok, json::Value& out, const Where& w);
  template <class Src>
  bool scalar(Src& src, TokenKind k, std::string_view tok, json::Value* out, const Where& w);
  template <class Src>
  bool open(Src& src, TokenKind k, json::Value* slot);
  bool walkFrames(std::size_t base, const Where& w);
  bool walk(od::value& v, std::string_view tok, json::Value* out, const Where& w);
  bool skip(od::value& v, std::string_view tok);
  bool mismatch(od::value& v, std::string_view tok, TokenKind k, const Where& w);
  bool anyValue(od::value& v, json::Value& out, const Where& w);
  bool floats(od::value& v, std::vector<float>& out, const Where& w);
  bool fastFloats(const char* p, std::vector<float>& out, const Where& w);
  [[nodiscard]] const char* skipSpace(const char* p) const {
    while (p < end_ && isJSONSpace(*p)) ++p;
    return p;
  }

  // --- fields ----------------------------------------------------------------

  /// A string field of any kind (records.hpp says how the string and null
  /// land in it).
  template <class M>
  bool stringField(od::value& v, M& out, const Where& w) {
    const std::string_view tok = token(v);
    const TokenKind k = tok.empty() ? TokenKind::Invalid : classify(tok[0]);
    if (k == TokenKind::String) {
      std::string_view s;
      if (!string(v, tok, s)) return false;
      storeString(out, s);
      return true;
    }
    if (k == TokenKind::Null) {
      if (!literalNull(tok)) return false;
      storeNull(out);
      return true;
    }
    return mismatch(v, tok, k, w);
  }

  bool boolean(od::value& v, bool& out, const Where& w) {
    const std::string_view tok = token(v);
    const TokenKind k = tok.empty() ? TokenKind::Invalid : classify(tok[0]);
    if (k == TokenKind::Bool) return literalBool(tok, out);
    if (k == TokenKind::Null) return literalNull(tok);
    return mismatch(v, tok, k, w);
  }

  /// A number field: `convert(NumText, text)` stores the value or returns
  /// false when the number does not fit the field.
  template <class Convert>
  bool numeric(od::value& v, const Where& w, Convert&& convert) {
    const std::string_view tok = token(v);
    const TokenKind k = tok.empty() ? TokenKind::Invalid : classify(tok[0]);
    if (k == TokenKind::Number) {
      NumText n;
      if (!number(tok, n)) return false;
      if (!convert(n, tok)) numberError(tok, w);
      return true;
    }
    if (k == TokenKind::Null) return literalNull(tok);
    return mismatch(v, tok, k, w);
  }

  bool f64(od::value& v, double& out, const Where& w) {
    return numeric(v, w, [&](const NumText& n, std::string_view t) { return toDouble(n, t, out); });
  }

  bool f32(od::value& v, float& out, const Where& w) {
    return numeric(v, w, [&](const NumText& n, std::string_view t) { return toFloat(n, t, out); });
  }

  bool i64(od::value& v, std::int64_t& out, const Where& w) {
    return numeric(v, w, [&](const NumText& n, std::string_view) { return toInt64(n, out); });
  }

  bool u64(od::value& v, std::uint64_t& out, const Where& w) {
    return numeric(v, w, [&](const NumText& n, std::string_view t) { return toUint64(n, t, out); });
  }

  /// A list field: null empties it, an array replaces it element by
  /// element (a null element leaves that element zero). The elements are
  /// gathered in a per-thread buffer first, so the field is allocated once,
  /// at its final size.
  template <class Elem, class Fn>
  bool list(od::value& v, std::vector<Elem>& out, const Where& w, Fn&& elem) {
    const std::string_view tok = token(v);
    const TokenKind k = tok.empty() ? TokenKind::Invalid : classify(tok[0]);
    if (k == TokenKind::Null) {
      if (!literalNull(tok)) return false;
      out.clear();
      return true;
    }
    if (k != TokenKind::Array) return mismatch(v, tok, k, w);
    od::array a;
    if (auto e = v.get_array().get(a)) return fail(e);
    if (!enter()) return false;
    ScratchLease<Elem> lease;
    std::vector<Elem>& items = lease.get() != nullptr ? *lease.get() : out;
    items.clear();
    for (auto item : a) {
      od::value ev;
      // get() is for rvalues only.
      if (auto e = std::move(item).get(ev)) return fail(e);  // NOLINT(performance-move-const-arg)
      if (!elem(ev, items.emplace_back())) return false;
    }
    if (&items != &out) {
      out.clear();
      out.reserve(items.size());
      for (auto& x : items) out.push_back(std::move(x));
    }
    leave();
    return true;
  }

  /// A nested record: null leaves it alone, an object fills it.
  template <class Rec>
  bool record(od::value& v, Rec& out, const Where& w) {
    const std::string_view tok = token(v);
    const TokenKind k = tok.empty() ? TokenKind::Invalid : classify(tok[0]);
    if (k == TokenKind::Null) return literalNull(tok);
    if (k != TokenKind::Object) return mismatch(v, tok, k, w);
    od::object o;
    if (auto e = v.get_object().get(o)) return fail(e);
    return body(o, out);
  }

  template <class Rec>
  bool records(od::value& v, std::vector<Rec>& out, const Where& w) {
    return list(v, out, w, [&](od::value& ev, Rec& r) { return record(ev, r, w); });
  }

  /// The members of one object into `rec`, by the rule both paths share
  /// (records.hpp). An exact member after a case-folded one also drops any
  /// failure the case-folded one reported.
  template <class Rec>
  bool body(od::object& obj, Rec& rec) {
    if (!enter()) return false;
    MemberRule<Rec> rule(opts_);
    std::vector<std::pair<std::size_t, std::string>> pending;
    for (auto item : obj) {
      od::field f;
      if (auto e = std::move(item).get(f)) return fail(e);
      std::string_view name;
      if (!key(f, name)) return false;
      const Member m = rule.take(name);
      od::value& v = f.value();
      const auto saved = enterMember(name);
      bool ok = true;
      switch (m.use) {
        case MemberUse::Unknown:
          return refuseUnknown(name, RecordInfo<Rec>::kName);
        case MemberUse::Duplicate:
          return refuseRepeated(name, RecordInfo<Rec>::kName);
        case MemberUse::Skip:
          ok = skip(v, token(v));
          break;
        case MemberUse::Restart:
          resetField(rec, m.field);
          std::erase_if(pending, [&](const auto& p) { return p.first == m.field; });
          ok = bindField(*this, v, m.field, rec);
          break;
        case MemberUse::Bind: {
          const bool clean = err.empty();
          ok = bindField(*this, v, m.field, rec);
          if (ok && m.folded && clean && !err.empty()) {
            pending.emplace_back(m.field, std::move(err));
            err.clear();
          }
          break;
        }
      }
      if (!ok) return false;
      restoreMember(saved);
    }
    for (auto& p : pending) {
      if (err.empty()) err = std::move(p.second);
    }
    leave();
    return true;
  }

  // --- the whole body (exact_path.cpp) ----------------------------------------

  bool rootWalk(od::document& doc, TokenKind k, json::Value* out);
  template <class T>
  bool rootContainer(od::document& doc, TokenKind k, T& out);
  template <class T>
  bool rootScalar(od::document& doc, TokenKind k, std::string_view tok, T& out);
};

}  // namespace trelm::detail
