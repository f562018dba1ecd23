// SPDX-License-Identifier: Apache-2.0
// The passphrase prompt on a real terminal: a pseudo-terminal whose slave is
// the controlling terminal of a child process, typed at from the master.

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "trelm/keyfile.hpp"

namespace trelm {
namespace {

using namespace std::chrono_literals;

std::atomic<int> programSignal{0};
extern "C" void programHandler(int sig) { programSignal.store(sig); }

void writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Reads from `fd` until `until` says the text so far is enough, the other
// end closes or 30 s pass.
std::string readUntil(int fd, const std::function<bool(const std::string&)>& until) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!until(text) && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

// In the child: the program's own SIGINT handler (no SA_RESTART), the
// terminal as controlling terminal, and one prompt. Once the parent has seen
// the prompt (a byte on `go`), a second thread writes to `report` whether the
// program's handler is still the one installed and whether echo is off; after
// the prompt, its result and whether echo is back.
[[noreturn]] void child(const char* slaveName, int go, int report) {
  struct sigaction sa {};
  sa.sa_handler = programHandler;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::setsid();
  const int tty = ::open(slaveName, O_RDWR);  // becomes the controlling terminal
  if (tty < 0) ::_exit(3);
  std::thread watcher([&] {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);  // signals go to the prompting thread
    char byte = 0;
    if (::read(go, &byte, 1) != 1) return;
    struct sigaction now {};
    ::sigaction(SIGINT, nullptr, &now);
    termios t{};
    ::tcgetattr(tty, &t);
    writeAll(report, std::string("during: handler ") +
                         (now.sa_handler == programHandler ? "program's" : "replaced") + ", echo " +
                         ((t.c_lflag & ECHO) != 0 ? "on" : "off") + "\n");
  });
  std::array<char, 64> out{};
  auto got = PassphraseFromTerminal()(PassphraseUse::Open, out);
  watcher.join();
  termios after{};
  ::tcgetattr(tty, &after);
  writeAll(report, std::string("after: ") +
                       (got ? "passphrase '" + std::string(out.data(), *got) + "'"
                            : got.error().Message()) +
                       ", echo " + ((after.c_lflag & ECHO) != 0 ? "on" : "off") +
                       ", program saw signal " + std::to_string(programSignal.load()) + "\n");
  ::_exit(0);
}

struct Outcome {
  std::string during;
  std::string after;
  std::string screen;  // what the terminal showed from the prompt on
  int status = -1;
};

// Runs `child` on a new pseudo-terminal; once the prompt shows, `act` is
// given the master and the child's pid.
Outcome prompt(const std::function<void(int master, pid_t pid)>& act) {
  Outcome o;
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  EXPECT_GE(master, 0) << std::strerror(errno);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return o;
  const std::string slaveName = ::ptsname(master);
  int go[2];
  int report[2];
  if (::pipe2(go, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0) return o;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(master);
    child(slaveName.c_str(), go[0], report[1]);
  }
  ::close(go[0]);
  ::close(report[1]);
  o.screen = readUntil(
      master, [](const std::string& s) { return s.find("Passphrase: ") != std::string::npos; });
  writeAll(go[1], "g");
  o.during = readUntil(report[0], [](const std::string& s) { return s.ends_with("\n"); });
  act(master, pid);
  o.after = readUntil(report[0], [](const std::string& s) { return s.ends_with("\n"); });
  o.screen += readUntil(master, [](const std::string&) { return false; });
  ::waitpid(pid, &o.status, 0);
  ::close(go[1]);
  ::close(report[0]);
  ::close(master);
  return o;
}

TEST(PassphraseFromTerminal, EchoIsOffWhileTypingAndTheProgramKeepsItsSignals) {
  const Outcome typed = prompt([](int master, pid_t) { writeAll(master, "hunter2\n"); });
  EXPECT_EQ(typed.during, "during: handler program's, echo off\n");
  EXPECT_EQ(typed.after, "after: passphrase 'hunter2', echo on, program saw signal 0\n");
  EXPECT_THAT(typed.screen, ::testing::Not(::testing::HasSubstr("hunter2")));
  EXPECT_TRUE(WIFEXITED(typed.status) && WEXITSTATUS(typed.status) == 0) << typed.status;
}

TEST(PassphraseFromTerminal, ASignalTheProgramCatchesEndsThePromptWithTheTerminalRestored) {
  const Outcome interrupted = prompt([](int, pid_t pid) { ::kill(pid, SIGINT); });
  EXPECT_EQ(interrupted.during, "during: handler program's, echo off\n");
  EXPECT_EQ(interrupted.after, "after: passphrase: interrupted, echo on, program saw signal " +
                                   std::to_string(SIGINT) + "\n");
  EXPECT_TRUE(WIFEXITED(interrupted.status) && WEXITSTATUS(interrupted.status) == 0)
      << interrupted.status;
}

}  // namespace
}  // namespace trelm
