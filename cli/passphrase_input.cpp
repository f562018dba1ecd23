// SPDX-License-Identifier: Apache-2.0
#include "passphrase_input.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace trelm::cli {
namespace {

// Builds a passphrase source that leaves regular files to the library and reads pipes and the like
// itself under a deadline. Nothing is opened until the returned callable is invoked; it then
// alternates poll and read until the writer closes its end, filling the caller's buffer directly.
// Each failure on this path wipes that buffer before reporting, and the descriptor is closed on
// every return.
class Descriptor {
 public:
  explicit Descriptor(int d) : fd(d) {}
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  [[nodiscard]] int get() const { return fd; }

 private:
  int fd;
};

}  // namespace

PassphraseSource PassphraseFromAnyFile(std::string path, std::chrono::milliseconds wait) {
  return [path = std::move(path), wait](PassphraseUse use,
                                        std::span<char> out) -> Result<std::size_t> {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) {
      return PassphraseFromFile(path)(use, out);  // the library says why it cannot
    }
    auto failure = [&](std::string_view why) -> Result<std::size_t> {
      explicit_bzero(out.data(), out.size());
      return std::unexpected(
          Error::New(ErrorKind::LocalFile, "passphrase file " + path + ": " + std::string(why)));
    };
    // O_NONBLOCK: opening a FIFO without a writer does not wait.
    const Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) return failure(std::strerror(errno));
    // One deadline for the whole reading: a writer that sends a byte now and then does not extend
    // it.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::size_t n = 0;
    bool tooLong = false;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return failure("nothing came within " + std::to_string(wait.count() / 1000) +
                       " s (a pipe that nobody writes to?)");
      }
      pollfd p{fd.get(), POLLIN, 0};
      // Polling comes first because reading a FIFO that has no writer returns 0 at once, which
      // would pass for an empty passphrase.
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return failure(std::strerror(errno));
      if (ready == 0) continue;
      char spill[256];
      // A read into zero remaining bytes would return 0 and look like the end, so a full buffer is
      // probed through `spill`. The final newline needs room as well: 8 characters and a newline
      // are too long for a buffer of 8.
      const bool full = n >= out.size();
      const ssize_t got = full ? ::read(fd.get(), spill, sizeof spill)
                               : ::read(fd.get(), out.data() + n, out.size() - n);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got < 0) return failure(std::strerror(errno));
      if (got == 0) break;  // the writer is done
      if (full) {
        tooLong = true;
        explicit_bzero(spill, sizeof spill);
      } else {
        n += static_cast<std::size_t>(got);
      }
    }
    if (tooLong) return failure("the passphrase is too long");
    std::string_view passphrase(out.data(), n);
    // "\n" or "\r\n" ends the line; a carriage return alone is typed text.
    if (passphrase.ends_with('\n')) {
      passphrase.remove_suffix(1);
      if (passphrase.ends_with('\r')) passphrase.remove_suffix(1);
    }
    return passphrase.size();
  };
}

}  // namespace trelm::cli
