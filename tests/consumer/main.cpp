// SPDX-License-Identifier: Apache-2.0
// A program that uses the installed library: linked against the shared
// library, it fails to link when a declaration it calls is not exported.
#include <trelm/trelm.hpp>

#include <cstdio>
#include <string>

int main() {
  auto signer = trelm::GenerateSigner();
  if (!signer) {
    std::fprintf(stderr, "%s\n", signer.error().Message().c_str());
    return 1;
  }
  auto assertion = trelm::NewAssertion("s", "p")
                       .WithNumber(1)
                       .WithConfidence(0.5)
                       .WithSourceHash(std::string(64, 'a'))
                       .Build();
  if (!assertion.Validate()) return 1;
  auto digest = trelm::Digest(assertion);
  auto text = trelm::json::Marshal(assertion);
  if (!digest || !text) return 1;
  auto entry = (*signer)->CreateSignature(trelm::Context::Background(), *digest);
  if (!entry) return 1;
  assertion.Signatures.push_back(*entry);
  if (!trelm::VerifySignature(assertion, assertion.Signatures.front())) return 1;

  auto bad = trelm::NewAssertion("s", "p").WithConfidence(2).Build().Validate();
  if (bad || bad.error().As<trelm::ValidationError>() == nullptr) return 1;

  auto client = trelm::NewClient("http://127.0.0.1:1", *signer);
  auto [ctx, cancel] = trelm::Context::Background().WithCancel();
  cancel();
  auto query = client->Query(ctx, trelm::NewQuery()->WithSubject("s").Build());
  if (query || query.error().As<trelm::ContextError>() == nullptr) return 1;

  std::printf("%s %s %zu\n", trelm::kVersion, assertion.Subject.c_str(), text->size());
  return 0;
}
