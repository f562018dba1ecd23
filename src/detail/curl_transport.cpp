// SPDX-License-Identifier: Apache-2.0
#include "detail/curl_transport.hpp"

#include <curl/curl.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "trelm/version.hpp"

namespace trelm::detail {
namespace {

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

// Never trust a peer's Content-Length for more than this up-front reservation;
// a longer body still grows as it arrives.
constexpr std::size_t kMaxReserve = std::size_t{32} << 20;
// Upper bound of one wait, so a lost wake-up can never stall a call for long.
constexpr long kMaxPollMs = 1000;

// libcurl's global state is set up once per process and never torn down:
// other code in the process may use libcurl too.
CURLcode globalInit() {
  static std::once_flag once;
  static CURLcode rc = CURLE_OK;
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return rc;
}

TransportError failure(TransportPhase phase, std::string text) {
  return TransportError{phase, Error::New(std::move(text))};
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != prefix[i]) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

long ceilMillis(std::chrono::steady_clock::duration d) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  if (ms < 1) return 1;
  if (ms > std::numeric_limits<long>::max()) return std::numeric_limits<long>::max();
  return static_cast<long>(ms);
}

// Wakes the lane's multi handle when a stop token fires; curl_multi_wakeup may
// be called from any thread.
struct Waker {
  CURLM* multi;
  void operator()() const noexcept { curl_multi_wakeup(multi); }
};
using WakeCallback = std::stop_callback<Waker>;

// One wake-up registration per stop token of the context, for the duration of
// a request. Destruction waits for a callback that is running concurrently, so
// the multi handle outlives every wake-up.
class StopWakers {
 public:
  StopWakers(std::span<const std::stop_token> tokens, CURLM* multi) {
    for (const auto& t : tokens) {
      if (!t.stop_possible()) continue;
      if (used < inlineSlots.size()) {
        inlineSlots[used++].emplace(t, Waker{multi});
      } else {
        extra.push_back(std::make_unique<WakeCallback>(t, Waker{multi}));
      }
    }
  }
  StopWakers(const StopWakers&) = delete;
  StopWakers& operator=(const StopWakers&) = delete;

 private:
  std::array<std::optional<WakeCallback>, 4> inlineSlots;
  std::size_t used = 0;
  std::vector<std::unique_ptr<WakeCallback>> extra;
};

}  // namespace

struct CurlTransport::Lane {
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
  bool configured = false;

  // Per-request state, read by the callbacks.
  std::string* body = nullptr;
  std::size_t maxBody = 0;  // the most bytes `body` may hold, after inflation
  bool overLimit = false;   // the body would have passed maxBody
  long blockStatus = 0;     // status of the header block being read
  bool blockHasLocation = false;
  curl_off_t blockLength = -1;  // its Content-Length, when given
  bool headersDone = false;     // the final response's headers have all arrived
  // Whether this request has a body, and how many times libcurl has been
  // about to send it. libcurl may send a request again after a redirect it
  // follows; its other resend, on a fresh connection when a reused one dies
  // before answering, would submit a body twice, so it is refused.
  bool hasBody = false;
  int sends = 0;
  bool mayResend = false;
  bool resendRefused = false;
  // A gzip-coded body is inflated here, not by libcurl, which hands back a
  // stream cut short as if it were whole.
  bool blockGzip = false;  // the header block being read says Content-Encoding: gzip
  bool gzipBody = false;   // the final response's body is to be inflated
  bool gzipFed = false;
  bool gzipEnded = false;
  bool zReady = false;
  z_stream zs{};
  std::string inflateError;

  ~Lane() {
    if (zReady) inflateEnd(&zs);
  }

  void startRequest(std::string* out, bool withBody) {
    body = out;
    hasBody = withBody;
    sends = 0;
    mayResend = false;
    resendRefused = false;
    overLimit = false;
    blockGzip = false;
    gzipBody = false;
    gzipFed = false;
    gzipEnded = false;
    inflateError.clear();
    blockStatus = 0;
    blockHasLocation = false;
    blockLength = -1;
    headersDone = false;
    errbuf[0] = '\0';
  }

  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* userdata) {
    auto* lane = static_cast<Lane*>(userdata);
    const std::size_t len = size * count;
    std::string_view line(data, len);
    if (line.starts_with("HTTP/")) {
      // A new response begins: an interim 1xx, a redirect being followed, or
      // the final one. Whatever came before is not the final response.
      lane->blockStatus = 0;
      lane->blockHasLocation = false;
      lane->blockLength = -1;
      lane->blockGzip = false;
      lane->headersDone = false;
      lane->body->clear();
      auto sp = line.find(' ');
      if (sp != std::string_view::npos && line.size() >= sp + 4) {
        long code = 0;
        auto [p, ec] = std::from_chars(line.data() + sp + 1, line.data() + sp + 4, code);
        if (ec == std::errc() && p == line.data() + sp + 4) lane->blockStatus = code;
      }
    } else if (line == "\r\n" || line == "\n") {
      // The end of a header block. It belongs to the final response unless it
      // is interim (1xx) or a redirect that libcurl is about to follow.
      const long s = lane->blockStatus;
      const bool followed = s >= 300 && s < 400 && lane->blockHasLocation;
      if (followed) lane->mayResend = true;
      if (s >= 200 && !followed && !lane->headersDone) {
        lane->headersDone = true;
        if (lane->blockGzip && !lane->startInflate()) return 0;
        if (lane->blockLength > 0) {
          try {
            lane->body->reserve(std::min(
                {static_cast<std::size_t>(lane->blockLength), kMaxReserve, lane->maxBody}));
          } catch (...) {
            return 0;  // aborts the transfer; no exception may cross libcurl
          }
        }
      }
    } else if (startsWithNoCase(line, "content-encoding:")) {
      auto v = trim(line.substr(17));
      lane->blockGzip = v.size() == 4 && startsWithNoCase(v, "gzip");
    } else if (startsWithNoCase(line, "location:")) {
      lane->blockHasLocation = !trim(line.substr(9)).empty();
    } else if (startsWithNoCase(line, "content-length:")) {
      auto v = trim(line.substr(15));
      curl_off_t n = -1;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      lane->blockLength = (ec == std::errc() && p == v.data() + v.size()) ? n : -1;
    }
    return len;
  }

  static int onPrereq(void* userdata, char*, char*, int, int) {
    auto* lane = static_cast<Lane*>(userdata);
    if (lane->sends++ == 0 || !lane->hasBody || lane->mayResend) {
      lane->mayResend = false;
      return CURL_PREREQFUNC_OK;
    }
    lane->resendRefused = true;
    return CURL_PREREQFUNC_ABORT;
  }

  bool startInflate() {
    gzipBody = true;
    const int rc = zReady ? inflateReset(&zs) : inflateInit2(&zs, 16 + MAX_WBITS);
    if (rc != Z_OK) {
      inflateError = "gzip: cannot start inflating";
      return false;
    }
    zReady = true;
    return true;
  }

  // Appends to the body, or notes that it would pass the limit and returns
  // false. Checked as the bytes arrive, whatever a Content-Length said.
  bool take(const char* data, std::size_t len) {
    if (len > maxBody - body->size()) {
      overLimit = true;
      return false;
    }
    body->append(data, len);
    return true;
  }

  // Inflates one piece of a gzip body onto the response body; false on a
  // data error, with the reason in inflateError, or when the inflated body
  // would pass the limit. One piece of at most CURL_MAX_WRITE_SIZE bytes may
  // inflate to some 16 MB; it is taken 16 KiB at a time, so a gzip bomb
  // stops within 16 KiB of the limit.
  bool inflatePiece(const char* data, std::size_t len) {
    gzipFed = gzipFed || len > 0;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    zs.avail_in = static_cast<uInt>(len);
    char out[16384];
    while (zs.avail_in > 0 && !gzipEnded) {
      zs.next_out = reinterpret_cast<Bytef*>(out);
      zs.avail_out = sizeof out;
      const int rc = inflate(&zs, Z_NO_FLUSH);
      if (!take(out, sizeof out - zs.avail_out)) return false;
      if (rc == Z_STREAM_END) {
        gzipEnded = true;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        inflateError = std::string("gzip: ") + (zs.msg != nullptr ? zs.msg : "corrupt data");
        return false;
      }
    }
    return true;
  }

  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* userdata) {
    auto* lane = static_cast<Lane*>(userdata);
    const std::size_t len = size * count;
    try {
      if (lane->gzipBody) {
        // libcurl hands over at most CURL_MAX_WRITE_SIZE bytes at a time.
        if (!lane->inflatePiece(data, len)) return 0;
      } else if (!lane->take(data, len)) {
        return 0;
      }
    } catch (...) {
      return 0;  // CURLE_WRITE_ERROR; no exception may cross libcurl
    }
    return len;
  }

  // The cause text of a failed transfer: libcurl's own detail when it wrote
  // one, else the code's generic text.
  [[nodiscard]] std::string curlMessage(CURLcode rc) const {
    std::string_view detail(errbuf.data(), ::strnlen(errbuf.data(), errbuf.size()));
    detail = trim(detail);
    if (!detail.empty()) return std::string(detail);
    return curl_easy_strerror(rc);
  }
};

CurlTransport::CurlTransport(CurlTransportOptions opts) : options(std::move(opts)) {
  if (options.userAgent.empty()) options.userAgent = DefaultUserAgent();
  (void)globalInit();
}

std::string CurlTransport::DefaultUserAgent() { return std::string("trelm-cpp/") + kVersion; }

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
  if (CURLcode rc = globalInit(); rc != CURLE_OK) {
    return std::unexpected(failure(TransportPhase::BuildingRequest,
                                   std::string("curl_global_init: ") + curl_easy_strerror(rc)));
  }
  auto lane = std::make_unique<Lane>();
  lane->lastUser = std::this_thread::get_id();
  lane->maxBody = options.maxResponseBytes;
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
  lane->body = nullptr;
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

std::expected<HttpResponse, TransportError> CurlTransport::RoundTrip(const Context& ctx,
                                                                     const HttpRequest& request) {
  using Clock = Context::Clock;
  const auto start = Clock::now();
  // An ended context sends nothing at all.
  if (auto err = ctx.Err()) {
    return std::unexpected(TransportError{TransportPhase::BeforeResponse, *err});
  }

  auto acquired = acquire();
  if (!acquired) return std::unexpected(std::move(acquired.error()));
  std::unique_ptr<Lane> lane = std::move(*acquired);
  CURL* easy = lane->easy.get();
  CURLM* multi = lane->multi.get();

  // Parse up front, so that a malformed URL is told apart from a failed
  // request. Schemes libcurl does not speak parse here and fail when sent.
  if (request.url != lane->parsedUrl) {
    lane->parsedUrl.clear();
    if (CURLUcode uc = curl_url_set(lane->url.get(), CURLUPART_URL, request.url.c_str(),
                                    CURLU_NON_SUPPORT_SCHEME);
        uc != CURLUE_OK) {
      release(std::move(lane));
      // The URL itself stays out of the message: it may carry a password.
      return std::unexpected(failure(TransportPhase::BuildingRequest,
                                     std::string("invalid URL: ") + curl_url_strerror(uc)));
    }
    lane->parsedUrl = request.url;
  }

  const bool withBody = request.body != nullptr;
  if (!lane->headerList || withBody != lane->headerSourceHasBody ||
      request.headers != lane->headerSource) {
    CurlHeaders headers;
    auto addHeader = [&headers](const char* line) -> bool {
      curl_slist* next = curl_slist_append(headers.get(), line);
      if (next == nullptr) return false;
      (void)headers.release();
      headers.reset(next);
      return true;
    };
    bool headersOk = true;
    bool hasContentType = false;
    std::string line;
    for (const auto& [name, value] : request.headers) {
      if (startsWithNoCase(name, "content-type") && name.size() == 12) hasContentType = true;
      line.assign(name);
      // "Name;" is libcurl's spelling of a header with an empty value.
      if (value.empty()) {
        line += ';';
      } else {
        line += ": ";
        line += value;
      }
      headersOk = headersOk && addHeader(line.c_str());
    }
    // No "Expect: 100-continue" round trip, no default "Accept", and no
    // form content type that libcurl would add to a body on its own.
    headersOk = headersOk && addHeader("Expect:") && addHeader("Accept:");
    if (withBody && !hasContentType) {
      headersOk = headersOk && addHeader("Content-Type:");
    }
    if (!headersOk) {
      lane->headerList.reset();
      release(std::move(lane));
      return std::unexpected(failure(TransportPhase::BuildingRequest, "out of memory"));
    }
    lane->headerList = std::move(headers);
    lane->headerSource = request.headers;
    lane->headerSourceHasBody = withBody;
  }

  // The earlier of the whole-request time-out and the context's deadline.
  auto limit = std::chrono::duration_cast<Clock::duration>(options.timeout);
  bool deadlineBinds = false;
  if (auto d = ctx.Deadline()) {
    if (*d - start <= limit) {
      limit = *d - start;
      deadlineBinds = true;
    }
  }

  HttpResponse response;
  lane->startRequest(&response.body, request.body != nullptr);
  if (!lane->configured) {
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, lane->errbuf.data());
    curl_easy_setopt(easy, CURLOPT_CURLU, lane->url.get());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 9L);  // ten requests in all
    // A 301 or 302 keeps the method and the body, as 307 and 308 do: turned
    // into a GET, a submission would be dropped, and the GET's answer taken
    // for the service's. A 303 is followed with a GET, as HTTP defines.
    curl_easy_setopt(easy, CURLOPT_POSTREDIR,
                     static_cast<long>(CURL_REDIR_POST_301 | CURL_REDIR_POST_302));
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);  // inflated in onBody
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, options.userAgent.c_str());
    if (!options.caFile.empty() || !options.caPath.empty()) {
      // In place of the system's store: libcurl's built-in bundle file and
      // directory are both replaced, by what is given or by nothing.
      curl_easy_setopt(easy, CURLOPT_CAINFO,
                       options.caFile.empty() ? nullptr : options.caFile.c_str());
      curl_easy_setopt(easy, CURLOPT_CAPATH,
                       options.caPath.empty() ? nullptr : options.caPath.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Lane::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, lane.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Lane::onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, lane.get());
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Lane::onPrereq);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, lane.get());
    lane->configured = true;
  }
  // What differs from one request to the next; every one of these is set
  // on every request, so nothing of the previous request carries over.
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, ceilMillis(limit));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, lane->headerList.get());
  std::string_view plainMethod = "GET";
  if (request.body != nullptr) {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 0L);
    // By pointer and exact length: a Content-Length, never a chunked upload.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data());
    plainMethod = "POST";
  } else if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    plainMethod = "HEAD";
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);  // also clears NOBODY and a body
  }
  std::string customMethod;
  if (request.method != plainMethod) {
    customMethod.assign(request.method);
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, customMethod.c_str());
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, nullptr);
  }

  if (CURLMcode mc = curl_multi_add_handle(multi, easy); mc != CURLM_OK) {
    return std::unexpected(failure(TransportPhase::BeforeResponse, curl_multi_strerror(mc)));
  }

  std::optional<Error> ctxErr;
  std::optional<CURLcode> result;
  CURLMcode multiErr = CURLM_OK;
  {
    StopWakers wakers(ctx.StopTokens(), multi);
    const auto deadline = ctx.Deadline();
    for (;;) {
      if (auto err = ctx.Err()) {
        ctxErr = std::move(err);
        break;
      }
      int running = 0;
      multiErr = curl_multi_perform(multi, &running);
      if (multiErr != CURLM_OK) break;
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) result = msg->data.result;
      }
      if (result) break;
      if (running == 0) {
        result = CURLE_RECV_ERROR;  // ended without telling how; never seen in practice
        break;
      }
      long waitMs = kMaxPollMs;
      if (deadline) waitMs = std::min(waitMs, ceilMillis(*deadline - Clock::now()));
      multiErr = curl_multi_poll(multi, nullptr, 0, static_cast<int>(waitMs), nullptr);
      if (multiErr != CURLM_OK) break;
    }
  }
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
  const bool headersDone = lane->headersDone;
  const TransportPhase failPhase =
      headersDone ? TransportPhase::ReadingBody : TransportPhase::BeforeResponse;

  if (ctxErr) return std::unexpected(TransportError{failPhase, std::move(*ctxErr)});
  if (multiErr != CURLM_OK) {
    return std::unexpected(failure(failPhase, curl_multi_strerror(multiErr)));
  }
  if (*result != CURLE_OK) {
    // The time-out libcurl enforced was the context's deadline: report the
    // context, as if the loop had seen it end first.
    if (auto err = ctx.Err()) return std::unexpected(TransportError{failPhase, std::move(*err)});
    if (*result == CURLE_OPERATION_TIMEDOUT && deadlineBinds) {
      return std::unexpected(
          TransportError{failPhase, Error(ContextError{ContextError::Kind::DeadlineExceeded})});
    }
    if (lane->overLimit) {
      return std::unexpected(failure(failPhase, "response body exceeds the limit of " +
                                                    std::to_string(lane->maxBody) + " bytes"));
    }
    if (!lane->inflateError.empty()) {
      return std::unexpected(failure(failPhase, lane->inflateError));
    }
    if (lane->resendRefused) {
      return std::unexpected(failure(
          failPhase, "the connection closed before any answer; a request body is not sent twice"));
    }
    return std::unexpected(failure(failPhase, lane->curlMessage(*result)));
  }

  if (lane->gzipBody && lane->gzipFed && !lane->gzipEnded) {
    // The lane's connection saw a whole HTTP message; only the gzip stream
    // inside it was short, so the lane stays usable.
    release(std::move(lane));
    return std::unexpected(
        failure(TransportPhase::ReadingBody, "gzip: the compressed body ended early"));
  }
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
  release(std::move(lane));
  return response;
}

}  // namespace trelm::detail
