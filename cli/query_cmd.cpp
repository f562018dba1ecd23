// SPDX-License-Identifier: Apache-2.0
// query and verify: what the service holds, and whether its signatures hold.

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands.hpp"

namespace trelm::cli {
namespace {

struct QueryOptions {
  std::optional<std::string> subject;
  std::optional<std::string> predicate;
  std::optional<std::string> lifecycle;
  std::optional<std::string> epoch;
  std::optional<std::string> lens;
  std::int64_t limit = 100;
  bool asJSON = false;
  bool verify = false;
};

// A record is valid when it has signatures and every one checks out; the
// reason names the first that does not.
struct Check {
  bool valid = true;
  std::string reason;
};

Check checkRecord(const AssertionResponse& r) {
  if (r.Signatures.empty()) return {false, "no signatures"};
  for (const auto& entry : r.Signatures) {
    if (auto v = VerifySignature(r, entry); !v) return {false, v.error().Message()};
  }
  return {};
}

std::string objectText(const ObjectValue& o) {
  auto value = json::Marshal(o.Value);
  return (value ? *value : std::string("?")) + " (" + o.Type + ")";
}

std::string numberText(double d) {
  auto text = json::Marshal(d);
  return text ? *text : std::string("?");
}

// Columns padded to their widest cell; on a terminal hashes are shortened.
void printTable(const QueryResult& result, const std::vector<Check>* checks, bool terminal) {
  std::vector<std::vector<std::string>> rows;
  rows.push_back({"HASH", "SUBJECT", "PREDICATE", "OBJECT", "CONFIDENCE", "SIGNATURES"});
  if (checks != nullptr) rows.front().emplace_back("VERIFIED");
  for (std::size_t i = 0; i < result.Assertions.size(); ++i) {
    const auto& a = result.Assertions[i];
    std::vector<std::string> row = {terminal ? a.Hash.substr(0, 16) : a.Hash,
                                    a.Subject,
                                    a.Predicate,
                                    objectText(a.Object),
                                    numberText(a.Confidence),
                                    std::to_string(a.Signatures.size())};
    if (checks != nullptr) row.emplace_back((*checks)[i].valid ? "valid" : "INVALID");
    rows.push_back(std::move(row));
  }
  std::vector<std::size_t> width(rows.front().size(), 0);
  for (const auto& row : rows) {
    for (std::size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], row[c].size());
  }
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t c = 0; c < row.size(); ++c) {
      line += row[c];
      if (c + 1 < row.size()) line.append(width[c] - row[c].size() + 2, ' ');
    }
    std::printf("%s\n", line.c_str());
  }
  std::printf("%zu shown of %lld%s\n", result.Assertions.size(),
              static_cast<long long>(result.TotalCount), result.HasMore ? ", more exist" : "");
}

// The checks of every record, and whether all are valid. Each invalid one is
// named with its reason on `to`.
bool verifyAll(const QueryResult& result, std::vector<Check>& checks, std::FILE* to) {
  bool all = true;
  for (const auto& a : result.Assertions) {
    checks.push_back(checkRecord(a));
    if (!checks.back().valid) {
      all = false;
      std::fprintf(to, "invalid %s: %s\n", a.Hash.c_str(), checks.back().reason.c_str());
    }
  }
  return all;
}

int runQuery(const Globals& g, const QueryOptions& o) {
  int status = kExitOk;
  auto signer = AnySigner(g, status);
  if (!signer) return status;
  QueryParams params;
  params.Subject = o.subject;
  params.Predicate = o.predicate;
  if (o.lifecycle) params.Lifecycle = LifecycleStage(*o.lifecycle);
  params.Epoch = o.epoch;
  if (o.lens) params.Lens = Lens(*o.lens);
  params.Limit = o.limit;
  auto result = MakeClient(g, *signer)->Query(Context::Background(), std::move(params));
  if (!result) return Fail(result.error().Message());

  if (o.asJSON) {
    auto text = json::Marshal(**result);
    if (!text) return Fail(text.error().Message());
    std::printf("%s\n", text->c_str());
    // Standard output stays pure JSON; what failed goes to standard error.
    std::vector<Check> checks;
    if (o.verify && !verifyAll(**result, checks, stderr)) return kExitFailed;
    return kExitOk;
  }
  std::vector<Check> checks;
  bool valid = true;
  if (o.verify) valid = verifyAll(**result, checks, stdout);
  printTable(**result, o.verify ? &checks : nullptr, IsTerminal(stdout));
  return valid ? kExitOk : kExitFailed;
}

std::string counted(std::size_t n, const char* noun) {
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

int runVerify(const std::string& path) {
  auto text = ReadInput(path);
  if (!text) return Fail(text.error().Message());
  QueryResult result;
  if (auto r = json::Unmarshal(*text, result); !r) {
    return Fail((path == "-" ? std::string("standard input") : path) +
                ": not a saved query result: " + r.error().Message());
  }
  std::size_t invalid = 0;
  std::size_t signatures = 0;
  for (const auto& a : result.Assertions) {
    const Check c = checkRecord(a);
    signatures += a.Signatures.size();
    if (c.valid) {
      std::printf("valid %s\n", a.Hash.c_str());
    } else {
      ++invalid;
      std::printf("invalid %s: %s\n", a.Hash.c_str(), c.reason.c_str());
    }
  }
  std::printf("%s, %s: %s\n", counted(result.Assertions.size(), "record").c_str(),
              counted(signatures, "signature").c_str(),
              invalid == 0 ? "all valid" : (std::to_string(invalid) + " invalid").c_str());
  return invalid == 0 ? kExitOk : kExitFailed;
}

}  // namespace

void AddQueryCommands(CLI::App& app, const Globals& g, Action& action) {
  auto o = std::make_shared<QueryOptions>();
  auto* query = app.add_subcommand("query", "Query stored assertions and print them.");
  query->add_option("--subject", o->subject, "only this subject");
  query->add_option("--predicate", o->predicate, "only this predicate");
  query->add_option("--lifecycle", o->lifecycle, "only this lifecycle stage");
  query->add_option("--epoch", o->epoch, "only this epoch");
  query->add_option("--lens", o->lens, "the lens, e.g. Consensus");
  query->add_option("--limit", o->limit, "at most this many records")->capture_default_str();
  query->add_flag("--json", o->asJSON, "the query result as JSON (input of `trelm verify`)");
  query->add_flag("--verify", o->verify,
                  "check every signature offline; exit status 1 when any is invalid");
  query->callback([&g, o, &action] { action = [&g, o] { return runQuery(g, *o); }; });

  auto path = std::make_shared<std::string>("-");
  auto* verify = app.add_subcommand(
      "verify", "Check every signature of a saved query result (the output of query --json).");
  verify->add_option("file", *path, "the saved result; - or nothing for standard input")
      ->type_name("FILE|-");
  verify->callback([path, &action] { action = [path] { return runVerify(*path); }; });
}

}  // namespace trelm::cli
