// SPDX-License-Identifier: Apache-2.0
// Where passphrases come from: a file named for it, or the terminal.

#include <fcntl.h>
#include <sodium.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include "detail/keys/secret_file.hpp"
#include "detail/keys/sodium.hpp"
#include "trelm/keyfile.hpp"

namespace trelm {
namespace {

using detail::Fd;

constexpr std::size_t kMaxPassphraseFile = 4096;

// ---- The terminal ------------------------------------------------------------
//
// Echo is off while the passphrase is typed. A signal that ends the program
// meanwhile (Ctrl-C) first gives the terminal its settings back, then is
// raised again with the handler the program had.

std::atomic<int> caughtSignal{0};
extern "C" void noteSignal(int sig) { caughtSignal.store(sig); }

constexpr std::array<int, 5> kSignals = {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGTSTP};

class EchoOff {
 public:
  explicit EchoOff(int fd) : tty(fd) {
    caughtSignal.store(0);
    struct sigaction sa {};
    sa.sa_handler = noteSignal;  // no SA_RESTART: read() returns EINTR
    sigemptyset(&sa.sa_mask);
    for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &sa, &saved[i]);
    if (::tcgetattr(tty, &before) == 0) {
      termios quiet = before;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      quiet.c_lflag |= ECHONL;
      changed = ::tcsetattr(tty, TCSAFLUSH, &quiet) == 0;
    }
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  ~EchoOff() {
    if (changed) ::tcsetattr(tty, TCSAFLUSH, &before);
    for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &saved[i], nullptr);
    if (const int sig = caughtSignal.exchange(0); sig != 0) ::raise(sig);
  }
  [[nodiscard]] bool interrupted() const { return caughtSignal.load() != 0; }

 private:
  int tty;
  termios before{};
  bool changed = false;
  std::array<struct sigaction, kSignals.size()> saved{};
};

void writeText(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// One line typed after `prompt`, without echo, into `out`; its length.
Result<std::size_t> readLine(int tty, std::string_view prompt, std::span<char> out) {
  EchoOff quiet(tty);
  writeText(tty, prompt);
  std::size_t n = 0;
  bool tooLong = false;
  for (;;) {
    char c = 0;
    const ssize_t got = ::read(tty, &c, 1);
    if (got < 0 && errno == EINTR) {
      if (quiet.interrupted())
        return std::unexpected(Error::New(ErrorKind::Canceled, "passphrase: interrupted"));
      continue;
    }
    if (got < 0)
      return std::unexpected(
          Error::New(ErrorKind::LocalFile, "passphrase: " + std::string(std::strerror(errno))));
    if (got == 0 || c == '\n' || c == '\r') break;
    if (n < out.size()) {
      out[n++] = c;
    } else {
      tooLong = true;
    }
    sodium_memzero(&c, 1);
  }
  if (tooLong)
    return std::unexpected(Error::New(
        ErrorKind::LocalFile, "passphrase: longer than " + std::to_string(out.size()) + " bytes"));
  return n;
}

}  // namespace

PassphraseSource PassphraseFromFile(std::filesystem::path path) {
  return [path = std::move(path)](PassphraseUse, std::span<char> out) -> Result<std::size_t> {
    auto failure = [&](std::string_view why) {
      return std::unexpected(Error::New(
          ErrorKind::LocalFile, "passphrase file " + path.string() + ": " + std::string(why)));
    };
    // Blocking: a pipe such as <(pass show agent) is read as its writer writes.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) return failure(std::strerror(errno));
    detail::SecureBuffer text(kMaxPassphraseFile + 1, "passphrase file text");
    if (!text.ok()) return failure("cannot allocate guarded memory");
    auto size = detail::readAllInto(fd.get(), text);
    if (!size) return failure(size.error().Message());
    std::string_view passphrase = text.text(*size);
    if (passphrase.ends_with('\n')) passphrase.remove_suffix(1);
    if (passphrase.ends_with('\r')) passphrase.remove_suffix(1);
    if (passphrase.size() > out.size()) return failure("the passphrase is too long");
    std::memcpy(out.data(), passphrase.data(), passphrase.size());
    return passphrase.size();
  };
}

PassphraseSource PassphraseFromTerminal() {
  return [](PassphraseUse use, std::span<char> out) -> Result<std::size_t> {
    Fd tty(::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY));
    if (tty.get() < 0) {
      return std::unexpected(
          Error::New(ErrorKind::LocalFile, "passphrase: no terminal to ask on (/dev/tty: " +
                                               std::string(std::strerror(errno)) + ")"));
    }
    const bool create = use == PassphraseUse::Create;
    auto first =
        readLine(tty.get(), create ? "Passphrase for the new key file: " : "Passphrase: ", out);
    if (!first || !create) return first;
    detail::SecureBuffer again(out.size(), "passphrase");
    if (!again.ok())
      return std::unexpected(
          Error::New(ErrorKind::LocalFile, "passphrase: cannot allocate guarded memory"));
    auto second =
        readLine(tty.get(), "The same passphrase again: ", std::span(again.chars(), again.size()));
    if (!second) return second;
    if (*second != *first || sodium_memcmp(again.data(), out.data(), *first) != 0) {
      return std::unexpected(
          Error::New(ErrorKind::LocalFile, "passphrase: the two passphrases differ"));
    }
    return first;
  };
}

}  // namespace trelm
