// SPDX-License-Identifier: Apache-2.0
// The exact path's failures, its walk of any value (built into a json::Value
// or only checked), and its reader of 32-bit float vectors.

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "detail/json/exact_decoder.hpp"
#include "detail/json/writer.hpp"

namespace trelm::detail {

const char* tokenKindName(TokenKind k) {
  switch (k) {
    case TokenKind::Null:
      return "null";
    case TokenKind::Bool:
      return "bool";
    case TokenKind::Number:
      return "number";
    case TokenKind::String:
      return "string";
    case TokenKind::Array:
      return "array";
    case TokenKind::Object:
      return "object";
    case TokenKind::Invalid:
      break;
  }
  return "value";
}

// --- failures ----------------------------------------------------------------

bool ExactDecoder::repairable() const {
  return why_ == nullptr && whyText_.empty() &&
         (code_ == simdjson::UTF8_ERROR || code_ == simdjson::STRING_ERROR);
}

std::string ExactDecoder::fatalMessage() const {
  if (!whyText_.empty()) return whyText_;
  if (why_ != nullptr) return std::string("json: ") + why_;
  if (code_ == simdjson::EMPTY) return "json: unexpected end of JSON input";
  return std::string("json: invalid JSON text: ") + simdjson::error_message(code_);
}

bool ExactDecoder::fail(simdjson::error_code e) {
  if (!fatal_) {
    fatal_ = true;
    code_ = e;
  }
  return false;
}

bool ExactDecoder::failText(const char* why) {
  if (!fatal_) {
    fatal_ = true;
    why_ = why;
  }
  return false;
}

bool ExactDecoder::failMessage(std::string why) {
  if (!fatal_) {
    fatal_ = true;
    whyText_ = std::move(why);
  }
  return false;
}

void ExactDecoder::kindError(std::string_view what, const Where& w) {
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

void ExactDecoder::numberError(std::string_view text, const Where& w) {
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

bool ExactDecoder::refuseUnknown(std::string_view key, const char* record) {
  std::string why = "json: unknown key ";
  appendString(why, key);
  why += " in ";
  why += record;
  return failMessage(std::move(why));
}

bool ExactDecoder::refuseRepeated(std::string_view key, const char* record) {
  std::string why = "json: key ";
  appendString(why, key);
  why += " given twice";
  if (record != nullptr) {
    why += " in ";
    why += record;
  }
  return failMessage(std::move(why));
}

bool ExactDecoder::repairedIn(const char* from, const char* to) const {
  const auto lo = static_cast<std::size_t>(from - begin_);
  const auto hi = static_cast<std::size_t>(to - begin_);
  auto it = std::lower_bound(repairedAt_->begin(), repairedAt_->end(), lo);
  return it != repairedAt_->end() && *it < hi;
}

bool ExactDecoder::refuseInvalidValue() {
  std::string why = "json: invalid UTF-8 in the value";
  if (inMember_) {
    why += " of ";
    appendString(why, member_);
  }
  return failMessage(std::move(why));
}

bool ExactDecoder::refuseInvalidKey(std::string_view key) {
  std::string why = "json: invalid UTF-8 in the key ";
  appendString(why, key);
  return failMessage(std::move(why));
}

// --- any value, and the check of values nobody reads ------------------------------

bool ExactDecoder::anyNumber(const NumText& n, std::string_view tok, json::Value& out,
                             const Where& w) {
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
bool ExactDecoder::scalar(Src& src, TokenKind k, std::string_view tok, json::Value* out,
                          const Where& w) {
  switch (k) {
    case TokenKind::String: {
      std::string_view s;
      if (!string(src, tok, s)) return false;
      if (out != nullptr) *out = json::Value(std::string(s));
      return true;
    }
    case TokenKind::Bool: {
      bool b = false;
      if (!literalBool(tok, b)) return false;
      if (out != nullptr) *out = json::Value(b);
      return true;
    }
    case TokenKind::Null:
      if (!literalNull(tok)) return false;
      if (out != nullptr) *out = json::Value();
      return true;
    case TokenKind::Number: {
      NumText n;
      if (!number(tok, n)) return false;
      if (out != nullptr) return anyNumber(n, tok, *out, w);
      return true;
    }
    case TokenKind::Array:
    case TokenKind::Object:
    case TokenKind::Invalid:
      break;
  }
  return failText("invalid JSON text: unexpected character");
}

/// Opens the array or object (`k`) that `src` holds and pushes its frame;
/// with a `slot`, the value built there is an empty list or map that the
/// frame fills.
template <class Src>
bool ExactDecoder::open(Src& src, TokenKind k, json::Value* slot) {
  Frame f;
  if (k == TokenKind::Array) {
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
    } else if (opts_.refuses(json::Refuse::DuplicateKeys)) {
      names_.emplace_back();
      f.ownNames = true;
    }
    f.isObject = true;
  }
  f.outerMember = member_;
  f.outerInMember = inMember_;
  st_.frames.push_back(f);
  return true;
}

template bool ExactDecoder::scalar(od::value&, TokenKind, std::string_view, json::Value*,
                                   const Where&);
template bool ExactDecoder::scalar(od::document&, TokenKind, std::string_view, json::Value*,
                                   const Where&);
template bool ExactDecoder::open(od::value&, TokenKind, json::Value*);
template bool ExactDecoder::open(od::document&, TokenKind, json::Value*);

static bool isContainer(TokenKind k) { return k == TokenKind::Array || k == TokenKind::Object; }

/// Walks the open containers on the frame stack down to `base`, building
/// values where the frames have a target. Iterative, so nesting costs no
/// stack.
bool ExactDecoder::walkFrames(std::size_t base, const Where& w) {
  auto& frames = st_.frames;
  while (frames.size() > base) {
    Frame& f = frames.back();
    od::value child;
    json::Value* slot = nullptr;
    bool ended = false;
    if (f.isObject) {
      if (f.started) ++f.object;
      f.started = true;
      ended = !(f.object != f.object);
    } else {
      if (f.started) ++f.array;
      f.started = true;
      ended = !(f.array != f.array);
    }
    if (ended) {
      restoreMember({f.outerMember, f.outerInMember});
      if (f.ownNames) names_.pop_back();
      frames.pop_back();
      leave();
      continue;
    }
    if (f.isObject) {
      od::field field;
      if (auto e = (*f.object).get(field)) return fail(e);
      std::string_view name;
      if (!key(field, name)) return false;
      if (f.map != nullptr) {
        auto [it, fresh] = f.map->try_emplace(std::string(name));
        if (!fresh) {
          if (opts_.refuses(json::Refuse::DuplicateKeys)) return refuseRepeated(name, nullptr);
          it->second = json::Value();  // the later member wins
        }
        slot = &it->second;
      } else if (f.ownNames && !names_.back().insert(name).second) {
        return refuseRepeated(name, nullptr);
      }
      member_ = name;
      inMember_ = true;
      child = field.value();
    } else {
      if (auto e = (*f.array).get(child)) return fail(e);
      if (f.list != nullptr) slot = &f.list->emplace_back();
    }
    // `f` may dangle from here on: pushing a frame can move the stack.
    const std::string_view tok = token(child);
    if (tok.empty()) return failText("invalid JSON text: unexpected end");
    const TokenKind k = classify(tok[0]);
    if (isContainer(k)) {
      if (!open(child, k, slot)) return false;
    } else if (!scalar(child, k, tok, slot, w)) {
      return false;
    }
  }
  return true;
}

/// Any JSON value into `out`, or only checked when `out` is null.
bool ExactDecoder::walk(od::value& v, std::string_view tok, json::Value* out, const Where& w) {
  if (tok.empty()) return failText("invalid JSON text: unexpected end");
  const TokenKind k = classify(tok[0]);
  if (isContainer(k)) {
    const std::size_t base = st_.frames.size();
    return open(v, k, out) && walkFrames(base, w);
  }
  return scalar(v, k, tok, out, w);
}

/// Checks a value nobody reads: it must still be well-formed.
bool ExactDecoder::skip(od::value& v, std::string_view tok) {
  static constexpr Where kNowhere{nullptr, nullptr, "value"};
  return walk(v, tok, nullptr, kNowhere);
}

/// A value of the wrong kind: reported, then checked and dropped.
bool ExactDecoder::mismatch(od::value& v, std::string_view tok, TokenKind k, const Where& w) {
  if (k == TokenKind::Invalid) return failText("invalid JSON text: unexpected character");
  kindError(tokenKindName(k), w);
  return skip(v, tok);
}

bool ExactDecoder::anyValue(od::value& v, json::Value& out, const Where& w) {
  const std::string_view tok = token(v);
  if (tok.empty()) return failText("invalid JSON text: unexpected end");
  // Build into a fresh value so that a repeated member replaces the old one.
  return walk(v, tok, &out, w);
}

// --- vectors --------------------------------------------------------------------

/// A vector of 32-bit floats. The common case, an array of numbers, is read
/// straight from the text (and checked as strictly as the parser would);
/// the array itself is then skipped by the parser. Anything else in the
/// array takes the general path.
bool ExactDecoder::floats(od::value& v, std::vector<float>& out, const Where& w) {
  const std::string_view tok = token(v);
  if (!tok.empty() && tok[0] == '[' && fastFloats(tok.data(), out, w)) return true;
  return list(v, out, w, [&](od::value& ev, float& f) { return f32(ev, f, w); });
}

bool ExactDecoder::fastFloats(const char* p, std::vector<float>& out, const Where& w) {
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
    if (p >= end_ || classify(*p) != TokenKind::Number) break;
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

}  // namespace trelm::detail
