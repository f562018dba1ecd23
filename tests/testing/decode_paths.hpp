// SPDX-License-Identifier: Apache-2.0
#pragma once

// Tests that run on each of the decoder's paths: the default (the fast path,
// and the exact one for what it declines) and the exact path alone, which
// the default reaches only for bodies the fast path declines.

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "detail/json/path_choice.hpp"

namespace trelm::detail {
// Names the paths in a failure's "where GetParam() = …".
inline void PrintTo(DecodePath path, std::ostream* os) {
  *os << (path == DecodePath::ExactOnly  ? "ExactOnly"
          : path == DecodePath::FastOnly ? "FastOnly"
                                         : "Both");
}
}  // namespace trelm::detail

namespace trelm::testing {

/// A fixture whose tests run with the paths of its parameter set.
class OnEachPath : public ::testing::TestWithParam<detail::DecodePath> {
 protected:
  void SetUp() override { before = detail::setDecodePath(GetParam()); }
  void TearDown() override { detail::setDecodePath(before); }

 private:
  detail::DecodePath before = detail::DecodePath::Both;
};

/// "DefaultPaths" or "ExactPath", for the tests' names.
inline std::string PathName(const ::testing::TestParamInfo<detail::DecodePath>& info) {
  return info.param == detail::DecodePath::ExactOnly ? "ExactPath" : "DefaultPaths";
}

/// The two settings every table runs with.
inline auto EachPath() {
  return ::testing::Values(detail::DecodePath::Both, detail::DecodePath::ExactOnly);
}

}  // namespace trelm::testing
