// SPDX-License-Identifier: Apache-2.0
#include "testing/fault_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <utility>

namespace trelm::testing {
namespace {

// Stands between a client and a real service and spoils chosen exchanges. For each request, handle
// takes the next scripted fault, else asks the chooser, else forwards; it logs the choice under
// the same lock and then acts on it with the lock released. Forwarding replays the request over a
// fresh loopback connection and passes the raw answer bytes back, while other faults reset, stall
// or write a canned JSON error.
bool sameNoCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return low(x) == low(y);
  });
}

// Both texts are pasted in without JSON escaping, so they must hold no quotes, backslashes or
// control characters.
std::string errorBody(std::string_view code, std::string_view message) {
  return std::string(R"({"error":")") + std::string(message) + R"(","code":")" + std::string(code) +
         R"("})";
}

// `extraHeaders` is appended to the header block as it is, so each header in it has to end with
// its own CRLF.
std::string jsonAnswer(int status, std::string_view code, std::string_view message,
                       std::string_view extraHeaders = "") {
  std::string headers = "Content-Type: application/json\r\n";
  headers += extraHeaders;
  return HttpResponseBytes(status, errorBody(code, message), headers);
}

}  // namespace

std::string_view FaultName(Fault fault) {
  switch (fault) {
    case Fault::Forward:
      return "forward";
    case Fault::ResetBeforeAnswer:
      return "reset-before-answer";
    case Fault::ResetAfterStoring:
      return "reset-after-storing";
    case Fault::RetryAfterSeconds:
      return "503-retry-after-seconds";
    case Fault::RetryAfterDate:
      return "503-retry-after-date";
    case Fault::RetryAfterLong:
      return "503-retry-after-30s";
    case Fault::ServiceUnavailable:
      return "503";
    case Fault::TooManyRequests:
      return "429";
    case Fault::Stall:
      return "stall";
    case Fault::BadRequest:
      return "400";
    case Fault::UnprocessableEntity:
      return "422";
  }
  // Reached only by a value outside the enumerators. Without a default label the compiler can warn
  // when a new fault has no name here.
  return "?";
}

// The day and month names come from the C locale in force, and HTTP wants the English ones, so the
// process must not switch LC_TIME to another language.
std::string HttpDate(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  std::array<char, 64> buf{};
  const std::size_t n = std::strftime(buf.data(), buf.size(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf.data(), n);
}

std::string ForwardRequest(std::uint16_t port, const ScriptedRequest& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // An empty string stands for failure throughout; handle turns it into a reset.
  if (fd < 0) return {};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the sockets API
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    std::string out = request.method + " " + request.target + " HTTP/1.1\r\n";
    for (const auto& [name, value] : request.headers) {
      // These headers describe the client's own connection and framing. The body is sent here in
      // one piece with a newly computed length, so copying them could contradict what follows.
      if (sameNoCase(name, "connection") || sameNoCase(name, "transfer-encoding") ||
          sameNoCase(name, "content-length")) {
        continue;
      }
      out += name + ": " + value + "\r\n";
    }
    // A POST with an empty body still states a length of 0; a GET without a body gets no length
    // header.
    if (!request.body.empty() || request.method == "POST") {
      out += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
    }
    out += "Connection: close\r\n\r\n";
    out += request.body;
    std::string_view rest = out;
    bool sent = true;
    while (!rest.empty()) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed connection into an error return instead of a SIGPIPE that would end the test
      // process.
      const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        sent = false;
        break;
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // Read until the service closes: with "Connection: close" that is the
    // end of its whole answer.
    std::array<char, 16384> chunk{};
    while (sent) {
      pollfd p{fd, POLLIN, 0};
      // The 30 s limit applies to each wait for more data, not to the answer as a whole. When it
      // runs out, the part already read is dropped, so the caller sees a failure and not a cut-off
      // answer.
      const int r = ::poll(&p, 1, 30000);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        answer.clear();
        break;
      }
      const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      answer.append(chunk.data(), static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

FaultServer::FaultServer(std::uint16_t upstreamPort)
    : upstream(upstreamPort),
      server(std::make_unique<ScriptedServer>(
          [this](const ScriptedRequest& r, ServerConnection& c) { handle(r, c); })) {}

FaultServer::~FaultServer() { server.reset(); }

// The log is kept, so counts and the chooser's index run on from earlier scripts.
void FaultServer::Script(std::vector<Fault> faults) {
  std::lock_guard lock(mu);
  script.assign(faults.begin(), faults.end());
  chooser = nullptr;
}

void FaultServer::Always(Fault fault) {
  Choose([fault](const ScriptedRequest&, std::size_t) { return fault; });
}

void FaultServer::Choose(Chooser c) {
  std::lock_guard lock(mu);
  // handle looks at the queue first, so faults left in it would be met before the new chooser had
  // any say.
  script.clear();
  chooser = std::move(c);
}

std::string FaultServer::URL() const { return server->URL(); }

std::vector<FaultLogEntry> FaultServer::Log() const {
  std::lock_guard lock(mu);
  return log;
}

std::size_t FaultServer::RequestCount() const {
  std::lock_guard lock(mu);
  return log.size();
}

std::size_t FaultServer::Count(Fault fault) const {
  std::lock_guard lock(mu);
  return static_cast<std::size_t>(std::count_if(
      log.begin(), log.end(), [&](const FaultLogEntry& e) { return e.fault == fault; }));
}

void FaultServer::handle(const ScriptedRequest& request, ServerConnection& connection) {
  Fault fault = Fault::Forward;
  {
    // Choosing and logging under one lock keeps the log in the order of the choices.
    std::lock_guard lock(mu);
    if (!script.empty()) {
      fault = script.front();
      script.pop_front();
    } else if (chooser) {
      // The entry is not yet logged, so the size is the 0-based index: the third request gets 2.
      // The chooser runs with `mu` held and must not call this server's locking members, such as
      // Count or Script, which would deadlock.
      fault = chooser(request, log.size());
    }
    log.push_back(FaultLogEntry{request.method, request.target, fault});
  }
  // From here on the lock is free, so a request that stalls for minutes does not hold up the
  // others or a test reading the log.
  switch (fault) {
    case Fault::Forward: {
      const std::string answer = ForwardRequest(upstream, request);
      if (answer.empty()) {
        connection.Reset();
      } else {
        // The service closes after its answer; so does this side.
        connection.Write(answer);
        connection.Close();
      }
      return;
    }
    case Fault::ResetBeforeAnswer:
      connection.Reset();
      return;
    // ForwardRequest waits for the service's answer before the reset, so the client sees a broken
    // connection for a request the service has already handled.
    case Fault::ResetAfterStoring:
      (void)ForwardRequest(upstream, request);
      connection.Reset();
      return;
    case Fault::RetryAfterSeconds:
      connection.Write(jsonAnswer(503, "UNAVAILABLE", "restarting", "Retry-After: 1\r\n"));
      return;
    case Fault::RetryAfterDate: {
      // A date has whole seconds: two ahead is between one and two from now.
      const auto when = std::chrono::system_clock::now() + std::chrono::seconds(2);
      connection.Write(
          jsonAnswer(503, "UNAVAILABLE", "restarting", "Retry-After: " + HttpDate(when) + "\r\n"));
      return;
    }
    case Fault::RetryAfterLong:
      connection.Write(
          jsonAnswer(503, "UNAVAILABLE", "down for maintenance", "Retry-After: 30\r\n"));
      return;
    case Fault::ServiceUnavailable:
      connection.Write(jsonAnswer(503, "UNAVAILABLE", "overloaded"));
      return;
    case Fault::TooManyRequests:
      connection.Write(jsonAnswer(429, "RATE_LIMITED", "slow down"));
      return;
    case Fault::Stall:
      // Nothing is answered; the connection ends when the client gives up
      // (or the server stops).
      (void)connection.WaitForPeerClose(std::chrono::minutes(2));
      connection.Close();
      return;
    case Fault::BadRequest:
      connection.Write(jsonAnswer(400, "INVALID_ARGUMENT", "malformed request"));
      return;
    case Fault::UnprocessableEntity:
      connection.Write(jsonAnswer(422, "VALIDATION_FAILED", "the claim does not validate"));
      return;
  }
}

}  // namespace trelm::testing
