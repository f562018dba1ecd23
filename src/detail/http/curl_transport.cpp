// SPDX-License-Identifier: Apache-2.0
#include "detail/http/curl_transport.hpp"

#include <strings.h>

#include <algorithm>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "detail/http/curl_support.hpp"
#include "detail/http/proxy.hpp"
#include "detail/http/response_body.hpp"
#include "detail/http/response_headers.hpp"
#include "trelm/version.hpp"

namespace trelm::detail {
namespace {

// Upper bound of one wait, so a lost wake-up can never stall a call for long.
constexpr long kMaxPollMs = 1000;

// How the multi loop of one transfer ended.
struct TransferEnd {
  std::optional<Error> contextEnded;
  std::optional<CURLcode> result;
  CURLMcode multiError = CURLM_OK;
};

}  // namespace

CurlTransportOptions::CurlTransportOptions(const ClientSettings& client)
    : timeout(client.timeout),
      maxResponseBytes(client.maxResponseBytes),
      caFile(client.caFile),
      caPath(client.caPath),
      tlsClientCertFile(client.tlsClientCertFile),
      tlsClientKeyFile(client.tlsClientKeyFile),
      userAgent(std::string("trelm-cpp/") + kVersion) {
  if (!client.userAgentSuffix.empty()) {
    userAgent += ' ';
    userAgent += client.userAgentSuffix;
  }
}

struct CurlTransport::Lane {
  // What one request reads and writes from libcurl's callbacks; made afresh,
  // as a whole, for every request.
  struct PerRequest {
    PerRequest() = default;
    PerRequest(std::size_t maxBody, bool withBody) : body(maxBody), hasBody(withBody) {}

    ResponseHeaders headers;
    ResponseBody body;
    // Whether this request has a body, and how many times libcurl has been
    // about to send it. libcurl may send a request again after a redirect it
    // follows; its other resend, on a fresh connection when a reused one
    // dies before answering, would submit a body twice, so it is refused.
    bool hasBody = false;
    int sends = 0;
    bool mayResend = false;
    bool resendRefused = false;
  };

  // The header list of the last request and what it was built from: the
  // same client sends the same headers every time, so the list is reused
  // while they stay the same. Declared first, so it outlives the handles.
  CurlHeaders headerList;
  std::vector<std::pair<std::string, std::string>> headerSource;
  bool headerSourceHasBody = false;
  // The easy handle goes first when a lane is destroyed.
  CurlMulti multi;
  CurlUrl url;
  CurlEasy easy;
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  // Kept across requests so that zlib allocates its buffers once. libcurl
  // would inflate by itself, but hands back a stream cut short as if it were
  // whole.
  Inflater inflater;
  // The thread that used the lane last. Handing a lane back to the same
  // thread keeps libcurl's per-handle memory in that thread's malloc arena;
  // moving lanes between threads made allocation a sixth of the CPU time.
  std::thread::id lastUser;
  // When the lane was put back into the idle list last.
  std::chrono::steady_clock::time_point released;
  // The URL in `url`, and whether the options that never change have been
  // set: a lane keeps both across requests, so a request sets only what
  // differs (libcurl re-reads the URL handle at every transfer).
  std::string parsedUrl;
  std::string urlScheme;
  std::string urlHost;
  bool configured = false;
  // The proxy of the current request (empty: none) and the no-proxy list
  // handed to libcurl, which applies it again to every redirect's host;
  // chosen again when the URL or the variables change.
  std::string proxy;
  std::string noProxy;
  ProxyEnvironment proxyEnv;
  std::string proxyChosenFor;  // the URL they were chosen for
  bool proxySet = false;

  PerRequest perRequest;

  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* userdata) {
    auto* lane = static_cast<Lane*>(userdata);
    auto& r = lane->perRequest;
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
          if (!r.body.start(b.gzip, b.contentLength, &lane->inflater)) return 0;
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

  static int onPrereq(void* userdata, char*, char*, int, int) {
    auto& r = static_cast<Lane*>(userdata)->perRequest;
    if (r.sends++ == 0 || !r.hasBody || r.mayResend) {
      r.mayResend = false;
      return CURL_PREREQFUNC_OK;
    }
    r.resendRefused = true;
    return CURL_PREREQFUNC_ABORT;
  }

  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* userdata) {
    auto& r = static_cast<Lane*>(userdata)->perRequest;
    const std::size_t len = size * count;
    try {
      if (!r.body.append(std::string_view(data, len))) return 0;
    } catch (...) {
      return 0;  // CURLE_WRITE_ERROR; no exception may cross libcurl
    }
    return len;
  }

  // The options that stay the same for every request of the lane.
  [[nodiscard]] std::optional<TransportError> configure(const CurlTransportOptions& o) {
    OptionSetter set(easy.get());
    set(CURLOPT_ERRORBUFFER, errbuf.data())(CURLOPT_CURLU, url.get())(CURLOPT_NOSIGNAL, 1L);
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
#ifdef TRELM_TEST_HOOKS
    const bool givenStore = !o.caFile.empty() || !o.caPath.empty();
    if (!givenStore && (!o.builtinCAFile.empty() || !o.builtinCAPath.empty())) {
      set(CURLOPT_CAINFO, o.builtinCAFile.empty() ? nullptr : o.builtinCAFile.c_str());
      set(CURLOPT_CAPATH, o.builtinCAPath.empty() ? nullptr : o.builtinCAPath.c_str());
    }
#endif
    if (!o.tlsClientCertFile.empty()) {
      set(CURLOPT_SSLCERT, o.tlsClientCertFile.c_str())(CURLOPT_SSLCERTTYPE, "PEM");
    }
    if (!o.tlsClientKeyFile.empty()) {
      set(CURLOPT_SSLKEY, o.tlsClientKeyFile.c_str())(CURLOPT_SSLKEYTYPE, "PEM");
    }
    set(CURLOPT_HEADERFUNCTION, &Lane::onHeader)(CURLOPT_HEADERDATA, this);
    set(CURLOPT_WRITEFUNCTION, &Lane::onBody)(CURLOPT_WRITEDATA, this);
    set(CURLOPT_PREREQFUNCTION, &Lane::onPrereq)(CURLOPT_PREREQDATA, this);
    auto err = set.error();
    configured = !err;
    return err;
  }

  // Parses the URL up front, so that a malformed URL is told apart from a
  // failed request. Schemes libcurl does not speak parse here and fail when
  // sent.
  [[nodiscard]] std::optional<TransportError> setUrl(const std::string& target) {
    if (target == parsedUrl) return std::nullopt;
    parsedUrl.clear();
    if (CURLUcode uc =
            curl_url_set(url.get(), CURLUPART_URL, target.c_str(), CURLU_NON_SUPPORT_SCHEME);
        uc != CURLUE_OK) {
      // The URL itself stays out of the message: it may carry a password.
      return failure(TransportPhase::BuildingRequest,
                     std::string("invalid URL: ") + curl_url_strerror(uc));
    }
    char* scheme = nullptr;
    char* host = nullptr;
    (void)curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0);
    (void)curl_url_get(url.get(), CURLUPART_HOST, &host, 0);
    urlScheme = scheme != nullptr ? scheme : "";
    urlHost = host != nullptr ? host : "";
    curl_free(scheme);
    curl_free(host);
    parsedUrl = target;
    return std::nullopt;
  }

  [[nodiscard]] std::optional<TransportError> setHeaders(const HttpRequest& request) {
    const bool withBody = request.body != nullptr;
    if (headerList && withBody == headerSourceHasBody && request.headers == headerSource) {
      return std::nullopt;
    }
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
    if (withBody && !hasContentType) ok = ok && add("Content-Type:");
    if (!ok) {
      headerList.reset();
      return failure(TransportPhase::BuildingRequest, "out of memory");
    }
    headerList = std::move(headers);
    headerSource = request.headers;
    headerSourceHasBody = withBody;
    return std::nullopt;
  }

  // Runs the transfer until it ends, the context ends, or the multi handle fails.
  [[nodiscard]] TransferEnd perform(const Context& ctx) {
    TransferEnd end;
    CURLM* m = multi.get();
    StopWakers wakers(ctx.StopTokens(), m);
    const auto deadline = ctx.Deadline();
    for (;;) {
      if (auto err = ctx.Err()) {
        end.contextEnded = std::move(err);
        return end;
      }
      int running = 0;
      end.multiError = curl_multi_perform(m, &running);
      if (end.multiError != CURLM_OK) return end;
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy.get()) {
          end.result = msg->data.result;
        }
      }
      if (end.result) return end;
      if (running == 0) {
        end.result = CURLE_RECV_ERROR;  // ended without telling how; never seen in practice
        return end;
      }
      long waitMs = kMaxPollMs;
      if (deadline) waitMs = std::min(waitMs, ceilMillis(*deadline - Context::Clock::now()));
      end.multiError = curl_multi_poll(m, nullptr, 0, static_cast<int>(waitMs), nullptr);
      if (end.multiError != CURLM_OK) return end;
    }
  }
};

CurlTransport::CurlTransport(CurlTransportOptions opts) : options(std::move(opts)) {
  (void)curlGlobalInit();
}

CurlTransport::~CurlTransport() = default;

std::size_t CurlTransport::IdleLanes() const {
  std::lock_guard lock(mu);
  return idle.size();
}

std::expected<std::unique_ptr<CurlTransport::Lane>, TransportError> CurlTransport::acquire() {
  std::vector<std::unique_ptr<Lane>> stale;  // destroyed outside the lock
  {
    std::lock_guard lock(mu);
    // Lanes idle too long go with their connections. The list is in the
    // order of release, so they are the ones at its front.
    const auto now = std::chrono::steady_clock::now();
    auto fresh = std::find_if(idle.begin(), idle.end(), [&](const auto& l) {
      return now - l->released < options.maxIdleReuse;
    });
    if (fresh != idle.begin()) {
      stale.assign(std::make_move_iterator(idle.begin()), std::make_move_iterator(fresh));
      idle.erase(idle.begin(), fresh);
    }
    if (!idle.empty()) {
      // Prefer this thread's own lane; else the most recently used one.
      const auto self = std::this_thread::get_id();
      auto it = std::find_if(idle.rbegin(), idle.rend(),
                             [&](const auto& l) { return l->lastUser == self; });
      auto pick = it != idle.rend() ? std::prev(it.base()) : std::prev(idle.end());
      auto lane = std::move(*pick);
      idle.erase(pick);
      lane->lastUser = self;
      return lane;
    }
  }
  if (CURLcode rc = curlGlobalInit(); rc != CURLE_OK) {
    return std::unexpected(failure(TransportPhase::BuildingRequest,
                                   std::string("curl_global_init: ") + curl_easy_strerror(rc)));
  }
  auto lane = std::make_unique<Lane>();
  lane->lastUser = std::this_thread::get_id();
  lane->multi.reset(curl_multi_init());
  lane->easy.reset(curl_easy_init());
  lane->url.reset(curl_url());
  if (!lane->multi || !lane->easy || !lane->url) {
    return std::unexpected(
        failure(TransportPhase::BuildingRequest, "cannot allocate an HTTP connection handle"));
  }
  return lane;
}

void CurlTransport::release(std::unique_ptr<Lane> lane) {
  lane->perRequest = {};          // nothing of the request stays with the idle lane
  std::unique_ptr<Lane> surplus;  // destroyed outside the lock
  {
    std::lock_guard lock(mu);
    if (idle.size() < options.maxIdleLanes) {
      lane->released = std::chrono::steady_clock::now();
      idle.push_back(std::move(lane));
    } else {
      surplus = std::move(lane);
    }
  }
}

std::optional<TransportError> CurlTransport::prepare(Lane& lane, const HttpRequest& request,
                                                     std::chrono::milliseconds limit) const {
  const bool post = request.method == HttpMethod::Post;
  if (post != (request.body != nullptr)) {
    return failure(TransportPhase::BuildingRequest, "a POST carries a body and a GET none");
  }
  if (auto err = lane.setUrl(request.url)) return err;
  if (auto err = lane.setHeaders(request)) return err;
  // The proxy variables are read for every request, as libcurl would.
  auto env = ProxyEnvironment::FromProcess();
  const bool proxyStale =
      !lane.proxySet || lane.proxyChosenFor != lane.parsedUrl || env != lane.proxyEnv;
  if (proxyStale) {
    lane.proxy = proxyFor(lane.urlScheme, lane.urlHost, env);
    lane.noProxy = noProxyList(env.noProxy);
    lane.proxyEnv = std::move(env);
    lane.proxyChosenFor = lane.parsedUrl;
    lane.proxySet = false;
  }
  if (!lane.configured) {
    if (auto err = lane.configure(options)) return err;
  }
  // What differs from one request to the next; every one of these is set
  // on every request, so nothing of the previous request carries over.
  OptionSetter set(lane.easy.get());
  set(CURLOPT_TIMEOUT_MS, ceilMillis(limit))(CURLOPT_HTTPHEADER, lane.headerList.get());
  if (proxyStale) {
    // "" is no proxy at all, whatever the environment says.
    set(CURLOPT_PROXY, lane.proxy.c_str())(CURLOPT_NOPROXY, lane.noProxy.c_str());
  }
  if (post) {
    // By pointer and exact length: a Content-Length, never a chunked upload.
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    set(CURLOPT_POSTFIELDS, request.body->data());
  } else {
    set(CURLOPT_HTTPGET, 1L);  // also drops the previous request's body
  }
  auto err = set.error();
  lane.proxySet = !err;
  return err;
}

TransportResult CurlTransport::RoundTrip(const Context& ctx, const HttpRequest& request) {
  using Clock = Context::Clock;
  const auto start = Clock::now();
  // An ended context sends nothing at all.
  if (auto err = ctx.Err()) {
    return std::unexpected(TransportError{TransportPhase::BeforeResponse, *err});
  }

  auto acquired = acquire();
  if (!acquired) return std::unexpected(std::move(acquired.error()));
  std::unique_ptr<Lane> lane = std::move(*acquired);

  // The earlier of the whole-request time-out and the context's deadline.
  auto limit = std::chrono::duration_cast<Clock::duration>(options.timeout);
  bool deadlineBinds = false;
  if (auto d = ctx.Deadline()) {
    if (*d - start <= limit) {
      limit = *d - start;
      deadlineBinds = true;
    }
  }
  if (auto err = prepare(*lane, request, std::chrono::ceil<std::chrono::milliseconds>(limit))) {
    // A lane whose fixed options were not all taken is not used again.
    if (lane->configured) release(std::move(lane));
    return std::unexpected(std::move(*err));
  }
  lane->perRequest = Lane::PerRequest(options.maxResponseBytes, request.body != nullptr);
  lane->errbuf[0] = '\0';

  CURL* easy = lane->easy.get();
  CURLM* multi = lane->multi.get();
  if (CURLMcode mc = curl_multi_add_handle(multi, easy); mc != CURLM_OK) {
    return std::unexpected(failure(TransportPhase::BeforeResponse, curl_multi_strerror(mc)));
  }
  TransferEnd end = lane->perform(ctx);
  // Taking the handle out mid-transfer makes libcurl close that connection;
  // the lane is dropped below anyway.
  curl_multi_remove_handle(multi, easy);
  if (request.stats != nullptr) {
    curl_off_t up = 0;
    curl_off_t down = 0;
    curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &up);
    curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &down);
    request.stats->bytesSent = static_cast<std::uint64_t>(up);
    request.stats->bytesReceived = static_cast<std::uint64_t>(down);
  }
  const Lane::PerRequest& r = lane->perRequest;
  const TransportPhase failPhase =
      r.headers.finalSeen() ? TransportPhase::ReadingBody : TransportPhase::BeforeResponse;

  if (end.contextEnded) return std::unexpected(TransportError{failPhase, *end.contextEnded});
  if (end.multiError != CURLM_OK) {
    return std::unexpected(failure(failPhase, curl_multi_strerror(end.multiError)));
  }
  if (*end.result != CURLE_OK) {
    // The time-out libcurl enforced was the context's deadline: report the
    // context, as if the loop had seen it end first.
    if (auto err = ctx.Err()) return std::unexpected(TransportError{failPhase, std::move(*err)});
    if (*end.result == CURLE_OPERATION_TIMEDOUT && deadlineBinds) {
      return std::unexpected(
          TransportError{failPhase, Error(ContextError{ContextError::Kind::DeadlineExceeded})});
    }
    if (auto f = r.body.failure(); f != ResponseBody::Failure::None) {
      return std::unexpected(failure(failPhase, r.body.describe(f), ErrorKind::Decode));
    }
    if (r.resendRefused) {
      return std::unexpected(failure(
          failPhase, "the connection closed before any answer; a request body is not sent twice"));
    }
    return std::unexpected(failure(
        failPhase,
        transferFailureText(*end.result, std::string_view(lane->errbuf.data(), lane->errbuf.size()),
                            easy, lane->proxy),
        transferFailureKind(*end.result)));
  }

  if (auto f = r.body.finish(); f != ResponseBody::Failure::None) {
    // The lane's connection saw a whole HTTP message; only the gzip stream
    // inside it was short, so the lane stays usable.
    auto err = failure(TransportPhase::ReadingBody, r.body.describe(f), ErrorKind::Decode);
    release(std::move(lane));
    return std::unexpected(std::move(err));
  }
  HttpResponse response;
  if (curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status) != CURLE_OK) {
    return std::unexpected(failure(TransportPhase::BeforeResponse, "no status in the response"));
  }
  response.body = std::move(lane->perRequest.body.bytes());
  response.retryAfter = r.headers.block().retryAfter;
  release(std::move(lane));
  return response;
}

}  // namespace trelm::detail
