// SPDX-License-Identifier: Apache-2.0
#include "detail/http/multi_transport.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "detail/http/curl_support.hpp"
#include "detail/http/easy_setup.hpp"
#include "detail/http/proxy.hpp"

namespace trelm::detail {
namespace {

// Upper bound of one wait, so a lost wake-up can never stall the loop long.
constexpr long kMaxPollMs = 1000;

}  // namespace

// One easy handle, reused for one transfer after another.
struct MultiTransport::Slot {
  CurlEasy easy;
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  Inflater inflater;
  ResponseCapture capture;
  std::uint64_t tag = 0;
  bool limitIsDeadline = false;
  bool active = false;  // in a transfer
  std::chrono::steady_clock::time_point started;
};

// Writes to an eventfd, waking the loop's epoll_wait; callable from any thread.
struct EventWaker {
  int fd;
  void operator()() const noexcept {
    const std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  }
};

struct MultiTransport::State {
  CurlTransportOptions options;
  MultiLimits limits;
  // The loop's own readiness set: libcurl says which sockets to watch
  // (socket callback) and when to call it back (timer callback), so that a
  // step touches only the transfers with something to do, however many run.
  int epollFd = -1;
  int wakeFd = -1;
  std::optional<std::chrono::steady_clock::time_point> timerDue;
  // Declared before the handles, so that they outlive them.
  CurlHeaders headers;
  std::string url;
  bool tls = false;  // https
  std::string proxy;
  std::string noProxy;
  std::vector<std::unique_ptr<std::stop_callback<EventWaker>>> wakers;
  CurlMulti multi;
  std::vector<std::unique_ptr<Slot>> slots;  // every handle made so far
  std::vector<Slot*> idle;                   // those not in a transfer

  static int onSocket(CURL*, curl_socket_t socket, int what, void* userp, void*) {
    auto* self = static_cast<State*>(userp);
    if (what == CURL_POLL_REMOVE) {
      (void)::epoll_ctl(self->epollFd, EPOLL_CTL_DEL, socket, nullptr);
      return 0;
    }
    epoll_event ev{};
    ev.events =
        ((what & CURL_POLL_IN) != 0 ? EPOLLIN : 0U) | ((what & CURL_POLL_OUT) != 0 ? EPOLLOUT : 0U);
    ev.data.fd = socket;
    if (::epoll_ctl(self->epollFd, EPOLL_CTL_MOD, socket, &ev) != 0 && errno == ENOENT) {
      (void)::epoll_ctl(self->epollFd, EPOLL_CTL_ADD, socket, &ev);
    }
    return 0;
  }

  static int onTimer(CURLM*, long timeoutMs, void* userp) {
    auto* self = static_cast<State*>(userp);
    if (timeoutMs < 0) {
      self->timerDue.reset();
    } else {
      self->timerDue = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    }
    return 0;
  }
};

MultiTransport::MultiTransport(std::unique_ptr<State> s) : state(std::move(s)) {}

MultiTransport::~MultiTransport() {
  if (!state) return;
  // Handles leave the multi handle before either is cleaned up; libcurl
  // still tells the socket callback, so the epoll set goes last.
  for (auto& slot : state->slots) {
    if (slot->active) curl_multi_remove_handle(state->multi.get(), slot->easy.get());
  }
  state->slots.clear();
  state->multi.reset();
  state->wakers.clear();
  if (state->wakeFd >= 0) ::close(state->wakeFd);
  if (state->epollFd >= 0) ::close(state->epollFd);
}

std::expected<std::unique_ptr<MultiTransport>, TransportError> MultiTransport::Make(
    const CurlTransportOptions& options, const HttpRequest& shape, MultiLimits limits) {
  if (CURLcode rc = curlGlobalInit(); rc != CURLE_OK) {
    return std::unexpected(failure(TransportPhase::BuildingRequest,
                                   std::string("curl_global_init: ") + curl_easy_strerror(rc)));
  }
  auto s = std::make_unique<State>();
  s->options = options;
  s->limits = limits;
  s->limits.maxInFlight = std::max<std::size_t>(limits.maxInFlight, 1);
  s->limits.maxConnections = std::max<std::size_t>(limits.maxConnections, 1);
  s->url = shape.url;

  // The URL is parsed up front, so that a malformed one is told apart from
  // a failed request, and its scheme and host choose the proxy.
  CurlUrl parsed(curl_url());
  if (!parsed) {
    return std::unexpected(failure(TransportPhase::BuildingRequest, "out of memory"));
  }
  if (CURLUcode uc =
          curl_url_set(parsed.get(), CURLUPART_URL, s->url.c_str(), CURLU_NON_SUPPORT_SCHEME);
      uc != CURLUE_OK) {
    // The URL itself stays out of the message: it may carry a password.
    return std::unexpected(failure(TransportPhase::BuildingRequest,
                                   std::string("invalid URL: ") + curl_url_strerror(uc)));
  }
  char* scheme = nullptr;
  char* host = nullptr;
  (void)curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0);
  (void)curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0);
  s->tls = scheme != nullptr && std::string_view(scheme) == "https";
  const auto env = ProxyEnvironment::FromProcess();
  s->proxy = proxyFor(scheme != nullptr ? scheme : "", host != nullptr ? host : "", env);
  s->noProxy = noProxyList(env.noProxy);
  curl_free(scheme);
  curl_free(host);

  auto headers = buildHeaderList(shape);
  if (!headers) return std::unexpected(std::move(headers.error()));
  s->headers = std::move(*headers);

  s->epollFd = ::epoll_create1(EPOLL_CLOEXEC);
  s->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (s->epollFd < 0 || s->wakeFd < 0) {
    if (s->epollFd >= 0) ::close(s->epollFd);
    if (s->wakeFd >= 0) ::close(s->wakeFd);
    return std::unexpected(
        failure(TransportPhase::BuildingRequest,
                std::string("cannot make an event set: ") + std::strerror(errno)));
  }
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.fd = s->wakeFd;
  (void)::epoll_ctl(s->epollFd, EPOLL_CTL_ADD, s->wakeFd, &wake);
  // From here on the destructor closes both.
  State* raw = s.get();
  std::unique_ptr<MultiTransport> made(new MultiTransport(std::move(s)));

  raw->multi.reset(curl_multi_init());
  if (!raw->multi) {
    return std::unexpected(
        failure(TransportPhase::BuildingRequest, "cannot allocate an HTTP connection handle"));
  }
  CURLM* m = raw->multi.get();
  const auto inFlight = static_cast<long>(raw->limits.maxInFlight);
  const auto connections = static_cast<long>(raw->limits.maxConnections);
  // HTTP/2 streams share a connection where the server agrees; over
  // HTTP/1.1 each transfer needs a connection of its own, up to the limit,
  // and the rest wait for one. All of them stay open for the next ones.
  bool ok = curl_multi_setopt(m, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX) == CURLM_OK;
  ok = ok && curl_multi_setopt(m, CURLMOPT_MAX_HOST_CONNECTIONS, connections) == CURLM_OK;
  ok = ok && curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, connections) == CURLM_OK;
  ok = ok && curl_multi_setopt(m, CURLMOPT_MAX_CONCURRENT_STREAMS, inFlight) == CURLM_OK;
  ok = ok && curl_multi_setopt(m, CURLMOPT_SOCKETFUNCTION, &State::onSocket) == CURLM_OK;
  ok = ok && curl_multi_setopt(m, CURLMOPT_SOCKETDATA, raw) == CURLM_OK;
  ok = ok && curl_multi_setopt(m, CURLMOPT_TIMERFUNCTION, &State::onTimer) == CURLM_OK;
  ok = ok && curl_multi_setopt(m, CURLMOPT_TIMERDATA, raw) == CURLM_OK;
  if (!ok) {
    return std::unexpected(
        failure(TransportPhase::BuildingRequest, "libcurl refused a connection limit"));
  }
  return made;
}

void MultiTransport::wakeOn(std::span<const std::stop_token> tokens) {
  for (const auto& t : tokens) {
    if (!t.stop_possible()) continue;
    state->wakers.push_back(
        std::make_unique<std::stop_callback<EventWaker>>(t, EventWaker{state->wakeFd}));
  }
}

std::optional<TransportError> MultiTransport::start(std::uint64_t tag, std::string_view body,
                                                    std::chrono::milliseconds limit,
                                                    bool limitIsDeadline) {
  State& s = *state;
  if (busy >= s.limits.maxInFlight) {
    return failure(TransportPhase::BuildingRequest, "too many transfers at once");
  }
  Slot* slot = nullptr;
  if (!s.idle.empty()) {
    slot = s.idle.back();
    s.idle.pop_back();
  } else {
    auto fresh = std::make_unique<Slot>();
    fresh->easy.reset(curl_easy_init());
    if (!fresh->easy) {
      return failure(TransportPhase::BuildingRequest, "cannot allocate an HTTP connection handle");
    }
    // What every transfer of this handle shares, set once.
    OptionSetter set(fresh->easy.get());
    set(CURLOPT_ERRORBUFFER, fresh->errbuf.data())(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_URL, s.url.c_str())(CURLOPT_HTTPHEADER, s.headers.get());
    // "" is no proxy at all, whatever the environment says.
    set(CURLOPT_PROXY, s.proxy.c_str())(CURLOPT_NOPROXY, s.noProxy.c_str());
    // Over TLS, wait for the first connection's handshake to say whether it
    // multiplexes rather than open one per transfer; a plain connection
    // never does (HTTP/2 is asked for over TLS only), and waiting for its
    // first answer would hold up the rest.
    set(CURLOPT_PIPEWAIT, s.tls ? 1L : 0L)(CURLOPT_PRIVATE, static_cast<void*>(fresh.get()));
    setClientOptions(set, s.options);
    ResponseCapture::installCallbacks(set, &fresh->capture);
    if (auto err = set.error()) return err;
    slot = fresh.get();
    s.slots.push_back(std::move(fresh));
  }
  slot->tag = tag;
  slot->limitIsDeadline = limitIsDeadline;
  slot->capture = ResponseCapture(s.options.maxResponseBytes, true, &slot->inflater);
  slot->errbuf[0] = '\0';
  OptionSetter set(slot->easy.get());
  set(CURLOPT_TIMEOUT_MS, ceilMillis(limit));
  // By pointer and exact length: a Content-Length, never a chunked upload.
  set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  set(CURLOPT_POSTFIELDS, body.data());
  if (auto err = set.error()) {
    s.idle.push_back(slot);
    return err;
  }
  if (CURLMcode mc = curl_multi_add_handle(s.multi.get(), slot->easy.get()); mc != CURLM_OK) {
    s.idle.push_back(slot);
    return failure(TransportPhase::BeforeResponse, curl_multi_strerror(mc));
  }
  slot->started = std::chrono::steady_clock::now();
  slot->active = true;
  ++busy;
  return std::nullopt;
}

void MultiTransport::finish(Slot& slot, int code, std::vector<MultiEnded>& ended) {
  State& s = *state;
  CURL* easy = slot.easy.get();
  curl_multi_remove_handle(s.multi.get(), easy);
  slot.active = false;
  --busy;
  MultiEnded end;
  end.tag = slot.tag;
  end.duration = std::chrono::steady_clock::now() - slot.started;
  curl_off_t up = 0;
  curl_off_t down = 0;
  curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &up);
  curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &down);
  end.stats.bytesSent = static_cast<std::uint64_t>(up);
  end.stats.bytesReceived = static_cast<std::uint64_t>(down);

  const ResponseCapture& r = slot.capture;
  const TransportPhase failPhase =
      r.headers.finalSeen() ? TransportPhase::ReadingBody : TransportPhase::BeforeResponse;
  const auto rc = static_cast<CURLcode>(code);
  if (rc != CURLE_OK) {
    if (rc == CURLE_OPERATION_TIMEDOUT && slot.limitIsDeadline) {
      end.result = std::unexpected(
          TransportError{failPhase, Error(ContextError{ContextError::Kind::DeadlineExceeded})});
    } else if (auto f = r.body.failure(); f != ResponseBody::Failure::None) {
      end.result = std::unexpected(failure(failPhase, r.body.describe(f), ErrorKind::Decode));
    } else if (r.resendRefused) {
      end.result = std::unexpected(failure(
          failPhase, "the connection closed before any answer; a request body is not sent twice"));
    } else {
      std::string text = transferFailureText(
          rc, std::string_view(slot.errbuf.data(), slot.errbuf.size()), easy, s.proxy);
      const ErrorKind kind = transferFailureKind(rc, text);
      end.result = std::unexpected(failure(failPhase, std::move(text), kind));
    }
  } else if (auto f = r.body.finish(); f != ResponseBody::Failure::None) {
    end.result = std::unexpected(
        failure(TransportPhase::ReadingBody, r.body.describe(f), ErrorKind::Decode));
  } else {
    HttpResponse response;
    if (curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status) != CURLE_OK) {
      end.result =
          std::unexpected(failure(TransportPhase::BeforeResponse, "no status in the response"));
    } else {
      response.body = std::move(slot.capture.body.bytes());
      response.retryAfter = r.headers.block().retryAfter;
      end.result = std::move(response);
    }
  }
  // Nothing of the transfer stays with the idle handle.
  slot.capture = ResponseCapture();
  s.idle.push_back(&slot);
  ended.push_back(std::move(end));
}

void MultiTransport::collect(std::vector<MultiEnded>& ended) {
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(state->multi.get(), &queued)) {
    if (msg->msg != CURLMSG_DONE) continue;
    void* p = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &p);
    const CURLcode result = msg->data.result;
    // `msg` is invalid once its handle leaves the multi handle.
    finish(*static_cast<Slot*>(p), result, ended);
  }
}

void MultiTransport::run(std::chrono::milliseconds wait, std::vector<MultiEnded>& ended) {
  State& s = *state;
  CURLM* m = s.multi.get();
  const std::size_t before = ended.size();
  collect(ended);  // what ended during `kick`
  long ms = ended.size() > before ? 0 : std::min<long>(kMaxPollMs, static_cast<long>(wait.count()));
  if (s.timerDue) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        *s.timerDue - std::chrono::steady_clock::now());
    ms = std::clamp<long>(static_cast<long>(left.count()), 0, ms);
  }
  std::array<epoll_event, 256> events{};
  const int n =
      ::epoll_wait(s.epollFd, events.data(), static_cast<int>(events.size()), static_cast<int>(ms));
  CURLMcode mc = CURLM_OK;
  int stillRunning = 0;
  for (int i = 0; i < n && mc == CURLM_OK; ++i) {
    const epoll_event& ev = events[static_cast<std::size_t>(i)];
    if (ev.data.fd == s.wakeFd) {
      std::uint64_t count = 0;
      (void)!::read(s.wakeFd, &count, sizeof count);
      continue;
    }
    int flags = 0;
    if ((ev.events & EPOLLIN) != 0) flags |= CURL_CSELECT_IN;
    if ((ev.events & EPOLLOUT) != 0) flags |= CURL_CSELECT_OUT;
    if ((ev.events & (EPOLLERR | EPOLLHUP)) != 0) flags |= CURL_CSELECT_ERR;
    mc = curl_multi_socket_action(m, ev.data.fd, flags, &stillRunning);
  }
  // Also after a wait that saw nothing: libcurl's own time-outs are kept
  // even if a timer update was missed.
  if (mc == CURLM_OK &&
      (n == 0 || (s.timerDue && *s.timerDue <= std::chrono::steady_clock::now()))) {
    s.timerDue.reset();
    mc = curl_multi_socket_action(m, CURL_SOCKET_TIMEOUT, 0, &stillRunning);
  }
  collect(ended);
  if (mc != CURLM_OK) {
    abortAll(failure(TransportPhase::BeforeResponse, curl_multi_strerror(mc)).cause, ended);
  }
}

void MultiTransport::kick() {
  State& s = *state;
  // New transfers are due at once: libcurl starts them on its timer. A
  // failure shows again, and is handled, in the next `run`.
  if (s.timerDue && *s.timerDue <= std::chrono::steady_clock::now()) {
    s.timerDue.reset();
    int stillRunning = 0;
    (void)curl_multi_socket_action(s.multi.get(), CURL_SOCKET_TIMEOUT, 0, &stillRunning);
  }
}

void MultiTransport::abortAll(const Error& why, std::vector<MultiEnded>& ended) {
  State& s = *state;
  for (auto& owned : s.slots) {
    Slot& slot = *owned;
    if (!slot.active) continue;
    slot.active = false;
    const TransportPhase phase = slot.capture.headers.finalSeen() ? TransportPhase::ReadingBody
                                                                  : TransportPhase::BeforeResponse;
    // Taking a handle out mid-transfer makes libcurl close its connection.
    curl_multi_remove_handle(s.multi.get(), slot.easy.get());
    --busy;
    MultiEnded end;
    end.tag = slot.tag;
    end.duration = std::chrono::steady_clock::now() - slot.started;
    curl_off_t up = 0;
    curl_easy_getinfo(slot.easy.get(), CURLINFO_SIZE_UPLOAD_T, &up);
    end.stats.bytesSent = static_cast<std::uint64_t>(up);
    end.result = std::unexpected(TransportError{phase, why});
    slot.capture = ResponseCapture();
    s.idle.push_back(&slot);
    ended.push_back(std::move(end));
  }
}

}  // namespace trelm::detail
