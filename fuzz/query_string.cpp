// SPDX-License-Identifier: Apache-2.0
// Fuzz target: the query-string encoder, and the service's reading of it.
//
// From the input come single strings, lists of key/value pairs and whole
// query parameters. The escaping must match the byte table of the format
// (unreserved bytes kept, space as "+", everything else "%XX" upper-case),
// pairs must come out stably sorted by key bytes, and the text must parse
// back with cpp-httplib, the parser the local service uses, to exactly the
// pairs and filters that were encoded. The service's `limit` parser is
// checked against its contract on the same strings.

#include <httplib.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "detail/client/query_string.hpp"
#include "fuzz_support.hpp"
#include "service/handlers.hpp"

namespace trelm::fuzz {
namespace {

std::string refEscape(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    const auto b = static_cast<unsigned char>(ch);
    bool unreserved = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                      b == '-' || b == '_' || b == '.' || b == '~';
    if (unreserved) {
      out += static_cast<char>(b);
    } else if (b == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[b >> 4];
      out += hex[b & 15];
    }
  }
  return out;
}

/// What the service sees: cpp-httplib's parse of the query text.
std::multimap<std::string, std::string> serviceView(const std::string& query) {
  httplib::Params params;
  httplib::detail::parse_query_text(query, params);
  return {params.begin(), params.end()};
}

void checkEscape(std::string_view s) {
  std::string out = "k=";
  detail::appendQueryEscaped(out, s);
  const std::string want = refEscape(s);
  TRELM_FUZZ_CHECK(out.substr(2) == want, "%s escaped as %s, expected %s", shown(s).c_str(),
                   shown(out.substr(2)).c_str(), shown(want).c_str());
  if (!s.empty()) {
    auto view = serviceView(out);
    TRELM_FUZZ_CHECK(view.size() == 1 && view.begin()->first == "k" && view.begin()->second == s,
                     "the service reads %s back differently", shown(out).c_str());
  }
}

void checkPairs(ByteReader& in) {
  static constexpr std::string_view keys[] = {"subject",   "predicate", "lens", "limit",
                                              "lifecycle", "epoch",     "a",    "B"};
  std::vector<std::string> storage;
  std::size_t n = in.below(6);
  for (std::size_t i = 0; i < n; ++i) {
    storage.push_back(in.flag() ? std::string(keys[in.below(8)]) : in.string(8));
    storage.push_back(in.string(16));
  }
  std::vector<detail::QueryPair> pairs;
  for (std::size_t i = 0; i + 1 < storage.size(); i += 2)
    pairs.push_back({storage[i], storage[i + 1]});

  std::string out;
  detail::appendQueryString(out, pairs);
  auto sorted = pairs;
  std::stable_sort(
      sorted.begin(), sorted.end(),
      [](const detail::QueryPair& a, const detail::QueryPair& b) { return a.key < b.key; });
  std::string want;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i) want += '&';
    want += refEscape(sorted[i].key) + "=" + refEscape(sorted[i].value);
  }
  TRELM_FUZZ_CHECK(out == want, "pairs written as %s, expected %s", shown(out).c_str(),
                   shown(want).c_str());
}

void checkLimitParser(std::string_view text) {
  auto got = service::parseLimit(text);
  bool digits = !text.empty() &&
                std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits) {
    TRELM_FUZZ_CHECK(!got, "limit %s accepted", shown(text).c_str());
    return;
  }
  std::string_view t = text;
  while (t.size() > 1 && t.front() == '0') t.remove_prefix(1);
  bool positive = t != "0";
  if (!positive) {
    TRELM_FUZZ_CHECK(!got, "limit %s accepted", shown(text).c_str());
    return;
  }
  TRELM_FUZZ_CHECK(got.has_value(), "limit %s refused", shown(text).c_str());
  std::int64_t v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  std::int64_t want = (r.ec != std::errc() || v > service::kMaxLimit) ? service::kMaxLimit : v;
  TRELM_FUZZ_CHECK(*got == want, "limit %s read as %lld", shown(text).c_str(),
                   static_cast<long long>(*got));
}

void checkParams(ByteReader& in) {
  QueryParams p;
  if (in.flag()) p.Subject = in.string(16);
  if (in.flag()) p.Predicate = in.string(16);
  if (in.flag()) p.Lifecycle = LifecycleStage(in.string(8));
  if (in.flag()) p.Epoch = in.string(16);
  if (in.flag()) p.Lens = Lens(in.string(8));
  p.Limit = in.bits<std::int64_t>() >> (in.byte() % 64);

  const std::string path = detail::queryPath(p);
  std::vector<std::pair<std::string, std::string>> want;  // in key order
  if (p.Epoch) want.emplace_back("epoch", *p.Epoch);
  if (p.Lens) want.emplace_back("lens", p.Lens->String());
  if (p.Lifecycle) want.emplace_back("lifecycle", p.Lifecycle->String());
  if (p.Limit > 0) want.emplace_back("limit", std::to_string(p.Limit));
  if (p.Predicate) want.emplace_back("predicate", *p.Predicate);
  if (p.Subject) want.emplace_back("subject", *p.Subject);
  std::string wantPath = "/v1/query";
  for (std::size_t i = 0; i < want.size(); ++i) {
    wantPath += i == 0 ? '?' : '&';
    wantPath += want[i].first + "=" + refEscape(want[i].second);
  }
  TRELM_FUZZ_CHECK(path == wantPath, "query path %s, expected %s", shown(path).c_str(),
                   shown(wantPath).c_str());

  // The service's side: every filter arrives as sent, empty values included.
  auto q = path.find('?');
  if (q == std::string::npos) return;
  auto view = serviceView(path.substr(q + 1));
  for (const auto& [k, v] : want) {
    auto [lo, hi] = view.equal_range(k);
    if (v.empty()) {
      // An empty value reaches the service as the key alone ("subject=").
      TRELM_FUZZ_CHECK(lo != hi && std::next(lo) == hi && lo->second.empty(),
                       "%s: an empty value does not arrive as present and empty", k.c_str());
      continue;
    }
    TRELM_FUZZ_CHECK(lo != hi && std::next(lo) == hi && lo->second == v,
                     "%s: the service reads %s for %s", k.c_str(),
                     lo == hi ? "nothing" : shown(lo->second).c_str(), shown(v).c_str());
  }
}

}  // namespace
}  // namespace trelm::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace trelm::fuzz;
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  ByteReader in(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      checkEscape(rest);
      break;
    case 1:
      checkPairs(in);
      break;
    case 2:
      checkLimitParser(rest);
      break;
    default:
      checkParams(in);
      break;
  }
  return 0;
}
