// SPDX-License-Identifier: Apache-2.0
#pragma once

// The decoder's two paths, selectable for tests that compare them.

namespace trelm::detail {

/// Which paths `decodeJSON` uses on the calling thread. `Both`, the default:
/// the fast path first and the exact path whenever the fast one declines.
/// `ExactOnly`: the exact path alone. `FastOnly`: the fast path alone, and a
/// failure when it declines (to check what it covers).
enum class DecodePath { Both, ExactOnly, FastOnly };

#ifdef TRELM_TEST_HOOKS
/// A test hook, in trelm_internal only: sets the paths for the calling
/// thread; returns the previous setting. Elsewhere the paths are `Both`.
DecodePath setDecodePath(DecodePath path);
#endif

}  // namespace trelm::detail
