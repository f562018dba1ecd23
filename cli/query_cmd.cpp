// SPDX-License-Identifier: Apache-2.0
// query and verify: what the service holds, and whether its signatures hold.
// What people see is escaped (the records are anyone's claims); --json is
// the service's data exactly.

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "commands.hpp"
#include "detail/ascii.hpp"
#include "option_parsing.hpp"
#include "text.hpp"

namespace trelm::cli {
namespace {

// Defines the query and verify subcommands and their runs. Parsing fills an options struct, and
// the subcommand's callback only stores the run in the caller's action, so nothing is fetched or
// read until that action is invoked. Both runs first turn the agent options into a set of required
// ids, then obtain a QueryResult, query from the client and verify from a saved JSON text, and
// judge records with checkRecord. Query checks signatures only on request, beside its table or
// JSON, while verify prints one verdict per record. A run that checks fails when a record is
// invalid or when there are no records.
struct QueryOptions {
  std::optional<std::string> subject;
  std::optional<std::string> predicate;
  std::optional<std::string> lifecycle;
  std::optional<std::string> epoch;
  std::optional<std::string> lens;
  std::int64_t limit = 100;
  bool asJSON = false;
  bool verify = false;
  std::vector<std::string> agents;
};

// The path "-" stands for standard input, so a bare `trelm verify` reads a pipe. An empty keyFile
// means none was given, and requiredAgents then loads none.
struct VerifyOptions {
  std::string path = "-";
  std::vector<std::string> agents;
  std::string keyFile;
  bool asJSON = false;
};

// A record is valid when it has signatures, every one checks out, and each
// required agent is among the signers; the reason names the first failure.
struct Check {
  // checkRecord returns `{}` once every test has passed, so this default is what makes a record
  // valid.
  bool valid = true;
  std::string reason;
};

// Signatures are checked before the required agents, and one bad signature fails the record even
// when the others cover every required agent. A signer enters the set only after its signature has
// verified, so a mere claim of an agent id never satisfies --agent.
Check checkRecord(const AssertionResponse& r, const std::set<std::string>& required) {
  if (r.Signatures.empty()) return {false, "no signatures"};
  std::set<std::string> signers;
  for (const auto& entry : r.Signatures) {
    if (auto v = VerifySignature(r, entry); !v) return {false, v.error().Message()};
    // Set lookup is exact, so the id is lowered here just as requiredAgents lowers the ids from
    // --agent.
    signers.insert(trelm::detail::ascii::toLower(entry.AgentID));
  }
  // The set iterates in ascending order, so with several agents missing the reason names the
  // smallest id, not the first one on the command line.
  for (const auto& agent : required) {
    if (!signers.contains(agent)) return {false, "no signature by agent " + agent};
  }
  return {};
}

// The agent ids that --agent and --key name, in lower case; false after a
// usage error or a key file that cannot be read.
bool requiredAgents(const std::vector<std::string>& agents, const std::string& keyFile,
                    std::set<std::string>& out, int& status) {
  // Ids repeated, or differing only in case, collapse into one entry. On a false return `out` may
  // already hold earlier ids, so callers return `status` at once and leave the set unused.
  for (const std::string& given : agents) {
    std::string id = trelm::detail::ascii::toLower(given);
    // The test runs on the lowered text, so upper-case digits are accepted. A "0x" prefix before
    // 64 digits fails on length, being 66 characters.
    if (id.size() != 64 || id.find_first_not_of("0123456789abcdef") != std::string::npos) {
      status = UsageError("--agent: an agent id is 64 hex digits, as `trelm id` prints it");
      return false;
    }
    out.insert(std::move(id));
  }
  if (!keyFile.empty()) {
    auto signer = LoadKeyFile(keyFile);
    if (!signer) {
      status = Fail(signer.error().Message());
      return false;
    }
    // The key goes in exactly as PublicKey() returns it, and checkRecord compares it with
    // lower-case signer ids.
    out.insert((*signer)->PublicKey());
  }
  return true;
}

// A text value blue of type Color gives `blue (Color)`, and the boolean true gives `true (Color)`,
// without quotes in either case. The result is not escaped; printTable passes it through ShowText.
std::string objectText(const ObjectValue& o) {
  // Text as itself, as the example shows it; every other value as JSON.
  std::string value;
  if (const auto* s = o.Value.String()) {
    value = *s;
  } else {
    value = json::Marshal(o.Value).value_or("?");
  }
  return value + " (" + o.Type + ")";
}

// A number that cannot be encoded shows as "?", so one odd value does not stop the table.
std::string numberText(double d) { return json::Marshal(d).value_or("?"); }

// Columns padded to their widest cell by display width; on a terminal
// hashes are shortened. Every cell is escaped.
void printTable(const QueryResult& result, const std::vector<Check>* checks, bool terminal) {
  // All rows are built before any is printed, because a column's width depends on its widest cell.
  std::vector<std::vector<std::string>> rows;
  rows.push_back({"HASH", "SUBJECT", "PREDICATE", "OBJECT", "CONFIDENCE", "SIGNATURES"});
  if (checks != nullptr) rows.front().emplace_back("VERIFIED");
  // `checks` is read by the same index, so it must hold one entry per record in the same order, as
  // verifyAll leaves it.
  for (std::size_t i = 0; i < result.Assertions.size(); ++i) {
    const auto& a = result.Assertions[i];
    // The hash is cut before it is escaped, so the cut cannot split an escape sequence. A hash
    // shorter than 16 characters stays whole.
    std::vector<std::string> row = {ShowText(terminal ? a.Hash.substr(0, 16) : a.Hash),
                                    ShowText(a.Subject),
                                    ShowText(a.Predicate),
                                    ShowText(objectText(a.Object)),
                                    numberText(a.Confidence),
                                    std::to_string(a.Signatures.size())};
    if (checks != nullptr) row.emplace_back((*checks)[i].valid ? "valid" : "INVALID");
    rows.push_back(std::move(row));
  }
  // Sized from the header, which is enough because the VERIFIED cell is added to the header and to
  // each row under the same condition.
  std::vector<std::size_t> width(rows.front().size(), 0);
  for (const auto& row : rows) {
    for (std::size_t c = 0; c < row.size(); ++c) {
      width[c] = std::max(width[c], DisplayWidth(row[c]));
    }
  }
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t c = 0; c < row.size(); ++c) {
      line += row[c];
      // A cell 4 columns wide in a column of 10 gets 8 spaces: 6 to fill and 2 as the gap. The
      // unsigned subtraction cannot wrap, since the width is the maximum over these same cells.
      // The last cell gets no padding, which avoids trailing blanks.
      if (c + 1 < row.size()) line.append(width[c] - DisplayWidth(row[c]) + 2, ' ');
    }
    std::printf("%s\n", line.c_str());
  }
}

// "1000 shown of 200000; ..." when the service returned less than it holds.
std::string countLine(const QueryResult& result) {
  const auto shown = result.Assertions.size();
  std::string text = std::to_string(shown) + " shown of " + std::to_string(result.TotalCount);
  // Either sign is enough: the service's own flag, or a total above the number shown. With 100
  // shown of 100 and no flag, the hint is left out.
  if (result.HasMore || result.TotalCount > static_cast<std::int64_t>(shown)) {
    text += "; the service returns one page only: narrow the filters (or raise --limit)";
  }
  return text;
}

// The checks of every record, and whether all are valid. Each invalid one is
// named with its reason on `to`.
bool verifyAll(const QueryResult& result, const std::set<std::string>& required,
               std::vector<Check>& checks, std::FILE* to) {
  // The loop goes on after a failure, because printTable needs a check for each record. An empty
  // result returns true, so the caller has to treat that case itself.
  bool all = true;
  for (const auto& a : result.Assertions) {
    checks.push_back(checkRecord(a, required));
    if (!checks.back().valid) {
      all = false;
      std::fprintf(to, "invalid %s: %s\n", ShowText(a.Hash).c_str(),
                   ShowText(checks.back().reason).c_str());
    }
  }
  return all;
}

// The agent ids are validated before a signer is obtained or a query sent, so a mistyped --agent
// costs no request.
int runQuery(const Globals& g, const QueryOptions& o) {
  int status = kExitOk;
  std::set<std::string> required;
  if (!requiredAgents(o.agents, "", required, status)) return status;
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
  // `r` refers to what `result` owns, so `result` must stay alive and unmoved until the end of the
  // run.
  const QueryResult& r = **result;

  std::vector<Check> checks;
  bool valid = true;
  if (o.asJSON) {
    auto text = json::Marshal(r);
    if (!text) return Fail(text.error().Message());
    std::printf("%s\n", text->c_str());
    // Standard output stays pure JSON; the rest goes to standard error.
    if (!g.quiet && (r.HasMore || r.TotalCount > static_cast<std::int64_t>(r.Assertions.size()))) {
      std::fprintf(stderr, "trelm: %s\n", countLine(r).c_str());
    }
    if (o.verify) valid = verifyAll(r, required, checks, stderr);
  } else {
    // Checking comes before the table because the VERIFIED column reads `checks`; the lines naming
    // invalid records therefore appear above it.
    if (o.verify) valid = verifyAll(r, required, checks, stdout);
    printTable(r, o.verify ? &checks : nullptr, IsTerminal(stdout));
    std::printf("%s\n", countLine(r).c_str());
  }
  // verifyAll finds nothing wrong with zero records, so without this line an empty answer would
  // exit as a success. The output has already been printed by then.
  if (o.verify && r.Assertions.empty()) return Fail("no records came back: nothing was verified");
  return valid ? kExitOk : kExitFailed;
}

// Gives "0 records", "1 record" and "2 records"; it only suits nouns whose plural adds an s.
std::string counted(std::size_t n, const char* noun) {
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

// A saved query result: a JSON object whose "assertions" is a list.
Result<QueryResult> readSaved(const std::string& path) {
  const std::string name = path == "-" ? std::string("standard input") : path;
  auto text = ReadInput(path);
  if (!text) return std::unexpected(text.error());
  // The text is first decoded as a plain JSON value to test its shape, so that `{}` or `[]` is
  // refused with advice on how to save a result, whatever the typed decoding below would accept.
  json::Value v;
  if (auto r = json::Unmarshal(*text, v); !r) {
    return std::unexpected(Error::New(name + ": not a saved query result: " + r.error().Message()));
  }
  const auto* top = v.Map();
  const json::Value* list = nullptr;
  if (top != nullptr) {
    if (const auto it = top->find("assertions"); it != top->end()) list = &it->second;
  }
  if (list == nullptr || list->List() == nullptr) {
    return std::unexpected(
        Error::New(name + ": not a saved query result (no \"assertions\" list; save one with "
                          "`trelm query --json`)"));
  }
  QueryResult result;
  if (auto r = json::Unmarshal(*text, result); !r) {
    return std::unexpected(Error::New(name + ": not a saved query result: " + r.error().Message()));
  }
  return result;
}

int runVerify(const Globals& g, const VerifyOptions& o) {
  int status = kExitOk;
  std::set<std::string> required;
  if (!requiredAgents(o.agents, o.keyFile, required, status)) return status;
  auto result = readSaved(o.path);
  if (!result) return Fail(result.error().Message());
  // With no records the invalid count would stay 0 and the run would report "all valid".
  if (result->Assertions.empty())
    return Fail("the saved result holds no records: nothing to verify");

  std::size_t invalid = 0;
  std::size_t signatures = 0;
  json::Value::Array verdicts;
  for (const auto& a : result->Assertions) {
    const Check c = checkRecord(a, required);
    signatures += a.Signatures.size();
    invalid += c.valid ? 0 : 1;
    if (o.asJSON) {
      // Verdicts keep the order of the saved records. Hash and reason go in unescaped, as the JSON
      // encoder does its own quoting; only the plain text lines need ShowText.
      json::Value::Object verdict{{"hash", a.Hash},
                                  {"valid", c.valid},
                                  {"signatures", static_cast<std::int64_t>(a.Signatures.size())}};
      if (!c.valid) verdict.emplace("reason", c.reason);
      verdicts.emplace_back(std::move(verdict));
    } else if (c.valid) {
      std::printf("valid %s\n", ShowText(a.Hash).c_str());
    } else {
      std::printf("invalid %s: %s\n", ShowText(a.Hash).c_str(), ShowText(c.reason).c_str());
    }
  }
  if (o.asJSON) {
    // The signature total includes those of invalid records. Three records with 2, 1 and 0
    // signatures, all of which check out, give records 3, signatures 3 and invalid 1.
    json::Value::Object doc{{"records", static_cast<std::int64_t>(result->Assertions.size())},
                            {"signatures", static_cast<std::int64_t>(signatures)},
                            {"invalid", static_cast<std::int64_t>(invalid)},
                            {"valid", invalid == 0},
                            {"verdicts", std::move(verdicts)}};
    if (!required.empty()) {
      json::Value::Array agents(required.begin(), required.end());
      doc.emplace("required_agents", std::move(agents));
    }
    std::printf("%s\n", json::Marshal(json::Value(std::move(doc))).value_or("null").c_str());
  } else if (!g.quiet) {
    // Only this summary is dropped under `quiet`; the lines per record and the JSON document are
    // printed regardless.
    std::printf("%s, %s: %s\n", counted(result->Assertions.size(), "record").c_str(),
                counted(signatures, "signature").c_str(),
                invalid == 0 ? "all valid" : (std::to_string(invalid) + " invalid").c_str());
  }
  return invalid == 0 ? kExitOk : kExitFailed;
}

}  // namespace

// CLI11 writes to the option fields during parsing, after this function has returned, so the
// structs live in shared pointers that the callbacks hold. `g` and `action` are captured by
// reference and must outlive the app and the stored action.
void AddQueryCommands(CLI::App& app, const Globals& g, Action& action) {
  auto o = std::make_shared<QueryOptions>();
  auto* query = app.add_subcommand("query", "Query stored assertions and print them.");
  query->add_option("--subject", o->subject, "only this subject");
  query->add_option("--predicate", o->predicate, "only this predicate");
  query->add_option("--lifecycle", o->lifecycle, "only this lifecycle stage");
  query->add_option("--epoch", o->epoch, "only this epoch");
  query->add_option("--lens", o->lens, "the lens, e.g. Consensus");
  AddIntegerOption(*query, "--limit", o->limit, 1, 1000000,
                   "at most this many records (default 100; the service may cap it)");
  query->add_flag("--json", o->asJSON, "the query result as JSON (input of `trelm verify`)");
  auto* verifyFlag = query->add_flag(
      "--verify", o->verify,
      "check every signature offline (a signature covers the subject, predicate, object, "
      "confidence and source hash only); exit status 1 when any is invalid or none came back");
  // Without --verify the required agents would be parsed but never compared, so the dependency
  // makes that combination a parse error.
  query->add_option("--agent", o->agents, "with --verify: require a valid signature by this agent")
      ->type_name("ID")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->needs(verifyFlag);
  // Two steps: the outer lambda runs when the subcommand is parsed and only stores the inner one,
  // which does the work when the caller invokes it.
  query->callback([&g, o, &action] { action = [&g, o] { return runQuery(g, *o); }; });

  auto v = std::make_shared<VerifyOptions>();
  auto* verify = app.add_subcommand(
      "verify",
      "Check every signature of a saved query result (the output of query --json). A valid "
      "signature covers a record's subject, predicate, object, confidence and source hash: "
      "not its hash, vector, lifecycle, source class, parent or visual hash, epoch or "
      "timestamps.");
  verify->add_option("file", v->path, "the saved result; - or nothing for standard input")
      ->type_name("FILE|-");
  verify->add_option("--agent", v->agents, "require a valid signature by this agent (repeatable)")
      ->type_name("ID")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  verify->add_option("--key", v->keyFile, "require a valid signature by the agent of this key file")
      ->type_name("FILE");
  verify->add_flag("--json", v->asJSON, "the verdicts as JSON");
  verify->callback([&g, v, &action] { action = [&g, v] { return runVerify(g, *v); }; });
}

}  // namespace trelm::cli
