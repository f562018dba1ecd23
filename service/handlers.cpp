// SPDX-License-Identifier: Apache-2.0
#include "handlers.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <semaphore>
#include <string>
#include <utility>

#include "detail/ascii.hpp"
#include "detail/digest.hpp"
#include "detail/hex.hpp"
#include "detail/json/reader.hpp"
#include "detail/json/writer.hpp"
#include "detail/signature_check.hpp"
#include "trelm/client.hpp"
#include "trelm/signer.hpp"
#include "trelm/version.hpp"

namespace trelm::service {
namespace {

// Answers the service's HTTP requests by matching method and path in a route table and running the
// handler found there. A submission passes a chain of checks, each ending in a JSON error answer,
// before the store is asked to insert it; a query turns its parameters into a filter and joins the
// store's ready-made JSON records into one page. Queries share a small set of building slots,
// while the store is shared by all three main handlers. Dispatch sets only a status when no route
// matches, and handleError later fills in the body. Routes must be registered before dispatching
// starts, because the table is read without a lock.
constexpr const char* kJSON = "application/json";
constexpr std::string_view kConsensusLens = "Consensus";
constexpr std::ptrdiff_t kPagesBuiltAtOnce = 4;

// Relies on firstNonHexDigit giving the length of the text when every character is a hex digit.
// Both letter cases must be expected here, which is why the agent is compared without case and
// lowercased before it is stored.
bool isAgentID(std::string_view s) { return s.size() == 64 && detail::firstNonHexDigit(s) == 64; }

// Uses the wall clock, cut to whole seconds, so the value can step back when the system time is
// adjusted.
std::uint64_t nowUnixSeconds() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

void writeInternal(httplib::Response& res, const Error& e) {
  writeError(res, 500, codes::kInternal, e.Message());
}

// The same text goes into the Allow header and the message, so the two cannot disagree.
void writeMethodNotAllowed(httplib::Response& res, const char* allow) {
  res.set_header("Allow", allow);
  writeError(res, 405, codes::kMethodNotAllowed, std::string("method not allowed; use ") + allow);
}

// The checks run from the cheapest, header-only ones to the signature check,
// and each refusal returns before anything is stored.
void handleAssert(Store& store, const httplib::Request& req, httplib::Response& res) {
  // httplib enforces the same limit while reading; this covers any path
  // around it.
  if (req.body.size() > kMaxBodyBytes) {
    writeError(res, 413, codes::kPayloadTooLarge,
               "request body exceeds " + std::to_string(kMaxBodyBytes) + " bytes");
    return;
  }
  if (!isJSONMediaType(req.get_header_value("Content-Type"))) {
    writeError(res, 415, codes::kUnsupportedMediaType, "Content-Type must be application/json");
    return;
  }
  // The count is taken as well as the value because get_header_value yields just one of several; a
  // repeated header is refused below instead of being judged by one of its values.
  const std::size_t agentHeaders = req.get_header_value_count("X-Agent-Id");
  const std::string agent = req.get_header_value("X-Agent-Id");
  if (agentHeaders == 0 || agent.empty()) {
    writeError(res, 401, codes::kMissingAgent, "X-Agent-Id header is required");
    return;
  }
  if (agentHeaders > 1 || !isAgentID(agent)) {
    writeError(res, 401, codes::kInvalidAgent, "X-Agent-Id must be one value of 64 hex characters");
    return;
  }

  Assertion assertion;
  // Integer texts stay integers, so the object re-encodes to exactly the
  // text the signer hashed.
  if (auto d =
          detail::decodeJSON(req.body, assertion, detail::DecodeOptions{.preserveIntegers = true});
      !d) {
    writeError(res, 400, codes::kInvalidJSON, d.error().Message());
    return;
  }
  if (assertion.Signatures.size() != 1) {
    writeError(res, 401, codes::kInvalidSignature,
               "exactly one signature entry is required, got " +
                   std::to_string(assertion.Signatures.size()));
    return;
  }
  // There is exactly one entry after the check above, so front() is valid. The copy is what gets
  // verified and then stored.
  const SignatureEntry entry = assertion.Signatures.front();
  if (!detail::ascii::equalNoCase(entry.AgentID, agent)) {
    writeError(res, 401, codes::kAgentMismatch,
               "the signature's agent_id is not the agent named in X-Agent-Id");
    return;
  }
  // Runs before the digest is built, so a record with bad fields is answered 400 and not as a
  // signature failure. The cast gives null for other error kinds, whose general message is used
  // instead.
  if (auto v = assertion.Validate(); !v) {
    const auto* ve = v.error().As<ValidationError>();
    writeError(res, 400, codes::kValidationFailed,
               ve != nullptr ? ve->Error() : v.error().Message());
    return;
  }
  // One digest, for the signature check and the stored hash.
  const auto digest = detail::canonicalAssertionMessage(assertion);
  if (auto ok = detail::verifyOverDigest(digest, entry); !ok) {
    writeError(res, 401, codes::kInvalidSignature, ok.error().Message());
    return;
  }
  const std::string hash = detail::hexEncode(*digest);

  // The agent is stored in lowercase so that one key is one agent, whatever
  // letter case a client sent it in.
  const SignatureEntry stored{detail::ascii::toLower(entry.AgentID), entry.Signature,
                              entry.Timestamp};
  auto outcome = store.Insert(hash, assertion, stored, nowUnixSeconds());
  if (!outcome) {
    writeInternal(res, outcome.error());
    return;
  }
  // Every successful outcome other than Created is reported as "exists" with status 200.
  const bool created = *outcome == InsertOutcome::Created;
  std::string body;
  if (auto w = detail::appendJSON(body, CreateResponse{hash, created ? "created" : "exists"}); !w) {
    writeInternal(res, w.error());
    return;
  }
  res.status = created ? 201 : 200;
  res.set_content(body, kJSON);
}

// Keeps an absent parameter apart from an empty one: "?subject=" yields an empty string, which is
// still set in the filter, while no subject at all yields nothing.
std::optional<std::string> param(const httplib::Request& req, const char* key) {
  if (!req.has_param(key)) return std::nullopt;
  return req.get_param_value(key);
}

// The pages a server's queries build at once.
using PageSlots = std::counting_semaphore<kPagesBuiltAtOnce>;

// All parameters are checked before a building slot is taken, so a malformed query is refused
// without waiting for, or using up, a slot.
void handleQuery(Store& store, const std::atomic<bool>& stopping, PageSlots& building,
                 const httplib::Request& req, httplib::Response& res) {
  QueryFilter filter;
  filter.Subject = param(req, "subject");
  filter.Predicate = param(req, "predicate");
  filter.Lifecycle = param(req, "lifecycle");
  filter.Epoch = param(req, "epoch");
  filter.Limit = kDefaultLimit;
  // The name is compared with its letter case, so "consensus" and an empty lens are both refused.
  // Without the parameter the filter keeps its default order.
  if (auto lens = param(req, "lens")) {
    if (*lens != kConsensusLens) {
      writeError(res, 400, codes::kUnknownLens,
                 "unknown lens \"" + *lens + "\"; known lenses: Consensus");
      return;
    }
    filter.Order = QueryOrder::Consensus;
  }
  // An empty "limit=" is refused with 400 like any other bad text; the default applies only when
  // the parameter is absent.
  if (auto text = param(req, "limit")) {
    auto limit = parseLimit(*text);
    if (!limit) {
      writeError(res, 400, codes::kInvalidLimit,
                 "limit must be a positive integer, got \"" + *text + "\"");
      return;
    }
    filter.Limit = *limit;
  }

  // A page and its answer take up to twice `kMaxPageBytes` while they are
  // built; so few are built at once that all of them together stay small,
  // however many clients ask at once. Building is quick, so a query waits
  // here only briefly; an answer then waiting for its client to read is
  // bounded by the connections' limit on stalled answers.
  while (!building.try_acquire_for(std::chrono::milliseconds(50))) {
    if (stopping) {
      writeError(res, 503, codes::kShuttingDown, "the service is stopping");
      return;
    }
  }
  // The loop above is left only with a slot in hand, so this gives back exactly one, on every
  // return and on an exception. It is declared before the page and the body, so those locals are
  // destroyed first and the slot is freed last.
  struct Release {
    PageSlots& slots;
    ~Release() { slots.release(); }
  } release{building};
  auto page = store.Query(filter);
  if (!page) {
    writeInternal(res, page.error());
    return;
  }
  // The records come as their JSON text already; the page is their list.
  std::size_t size = 64;
  // Each record counts one byte more for its comma. The fixed text around the list takes at most
  // 49 bytes, so the initial 64 leave room for a total of 15 digits without a reallocation.
  for (const auto& r : page->Records) size += r.size() + 1;
  std::string body;
  body.reserve(size);
  body += "{\"assertions\":[";
  for (std::size_t i = 0; i < page->Records.size(); ++i) {
    if (i > 0) body += ',';
    body += page->Records[i];
    // Each record is copied into the answer once, and its own bytes go.
    std::string().swap(page->Records[i]);
  }
  // The records were emptied above but not removed, so the size is still the number served. With
  // 250 matches and 100 records this is true; with 100 and 100 it is false.
  const bool hasMore = page->TotalCount > static_cast<std::int64_t>(page->Records.size());
  body += "],\"total_count\":" + std::to_string(page->TotalCount) +
          ",\"has_more\":" + (hasMore ? "true}" : "false}");
  res.status = 200;
  res.body = std::move(body);  // set_content would copy it
  // Assigning the body directly skips set_content, which would have set the content type too.
  res.set_header("Content-Type", kJSON);
}

void handleHealth(Store& store, httplib::Response& res) {
  auto count = store.Count();
  if (!count) {
    writeInternal(res, count.error());
    return;
  }
  std::string body;
  if (auto w = detail::appendJSON(body, HealthResponse{"ok", kVersion, *count}); !w) {
    writeInternal(res, w.error());
    return;
  }
  res.status = 200;
  res.set_content(body, kJSON);
}

}  // namespace

// The message may hold client text such as a path or a lens name, so both values go through
// appendString, which has to supply the quotes and escapes. For NOT_FOUND the result looks like
// {"error":"no such path: /x","code":"NOT_FOUND"}.
std::string errorBody(std::string_view code, std::string_view message) {
  std::string body = "{\"error\":";
  detail::appendString(body, message);
  body += ",\"code\":";
  detail::appendString(body, code);
  body += '}';
  return body;
}

// Replaces the body and content type but keeps other headers, so an Allow header set beforehand
// survives.
void writeError(httplib::Response& res, int status, std::string_view code,
                std::string_view message) {
  res.status = status;
  res.set_content(errorBody(code, message), kJSON);
}

// Meant for refusals only: an empty answer with status 200 would reach the default case and get a
// BAD_REQUEST body. The status itself is never changed.
void handleError(const httplib::Request& req, httplib::Response& res) {
  if (!res.body.empty()) return;
  switch (res.status) {
    case 404:
      writeError(res, 404, codes::kNotFound, "no such path: " + req.path);
      break;
    case 405:
      writeError(res, 405, codes::kMethodNotAllowed, "method not allowed");
      break;
    case 413:
      writeError(res, 413, codes::kPayloadTooLarge,
                 "request body exceeds " + std::to_string(kMaxBodyBytes) + " bytes");
      break;
    case 400:
      writeError(res, 400, codes::kBadRequest, "malformed HTTP request");
      break;
    case 414:
      writeError(res, 414, codes::kURITooLong, "request target too long");
      break;
    default:
      writeError(res, res.status, res.status >= 500 ? codes::kInternal : codes::kBadRequest,
                 "request refused with status " + std::to_string(res.status));
      break;
  }
}

// Signs, blanks and decimal points fail the digit check. "0250" loses its leading zero and gives
// 250, "5000" is computed and then lowered to 1000, and "000" gives nothing.
std::optional<std::int64_t> parseLimit(std::string_view text) {
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const auto first = text.find_first_not_of('0');
  if (first == std::string_view::npos) return std::nullopt;  // zero is not positive
  text.remove_prefix(first);
  // More than four significant digits is above the cap, however long.
  if (text.size() > 4) return kMaxLimit;
  std::int64_t value = 0;
  for (char c : text) value = value * 10 + (c - '0');
  return std::min(value, kMaxLimit);
}

// Without a semicolon, substr takes the whole value. "Application/JSON ; charset=utf-8" is cut to
// "Application/JSON ", trimmed and accepted; an empty value, as from a missing header, is not.
bool isJSONMediaType(std::string_view value) {
  const auto semicolon = value.find(';');
  return detail::ascii::equalNoCase(detail::ascii::trim(value.substr(0, semicolon)), kJSON);
}

// Duplicates are not detected; Dispatch runs the first route added for a method and path.
void Routes::Add(std::string_view method, std::string path, Handler handler) {
  routes.push_back(Route{std::string(method), std::move(path), std::move(handler)});
}

void Routes::Dispatch(const httplib::Request& req, httplib::Response& res) const {
  const std::string_view method = req.method == "HEAD" ? std::string_view("GET") : req.method;
  bool methodKnown = false;
  for (const Route& r : routes) {
    if (r.method != method) continue;
    // Set before the path is compared, so that a known method on an unknown path ends in 404 and a
    // method with no routes in 400.
    methodKnown = true;
    if (r.path != req.path) continue;
    try {
      r.handler(req, res);
    } catch (...) {
      // Drops whatever headers, status or body the handler had set before it threw, so none of it
      // mixes with the 500 answer.
      res = httplib::Response();
      writeError(res, 500, codes::kInternal, "internal error");
    }
    return;
  }
  res.status = methodKnown ? 404 : 400;
}

void registerRoutes(Routes& routes, Store& store, const std::atomic<bool>& stopping) {
  // Held by shared pointer because a semaphore cannot be copied, while std::function needs a
  // copyable handler. All copies of the query handler thus draw on the same slots.
  auto building = std::make_shared<PageSlots>(kPagesBuiltAtOnce);
  routes.Add("POST", "/v1/assert", [&store](const httplib::Request& req, httplib::Response& res) {
    handleAssert(store, req, res);
  });
  routes.Add("GET", "/v1/query",
             [&store, &stopping, building](const httplib::Request& req, httplib::Response& res) {
               handleQuery(store, stopping, *building, req, res);
             });
  routes.Add("GET", "/v1/health", [&store](const httplib::Request&, httplib::Response& res) {
    handleHealth(store, res);
  });

  const auto postOnly = [](const httplib::Request&, httplib::Response& res) {
    writeMethodNotAllowed(res, "POST");
  };
  const auto getOnly = [](const httplib::Request&, httplib::Response& res) {
    writeMethodNotAllowed(res, "GET, HEAD");
  };
  // Since HEAD is looked up as GET, this also answers HEAD on the submission path with 405 and
  // "Allow: POST".
  routes.Add("GET", "/v1/assert", postOnly);
  for (const char* path : {"/v1/query", "/v1/health"}) routes.Add("POST", path, getOnly);
  for (const char* path : {"/v1/assert", "/v1/query", "/v1/health"}) {
    const bool assertPath = std::string_view(path) == "/v1/assert";
    const Routes::Handler refuse =
        assertPath ? Routes::Handler(postOnly) : Routes::Handler(getOnly);
    // Registering these methods also makes them known to Dispatch, so PUT on an unknown path gets
    // 404, not 400.
    for (const char* method : {"PUT", "PATCH", "DELETE", "OPTIONS"})
      routes.Add(method, path, refuse);
  }
}

}  // namespace trelm::service
