// A walk-through of the trelm library against an assertion service on this
// machine: make an identity, submit one assertion, query it back, read health.

#include <trelm/trelm.hpp>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {

// One line on standard error, "YYYY/MM/DD HH:MM:SS message", then exit 1.
[[noreturn]] void fatal(const std::string& message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::string line = std::string(stamp) + " " + message;
  if (line.empty() || line.back() != '\n') line += '\n';
  std::fflush(stdout);
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  std::exit(1);
}

}  // namespace

int main() {
  // Every piece of the report goes out the moment it is formed.
  std::setvbuf(stdout, nullptr, _IONBF, 0);

  auto signer = trelm::GenerateSigner();
  if (!signer) fatal("Failed to generate signer: " + signer.error().Message());
  std::printf("Agent ID (public key): %s\n", (*signer)->PublicKey().c_str());
  std::printf("Seed (save this!): %s\n\n", (*signer)->Seed().c_str());
  return 0;
}
