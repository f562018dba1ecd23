// SPDX-License-Identifier: Apache-2.0
#pragma once

// The decoder's two paths, as the entry points call them. Each is
// instantiated for the records and json::Value in its own file.

#include <string_view>

#include "detail/json/reader.hpp"
#include "detail/json/state.hpp"

namespace trelm::detail {

/// The fast path (fast_path.cpp): decodes `text`, the body loaded into
/// `st`, into `out` and returns true, or declines and returns false with
/// `out` untouched.
template <class T>
bool decodeFast(ThreadState& st, std::string_view text, T& out, DecodeOptions opts);

/// The exact path (exact_path.cpp): decodes `text`, the body loaded into
/// `st`, into `out`; `body` is the caller's text, repaired and parsed once
/// more when simdjson refuses it for malformed UTF-8 or a lone surrogate.
template <class T>
Result<void> decodeExact(ThreadState& st, std::string_view body, std::string_view text, T& out,
                         DecodeOptions opts);

}  // namespace trelm::detail
