// SPDX-License-Identifier: Apache-2.0
#pragma once

// A fault-injecting proxy on 127.0.0.1 in front of a real service (the local
// one, started by the test): each request either goes through to the service
// unchanged or meets one scripted fault, and a log says what arrived and what
// was done to it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "testing/scripted_server.hpp"

namespace trelm::testing {

/// What the server does to one request.
enum class Fault {
  Forward,              ///< passed to the service; its answer passed back
  ResetBeforeAnswer,    ///< the connection reset once the request was read
  ResetAfterStoring,    ///< passed to the service, its answer dropped, the connection reset
  RetryAfterSeconds,    ///< 503 with `Retry-After: 1`
  RetryAfterDate,       ///< 503 with `Retry-After` an HTTP date about 1 s ahead
  RetryAfterLong,       ///< 503 with `Retry-After: 30`
  ServiceUnavailable,   ///< 503 with no Retry-After
  TooManyRequests,      ///< 429 with no Retry-After
  Stall,                ///< no answer at all until the client gives up
  BadRequest,           ///< 400 with the service's error body
  UnprocessableEntity,  ///< 422 with the service's error body
};

/// The fault's name, e.g. "reset-before-answer".
[[nodiscard]] std::string_view FaultName(Fault fault);

/// One request as the fault server received it.
struct FaultLogEntry {
  std::string method;
  std::string target;
  Fault fault = Fault::Forward;
};

/// @par Thread Safety
/// All members may be called from any thread, also while requests arrive.
class FaultServer {
 public:
  /// Chooses the fault for the `index`-th request (0-based, in order of
  /// arrival).
  using Chooser = std::function<Fault(const ScriptedRequest&, std::size_t index)>;

  /// In front of the service on 127.0.0.1:`upstreamPort`; forwards
  /// everything until told otherwise.
  explicit FaultServer(std::uint16_t upstreamPort);
  ~FaultServer();
  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;

  /// The next requests meet `faults`, one each, in order; every request
  /// after them is forwarded. Replaces what was scripted before.
  void Script(std::vector<Fault> faults);
  /// Every request meets `fault`.
  void Always(Fault fault);
  /// Each request meets what `chooser` says.
  void Choose(Chooser chooser);

  /// "http://127.0.0.1:<port>".
  [[nodiscard]] std::string URL() const;
  /// Every request so far, in the order of arrival.
  [[nodiscard]] std::vector<FaultLogEntry> Log() const;
  [[nodiscard]] std::size_t RequestCount() const;
  /// How many requests met `fault`.
  [[nodiscard]] std::size_t Count(Fault fault) const;

 private:
  void handle(const ScriptedRequest& request, ServerConnection& connection);

  std::uint16_t upstream;
  mutable std::mutex mu;
  std::deque<Fault> script;                // guarded by mu
  Chooser chooser;                         // guarded by mu; used once `script` is empty
  std::vector<FaultLogEntry> log;          // guarded by mu
  std::unique_ptr<ScriptedServer> server;  // last: stopped before the rest goes
};

/// The service's answer to `request`, sent to 127.0.0.1:`port` over a
/// connection of its own ("Connection: close"); empty when it could not be
/// had.
[[nodiscard]] std::string ForwardRequest(std::uint16_t port, const ScriptedRequest& request);

/// `when` as an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT").
[[nodiscard]] std::string HttpDate(std::chrono::system_clock::time_point when);

}  // namespace trelm::testing
