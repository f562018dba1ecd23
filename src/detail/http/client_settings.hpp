// SPDX-License-Identifier: Apache-2.0
#pragma once

// What a `ClientOptions` holds, and the one place where the client's
// defaults are written.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "trelm/observer.hpp"
#include "trelm/retry.hpp"

namespace trelm::detail {

struct ClientSettings {
  std::size_t maxResponseBytes = std::size_t{64} << 20;
  std::chrono::milliseconds timeout{30000};
  std::string caFile;
  std::string caPath;
  std::string tlsClientCertFile;
  std::string tlsClientKeyFile;
  std::string userAgentSuffix;
  RequestObserver observer;
  std::optional<RetryPolicy> retry;  // none: every request is sent once
};

}  // namespace trelm::detail
