// SPDX-License-Identifier: Apache-2.0
#pragma once

// The query string of `GET /v1/query`: form encoding with keys in byte order.

#include <span>
#include <string>
#include <string_view>

#include "trelm/query.hpp"

namespace trelm::detail {

struct QueryPair {
  std::string_view key;
  std::string_view value;
};

/// Appends `s` form-escaped: A-Z a-z 0-9 - _ . ~ as they are, a space as
/// "+", every other byte as "%XX" with upper-case hex digits.
void appendQueryEscaped(std::string& out, std::string_view s);

/// Appends "key=value" pairs joined by "&", keys in ascending byte order; pairs
/// with the same key keep the order in which they were given.
void appendQueryString(std::string& out, std::span<const QueryPair> pairs);

/// "/v1/query", then "?" and the encoded present filters and positive limit
/// when there is at least one; no "?" otherwise.
[[nodiscard]] std::string queryPath(const QueryParams& params);

}  // namespace trelm::detail
