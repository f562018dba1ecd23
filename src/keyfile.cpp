// SPDX-License-Identifier: Apache-2.0
#include "trelm/keyfile.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "detail/hex.hpp"
#include "detail/signer_access.hpp"

namespace trelm {
namespace {

// Key files are a few dozen bytes; anything much longer is not one.
constexpr std::size_t kMaxKeyFileBytes = 4096;

std::string osError(int err) { return std::strerror(err); }

Error saveError(const std::filesystem::path& path, std::string_view why) {
  return Error::Wrap("failed to save key file",
                     Error::New(path.string() + ": " + std::string(why)));
}

Error loadError(const std::filesystem::path& path, std::string_view why) {
  return Error::Wrap("failed to load key file",
                     Error::New(path.string() + ": " + std::string(why)));
}

// The path as one shell word, for the fix the message suggests.
std::string shellWord(const std::string& s) {
  const bool plain = !s.empty() && s.find_first_not_of(
                                       "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                       "0123456789/._-+=:,@%") == std::string::npos;
  if (plain) return s;
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

class Fd {
 public:
  explicit Fd(int descriptor) : fd(descriptor) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  [[nodiscard]] int get() const { return fd; }
  // Closes now, reporting the error that close(2) gives.
  [[nodiscard]] int closeNow() {
    const int rc = ::close(fd);
    fd = -1;
    return rc;
  }

 private:
  int fd;
};

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Comment lines, then one line of 64 hex characters, then nothing but the
// line's own newline. Says what is wrong without quoting the content.
Result<std::shared_ptr<const Signer>> parseKeyFile(const std::filesystem::path& path,
                                                   std::string_view text) {
  std::size_t lineNo = 0;
  while (!text.empty()) {
    ++lineNo;
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    const std::string_view rest =
        end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    text = rest;
    if (line.starts_with('#')) continue;
    const std::string where = "line " + std::to_string(lineNo) + ": ";
    if (line.size() != 64) {
      return std::unexpected(loadError(path, where + "expected a seed of 64 hex characters, got " +
                                                 std::to_string(line.size()) + " characters"));
    }
    std::array<std::uint8_t, 32> seed{};
    if (!detail::hexDecodeExact(line, seed)) {
      sodium_memzero(seed.data(), seed.size());
      return std::unexpected(loadError(path, where + "the seed is not hex"));
    }
    auto signer = detail::SignerAccess::FromSeed(seed);
    sodium_memzero(seed.data(), seed.size());
    if (!rest.empty()) {
      return std::unexpected(loadError(
          path, "line " + std::to_string(lineNo + 1) + ": nothing may follow the seed line"));
    }
    return signer;
  }
  return std::unexpected(loadError(path, "no seed line"));
}

}  // namespace

Result<void> SaveKeyFile(const std::filesystem::path& path, const Signer& signer) {
  // O_EXCL also refuses a symbolic link at `path`, even a dangling one.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    const int err = errno;
    if (err == EEXIST) {
      return std::unexpected(saveError(path, "exists already; a key file is never overwritten"));
    }
    return std::unexpected(saveError(path, osError(err)));
  }
  std::string text = signer.Seed();
  text += '\n';
  const bool written = writeAll(fd.get(), text);
  const int writeErr = errno;
  sodium_memzero(text.data(), text.size());
  int err = 0;
  if (!written) {
    err = writeErr != 0 ? writeErr : EIO;
  } else if (::fsync(fd.get()) != 0) {
    err = errno;
  } else if (fd.closeNow() != 0) {
    err = errno;
  }
  if (err != 0) {
    ::unlink(path.c_str());
    return std::unexpected(saveError(path, osError(err)));
  }
  return {};
}

Result<std::shared_ptr<const Signer>> LoadKeyFile(const std::filesystem::path& path) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) {
    const int err = errno;
    if (err == ELOOP) {
      return std::unexpected(
          loadError(path, "is a symbolic link; a key file must be a regular file"));
    }
    return std::unexpected(loadError(path, osError(err)));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(loadError(path, osError(errno)));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(loadError(path, "not a regular file"));
  }
  if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::unexpected(loadError(path, std::string("permissions ") + mode +
                                               " are too open: group or others can read it; "
                                               "run chmod 600 " +
                                               shellWord(path.string())));
  }
  std::array<char, kMaxKeyFileBytes + 1> buf{};
  std::size_t size = 0;
  while (size < buf.size()) {
    const ssize_t n = ::read(fd.get(), buf.data() + size, buf.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      sodium_memzero(buf.data(), buf.size());
      return std::unexpected(loadError(path, osError(err)));
    }
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  Result<std::shared_ptr<const Signer>> out =
      std::unexpected(loadError(path, "too large for a key file"));
  if (size <= kMaxKeyFileBytes) out = parseKeyFile(path, std::string_view(buf.data(), size));
  sodium_memzero(buf.data(), buf.size());
  return out;
}

}  // namespace trelm
