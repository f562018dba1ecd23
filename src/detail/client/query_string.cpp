// SPDX-License-Identifier: Apache-2.0
#include "detail/client/query_string.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <vector>

namespace trelm::detail {

// Works byte by byte, not by character, so the two bytes of a UTF-8 "é" (C3 A9) become "%C3%A9".
// It only appends, which lets the path and its pairs be built in one string.
void appendQueryEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : s) {
    // Where char is signed, a byte such as 0xC3 would be negative and the shift below would index
    // kHex out of range.
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
        b == '_' || b == '.' || b == '~') {
      out += c;
    } else if (b == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    }
  }
}

void appendQueryString(std::string& out, std::span<const QueryPair> pairs) {
  // At most a handful of pairs: sort indices in place of copying the pairs.
  std::array<std::size_t, 16> small{};
  // Filled only above 16 pairs; `order` points into this or `small`, so both must live as long as
  // it does.
  std::vector<std::size_t> large;
  std::span<std::size_t> order;
  if (pairs.size() <= small.size()) {
    order = std::span<std::size_t>(small.data(), pairs.size());
  } else {
    large.resize(pairs.size());
    order = large;
  }
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Only indices move: subject, predicate, limit give the order 2, 1, 0.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return pairs[a].key < pairs[b].key; });
  bool first = true;
  for (std::size_t i : order) {
    if (!first) out += '&';
    first = false;
    appendQueryEscaped(out, pairs[i].key);
    out += '=';
    appendQueryEscaped(out, pairs[i].value);
  }
}

std::string queryPath(const QueryParams& params) {
  // One slot for each of the six possible pairs. `n` is not checked against the size, so another
  // filter needs a larger array.
  std::array<QueryPair, 6> pairs;
  std::size_t n = 0;
  if (params.Subject) pairs[n++] = {"subject", *params.Subject};
  if (params.Predicate) pairs[n++] = {"predicate", *params.Predicate};
  if (params.Lifecycle) pairs[n++] = {"lifecycle", params.Lifecycle->String()};
  if (params.Epoch) pairs[n++] = {"epoch", *params.Epoch};
  if (params.Lens) pairs[n++] = {"lens", params.Lens->String()};
  // Declared outside the `if` because the limit's pair is a view of these bytes, read later by
  // `appendQueryString`.
  std::array<char, 24> digits{};
  if (params.Limit > 0) {
    auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), params.Limit);
    (void)ec;  // 24 bytes always hold an int64
    pairs[n++] = {"limit",
                  std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data()))};
  }
  std::string path = "/v1/query";
  if (n == 0) return path;
  path += '?';
  appendQueryString(path, std::span<const QueryPair>(pairs.data(), n));
  return path;
}

}  // namespace trelm::detail
