// SPDX-License-Identifier: Apache-2.0
#pragma once

// What every libcurl easy handle of a client shares, whichever transport
// drives it: the options set the same way for every request (protocols,
// redirects, gzip, HTTP version, TLS trust and client certificate,
// User-Agent), the header list of a request, and the capture of one
// response (header lines, body, the refusal to send a body twice) through
// libcurl's callbacks. Included only by the libcurl transports.

#include <curl/curl.h>

#include <cstddef>
#include <expected>

#include "detail/http/curl_support.hpp"
#include "detail/http/curl_transport.hpp"
#include "detail/http/response_body.hpp"
#include "detail/http/response_headers.hpp"
#include "detail/http/transport.hpp"

namespace trelm::detail {

/// Sets the options that stay the same for every request of a client; the
/// handle's own error buffer, URL and callbacks are the caller's. A refusal
/// shows in `set.error()`.
void setClientOptions(OptionSetter& set, const CurlTransportOptions& o);

/// The header list of `request`: its headers, no "Expect: 100-continue", no
/// default "Accept", and no form content type on a body that names none.
[[nodiscard]] std::expected<CurlHeaders, TransportError> buildHeaderList(
    const HttpRequest& request);

/// What one request reads and writes from libcurl's callbacks; made afresh,
/// as a whole, for every request. The handle's callback data is a pointer
/// to it (`installCallbacks`), so it must stay where it is while a transfer
/// runs.
struct ResponseCapture {
  ResponseCapture() = default;
  ResponseCapture(std::size_t maxBody, bool withBody, Inflater* gzipInflater)
      : body(maxBody), inflater(gzipInflater), hasBody(withBody) {}

  ResponseHeaders headers;
  ResponseBody body;
  // Kept by the handle's owner across requests, so that zlib allocates its
  // buffers once. libcurl would inflate by itself, but hands back a stream
  // cut short as if it were whole.
  Inflater* inflater = nullptr;
  // Whether this request has a body, and how many times libcurl has been
  // about to send it. libcurl may send a request again after a redirect it
  // follows; its other resend, on a fresh connection when a reused one dies
  // before answering, would submit a body twice, so it is refused.
  bool hasBody = false;
  int sends = 0;
  bool mayResend = false;
  bool resendRefused = false;

  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* userdata);
  static int onPrereq(void* userdata, char*, char*, int, int);
  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* userdata);

  /// Points the handle's header, body and pre-request callbacks at `capture`.
  static void installCallbacks(OptionSetter& set, ResponseCapture* capture);
};

}  // namespace trelm::detail
