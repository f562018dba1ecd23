// SPDX-License-Identifier: Apache-2.0
// A walk-through of the trelm library against an assertion service on this
// machine: make an identity, submit one assertion, query it back, read health.

#include <trelm/trelm.hpp>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "value_text.hpp"

namespace {

constexpr const char* kBaseURL = "http://127.0.0.1:3000";
constexpr const char* kZeroHash =
    "0000000000000000000000000000000000000000000000000000000000000000";

// One line on standard error, "YYYY/MM/DD HH:MM:SS message", then exit 1.
[[noreturn]] void fatal(const std::string& message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::string line = std::string(stamp) + " " + message;
  if (line.back() != '\n') line += '\n';
  std::fputs(line.c_str(), stderr);
  std::exit(1);
}

// Writes text as it is (texts from the service may hold any byte, NUL included).
void put(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

void printAssertion(std::size_t n, const trelm::AssertionResponse& a) {
  put("Assertion #" + std::to_string(n) + ":\n");
  put("  Hash: " + a.Hash + "\n");
  put("  Subject: " + a.Subject + "\n");
  put("  Predicate: " + a.Predicate + "\n");
  put("  Object: " + example::valueText(a.Object.Value) + " (" + a.Object.Type + ")\n");
  put("  Confidence: " + example::twoDecimals(a.Confidence) + "\n");
  put("  Lifecycle: " + a.Lifecycle.String() + "\n");
  put("  Source Class: " + a.SourceClass.String() + "\n");
  put("  Signatures: " + std::to_string(a.Signatures.size()) + " agents\n");
  put("\n");
}

}  // namespace

int main() {
  // Every piece of the report goes out the moment it is formed.
  std::setvbuf(stdout, nullptr, _IONBF, 0);

  auto signer = trelm::GenerateSigner();
  if (!signer) fatal("Failed to generate signer: " + signer.error().Message());
  put("Agent ID (public key): " + (*signer)->PublicKey() + "\n");
  // A generated signer holds its key in this process, so it has a seed.
  put("Seed (save this!): " + (*signer)->Seed().value_or("") + "\n\n");

  auto client = trelm::NewClient(kBaseURL, *signer);
  auto ctx = trelm::Context::Background();

  auto assertion = trelm::NewAssertion("Tesla_Inc", "has_revenue")
                       .WithNumber(96.7)
                       .WithConfidence(0.95)
                       .WithLifecycle("Approved")
                       .WithSourceClass("Clinical")
                       .WithSourceHash(kZeroHash)
                       .Build();
  auto hash = client->Assert(ctx, assertion);
  if (!hash) fatal("Failed to assert: " + hash.error().Message());
  put("\xE2\x9C\x93 Created assertion: " + *hash + "\n\n");

  auto params = trelm::NewQuery()
                    ->WithSubject("Tesla_Inc")
                    .WithPredicate("has_revenue")
                    .WithLens("Consensus")
                    .Build();
  auto result = client->Query(ctx, params);
  if (!result) fatal("Failed to query: " + result.error().Message());
  put("Query Results:\n");
  put("  Total: " + std::to_string((*result)->TotalCount) + " assertions\n");
  put(std::string("  Has more: ") + ((*result)->HasMore ? "true" : "false") + "\n\n");
  std::size_t n = 0;
  for (const auto& a : (*result)->Assertions) printAssertion(++n, a);

  auto health = client->Health(ctx);
  if (!health) fatal("Failed health check: " + health.error().Message());
  put("TrelmDB Health:\n");
  put("  Status: " + (*health)->Status + "\n");
  put("  Version: " + (*health)->Version + "\n");
  put("  Assertions: " + std::to_string((*health)->AssertionsCount) + "\n");
  return 0;
}
