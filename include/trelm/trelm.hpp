// SPDX-License-Identifier: Apache-2.0
#pragma once

/// @file
/// Everything of the library in one include.
///
/// @code
/// #include <trelm/trelm.hpp>
/// #include <cstdio>
///
/// int main() { std::printf("trelm %s\n", trelm::kVersion); }
/// @endcode

#include "trelm/agent.hpp"
#include "trelm/assertion.hpp"
#include "trelm/client.hpp"
#include "trelm/context.hpp"
#include "trelm/errors.hpp"
#include "trelm/json.hpp"
#include "trelm/keyfile.hpp"
#include "trelm/observer.hpp"
#include "trelm/query.hpp"
#include "trelm/responses.hpp"
#include "trelm/retry.hpp"
#include "trelm/signer.hpp"
#include "trelm/submit.hpp"
#include "trelm/version.hpp"

/// The library's public API. Internals live in `trelm::detail`, which no public
/// header defines and the shared library does not export.
namespace trelm {}
