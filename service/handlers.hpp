// SPDX-License-Identifier: Apache-2.0
#pragma once

// The service's HTTP routes:
//
//   POST /v1/assert   store one signed assertion
//   GET  /v1/query    stored assertions by exact-match filters, a lens and a limit
//   GET  /v1/health   status, version and the number of stored assertions
//
// Every refusal is a JSON body {"error":<message>,"code":<CODE>} with one of
// the stable codes below; a refused request changes nothing.

#include <httplib.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store.hpp"

namespace trelm::service {

/// The largest accepted request body.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{1} << 20;
/// The page size of a query that names no limit, and the largest one served.
inline constexpr std::int64_t kDefaultLimit = 100;
inline constexpr std::int64_t kMaxLimit = 1000;

/// Error codes of the JSON error body.
namespace codes {
inline constexpr std::string_view kInvalidJSON = "INVALID_JSON";
inline constexpr std::string_view kValidationFailed = "VALIDATION_FAILED";
inline constexpr std::string_view kMissingAgent = "MISSING_AGENT";
inline constexpr std::string_view kInvalidAgent = "INVALID_AGENT";
inline constexpr std::string_view kAgentMismatch = "AGENT_MISMATCH";
inline constexpr std::string_view kInvalidSignature = "INVALID_SIGNATURE";
inline constexpr std::string_view kPayloadTooLarge = "PAYLOAD_TOO_LARGE";
inline constexpr std::string_view kUnsupportedMediaType = "UNSUPPORTED_MEDIA_TYPE";
inline constexpr std::string_view kUnknownLens = "UNKNOWN_LENS";
inline constexpr std::string_view kInvalidLimit = "INVALID_LIMIT";
inline constexpr std::string_view kNotFound = "NOT_FOUND";
inline constexpr std::string_view kMethodNotAllowed = "METHOD_NOT_ALLOWED";
inline constexpr std::string_view kBadRequest = "BAD_REQUEST";
inline constexpr std::string_view kURITooLong = "URI_TOO_LONG";
inline constexpr std::string_view kHeadTooLarge = "HEAD_TOO_LARGE";
inline constexpr std::string_view kLengthRequired = "LENGTH_REQUIRED";
inline constexpr std::string_view kTooManyConnections = "TOO_MANY_CONNECTIONS";
inline constexpr std::string_view kShuttingDown = "SHUTTING_DOWN";
inline constexpr std::string_view kInternal = "INTERNAL_ERROR";
}  // namespace codes

/// The service's routes by method and exact path.
///
/// @par Thread Safety
/// Filled before serving; `Dispatch` may then run on any number of threads.
class Routes {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  /// Serves `method` on `path`; a HEAD request is served by the GET route.
  void Add(std::string_view method, std::string path, Handler handler);

  /// Runs the route of `req`'s method and path. With no route for the path,
  /// 404; for a method without routes at all (CONNECT, TRACE), 400. A
  /// route that throws answers 500 INTERNAL_ERROR.
  void Dispatch(const httplib::Request& req, httplib::Response& res) const;

 private:
  struct Route {
    std::string method;
    std::string path;
    Handler handler;
  };
  std::vector<Route> routes;
};

/// Adds the three routes, and METHOD_NOT_ALLOWED answers for the other
/// methods on their paths, to `routes`. `store` must outlive `routes`.
///
/// Submission: the body (at most 1 MiB, `Content-Type` application/json with
/// any parameters) is decoded with the library's decoder, keeping integer
/// texts as integers. `X-Agent-Id` must hold 64 hex characters and the record
/// exactly one signature entry by that agent; the record must pass
/// `Validate`, and the signature must verify over the digest rebuilt from the
/// record, which is computed once. The stored hash is the lowercase hex of
/// that digest. A claim not
/// stored before answers 201 {"hash":…,"status":"created"}; a claim stored
/// already answers 200 {"hash":…,"status":"exists"}, and a signature by an
/// agent that had not signed it yet is added to it (co-signing).
///
/// Query: filters subject, predicate, lifecycle and epoch match exactly;
/// `limit` is a positive integer (default 100, larger values served as 1000);
/// no lens orders newest first, lens "Consensus" by most distinct signing
/// agents, then higher confidence, then newer. A page also ends before the
/// record that would take it past `kMaxPageBytes`; `has_more` says whether
/// `total_count` counts more matches than the page holds. A few pages are
/// built at once by the queries of these routes (those of another server in
/// the same process do not count).
///
/// `stopping` (which must outlive `routes` too) tells a query waiting for
/// its turn to build a page to give up: it answers 503 SHUTTING_DOWN.
void registerRoutes(Routes& routes, Store& store, const std::atomic<bool>& stopping);

/// Gives the refusals that carry no body yet (no such path, a request that
/// cannot be parsed) the JSON error body; answers that already carry a body
/// are left as they are.
void handleError(const httplib::Request& req, httplib::Response& res);

/// The JSON error body {"error":<message>,"code":<code>}.
[[nodiscard]] std::string errorBody(std::string_view code, std::string_view message);

/// Sets `res` to `status` with the JSON error body.
void writeError(httplib::Response& res, int status, std::string_view code,
                std::string_view message);

/// The `limit` parameter: digits only, greater than 0; values above
/// `kMaxLimit` become `kMaxLimit`. Nothing for any other text.
[[nodiscard]] std::optional<std::int64_t> parseLimit(std::string_view text);

/// Whether a `Content-Type` value names application/json, ignoring letter
/// case, surrounding blanks and parameters such as "; charset=utf-8".
[[nodiscard]] bool isJSONMediaType(std::string_view value);

}  // namespace trelm::service
