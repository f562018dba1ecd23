// SPDX-License-Identifier: Apache-2.0
// assert: one assertion from flags (or a dry run of it), or many from --input.

#include <CLI/CLI.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bulk.hpp"
#include "claim_input.hpp"
#include "commands.hpp"
#include "option_parsing.hpp"
#include "text.hpp"

namespace trelm::cli {
namespace {

// Turns the flags of the assert command into one submission, a dry run or a bulk run.
// AddAssertCommand binds the options to one shared AssertOptions and, once the subcommand is
// parsed, stores an action that calls runAssert. That passes a non-empty --input to RunBulk;
// otherwise it builds a claim, asks for a signer, and submits or calls dryRun. A --vector file
// goes through readVector, whose two input forms share vectorElement and so the same number rules.
// The flags are checked before a signer is asked for, so bad usage is reported without one.
struct AssertOptions {
  ClaimFlags claim;
  std::optional<double> number;     // checked by its option; the text is in `claim`
  std::vector<std::string> object;  // TYPE JSON
  std::string vectorFile;
  bool dryRun = false;
  BulkOptions bulk;
};

// Two layers: the outer text names the flag, the inner one the file and the cause, in the same
// outer words that a failed read of the file gets.
Error vectorError(const std::string& path, const std::string& what) {
  return Error::Wrap("cannot read --vector", Error::New(path + ": " + what));
}

// One element of the vector: a finite number that rounds to a finite float32.
Result<float> vectorElement(const std::string& path, std::size_t index, double d,
                            std::string_view text) {
  // `index` counts from 1, as the callers pass it.
  const std::string element = "element " + std::to_string(index);
  // Tested ahead of the conversion, so that NaN gets a message of its own and not the one about
  // the range.
  if (std::isnan(d)) return std::unexpected(vectorError(path, element + " is NaN"));
  const auto f = Float32Of(d);
  if (!f) {
    return std::unexpected(
        vectorError(path, element + " (" + ShowText(text) + ") is out of the float32 range"));
  }
  return *f;
}

// A JSON array of numbers, or numbers separated by white space or commas.
Result<std::vector<float>> readVector(const std::string& path) {
  auto text = ReadInput(path);
  if (!text) return std::unexpected(Error::Wrap("cannot read --vector", text.error()));
  std::vector<float> out;
  // The first character that is not white space picks the form: '[' means JSON, anything else the
  // plain list.
  const auto first = text->find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::unexpected(vectorError(path, "the file is empty"));
  if ((*text)[first] == '[') {
    json::Value v;
    // The whole text is parsed, so anything the JSON parser refuses after the array fails the file
    // too.
    if (auto r = json::Unmarshal(*text, v); !r || v.List() == nullptr) {
      return std::unexpected(vectorError(path, "not a JSON array of numbers"));
    }
    for (const auto& item : *v.List()) {
      // `out` holds just the elements accepted so far, so with two stored the current one is
      // element 3.
      const std::size_t index = out.size() + 1;
      double d = 0;
      // A JSON number may be held as a double, a signed or an unsigned integer, so all three are
      // tried. Integers pass through double first: 9007199254740993 (2^53 + 1) becomes
      // 9007199254740992 before it is rounded to float32.
      if (const auto* x = item.Double()) {
        d = *x;
      } else if (const auto* i = item.Int()) {
        d = static_cast<double>(*i);
      } else if (const auto* u = item.Uint()) {
        d = static_cast<double>(*u);
      } else {
        return std::unexpected(
            vectorError(path, "element " + std::to_string(index) + " is not a number"));
      }
      // The item is turned back into text only for the error message; "?" stands in when that
      // fails, so the range error is still the one reported.
      auto f = vectorElement(path, index, d, json::Marshal(item).value_or("?"));
      if (!f) return std::unexpected(f.error());
      out.push_back(*f);
    }
    return out;
  }
  const char* p = text->data();
  const char* end = p + text->size();
  auto isSeparator = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',';
  };
  // Each round skips one separator or takes one whole item. Runs of separators count as one, so
  // "1, ,2" gives two elements.
  while (p < end) {
    if (isSeparator(*p)) {
      ++p;
      continue;
    }
    // `*p` is not a separator here, so the item has at least one character and the loop moves on.
    const char* next = p;
    while (next < end && !isSeparator(*next)) ++next;
    const std::string_view item(p, static_cast<std::size_t>(next - p));
    const std::size_t index = out.size() + 1;
    double d = 0;
    const auto [stop, ec] = std::from_chars(p, next, d);
    // The number must fill the item: "1.5x" stops at the x and is refused, and so is "+1", since
    // from_chars takes no leading plus. Out of range is let through here to get the range message
    // below.
    if (stop != next || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
      return std::unexpected(vectorError(
          path, "element " + std::to_string(index) + " (" + ShowText(item) + ") is not a number"));
    }
    // from_chars leaves `d` unchanged when out of range, so without this 1e999 would be stored as
    // 0. Infinity makes vectorElement refuse it.
    if (ec == std::errc::result_out_of_range) d = std::numeric_limits<double>::infinity();
    auto f = vectorElement(path, index, d, item);
    if (!f) return std::unexpected(f.error());
    out.push_back(*f);
    p = next;
  }
  return out;
}

// Two lowercase digits per byte, high half first: 47 gives 47 >> 4 = 2 and 47 & 15 = 15, so "2f".
std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// What `Client::Assert` would sign and send, sending nothing.
int dryRun(const Globals& g, const Signer& signer, Assertion a) {
  // `a` is a copy of its own, since the signature is put into it below.
  if (auto v = a.Validate(); !v) return Fail(v.error().Message());
  auto input = DigestInput(a);
  if (!input) return Fail(input.error().Message());
  auto digest = Digest(a);
  if (!digest) return Fail(digest.error().Message());
  auto signed_ = signer.CreateSignature(Context::Background(), *digest);  // ssh-agent can fail
  if (!signed_) return Fail(signed_.error().Message());
  // Set after the digest is taken and before the body is marshalled, so that the body printed
  // below carries the signature.
  a.Signatures = {std::move(*signed_)};
  auto entry = json::Marshal(a.Signatures.front());
  auto body = json::Marshal(a);
  // Both are checked before the first line is printed, so a failure leaves no partial output.
  if (!entry) return Fail(entry.error().Message());
  if (!body) return Fail(body.error().Message());
  // Trailing slashes go first, so that a URL ending in "/" does not print "//v1/assert".
  std::printf("request: POST %s/v1/assert\n", RedactURLs(StripTrailingSlashes(g.url)).c_str());
  std::printf("digest input: %s\n", hex(*input).c_str());
  std::printf("digest: %s\n", hex(*digest).c_str());
  std::printf("signature: %s\n", entry->c_str());
  std::printf("body: %s\n", body->c_str());
  return kExitOk;
}

int runAssert(const Globals& g, const AssertOptions& o) {
  if (!o.bulk.input.empty()) {
    return RunBulk(g, o.bulk);
  }
  // Checked here and not marked required in the parser, because a run with --input takes neither.
  if (o.claim.subject.empty() || o.claim.predicate.empty()) {
    return UsageError("--subject and --predicate are required (or --input FILE)");
  }
  if (!o.number && o.object.empty()) return UsageError("give --number or --object TYPE JSON");
  if (!o.object.empty() && o.object.size() != 2) {
    return UsageError("--object takes two values, TYPE and JSON");
  }
  // A copy, since `o` is const and the object and vector are filled in here.
  ClaimFlags flags = o.claim;
  if (o.object.size() == 2) {
    flags.objectType = o.object[0];
    flags.objectJSON = o.object[1];
  }
  if (!o.vectorFile.empty()) {
    auto v = readVector(o.vectorFile);
    if (!v) return Fail(v.error().Message());
    flags.vector = std::move(*v);
  }
  auto a = ClaimFromFlags(flags);
  if (!a) return UsageError(a.error());
  int status = kExitOk;
  // Without a signer, `status` holds the exit code to return.
  auto signer = RequireSigner(g, status);
  if (!signer) return status;
  if (o.dryRun) return dryRun(g, **signer, std::move(*a));
  auto created = MakeClient(g, *signer)->Submit(Context::Background(), std::move(*a));
  if (!created) return Fail(created.error().Message());
  // The service's words: shown escaped, as everything it says.
  std::printf("%s\n", ShowText(created->Hash).c_str());
  return kExitOk;
}

}  // namespace

// The options are written when the parser runs, after this function has returned, so the callbacks
// share ownership of `o`. `g` and `action` are held by reference and must outlive the parse, and
// `g` the action too.
void AddAssertCommand(CLI::App& app, const Globals& g, Action& action) {
  auto o = std::make_shared<AssertOptions>();
  auto* cmd = app.add_subcommand(
      "assert",
      "Sign and submit one assertion given by flags and print its hash. With --input, one "
      "assertion per line (JSON) with many calls in flight, and one JSON result line per input "
      "line, in input order: created, exists, skipped, or the failure's class (malformed, "
      "too_large, invalid, api, transport, signer) with its error");
  auto* subject = cmd->add_option("--subject", o->claim.subject, "the subject");
  auto* predicate = cmd->add_option("--predicate", o->claim.predicate, "the predicate");
  // The lower bound is -max(), since min() of a double is the smallest positive normal value. The
  // text is kept as typed beside the parsed number.
  auto* number = AddNumberOption(*cmd, "--number", o->number, -std::numeric_limits<double>::max(),
                                 std::numeric_limits<double>::max(), "the object: a Number")
                     ->each([o](const std::string& text) { o->claim.number = text; });
  // Taken whole: without allow_extra_args(false) the parser would split a
  // value in brackets at its commas.
  auto* object = cmd->add_option("--object", o->object,
                                 "the object: a type name and a JSON value, e.g. "
                                 "--object Text '\"Berlin\"' or --object List '[1,2]'")
                     ->expected(2)
                     ->allow_extra_args(false)
                     ->type_name("TYPE JSON");
  number->excludes(object);
  auto* confidence = AddNumberOption(*cmd, "--confidence", o->claim.confidence, 0, 1,
                                     "confidence from 0 to 1 (default 1)");
  auto* sourceHash = cmd->add_option("--source-hash", o->claim.sourceHash, "source hash, 64 hex");
  auto* parentHash = cmd->add_option("--parent-hash", o->claim.parentHash, "parent hash, 64 hex");
  auto* visualHash = cmd->add_option("--visual-hash", o->claim.visualHash, "visual hash, 16 hex");
  auto* epoch = cmd->add_option("--epoch", o->claim.epoch, "epoch, 64 hex");
  auto* lifecycle =
      cmd->add_option("--lifecycle", o->claim.lifecycle, "lifecycle stage, e.g. Approved");
  auto* sourceClass =
      cmd->add_option("--source-class", o->claim.sourceClass, "source class, e.g. Clinical");
  auto* vector = cmd->add_option("--vector", o->vectorFile,
                                 "a file of float32 numbers: a JSON array, or numbers with white "
                                 "space or commas between them")
                     ->type_name("FILE");
  auto* dry = cmd->add_flag("--dry-run", o->dryRun,
                            "send nothing; print the digest input, digest, signature entry "
                            "and request body");

  auto* input = cmd->add_option("--input", o->bulk.input,
                                "submit one assertion per line of FILE (- for standard input)")
                    ->type_name("FILE");
  auto* jobs = AddIntegerOption(
      *cmd, "--jobs", o->bulk.jobs, 1, static_cast<std::int64_t>(kMaxSubmissionsInFlight),
      "calls in flight at once for --input, all from one thread, up to 4096 "
      "(default 256: enough for a service 20 ms away; more for one "
      "farther)");
  auto* results = cmd->add_option("--results", o->bulk.results,
                                  "write the result lines to FILE, not standard output; an "
                                  "existing FILE is refused without --resume or --overwrite")
                      ->type_name("FILE");
  // This and --overwrite set the same field, which is why they exclude each other below.
  auto* resume = cmd->add_flag_function(
      "--resume", [o](std::int64_t) { o->bulk.existing = ExistingResults::Resume; },
      "go on with the results in --results FILE, appending to it: lines without a result are "
      "sent, and so are lines whose latest result may pass (transport, signer, api 408, 429 or "
      "5xx); refused when FILE has a gap or belongs to another input");
  auto* overwrite = cmd->add_flag_function(
      "--overwrite", [o](std::int64_t) { o->bulk.existing = ExistingResults::Overwrite; },
      "replace what --results FILE holds");
  auto* skip = AddIntegerOption(*cmd, "--skip", o->bulk.skip, 0, INT64_MAX,
                                "pass over the first N input lines");
  auto* maxFailures =
      AddIntegerOption(*cmd, "--max-failures", o->bulk.maxFailures, 1, INT32_MAX,
                       "stop after N lines in a row got no answer from the service or could not "
                       "be signed (default 10)");
  auto* maxLineBytes = AddIntegerOption(
      *cmd, "--max-line-bytes", o->bulk.maxLineBytes, 1, std::int64_t{1} << 30,
      "a longer input line is recorded too_large and never read whole (default 1048576, the "
      "service's body limit)");
  auto* noProgress =
      cmd->add_flag("--no-progress", o->bulk.noProgress, "no progress line on the terminal");
  resume->excludes(overwrite);
  // With --resume the earlier results decide which lines are passed over, so a count from --skip
  // has no place beside it.
  resume->excludes(skip);
  // One way only: --results may be given without --resume or --overwrite.
  resume->needs(results);
  overwrite->needs(results);
  // A new flag that describes a single claim belongs in this list; otherwise it would be accepted
  // with --input and ignored, since runAssert goes to RunBulk first.
  for (auto* single : {subject, predicate, number, object, confidence, sourceHash, parentHash,
                       visualHash, epoch, lifecycle, sourceClass, vector, dry}) {
    input->excludes(single);
  }
  // The reverse case: these act only through RunBulk, so without --input the parser refuses them
  // instead of dropping them silently.
  for (auto* bulkOnly :
       {jobs, results, resume, overwrite, skip, maxFailures, maxLineBytes, noProgress}) {
    bulkOnly->needs(input);
  }

  // Parsing only stores the action; nothing is read, signed or sent until the caller runs it. The
  // inner lambda takes its own share of `o`.
  cmd->callback([&g, o, &action] { action = [&g, o] { return runAssert(g, *o); }; });
}

}  // namespace trelm::cli
