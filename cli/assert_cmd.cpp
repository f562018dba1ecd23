// SPDX-License-Identifier: Apache-2.0
// assert: one assertion from flags (or a dry run of it), or many from --input.

#include <CLI/CLI.hpp>

#include <charconv>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bulk.hpp"
#include "commands.hpp"

namespace trelm::cli {
namespace {

struct AssertOptions {
  std::string subject;
  std::string predicate;
  std::optional<double> number;
  std::vector<std::string> object;  // TYPE JSON
  std::optional<double> confidence;
  std::string sourceHash;
  std::optional<std::string> parentHash;
  std::optional<std::string> visualHash;
  std::optional<std::string> epoch;
  std::optional<std::string> lifecycle;
  std::optional<std::string> sourceClass;
  std::string vectorFile;
  bool dryRun = false;
  BulkOptions bulk;
};

// Numbers separated by white space or commas.
Result<std::vector<float>> readVector(const std::string& path) {
  auto text = ReadInput(path);
  if (!text) return std::unexpected(Error::Wrap("cannot read --vector", text.error()));
  std::vector<float> out;
  const char* p = text->data();
  const char* end = p + text->size();
  auto isSeparator = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',';
  };
  while (p < end) {
    if (isSeparator(*p)) {
      ++p;
      continue;
    }
    float f = 0;
    const auto [next, ec] = std::from_chars(p, end, f);
    if (ec != std::errc() || (next < end && !isSeparator(*next))) {
      return std::unexpected(Error::Wrap(
          "cannot read --vector",
          Error::New(path + ": element " + std::to_string(out.size() + 1) + " is not a number")));
    }
    out.push_back(f);
    p = next;
  }
  return out;
}

Result<Assertion> buildAssertion(const AssertOptions& o) {
  auto b = NewAssertion(o.subject, o.predicate);
  if (o.number) b.WithNumber(*o.number);
  if (o.object.size() == 2) {
    json::Value value;
    if (auto r = json::Unmarshal(o.object[1], value); !r) return std::unexpected(r.error());
    b.WithObject(ObjectValue{o.object[0], std::move(value)});
  }
  if (o.confidence) b.WithConfidence(*o.confidence);
  b.WithSourceHash(o.sourceHash);
  if (o.parentHash) b.WithParentHash(*o.parentHash);
  if (o.visualHash) b.WithVisualHash(*o.visualHash);
  if (o.epoch) b.WithEpoch(*o.epoch);
  if (o.lifecycle) b.WithLifecycle(LifecycleStage(*o.lifecycle));
  if (o.sourceClass) b.WithSourceClass(SourceClass(*o.sourceClass));
  if (!o.vectorFile.empty()) {
    auto v = readVector(o.vectorFile);
    if (!v) return std::unexpected(v.error());
    b.WithVector(std::move(*v));
  }
  return b.Build();
}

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
  if (auto v = a.Validate(); !v) return Fail(v.error().Message());
  auto input = DigestInput(a);
  if (!input) return Fail(input.error().Message());
  auto digest = Digest(a);
  if (!digest) return Fail(digest.error().Message());
  auto signed_ = signer.CreateSignature(Context::Background(), *digest);  // ssh-agent can fail
  if (!signed_) return Fail(signed_.error().Message());
  a.Signatures = {std::move(*signed_)};
  auto entry = json::Marshal(a.Signatures.front());
  auto body = json::Marshal(a);
  if (!entry) return Fail(entry.error().Message());
  if (!body) return Fail(body.error().Message());
  std::printf("request: POST %s/v1/assert\n", g.url.c_str());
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
  if (o.subject.empty() || o.predicate.empty()) {
    return UsageError("--subject and --predicate are required (or --input FILE)");
  }
  if (!o.number && o.object.empty()) return UsageError("give --number or --object TYPE JSON");
  if (json::Value v; !o.object.empty() && !json::Unmarshal(o.object[1], v)) {
    return UsageError("--object: the value is not JSON (a text needs quotes: '\"Berlin\"')");
  }
  int status = kExitOk;
  auto signer = RequireSigner(g, status);
  if (!signer) return status;
  auto a = buildAssertion(o);
  if (!a) return Fail(a.error().Message());
  if (o.dryRun) return dryRun(g, **signer, std::move(*a));
  auto hash = MakeClient(g, *signer)->Assert(Context::Background(), std::move(*a));
  if (!hash) return Fail(hash.error().Message());
  std::printf("%s\n", hash->c_str());
  return kExitOk;
}

}  // namespace

void AddAssertCommand(CLI::App& app, const Globals& g, Action& action) {
  auto o = std::make_shared<AssertOptions>();
  auto* cmd = app.add_subcommand(
      "assert",
      "Sign and submit one assertion given by flags and print its hash, or with --input "
      "one assertion per line (JSON), writing one JSON result line per input line.");
  auto* subject = cmd->add_option("--subject", o->subject, "the subject");
  auto* predicate = cmd->add_option("--predicate", o->predicate, "the predicate");
  auto* number = cmd->add_option("--number", o->number, "the object: a Number");
  auto* object = cmd->add_option("--object", o->object, "the object: a type name and a JSON value")
                     ->expected(2)
                     ->type_name("TYPE JSON");
  number->excludes(object);
  auto* confidence =
      cmd->add_option("--confidence", o->confidence, "confidence from 0 to 1 (default 1)");
  auto* sourceHash = cmd->add_option("--source-hash", o->sourceHash, "source hash, 64 hex");
  auto* parentHash = cmd->add_option("--parent-hash", o->parentHash, "parent hash, 64 hex");
  auto* visualHash = cmd->add_option("--visual-hash", o->visualHash, "visual hash, 16 hex");
  auto* epoch = cmd->add_option("--epoch", o->epoch, "epoch, 64 hex");
  auto* lifecycle = cmd->add_option("--lifecycle", o->lifecycle, "lifecycle stage, e.g. Approved");
  auto* sourceClass =
      cmd->add_option("--source-class", o->sourceClass, "source class, e.g. Clinical");
  auto* vector = cmd->add_option("--vector", o->vectorFile,
                                 "a file of numbers (white space or commas between them)")
                     ->type_name("FILE");
  auto* dry = cmd->add_flag("--dry-run", o->dryRun,
                            "send nothing; print the digest input, digest, signature entry "
                            "and request body");

  auto* input = cmd->add_option("--input", o->bulk.input,
                                "submit one assertion per line of FILE (- for standard input)")
                    ->type_name("FILE");
  auto* jobs = cmd->add_option("--jobs", o->bulk.jobs, "concurrent calls for --input")
                   ->check(CLI::Range(1, 1024))
                   ->capture_default_str();
  auto* results = cmd->add_option("--results", o->bulk.results,
                                  "write the result lines to FILE, not standard output")
                      ->type_name("FILE");
  auto* skip = cmd->add_option("--skip", o->bulk.skip, "pass over the first N input lines");
  for (auto* single : {subject, predicate, number, object, confidence, sourceHash, parentHash,
                       visualHash, epoch, lifecycle, sourceClass, vector, dry}) {
    input->excludes(single);
  }
  for (auto* bulkOnly : {jobs, results, skip}) bulkOnly->needs(input);

  cmd->callback([&g, o, &action] { action = [&g, o] { return runAssert(g, *o); }; });
}

}  // namespace trelm::cli
