// SPDX-License-Identifier: Apache-2.0
#include "trelm/retry.hpp"

namespace trelm {

// Decides from an error's kind whether another attempt makes sense: transport failures and
// timeouts do, an API error only when it carries status 408, 429, 500, 502, 503 or 504.
bool IsRetryable(const Error& error) {
  switch (error.Kind()) {
    case ErrorKind::Transport:
    case ErrorKind::Timeout:
      return true;
    case ErrorKind::API:
      if (const auto* api = error.As<APIError>()) {
        switch (api->StatusCode) {
          case 408:
          case 429:
          case 500:
          case 502:
          case 503:
          case 504:
            return true;
          default:
            break;
        }
      }
      return false;
    default:
      return false;
  }
}

}  // namespace trelm
