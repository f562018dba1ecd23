// SPDX-License-Identifier: Apache-2.0
// Signing one 32-byte digest: with the key in memory, and through ssh-agent
// (a real one, started here on a private socket; skipped without it).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "trelm/trelm.hpp"

namespace {

namespace fs = std::filesystem;

// Times Signer::Sign on one fixed 32-byte digest, first with a key in this process and then
// through a child ssh-agent holding the same key. inMemory() supplies that key to both sides.
// BenchAgent starts the agent, loads the key and publishes `signer`, which stays null if any step
// fails, and the agent benchmark is then skipped.
const std::vector<std::uint8_t> kDigest(32, 0x5a);

std::shared_ptr<const trelm::Signer> inMemory() {
  // Generated once, on first use; value() throws if generation failed.
  static const auto signer = trelm::GenerateSigner().value();
  return signer;
}

// An ssh-agent holding the in-memory signer's key, for the whole run.
class BenchAgent {
 public:
  BenchAgent() {
    std::string tmpl = (fs::temp_directory_path() / "trelm-bench-agent-XXXXXX").string();
    // mkdtemp fills in the template in place and creates a directory only this user can enter.
    // `dir` is set only on success, which the destructor relies on.
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    dir = tmpl;
    socket = dir / "agent.sock";
    pid = ::fork();
    // With -D the agent stays in the foreground, so `pid` is the agent itself and can be signalled
    // later. _exit leaves the child without running the parent's exit handlers if exec fails.
    if (pid == 0) {
      ::dup2(::open("/dev/null", O_WRONLY), 1);  // it prints its environment lines
      ::execl("/usr/bin/ssh-agent", "ssh-agent", "-D", "-a", socket.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Waits at most 200 × 10 ms, about 2 seconds, for the socket to appear.
    for (int i = 0; i < 200 && !fs::exists(socket); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const fs::path key = dir / "key";
    if (!trelm::SaveOpenSSHKeyFile(key, *inMemory())) return;
    const std::string add =
        "SSH_AUTH_SOCK='" + socket.string() + "' ssh-add -q '" + key.string() + "' 2>/dev/null";
    if (std::system(add.c_str()) != 0) return;
    trelm::AgentOptions options;
    options.Socket = socket.string();
    if (auto s = trelm::SignerFromAgent(inMemory()->PublicKey(), options)) signer = *s;
  }
  BenchAgent(const BenchAgent&) = delete;
  BenchAgent& operator=(const BenchAgent&) = delete;
  ~BenchAgent() {
    // The guard matters: kill with a pid of -1 would signal every process the user may signal.
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
  std::shared_ptr<const trelm::Signer> signer;

 private:
  fs::path dir;
  fs::path socket;
  pid_t pid = -1;
};

void BM_SignInMemory(benchmark::State& state) {
  const auto signer = inMemory();
  const auto ctx = trelm::Context::Background();
  for (auto _ : state) benchmark::DoNotOptimize(signer->Sign(ctx, kDigest));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignInMemory);

void BM_SignThroughAgent(benchmark::State& state) {
  // Static because the library may call this function several times while it settles the iteration
  // count; the agent is started once and stopped at exit.
  static BenchAgent agent;
  if (!agent.signer) {
    state.SkipWithError("no ssh-agent (openssh-client) to sign through");
    return;
  }
  const auto ctx = trelm::Context::Background();
  for (auto _ : state) {
    auto sig = agent.signer->Sign(ctx, kDigest);
    if (!sig) {
      state.SkipWithError(sig.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(sig);
  }
  state.SetItemsProcessed(state.iterations());
}
// The signing happens in another process, whose work this process's CPU time would not show.
BENCHMARK(BM_SignThroughAgent)->UseRealTime();

}  // namespace
