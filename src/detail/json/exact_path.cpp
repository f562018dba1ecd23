// SPDX-License-Identifier: Apache-2.0
// The exact path: simdjson's On-Demand front end for the structure, and every
// scalar read from its own text (see json_reader.cpp).

#include <simdjson.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "detail/json/decoders.hpp"
#include "detail/json/member_names.hpp"
#include "detail/json/number.hpp"
#include "detail/json/reader.hpp"
#include "detail/json/records.hpp"
#include "detail/json/state.hpp"
#include "detail/json/utf8.hpp"

namespace trelm::detail {
namespace {

using simdjson::error_code;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

enum class Kind : std::uint8_t { Invalid, Null, Bool, Number, String, Array, Object };

constexpr std::array<Kind, 256> kKindOf = [] {
  std::array<Kind, 256> t{};
  t['{'] = Kind::Object;
  t['['] = Kind::Array;
  t['"'] = Kind::String;
  t['t'] = Kind::Bool;
  t['f'] = Kind::Bool;
  t['n'] = Kind::Null;
  t['-'] = Kind::Number;
  for (char c = '0'; c <= '9'; ++c) t[static_cast<unsigned char>(c)] = Kind::Number;
  return t;
}();

/// The kind of value a token starting with `c` can be.
inline Kind classify(char c) { return kKindOf[static_cast<unsigned char>(c)]; }

const char* kindName(Kind k) {
  switch (k) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "bool";
    case Kind::Number:
      return "number";
    case Kind::String:
      return "string";
    case Kind::Array:
      return "array";
    case Kind::Object:
      return "object";
    case Kind::Invalid:
      break;
  }
  return "value";
}

/// The exact path (see the top of json_reader.cpp).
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
  [[nodiscard]] bool repairable() const {
    return why_ == nullptr && (code_ == simdjson::UTF8_ERROR || code_ == simdjson::STRING_ERROR);
  }

  [[nodiscard]] std::string fatalMessage() const {
    if (why_ != nullptr) return std::string("json: ") + why_;
    if (code_ == simdjson::EMPTY) return "json: unexpected end of JSON input";
    return std::string("json: invalid JSON text: ") + simdjson::error_message(code_);
  }

  template <class T>
  bool run(std::string_view text, T& out) {
    end_ = text.data() + text.size();
    od::document doc;
    const simdjson::padded_string_view input(text.data(), text.size(),
                                             text.size() + simdjson::SIMDJSON_PADDING);
    if (st_.parser.max_depth() < kParserDepth) {
      // Sized for nesting up to the limit; simdjson's checks in debug builds
      // track every level.
      const std::size_t capacity = text.size() < 4096 ? 4096 : text.size();
      if (auto e = st_.parser.allocate(capacity, kParserDepth)) return fail(e);
    }
    if (auto e = st_.parser.iterate(input).get(doc)) return fail(e);
    std::string_view raw;
    if (auto e = doc.raw_json_token().get(raw)) return fail(e);
    if (raw.empty()) return failText("unexpected end of JSON input");
    const Kind k = classify(raw[0]);
    if (k == Kind::Object || k == Kind::Array) {
      if (!rootContainer(doc, k, out)) return false;
      if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS) {
        return failText("invalid JSON text: data after the top-level value");
      }
      return true;
    }
    if (raw.data() + raw.size() != end_) {
      return failText("invalid JSON text: data after the top-level value");
    }
    return rootScalar(doc, k, trimRight(raw), out);
  }

 private:
  ThreadState& st_;
  DecodeOptions opts_;
  const char* end_ = nullptr;
  error_code code_ = simdjson::SUCCESS;
  const char* why_ = nullptr;
  int depth_ = 0;
  bool fatal_ = false;
  bool nullDocument_ = false;

  // --- failures ------------------------------------------------------------

  bool fail(error_code e) {
    if (!fatal_) {
      fatal_ = true;
      code_ = e;
    }
    return false;
  }

  bool failText(const char* why) {
    if (!fatal_) {
      fatal_ = true;
      why_ = why;
    }
    return false;
  }

  void kindError(std::string_view what, const Where& w) {
    if (!err.empty()) return;
    err = "json: cannot unmarshal ";
    err += what;
    if (w.key != nullptr) {
      err += " into field ";
      err += w.record;
      err += '.';
      err += w.key;
    } else {
      err += " into value";
    }
    err += " of type ";
    err += w.type;
  }

  void numberError(std::string_view text, const Where& w) {
    if (!err.empty()) return;
    std::string what = "number ";
    if (text.size() > 40) {
      what.append(text.substr(0, 40));
      what += "...";
    } else {
      what.append(text);
    }
    kindError(what, w);
  }

  bool enter() {
    if (++depth_ > kMaxDepth) return failText("exceeded max depth");
    return true;
  }
  void leave() { --depth_; }

  // --- tokens ----------------------------------------------------------------

  static std::string_view token(od::value& v) { return trimRight(v.raw_json_token()); }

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
      return true;
    }
    if (auto e = f.unescaped_key().get(out)) return fail(e);
    return true;
  }

  // --- any value, and the check of values nobody reads ------------------------

  bool anyNumber(const NumText& n, std::string_view tok, json::Value& out, const Where& w) {
    if (opts_.preserveIntegers && n.integer && !(n.negative && n.zero)) {
      std::int64_t i = 0;
      if (toInt64(n, i)) {
        out = json::Value(i);
        return true;
      }
      std::uint64_t u = 0;
      if (toUint64(n, tok, u)) {
        out = json::Value(u);
        return true;
      }
    }
    double d = 0;
    if (!toDouble(n, tok, d)) {
      numberError(tok, Where{w.record, w.key, "float64"});
      out = json::Value();
      return true;
    }
    out = json::Value(d);
    return true;
  }

  /// A scalar into `out` (or only checked when `out` is null).
  template <class Src>
  bool scalar(Src& src, Kind k, std::string_view tok, json::Value* out, const Where& w) {
    switch (k) {
      case Kind::String: {
        std::string_view s;
        if (!string(src, tok, s)) return false;
        if (out != nullptr) *out = json::Value(std::string(s));
        return true;
      }
      case Kind::Bool: {
        bool b = false;
        if (!literalBool(tok, b)) return false;
        if (out != nullptr) *out = json::Value(b);
        return true;
      }
      case Kind::Null:
        if (!literalNull(tok)) return false;
        if (out != nullptr) *out = json::Value();
        return true;
      case Kind::Number: {
        NumText n;
        if (!number(tok, n)) return false;
        if (out != nullptr) return anyNumber(n, tok, *out, w);
        return true;
      }
      case Kind::Array:
      case Kind::Object:
      case Kind::Invalid:
        break;
    }
    return failText("invalid JSON text: unexpected character");
  }

  /// Opens the array or object (`k`) that `src` holds and pushes its
  /// frame; with a `slot`, the value built there is an empty list or map
  /// that the frame fills.
  template <class Src>
  bool open(Src& src, Kind k, json::Value* slot) {
    Frame f;
    if (k == Kind::Array) {
      od::array a;
      if (auto e = src.get_array().get(a)) return fail(e);
      if (!enter()) return false;
      if (auto e = a.begin().get(f.array)) return fail(e);
      if (slot != nullptr) {
        *slot = json::Value(json::Value::Array{});
        f.list = std::get_if<json::Value::Array>(&slot->Variant());
      }
    } else {
      od::object o;
      if (auto e = src.get_object().get(o)) return fail(e);
      if (!enter()) return false;
      if (auto e = o.begin().get(f.object)) return fail(e);
      if (slot != nullptr) {
        *slot = json::Value(json::Value::Object{});
        f.map = std::get_if<json::Value::Object>(&slot->Variant());
      }
      f.isObject = true;
    }
    st_.frames.push_back(f);
    return true;
  }

  static bool isContainer(Kind k) { return k == Kind::Array || k == Kind::Object; }

  /// Walks the open containers on the frame stack down to `base`, building
  /// values where the frames have a target. Iterative, so nesting costs no
  /// stack.
  bool walkFrames(std::size_t base, const Where& w) {
    auto& frames = st_.frames;
    while (frames.size() > base) {
      Frame& f = frames.back();
      od::value child;
      json::Value* slot = nullptr;
      if (f.isObject) {
        if (f.started) ++f.object;
        f.started = true;
        if (!(f.object != f.object)) {
          frames.pop_back();
          leave();
          continue;
        }
        od::field field;
        if (auto e = (*f.object).get(field)) return fail(e);
        std::string_view name;
        if (!key(field, name)) return false;
        if (f.map != nullptr) {
          slot = &f.map->insert_or_assign(std::string(name), json::Value()).first->second;
        }
        child = field.value();
      } else {
        if (f.started) ++f.array;
        f.started = true;
        if (!(f.array != f.array)) {
          frames.pop_back();
          leave();
          continue;
        }
        if (auto e = (*f.array).get(child)) return fail(e);
        if (f.list != nullptr) slot = &f.list->emplace_back();
      }
      // `f` may dangle from here on: pushing a frame can move the stack.
      const std::string_view tok = token(child);
      if (tok.empty()) return failText("invalid JSON text: unexpected end");
      const Kind k = classify(tok[0]);
      if (isContainer(k)) {
        if (!open(child, k, slot)) return false;
      } else if (!scalar(child, k, tok, slot, w)) {
        return false;
      }
    }
    return true;
  }

  /// Any JSON value into `out`, or only checked when `out` is null.
  bool walk(od::value& v, std::string_view tok, json::Value* out, const Where& w) {
    if (tok.empty()) return failText("invalid JSON text: unexpected end");
    const Kind k = classify(tok[0]);
    if (isContainer(k)) {
      const std::size_t base = st_.frames.size();
      return open(v, k, out) && walkFrames(base, w);
    }
    return scalar(v, k, tok, out, w);
  }

  /// Checks a value nobody reads: it must still be well-formed.
  bool skip(od::value& v, std::string_view tok) {
    static constexpr Where kNowhere{nullptr, nullptr, "value"};
    return walk(v, tok, nullptr, kNowhere);
  }

  /// A value of the wrong kind: reported, then checked and dropped.
  bool mismatch(od::value& v, std::string_view tok, Kind k, const Where& w) {
    if (k == Kind::Invalid) return failText("invalid JSON text: unexpected character");
    kindError(kindName(k), w);
    return skip(v, tok);
  }

  // --- fields ----------------------------------------------------------------

  bool anyValue(od::value& v, json::Value& out, const Where& w) {
    const std::string_view tok = token(v);
    if (tok.empty()) return failText("invalid JSON text: unexpected end");
    // Build into a fresh value so that a repeated member replaces the old one.
    return walk(v, tok, &out, w);
  }

  /// A string field of any kind (json_records.hpp says how the string and
  /// null land in it).
  template <class M>
  bool stringField(od::value& v, M& out, const Where& w) {
    const std::string_view tok = token(v);
    const Kind k = tok.empty() ? Kind::Invalid : classify(tok[0]);
    if (k == Kind::String) {
      std::string_view s;
      if (!string(v, tok, s)) return false;
      storeString(out, s);
      return true;
    }
    if (k == Kind::Null) {
      if (!literalNull(tok)) return false;
      storeNull(out);
      return true;
    }
    return mismatch(v, tok, k, w);
  }

  bool boolean(od::value& v, bool& out, const Where& w) {
    const std::string_view tok = token(v);
    const Kind k = tok.empty() ? Kind::Invalid : classify(tok[0]);
    if (k == Kind::Bool) return literalBool(tok, out);
    if (k == Kind::Null) return literalNull(tok);
    return mismatch(v, tok, k, w);
  }

  /// A number field: `convert(NumText, text)` stores the value or returns
  /// false when the number does not fit the field.
  template <class Convert>
  bool numeric(od::value& v, const Where& w, Convert&& convert) {
    const std::string_view tok = token(v);
    const Kind k = tok.empty() ? Kind::Invalid : classify(tok[0]);
    if (k == Kind::Number) {
      NumText n;
      if (!number(tok, n)) return false;
      if (!convert(n, tok)) numberError(tok, w);
      return true;
    }
    if (k == Kind::Null) return literalNull(tok);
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
    const Kind k = tok.empty() ? Kind::Invalid : classify(tok[0]);
    if (k == Kind::Null) {
      if (!literalNull(tok)) return false;
      out.clear();
      return true;
    }
    if (k != Kind::Array) return mismatch(v, tok, k, w);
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

  /// A vector of 32-bit floats. The common case, an array of numbers, is
  /// read straight from the text (and checked as strictly as the parser
  /// would); the array itself is then skipped by the parser. Anything else
  /// in the array takes the general path.
  bool floats(od::value& v, std::vector<float>& out, const Where& w) {
    const std::string_view tok = token(v);
    if (!tok.empty() && tok[0] == '[' && fastFloats(tok.data(), out, w)) return true;
    return list(v, out, w, [&](od::value& ev, float& f) { return f32(ev, f, w); });
  }

  const char* skipSpace(const char* p) const {
    while (p < end_ && isSpace(*p)) ++p;
    return p;
  }

  bool fastFloats(const char* p, std::vector<float>& out, const Where& w) {
    ScratchLease<float> lease;
    if (lease.get() == nullptr) return false;
    std::vector<float>& items = *lease.get();
    items.clear();
    p = skipSpace(p + 1);
    if (p < end_ && *p == ']') {
      out.clear();
      return true;
    }
    const std::string savedErr = err.empty() ? std::string() : err;
    while (true) {
      if (p >= end_ || classify(*p) != Kind::Number) break;
      NumText n;
      const char* q = scanNumber(p, end_, n);
      if (q == nullptr) break;
      float f = 0;
      if (!toFloat(n, std::string_view(p, static_cast<std::size_t>(q - p)), f)) {
        numberError(std::string_view(p, static_cast<std::size_t>(q - p)), w);
      }
      items.push_back(f);
      p = skipSpace(q);
      if (p < end_ && *p == ',') {
        p = skipSpace(p + 1);
        continue;
      }
      if (p < end_ && *p == ']') {
        out.assign(items.begin(), items.end());
        return true;
      }
      break;
    }
    // Not a plain array of numbers: the general path decides, and reports.
    err = savedErr;
    return false;
  }

  /// A nested record: null leaves it alone, an object fills it.
  template <class Rec>
  bool record(od::value& v, Rec& out, const Where& w) {
    const std::string_view tok = token(v);
    const Kind k = tok.empty() ? Kind::Invalid : classify(tok[0]);
    if (k == Kind::Null) return literalNull(tok);
    if (k != Kind::Object) return mismatch(v, tok, k, w);
    od::object o;
    if (auto e = v.get_object().get(o)) return fail(e);
    return body(o, out);
  }

  template <class Rec>
  bool records(od::value& v, std::vector<Rec>& out, const Where& w) {
    return list(v, out, w, [&](od::value& ev, Rec& r) { return record(ev, r, w); });
  }

  /// The members of one object into `rec`. An exact name beats a name that
  /// differs only in letter case, whichever comes first: a case-folded member
  /// after an exact one is ignored, and an exact member after a case-folded
  /// one starts the field afresh (and drops any failure the case-folded one
  /// reported).
  template <class Rec>
  bool body(od::object& obj, Rec& rec) {
    constexpr std::size_t N = kFieldCount<Rec>;
    static_assert(N <= 32);
    if (!enter()) return false;
    std::uint32_t exactSeen = 0;
    std::uint32_t foldedSeen = 0;
    std::vector<std::pair<std::size_t, std::string>> pending;
    std::size_t hint = 0;
    for (auto item : obj) {
      od::field f;
      if (auto e = std::move(item).get(f)) return fail(e);
      std::string_view name;
      if (!key(f, name)) return false;
      bool exact = false;
      const std::size_t i = matchKey(name, kKeysOf<Rec>, hint, exact);
      od::value& v = f.value();
      if (i == N) {
        if (!skip(v, token(v))) return false;
        continue;
      }
      const std::uint32_t bit = std::uint32_t{1} << i;
      if (exact) {
        if ((foldedSeen & bit) != 0) {
          resetField(rec, i);
          foldedSeen &= ~bit;
          std::erase_if(pending, [&](const auto& p) { return p.first == i; });
        }
        exactSeen |= bit;
        if (!bindField(*this, v, i, rec)) return false;
      } else if ((exactSeen & bit) != 0) {
        if (!skip(v, token(v))) return false;
      } else {
        foldedSeen |= bit;
        const bool clean = err.empty();
        if (!bindField(*this, v, i, rec)) return false;
        if (clean && !err.empty()) {
          pending.emplace_back(i, std::move(err));
          err.clear();
        }
      }
    }
    for (auto& p : pending) {
      if (err.empty()) err = std::move(p.second);
    }
    leave();
    return true;
  }

  // --- the whole body --------------------------------------------------------------

  /// Checks (and, for an any-value, builds) a root array or object.
  bool rootWalk(od::document& doc, Kind k, json::Value* out) {
    static constexpr Where kRoot{nullptr, nullptr, "float64"};
    const std::size_t base = st_.frames.size();
    return open(doc, k, out) && walkFrames(base, kRoot);
  }

  template <class T>
  bool rootContainer(od::document& doc, Kind k, T& out) {
    if constexpr (std::is_same_v<T, json::Value>) {
      return rootWalk(doc, k, &out);
    } else {
      if (k == Kind::Object) {
        od::object o;
        if (auto e = doc.get_object().get(o)) return fail(e);
        return body(o, out);
      }
      kindError(kindName(k), Where{nullptr, nullptr, typeName<T>()});
      return rootWalk(doc, k, nullptr);
    }
  }

  template <class T>
  bool rootScalar(od::document& doc, Kind k, std::string_view tok, T& out) {
    if constexpr (std::is_same_v<T, json::Value>) {
      static constexpr Where kRoot{nullptr, nullptr, "float64"};
      return scalar(doc, k, tok, &out, kRoot);
    } else {
      static constexpr Where kRoot{nullptr, nullptr, "value"};
      if (!scalar(doc, k, tok, nullptr, kRoot)) return false;
      if (k == Kind::Null) {
        nullDocument_ = true;
      } else {
        kindError(kindName(k), Where{nullptr, nullptr, typeName<T>()});
      }
      return true;
    }
  }
};

}  // namespace

template <class T>
Result<void> decodeExact(ThreadState& st, std::string_view body, std::string_view text, T& out,
                         DecodeOptions opts) {
  T tmp{};
  std::optional<ExactDecoder> d;
  d.emplace(st, opts);
  bool ok = d->run(text, tmp);
  if (!ok && d->repairable() && repairJSONStrings(body, st.repaired)) {
    tmp = T{};
    d.emplace(st, opts);
    ok = d->run(st.load(st.repaired), tmp);
  }
  st.frames.clear();
  st.trim();
  if (!ok) return std::unexpected(Error::New(ErrorKind::Decode, d->fatalMessage()));
  if (!d->nullDocument()) out = std::move(tmp);
  if (!d->err.empty()) return std::unexpected(Error::New(ErrorKind::Decode, std::move(d->err)));
  return {};
}

template Result<void> decodeExact(ThreadState&, std::string_view, std::string_view, Assertion&,
                                  DecodeOptions);
template Result<void> decodeExact(ThreadState&, std::string_view, std::string_view,
                                  AssertionResponse&, DecodeOptions);
template Result<void> decodeExact(ThreadState&, std::string_view, std::string_view, QueryResult&,
                                  DecodeOptions);
template Result<void> decodeExact(ThreadState&, std::string_view, std::string_view, CreateResponse&,
                                  DecodeOptions);
template Result<void> decodeExact(ThreadState&, std::string_view, std::string_view, HealthResponse&,
                                  DecodeOptions);
template Result<void> decodeExact(ThreadState&, std::string_view, std::string_view, ErrorBody&,
                                  DecodeOptions);
template Result<void> decodeExact(ThreadState&, std::string_view, std::string_view, json::Value&,
                                  DecodeOptions);

}  // namespace trelm::detail
