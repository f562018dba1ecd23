// SPDX-License-Identifier: Apache-2.0
#include "detail/http/easy_setup.hpp"

#include <strings.h>

#include <string>
#include <string_view>
#include <utility>

namespace trelm::detail {

void setClientOptions(OptionSetter& set, const CurlTransportOptions& o) {
#ifdef TRELM_TEST_HOOKS
  // The stand-ins take the place of libcurl's built-in store first, so that
  // the CA options below replace them as they replace the real one.
  if (!o.builtinCAFile.empty()) set(CURLOPT_CAINFO, o.builtinCAFile.c_str());
  if (!o.builtinCAPath.empty()) set(CURLOPT_CAPATH, o.builtinCAPath.c_str());
#endif
  set(CURLOPT_PROTOCOLS_STR, "http,https")(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 1L)(CURLOPT_MAXREDIRS, 9L);  // ten requests in all
  // A 301 or 302 keeps the method and the body, as 307 and 308 do: turned
  // into a GET, a submission would be dropped, and the GET's answer taken
  // for the service's. A 303 is followed with a GET, as HTTP defines.
  set(CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_301 | CURL_REDIR_POST_302));
  set(CURLOPT_ACCEPT_ENCODING, "gzip")(CURLOPT_HTTP_CONTENT_DECODING, 0L);  // inflated in onBody
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  set(CURLOPT_SSL_VERIFYPEER, 1L)(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L)(CURLOPT_USERAGENT, o.userAgent.c_str());
  if (!o.caFile.empty() || !o.caPath.empty()) {
    // In place of the system's store: libcurl's built-in bundle file and
    // directory are both replaced, by what is given or by nothing.
    set(CURLOPT_CAINFO, o.caFile.empty() ? nullptr : o.caFile.c_str());
    set(CURLOPT_CAPATH, o.caPath.empty() ? nullptr : o.caPath.c_str());
  }
  if (!o.tlsClientCertFile.empty()) {
    set(CURLOPT_SSLCERT, o.tlsClientCertFile.c_str())(CURLOPT_SSLCERTTYPE, "PEM");
  }
  if (!o.tlsClientKeyFile.empty()) {
    set(CURLOPT_SSLKEY, o.tlsClientKeyFile.c_str())(CURLOPT_SSLKEYTYPE, "PEM");
  }
}

std::expected<CurlHeaders, TransportError> buildHeaderList(const HttpRequest& request) {
  CurlHeaders headers;
  auto add = [&headers](const std::string& line) -> bool {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return false;
    (void)headers.release();
    headers.reset(next);
    return true;
  };
  bool ok = true;
  bool hasContentType = false;
  for (const auto& [name, value] : request.headers) {
    hasContentType = hasContentType || strncasecmp(name.c_str(), "content-type", 13) == 0;
    // "Name;" is libcurl's spelling of a header with an empty value.
    ok = ok && add(value.empty() ? name + ';' : name + ": " + value);
  }
  // No "Expect: 100-continue" round trip, no default "Accept", and no
  // form content type that libcurl would add to a body on its own.
  ok = ok && add("Expect:") && add("Accept:");
  if (request.body != nullptr && !hasContentType) ok = ok && add("Content-Type:");
  if (!ok) return std::unexpected(failure(TransportPhase::BuildingRequest, "out of memory"));
  return headers;
}

std::size_t ResponseCapture::onHeader(char* data, std::size_t size, std::size_t count,
                                      void* userdata) {
  auto& r = *static_cast<ResponseCapture*>(userdata);
  const std::size_t len = size * count;
  try {
    switch (r.headers.feed(std::string_view(data, len))) {
      case ResponseHeaders::Event::NewResponse:
        r.body.clear();
        break;
      case ResponseHeaders::Event::Redirect:
        r.mayResend = true;
        break;
      case ResponseHeaders::Event::Final: {
        const HeaderBlock& b = r.headers.block();
        if (!r.body.start(b.gzip, b.contentLength, r.inflater)) return 0;
        break;
      }
      case ResponseHeaders::Event::None:
        break;
    }
  } catch (...) {
    return 0;  // aborts the transfer; no exception may cross libcurl
  }
  return len;
}

int ResponseCapture::onPrereq(void* userdata, char*, char*, int, int) {
  auto& r = *static_cast<ResponseCapture*>(userdata);
  if (r.sends++ == 0 || !r.hasBody || r.mayResend) {
    r.mayResend = false;
    return CURL_PREREQFUNC_OK;
  }
  r.resendRefused = true;
  return CURL_PREREQFUNC_ABORT;
}

std::size_t ResponseCapture::onBody(char* data, std::size_t size, std::size_t count,
                                    void* userdata) {
  auto& r = *static_cast<ResponseCapture*>(userdata);
  const std::size_t len = size * count;
  try {
    if (!r.body.append(std::string_view(data, len))) return 0;
  } catch (...) {
    return 0;  // CURLE_WRITE_ERROR; no exception may cross libcurl
  }
  return len;
}

void ResponseCapture::installCallbacks(OptionSetter& set, ResponseCapture* capture) {
  set(CURLOPT_HEADERFUNCTION, &ResponseCapture::onHeader)(CURLOPT_HEADERDATA, capture);
  set(CURLOPT_WRITEFUNCTION, &ResponseCapture::onBody)(CURLOPT_WRITEDATA, capture);
  set(CURLOPT_PREREQFUNCTION, &ResponseCapture::onPrereq)(CURLOPT_PREREQDATA, capture);
}

}  // namespace trelm::detail
