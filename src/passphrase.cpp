// SPDX-License-Identifier: Apache-2.0
// Where passphrases come from: a file named for it, or the terminal.

#include <fcntl.h>
#include <sodium.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "detail/keys/secret_file.hpp"
#include "detail/keys/sodium.hpp"
#include "trelm/keyfile.hpp"

namespace trelm {
namespace {

using detail::UniqueFd;

// Makes the two passphrase sources: one reads a file or pipe, the other asks on the terminal. Each
// is a callable that writes into the caller's buffer and returns the number of bytes, with no
// ending null. The terminal source runs readLine once to open a key and twice to create one;
// readLine holds an EchoOff while it reads, and noteSignal reports to both through caughtSignal.
// That flag and the signal handlers belong to the whole process, so two prompts must not run at
// the same time.
constexpr std::size_t kMaxPassphraseFile = 4096;

// ---- The terminal ------------------------------------------------------------
//
// Echo is off while the passphrase is typed, and back on whichever way the
// prompt ends. Signals are the program's: none is caught here. A signal the
// program catches without SA_RESTART interrupts the read, which ends the
// prompt; the program then acts on the signal with its terminal restored.

// One prompt at a time in the process: two at once would each take the
// other's echo-off settings for the ones to restore.
std::mutex terminalTurn;

class EchoOff {
 public:
  explicit EchoOff(int fd) : tty(fd) {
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
  }

 private:
  int tty;
  termios before{};
  bool changed = false;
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
  const EchoOff quiet(tty);
  writeText(tty, prompt);
  std::size_t n = 0;
  bool tooLong = false;
  for (;;) {
    char c = 0;
    const ssize_t got = ::read(tty, &c, 1);
    if (got < 0 && errno == EINTR) {
      return std::unexpected(Error::New(ErrorKind::LocalFile, "passphrase: interrupted"));
    }
    if (got < 0) {
      return std::unexpected(
          Error::New(ErrorKind::LocalFile, "passphrase: " + std::string(std::strerror(errno))));
    }
    if (got == 0 || c == '\n' || c == '\r') break;
    if (n < out.size()) {
      out[n++] = c;
    } else {
      tooLong = true;
    }
    sodium_memzero(&c, 1);
  }
  if (tooLong) {
    return std::unexpected(Error::New(
        ErrorKind::LocalFile, "passphrase: longer than " + std::to_string(out.size()) + " bytes"));
  }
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
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) return failure(std::strerror(errno));
    detail::SecureBuffer text(kMaxPassphraseFile + 1, "passphrase file text");
    if (!text.ok()) return failure("cannot allocate guarded memory");
    auto size = detail::readAllInto(fd.get(), text);
    if (!size) return failure(size.error().Message());
    if (*size > kMaxPassphraseFile) {
      return failure("longer than " + std::to_string(kMaxPassphraseFile) +
                     " bytes; a passphrase file holds the passphrase and one newline");
    }
    std::string_view passphrase = text.text(*size);
    // "\n" or "\r\n" ends the line; a carriage return alone is typed text.
    if (passphrase.ends_with('\n')) {
      passphrase.remove_suffix(1);
      if (passphrase.ends_with('\r')) passphrase.remove_suffix(1);
    }
    if (passphrase.size() > out.size()) return failure("the passphrase is too long");
    std::memcpy(out.data(), passphrase.data(), passphrase.size());
    return passphrase.size();
  };
}

PassphraseSource PassphraseFromTerminal() {
  return [](PassphraseUse use, std::span<char> out) -> Result<std::size_t> {
    const std::lock_guard turn(terminalTurn);
    UniqueFd tty(::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY));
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
