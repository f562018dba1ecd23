// SPDX-License-Identifier: Apache-2.0
#include "detail/http/curl_transport.hpp"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "detail/ascii.hpp"
#include "detail/http/curl_support.hpp"
#include "detail/http/easy_setup.hpp"
#include "detail/http/proxy.hpp"
#include "detail/http/response_body.hpp"
#include "detail/http/response_headers.hpp"
#include "trelm/version.hpp"

namespace trelm::detail {
namespace {

// Upper bound of one wait, so a lost wake-up can never stall a call for long.
constexpr long kMaxPollMs = 1000;

// libcurl's progress callback runs at least once per pass of its state
// machine, and inside some of its own loops; the clock is read once in so
// many calls.
constexpr unsigned kProgressCallsPerCheck = 64;

// libcurl's own time-out goes first, with its own words; the transport's
// check of the same time-out follows this much later, for the transfers
// where libcurl's does not fire.
constexpr std::chrono::milliseconds kBackstopGrace{50};

// How the multi loop of one transfer ended.
struct TransferEnd {
  std::optional<Error> contextEnded;
  std::optional<CURLcode> result;
  CURLMcode multiError = CURLM_OK;
  bool pastDeadline = false;  // the loop saw the request's deadline pass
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
  using Clock = Context::Clock;

  // What one request reads and writes from libcurl's callbacks, made afresh,
  // as a whole, for every request: the response's capture, and the caller's
  // context with the request's deadline (the earlier of the time-out and
  // the context's), which the progress callback enforces.
  struct PerRequest : ResponseCapture {
    PerRequest() = default;
    PerRequest(std::size_t maxBody, bool withBody, Inflater* gzipInflater, const Context* context,
               Clock::time_point end)
        : ResponseCapture(maxBody, withBody, gzipInflater), ctx(context), deadline(end) {}

    const Context* ctx = nullptr;
    Clock::time_point deadline = Clock::time_point::max();
    unsigned progressCalls = 0;
    bool pastDeadline = false;
    std::optional<Error> contextEnded;
  };

  // The header list of the last request and what it was built from: the
  // same client sends the same headers every time, so the list is reused
  // while they stay the same.
  struct HeaderCache {
    CurlHeaders list;
    std::vector<std::pair<std::string, std::string>> source;
    bool withBody = false;
  };

  // The URL in the URL handle (libcurl re-reads it at every transfer), and
  // its parts that choose the proxy; kept while requests go to the same URL.
  struct ParsedUrl {
    std::string text;
    std::string scheme;
    std::string host;
  };

  // The proxy chosen for a URL (empty: none), and whether libcurl has it.
  struct ProxyChoice {
    std::string proxy;
    std::string chosenFor;
    bool applied = false;
  };

  // What the idle list knows of the lane.
  struct PoolState {
    // The thread that used the lane last. Handing a lane back to the same
    // thread keeps libcurl's per-handle memory in that thread's malloc
    // arena; moving lanes between threads made allocation a sixth of the
    // CPU time.
    std::thread::id lastUser;
    // When the lane was put back into the idle list last.
    std::chrono::steady_clock::time_point released;
  };

  // Declared first, so that the header list outlives the handles.
  HeaderCache headers;
  // The easy handle goes first when a lane is destroyed.
  CurlMulti multi;
  CurlUrl url;
  CurlEasy easy;
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  // Kept across requests so that zlib allocates its buffers once.
  Inflater inflater;
  PoolState pool;
  ParsedUrl parsed;
  ProxyChoice proxy;
  bool configured = false;  // the options that never change have been set
  PerRequest perRequest;

  // libcurl 7.88 reads a proxy's answer to CONNECT in a loop of its own for
  // as long as bytes keep coming, past its own time-out and without
  // returning to the transfer loop; this callback still runs in it. It is
  // on for requests through a proxy (see `prepare`).
  static int onProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& r = static_cast<Lane*>(userdata)->perRequest;
    if (++r.progressCalls % kProgressCallsPerCheck != 0) return 0;
    try {
      if (Clock::now() >= r.deadline) {
        r.pastDeadline = true;
        return 1;  // CURLE_ABORTED_BY_CALLBACK
      }
      if (r.ctx != nullptr) {
        if (auto err = r.ctx->Err()) {
          r.contextEnded = std::move(err);
          return 1;
        }
      }
    } catch (...) {
      return 1;  // no exception may cross libcurl
    }
    return 0;
  }

  // The options that stay the same for every request of the lane.
  [[nodiscard]] std::optional<TransportError> configure(const CurlTransportOptions& o,
                                                        const std::string& noProxyList) {
    OptionSetter set(easy.get());
    set(CURLOPT_ERRORBUFFER, errbuf.data())(CURLOPT_CURLU, url.get())(CURLOPT_NOSIGNAL, 1L);
    setClientOptions(set, o);
    // libcurl applies the list again to the host of every redirect it follows.
    set(CURLOPT_NOPROXY, noProxyList.c_str());
    ResponseCapture::installCallbacks(set, &perRequest);
    set(CURLOPT_XFERINFOFUNCTION, &Lane::onProgress)(CURLOPT_XFERINFODATA, this);
    auto err = set.error();
    configured = !err;
    return err;
  }

  // Parses the URL up front, so that a malformed URL is told apart from a
  // failed request. Schemes libcurl does not speak parse here and fail when
  // sent.
  [[nodiscard]] std::optional<TransportError> setUrl(const std::string& target) {
    if (target == parsed.text) return std::nullopt;
    parsed = {};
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
    parsed = ParsedUrl{target, scheme != nullptr ? scheme : "", host != nullptr ? host : ""};
    curl_free(scheme);
    curl_free(host);
    return std::nullopt;
  }

  [[nodiscard]] std::optional<TransportError> setHeaders(const HttpRequest& request) {
    const bool withBody = request.body != nullptr;
    if (headers.list && withBody == headers.withBody && request.headers == headers.source) {
      return std::nullopt;
    }
    auto list = buildHeaderList(request);
    if (!list) {
      headers = {};
      return std::move(list.error());
    }
    headers = HeaderCache{std::move(*list), request.headers, withBody};
    return std::nullopt;
  }

  // Runs the transfer until it ends, the context ends, the multi handle
  // fails, or `deadline` passes.
  [[nodiscard]] TransferEnd perform(const Context& ctx, Clock::time_point deadline) {
    TransferEnd end;
    CURLM* m = multi.get();
    StopWakers wakers(ctx.StopTokens(), m);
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
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) {
        end.pastDeadline = true;
        return end;
      }
      const long waitMs = std::min(kMaxPollMs, ceilMillis(left));
      end.multiError = curl_multi_poll(m, nullptr, 0, static_cast<int>(waitMs), nullptr);
      if (end.multiError != CURLM_OK) return end;
    }
  }
};

CurlTransport::CurlTransport(CurlTransportOptions opts)
    : options(std::move(opts)),
      proxyEnv(options.proxyEnvironment ? *options.proxyEnvironment
                                        : ProxyEnvironment::FromProcess()),
      noProxy(noProxyList(proxyEnv.noProxy)) {
  (void)curlGlobalInit();
}

CurlTransport::~CurlTransport() = default;

std::chrono::steady_clock::time_point CurlTransport::now() const {
  return options.clock ? options.clock() : std::chrono::steady_clock::now();
}

std::size_t CurlTransport::IdleLanes() const {
  std::lock_guard lock(mu);
  return idle.size();
}

std::expected<std::unique_ptr<CurlTransport::Lane>, TransportError> CurlTransport::acquire() {
  std::vector<std::unique_ptr<Lane>> stale;  // destroyed outside the lock
  const auto at = now();
  {
    std::lock_guard lock(mu);
    // Lanes idle too long go with their connections. The list is in the
    // order of release, so they are the ones at its front.
    auto fresh = std::find_if(idle.begin(), idle.end(), [&](const auto& l) {
      return at - l->pool.released < options.maxIdleReuse;
    });
    if (fresh != idle.begin()) {
      stale.assign(std::make_move_iterator(idle.begin()), std::make_move_iterator(fresh));
      idle.erase(idle.begin(), fresh);
    }
    if (!idle.empty()) {
      // Prefer this thread's own lane; else the most recently used one.
      const auto self = std::this_thread::get_id();
      auto it = std::find_if(idle.rbegin(), idle.rend(),
                             [&](const auto& l) { return l->pool.lastUser == self; });
      auto pick = it != idle.rend() ? std::prev(it.base()) : std::prev(idle.end());
      auto lane = std::move(*pick);
      idle.erase(pick);
      lane->pool.lastUser = self;
      return lane;
    }
  }
  if (CURLcode rc = curlGlobalInit(); rc != CURLE_OK) {
    return std::unexpected(failure(TransportPhase::BuildingRequest,
                                   std::string("curl_global_init: ") + curl_easy_strerror(rc)));
  }
  auto lane = std::make_unique<Lane>();
  lane->pool.lastUser = std::this_thread::get_id();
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
  lane->pool.released = now();    // read outside the lock
  std::unique_ptr<Lane> surplus;  // destroyed outside the lock
  {
    std::lock_guard lock(mu);
    if (idle.size() < options.maxIdleLanes) {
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
  // The proxy depends on the URL alone: the variables were read once.
  const bool proxyStale = !lane.proxy.applied || lane.proxy.chosenFor != lane.parsed.text;
  if (proxyStale) {
    lane.proxy = {proxyFor(lane.parsed.scheme, lane.parsed.host, proxyEnv), lane.parsed.text,
                  false};
  }
  if (!lane.configured) {
    if (auto err = lane.configure(options, noProxy)) return err;
  }
  // What differs from one request to the next; every one of these is set
  // on every request, so nothing of the previous request carries over.
  OptionSetter set(lane.easy.get());
  set(CURLOPT_TIMEOUT_MS, ceilMillis(limit))(CURLOPT_HTTPHEADER, lane.headers.list.get());
  if (proxyStale) {
    // "" is no proxy at all, whatever the environment says. Only a proxy's
    // answer to CONNECT is read in a loop that never returns to the
    // transfer loop, so the progress callback, which costs some thousand
    // instructions per request, runs only through a proxy.
    set(CURLOPT_PROXY, lane.proxy.proxy.c_str());
    set(CURLOPT_NOPROGRESS, lane.proxy.proxy.empty() ? 1L : 0L);
  }
  if (post) {
    // By pointer and exact length: a Content-Length, never a chunked upload.
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    set(CURLOPT_POSTFIELDS, request.body->data());
  } else {
    set(CURLOPT_HTTPGET, 1L);  // also drops the previous request's body
  }
  auto err = set.error();
  lane.proxy.applied = !err;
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
  const auto deadline = start + limit + kBackstopGrace;
  if (auto err = prepare(*lane, request, std::chrono::ceil<std::chrono::milliseconds>(limit))) {
    // A lane whose fixed options were not all taken is not used again.
    if (lane->configured) release(std::move(lane));
    return std::unexpected(std::move(*err));
  }
  lane->perRequest = Lane::PerRequest(options.maxResponseBytes, request.body != nullptr,
                                      &lane->inflater, &ctx, deadline);
  lane->errbuf[0] = '\0';

  CURL* easy = lane->easy.get();
  CURLM* multi = lane->multi.get();
  if (CURLMcode mc = curl_multi_add_handle(multi, easy); mc != CURLM_OK) {
    return std::unexpected(failure(TransportPhase::BeforeResponse, curl_multi_strerror(mc)));
  }
  TransferEnd end = lane->perform(ctx, deadline);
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
  Lane::PerRequest& r = lane->perRequest;
  const TransportPhase failPhase =
      r.headers.finalSeen() ? TransportPhase::ReadingBody : TransportPhase::BeforeResponse;

  if (end.contextEnded) return std::unexpected(TransportError{failPhase, *end.contextEnded});
  if (r.contextEnded) return std::unexpected(TransportError{failPhase, std::move(*r.contextEnded)});
  // The request's own deadline, seen by the loop or the progress callback
  // before libcurl's time-out: the context's deadline, or the time-out.
  if (end.pastDeadline || r.pastDeadline) {
    if (deadlineBinds) {
      return std::unexpected(
          TransportError{failPhase, Error(ContextError{ContextError::Kind::DeadlineExceeded})});
    }
    std::string text = "timed out after " + std::to_string(options.timeout.count()) + " ms";
    if (!lane->proxy.proxy.empty()) {
      text += " (via proxy " + proxyForMessages(lane->proxy.proxy) + ")";
    }
    return std::unexpected(failure(failPhase, std::move(text), ErrorKind::Timeout));
  }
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
    return std::unexpected(TransportError{
        failPhase,
        transferFailure(*end.result, std::string_view(lane->errbuf.data(), lane->errbuf.size()),
                        easy, lane->proxy.proxy)});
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
  response.body = std::move(r.body.bytes());
  response.retryAfter = r.headers.block().retryAfter;
  release(std::move(lane));
  return response;
}

}  // namespace trelm::detail
