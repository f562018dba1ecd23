// SPDX-License-Identifier: Apache-2.0
#pragma once

// Member names: matching a member name to a record's keys, exactly or by
// case folding.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "detail/json/utf8.hpp"

namespace trelm::detail {

// ---------------------------------------------------------------------------
// Member names

/// The first `len` (at most 8) bytes of a word in memory order; the rest 0.
constexpr std::uint64_t byteMask(std::size_t len) {
  if (len >= 8) return ~std::uint64_t{0};
  if (len == 0) return 0;
  if constexpr (std::endian::native == std::endian::little) {
    return (std::uint64_t{1} << (8 * len)) - 1;
  } else {
    return ~std::uint64_t{0} << (8 * (8 - len));
  }
}

/// A member name as two words, for comparing with a few loads. Names of
/// more than 16 bytes never match a key.
struct NameWords {
  std::uint64_t w0 = 0;
  std::uint64_t w1 = 0;
  std::size_t len = 0;
};

/// Reads the 16 bytes at the start of `name`. Every name handed here lies in
/// a buffer with at least 16 readable bytes from its start: the padded input,
/// simdjson's padded string buffer, or a 32-byte fold buffer.
inline NameWords wordsOf(std::string_view name) {
  NameWords n;
  n.len = name.size();
  std::memcpy(&n.w0, name.data(), 8);
  std::memcpy(&n.w1, name.data() + 8, 8);
  n.w0 &= byteMask(n.len);
  n.w1 &= byteMask(n.len > 8 ? n.len - 8 : 0);
  return n;
}

/// The keys of one record, with their words precomputed.
template <std::size_t N>
struct KeyTable {
  static constexpr std::size_t kSize = N;
  std::array<NameWords, N> words{};

  constexpr explicit KeyTable(const std::array<std::string_view, N>& keys) {
    for (std::size_t i = 0; i < N; ++i) {
      const std::string_view k = keys[i];
      if (k.size() > 16) throw "key longer than 16 bytes";  // rejected at compile time
      words[i].len = k.size();
      for (std::size_t j = 0; j < k.size(); ++j) {
        const auto byte = static_cast<std::uint64_t>(static_cast<unsigned char>(k[j]));
        const std::size_t pos = j % 8;
        const std::size_t shift =
            std::endian::native == std::endian::little ? 8 * pos : 8 * (7 - pos);
        (j < 8 ? words[i].w0 : words[i].w1) |= byte << shift;
      }
    }
  }

  [[nodiscard]] std::size_t find(const NameWords& n, std::size_t start) const {
    for (std::size_t k = 0; k < N; ++k) {
      std::size_t i = start + k;
      if (i >= N) i -= N;
      if (words[i].len == n.len && words[i].w0 == n.w0 && words[i].w1 == n.w1) return i;
    }
    return N;
  }
};

/// The index of the key that `name` matches, or N. `exact` tells whether
/// the match was exact. `hint` is where the search starts: members usually
/// come in the order of the keys.
template <std::size_t N>
std::size_t matchKey(std::string_view name, const KeyTable<N>& keys, std::size_t& hint,
                     bool& exact) {
  exact = true;
  if (name.size() > 16) {
    // No key is that long, but a folded name may be shorter (long s and the
    // Kelvin sign take more bytes than the letters they fold to).
    if (name.size() > 48) return N;
  } else {
    const std::size_t i = keys.find(wordsOf(name), hint);
    if (i != N) {
      hint = i + 1 == N ? 0 : i + 1;
      return i;
    }
  }
  exact = false;
  char buf[32] = {};
  const std::size_t len = foldMemberName(name, buf, 16);
  if (len == 0) return N;
  return keys.find(wordsOf(std::string_view(buf, len)), 0);
}

}  // namespace trelm::detail
