// SPDX-License-Identifier: Apache-2.0
#include "detail/keys/ssh_agent.hpp"

#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "detail/keys/sodium.hpp"

namespace trelm::detail::agent {
namespace {

constexpr std::string_view kEd25519 = "ssh-ed25519";

void putU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void putString(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> s) {
  putU32(out, static_cast<std::uint32_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

void putString(std::vector<std::uint8_t>& out, std::string_view s) {
  putString(out, std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// Reads the wire types from a span, never past its end.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : rest(bytes) {}
  bool u8(std::uint8_t& v) {
    if (rest.empty()) return false;
    v = rest[0];
    rest = rest.subspan(1);
    return true;
  }
  bool u32(std::uint32_t& v) {
    if (rest.size() < 4) return false;
    v = (std::uint32_t{rest[0]} << 24) | (std::uint32_t{rest[1]} << 16) |
        (std::uint32_t{rest[2]} << 8) | std::uint32_t{rest[3]};
    rest = rest.subspan(4);
    return true;
  }
  bool string(std::span<const std::uint8_t>& s) {
    std::uint32_t n = 0;
    if (!u32(n) || n > rest.size()) return false;
    s = rest.first(n);
    rest = rest.subspan(n);
    return true;
  }
  [[nodiscard]] std::size_t left() const { return rest.size(); }

 private:
  std::span<const std::uint8_t> rest;
};

Error malformed(std::string_view what) {
  return Error::New(ErrorKind::Signer, "malformed answer from the agent: " + std::string(what));
}

bool equals(std::span<const std::uint8_t> bytes, std::string_view text) {
  return bytes.size() == text.size() &&
         std::equal(bytes.begin(), bytes.end(), text.begin(),
                    [](std::uint8_t b, char c) { return b == static_cast<std::uint8_t>(c); });
}

using Clock = Context::Clock;

// Waits until `fd` is ready for `events`, the context ends or the deadline
// passes. Polls in short slices so that a cancelled context ends it promptly.
Result<void> waitFor(int fd, short events, const Context& ctx, Clock::time_point deadline,
                     std::chrono::milliseconds timeout) {
  for (;;) {
    if (auto err = ctx.Err()) return std::unexpected(*err);
    const auto now = Clock::now();
    if (now >= deadline) {
      return std::unexpected(Error::New(
          ErrorKind::Signer, "no answer within " + std::to_string(timeout.count()) + " ms"));
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    pollfd p{fd, events, 0};
    const int n =
        ::poll(&p, 1, static_cast<int>(std::clamp<std::int64_t>(left.count() + 1, 1, 50)));
    if (n < 0 && errno != EINTR)
      return std::unexpected(Error::New(ErrorKind::Signer, std::strerror(errno)));
    if (n > 0) return {};
  }
}

class Socket {
 public:
  Socket() : fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

}  // namespace

std::vector<std::uint8_t> frame(std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> out;
  out.reserve(4 + body.size());
  putU32(out, static_cast<std::uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::vector<std::uint8_t> identitiesRequest() {
  const std::uint8_t body[] = {kRequestIdentities};
  return frame(body);
}

std::vector<std::uint8_t> signRequest(std::span<const std::uint8_t> blob,
                                      std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> body{kSignRequest};
  putString(body, blob);
  putString(body, data);
  putU32(body, 0);  // no flags: they choose RSA hashes only
  return frame(body);
}

Result<std::vector<Identity>> parseIdentities(std::span<const std::uint8_t> body) {
  Reader r(body);
  std::uint8_t type = 0;
  if (!r.u8(type)) return std::unexpected(malformed("empty message"));
  if (type == kFailure)
    return std::unexpected(Error::New(ErrorKind::Signer, "the agent refused to list its keys"));
  if (type != kIdentitiesAnswer) {
    return std::unexpected(malformed("message type " + std::to_string(type) +
                                     " where 12 (identities answer) was expected"));
  }
  std::uint32_t count = 0;
  if (!r.u32(count)) return std::unexpected(malformed("no key count"));
  // Each key takes 8 bytes at least: a count beyond that is a lie.
  if (count > r.left() / 8) {
    return std::unexpected(
        malformed("key count " + std::to_string(count) + " exceeds the message"));
  }
  std::vector<Identity> keys;
  keys.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::span<const std::uint8_t> blob;
    std::span<const std::uint8_t> comment;
    if (!r.string(blob) || !r.string(comment)) {
      return std::unexpected(malformed("key " + std::to_string(i + 1) + " is cut short"));
    }
    keys.push_back({{blob.begin(), blob.end()}, {comment.begin(), comment.end()}});
  }
  if (r.left() != 0) return std::unexpected(malformed("bytes after the last key"));
  return keys;
}

Result<SignAnswer> parseSignAnswer(std::span<const std::uint8_t> body) {
  Reader r(body);
  std::uint8_t type = 0;
  if (!r.u8(type)) return std::unexpected(malformed("empty message"));
  SignAnswer answer;
  if (type == kFailure) {
    answer.refused = true;
    return answer;
  }
  if (type != kSignResponse) {
    return std::unexpected(malformed("message type " + std::to_string(type) +
                                     " where 14 (sign response) was expected"));
  }
  std::span<const std::uint8_t> signature;
  if (!r.string(signature) || r.left() != 0) {
    return std::unexpected(malformed("signature cut short or followed by bytes"));
  }
  Reader s(signature);
  std::span<const std::uint8_t> format;
  std::span<const std::uint8_t> bytes;
  if (!s.string(format) || !s.string(bytes) || s.left() != 0) {
    return std::unexpected(malformed("signature blob cut short or followed by bytes"));
  }
  if (!equals(format, kEd25519)) return std::unexpected(malformed("not an ssh-ed25519 signature"));
  if (bytes.size() != answer.sig.size()) {
    return std::unexpected(
        malformed("an Ed25519 signature of " + std::to_string(bytes.size()) + " bytes"));
  }
  std::copy(bytes.begin(), bytes.end(), answer.sig.begin());
  return answer;
}

std::optional<std::array<std::uint8_t, 32>> ed25519Key(std::span<const std::uint8_t> blob) {
  Reader r(blob);
  std::span<const std::uint8_t> type;
  std::span<const std::uint8_t> key;
  if (!r.string(type) || !equals(type, kEd25519) || !r.string(key) || key.size() != 32 ||
      r.left() != 0) {
    return std::nullopt;
  }
  std::array<std::uint8_t, 32> out{};
  std::copy(key.begin(), key.end(), out.begin());
  return out;
}

std::vector<std::uint8_t> ed25519Blob(std::span<const std::uint8_t, 32> key) {
  std::vector<std::uint8_t> blob;
  putString(blob, kEd25519);
  putString(blob, std::span<const std::uint8_t>(key));
  return blob;
}

std::string fingerprint(std::span<const std::uint8_t> blob) {
  ensureSodium();
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> hash{};
  crypto_hash_sha256(hash.data(), blob.data(), blob.size());
  constexpr int variant = sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
  std::string b64(sodium_base64_ENCODED_LEN(hash.size(), variant), '\0');
  sodium_bin2base64(b64.data(), b64.size(), hash.data(), hash.size(), variant);
  b64.resize(std::strlen(b64.c_str()));
  return "SHA256:" + b64;
}

Result<std::vector<std::uint8_t>> exchange(const Context& ctx, const std::string& socket,
                                           std::span<const std::uint8_t> request,
                                           std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  if (auto err = ctx.Err()) return std::unexpected(*err);

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket.size() >= sizeof addr.sun_path) {
    return std::unexpected(
        Error::New(ErrorKind::Signer, "agent socket path is too long: " + socket));
  }
  std::memcpy(addr.sun_path, socket.data(), socket.size());
  Socket s;
  if (s.fd < 0) return std::unexpected(Error::New(ErrorKind::Signer, std::strerror(errno)));
  if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EAGAIN && errno != EINPROGRESS) {
      return std::unexpected(Error::New(
          ErrorKind::Signer, "no agent at " + socket + ": " + std::string(std::strerror(errno))));
    }
    if (auto w = waitFor(s.fd, POLLOUT, ctx, deadline, timeout); !w)
      return std::unexpected(w.error());
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      return std::unexpected(
          Error::New(ErrorKind::Signer, "no agent at " + socket + ": " + std::strerror(err)));
    }
  }

  while (!request.empty()) {
    const ssize_t n = ::send(s.fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (n > 0) {
      request = request.subspan(static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (auto w = waitFor(s.fd, POLLOUT, ctx, deadline, timeout); !w) {
        return std::unexpected(w.error());
      }
    } else {
      return std::unexpected(Error::New(
          ErrorKind::Signer, "cannot write to the agent: " + std::string(std::strerror(errno))));
    }
  }

  auto readExactly = [&](std::span<std::uint8_t> into) -> Result<void> {
    while (!into.empty()) {
      const ssize_t n = ::recv(s.fd, into.data(), into.size(), 0);
      if (n > 0) {
        into = into.subspan(static_cast<std::size_t>(n));
      } else if (n == 0) {
        return std::unexpected(
            Error::New(ErrorKind::Signer, "the agent closed the connection without an answer"));
      } else if (errno == EAGAIN || errno == EINTR) {
        if (auto w = waitFor(s.fd, POLLIN, ctx, deadline, timeout); !w) return w;
      } else {
        return std::unexpected(Error::New(
            ErrorKind::Signer, "cannot read from the agent: " + std::string(std::strerror(errno))));
      }
    }
    return {};
  };
  std::array<std::uint8_t, 4> length{};
  if (auto r = readExactly(length); !r) return std::unexpected(r.error());
  const std::uint32_t n = (std::uint32_t{length[0]} << 24) | (std::uint32_t{length[1]} << 16) |
                          (std::uint32_t{length[2]} << 8) | std::uint32_t{length[3]};
  if (n == 0 || n > kMaxMessage) {
    return std::unexpected(malformed("a message of " + std::to_string(n) + " bytes"));
  }
  std::vector<std::uint8_t> body(n);
  if (auto r = readExactly(body); !r) return std::unexpected(r.error());
  return body;
}

}  // namespace trelm::detail::agent
