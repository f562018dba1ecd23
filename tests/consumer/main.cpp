// A tiny program that uses the installed library.
#include <trelm/trelm.hpp>

#include <cstdio>

int main() {
  auto signer = trelm::GenerateSigner();
  if (!signer) {
    std::fprintf(stderr, "%s\n", signer.error().Message().c_str());
    return 1;
  }
  auto assertion = trelm::NewAssertion("s", "p").WithNumber(1).Build();
  auto client = trelm::NewClient("http://127.0.0.1:1", *signer);
  std::printf("%s %s %zu\n", trelm::kVersion, assertion.Subject.c_str(),
              (*signer)->PublicKey().size());
  return client ? 0 : 1;
}
