// SPDX-License-Identifier: Apache-2.0
#pragma once

// libcurl plumbing for the transport: handles that clean up after
// themselves, checked options, wake-ups on cancellation, and the text of a
// failed transfer. Included only by the libcurl transport.

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "detail/http/curl_transport.hpp"
#include "detail/http/transport.hpp"

namespace trelm::detail {

struct EasyDeleter {
  void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const noexcept { curl_multi_cleanup(h); }
};
struct UrlDeleter {
  void operator()(CURLU* h) const noexcept { curl_url_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
using CurlEasy = std::unique_ptr<CURL, EasyDeleter>;
using CurlMulti = std::unique_ptr<CURLM, MultiDeleter>;
using CurlUrl = std::unique_ptr<CURLU, UrlDeleter>;
using CurlHeaders = std::unique_ptr<curl_slist, SlistDeleter>;

/// libcurl's global set-up, once per process and never torn down: other
/// code in the process may use libcurl too.
[[nodiscard]] CURLcode curlGlobalInit();

/// A failure of `phase` with its cause `text`, of `kind`: by default
/// `Other` for a request that could not be built and `Transport` for the
/// others.
[[nodiscard]] TransportError failure(TransportPhase phase, std::string text);
[[nodiscard]] TransportError failure(TransportPhase phase, std::string text, ErrorKind kind);

/// A duration as whole milliseconds for libcurl, rounded up, at least 1.
[[nodiscard]] long ceilMillis(std::chrono::steady_clock::duration d);

/// Sets options on an easy handle and keeps the first one libcurl refused,
/// so a run of settings is checked once at its end.
class OptionSetter {
 public:
  explicit OptionSetter(CURL* h) : easy(h) {}
  template <class T>
  OptionSetter& operator()(CURLoption option, T value) {
    if (rc == CURLE_OK) {
      rc = curl_easy_setopt(easy, option, value);
      if (rc != CURLE_OK) refused = option;
    }
    return *this;
  }
  /// "libcurl refused the option NAME: …" as a failure to build the request.
  [[nodiscard]] std::optional<TransportError> error() const;

 private:
  CURL* easy;
  CURLcode rc = CURLE_OK;
  CURLoption refused{};
};

/// Wakes a multi handle when a stop token fires; curl_multi_wakeup may be
/// called from any thread.
struct Waker {
  CURLM* multi;
  void operator()() const noexcept { curl_multi_wakeup(multi); }
};

/// One wake-up registration per stop token of a context, for the duration
/// of a request. Destruction waits for a callback that is running
/// concurrently, so the multi handle outlives every wake-up.
class StopWakers {
 public:
  StopWakers(std::span<const std::stop_token> tokens, CURLM* multi);
  StopWakers(const StopWakers&) = delete;
  StopWakers& operator=(const StopWakers&) = delete;

 private:
  using WakeCallback = std::stop_callback<Waker>;
  std::array<std::optional<WakeCallback>, 4> inlineSlots;
  std::size_t used = 0;
  std::vector<std::unique_ptr<WakeCallback>> extra;
};

/// The cause text of a failed transfer: libcurl's own detail from
/// `errorBuffer` when it wrote one, else the code's generic text; a TLS
/// failure explained first; the proxy named when `proxy` is not empty.
[[nodiscard]] std::string transferFailureText(CURLcode rc, std::string_view errorBuffer, CURL* easy,
                                              std::string_view proxy);

/// The kind of a failed transfer: `TLS` for the handshake and the peer's
/// certificate, `LocalFile` for the client's own TLS files, `Timeout` for
/// libcurl's time-out, `Transport` for the rest. `text` is the cause text.
[[nodiscard]] ErrorKind transferFailureKind(CURLcode rc, std::string_view text);

}  // namespace trelm::detail
