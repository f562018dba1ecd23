// SPDX-License-Identifier: Apache-2.0
// The exact path's whole body: the document's root, and the entry point
// with its one repair of malformed UTF-8 (see reader.cpp).

#include <optional>
#include <string_view>
#include <type_traits>

#include "detail/json/decoders.hpp"
#include "detail/json/exact_decoder.hpp"
#include "detail/json/utf8.hpp"

namespace trelm::detail {

template <class T>
bool ExactDecoder::run(std::string_view text, T& out) {
  begin_ = text.data();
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
  const TokenKind k = classify(raw[0]);
  if (k == TokenKind::Object || k == TokenKind::Array) {
    if (!rootContainer(doc, k, out)) return false;
    if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS) {
      return failText("invalid JSON text: data after the top-level value");
    }
    return true;
  }
  if (raw.data() + raw.size() != end_) {
    return failText("invalid JSON text: data after the top-level value");
  }
  return rootScalar(doc, k, trimJSONSpace(raw), out);
}

/// Checks (and, for an any-value, builds) a root array or object.
bool ExactDecoder::rootWalk(od::document& doc, TokenKind k, json::Value* out) {
  static constexpr Where kRoot{nullptr, nullptr, "float64"};
  const std::size_t base = st_.frames.size();
  return open(doc, k, out) && walkFrames(base, kRoot);
}

template <class T>
bool ExactDecoder::rootContainer(od::document& doc, TokenKind k, T& out) {
  if constexpr (std::is_same_v<T, json::Value>) {
    return rootWalk(doc, k, &out);
  } else {
    if (k == TokenKind::Object) {
      od::object o;
      if (auto e = doc.get_object().get(o)) return fail(e);
      return body(o, out);
    }
    kindError(tokenKindName(k), Where{nullptr, nullptr, typeName<T>()});
    return rootWalk(doc, k, nullptr);
  }
}

template <class T>
bool ExactDecoder::rootScalar(od::document& doc, TokenKind k, std::string_view tok, T& out) {
  if constexpr (std::is_same_v<T, json::Value>) {
    static constexpr Where kRoot{nullptr, nullptr, "float64"};
    return scalar(doc, k, tok, &out, kRoot);
  } else {
    static constexpr Where kRoot{nullptr, nullptr, "value"};
    if (!scalar(doc, k, tok, nullptr, kRoot)) return false;
    if (k == TokenKind::Null) {
      nullDocument_ = true;
    } else {
      kindError(tokenKindName(k), Where{nullptr, nullptr, typeName<T>()});
    }
    return true;
  }
}

template <class T>
Result<void> decodeExact(ThreadState& st, std::string_view body, std::string_view text, T& out,
                         DecodeOptions opts) {
  T tmp{};
  std::optional<ExactDecoder> d;
  d.emplace(st, opts);
  bool ok = d->run(text, tmp);
  const bool strictUTF8 = opts.refuses(json::Refuse::InvalidUTF8);
  if (!ok && d->repairable() &&
      repairJSONStrings(body, st.repaired, strictUTF8 ? &st.repairedAt : nullptr)) {
    // Decoded once more from the repaired text: by the rules, with U+FFFD in
    // place of what was malformed; strictly, to name the first place.
    tmp = T{};
    d.emplace(st, opts);
    if (strictUTF8) d->refuseRepairedAt(&st.repairedAt);
    ok = d->run(st.load(st.repaired), tmp);
    if (ok && strictUTF8) {
      // Every string and name was read, and none held a repaired place.
      st.frames.clear();
      st.trim();
      return std::unexpected(Error::New(ErrorKind::Decode, "json: invalid UTF-8"));
    }
  }
  st.frames.clear();
  st.trim();
  if (!ok) return std::unexpected(Error::New(ErrorKind::Decode, d->fatalMessage()));
  if (!d->nullDocument()) out = std::move(tmp);
  if (!d->err.empty()) return std::unexpected(Error::New(ErrorKind::Decode, std::move(d->err)));
  return {};
}

#define TRELM_JSON_INSTANTIATE_EXACT(T)                                                   \
  template Result<void> decodeExact(ThreadState&, std::string_view, std::string_view, T&, \
                                    DecodeOptions);
TRELM_JSON_DECODED(TRELM_JSON_INSTANTIATE_EXACT)
#undef TRELM_JSON_INSTANTIATE_EXACT

}  // namespace trelm::detail
