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
#include "detail/keys/ssh_wire.hpp"
#include "detail/unique_fd.hpp"

namespace trelm::detail::agent {
namespace {

// Talks to an ssh-agent over a Unix socket: encoders build framed requests, `exchange` and
// `exchangeMany` carry them over a fresh connection, and the parsers take the returned bodies,
// whose length prefix has already been read off. The socket is non-blocking, so connecting,
// sending and receiving are tried first and `waitFor` is entered only when they cannot go on.
// While an exchange is under way, that is where cancellation and the deadline are noticed. The
// encoders work out the exact size of their output before they write.
constexpr std::string_view kEd25519 = "ssh-ed25519";

using detail::UniqueFd;

using ssh::equals;
using ssh::stringSize;
using Reader = ssh::WireReader;

Error malformed(std::string_view what) {
  return Error::New(ErrorKind::Signer, "malformed answer from the agent: " + std::string(what));
}

using Clock = Context::Clock;

// Waits until `fd` is ready for `events`, the context ends or the deadline
// passes. Polls in short slices so that a cancelled context ends it promptly.
Result<void> waitFor(int fd, short events, const Context& ctx, Clock::time_point deadline,
                     std::chrono::milliseconds timeout) {
  for (;;) {
    // The context is asked before the deadline, so its own error is returned when both have ended.
    if (auto err = ctx.Err()) return std::unexpected(*err);
    const auto now = Clock::now();
    if (now >= deadline) {
      return std::unexpected(Error::New(
          ErrorKind::Signer, "no answer within " + std::to_string(timeout.count()) + " ms"));
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    pollfd p{fd, events, 0};
    // One is added because the cast rounds down: with 0.4 ms left poll waits 1 ms instead of
    // returning at once and spinning. With 3000 ms left it waits 50, so a cancelled context is
    // noticed after about 50 ms at the latest.
    const int n =
        ::poll(&p, 1, static_cast<int>(std::clamp<std::int64_t>(left.count() + 1, 1, 50)));
    // EINTR and a slice that ran out (n == 0) both go round again to the checks at the top.
    if (n < 0 && errno != EINTR)
      return std::unexpected(Error::New(ErrorKind::Signer, std::strerror(errno)));
    // An error or hang-up on the socket also counts as ready; the caller's next call on it then
    // reports the cause.
    if (n > 0) return {};
  }
}

}  // namespace

std::vector<std::uint8_t> frame(std::span<const std::uint8_t> body) {
  // A framed message has the shape of an SSH string, a uint32 length and then the bytes, so
  // writing the body as one string frames it. The one-byte identities request becomes 00 00 00 01
  // 0b.
  std::vector<std::uint8_t> out(stringSize(body.size()));
  ssh::WireWriter w(out);
  w.string(body);
  return out;
}

std::vector<std::uint8_t> identitiesRequest() {
  const std::uint8_t body[] = {kRequestIdentities};
  return frame(body);
}

std::vector<std::uint8_t> signRequest(std::span<const std::uint8_t> blob,
                                      std::span<const std::uint8_t> data) {
  // The type byte, the two strings and the uint32 flags. For a 51-byte blob and 32 bytes of data
  // that is 1 + 55 + 36 + 4 = 96, and the buffer takes 100 with the message's own length in front.
  const std::size_t bodySize = 1 + stringSize(blob.size()) + stringSize(data.size()) + 4;
  std::vector<std::uint8_t> out(stringSize(bodySize));
  ssh::WireWriter w(out);
  w.u32(static_cast<std::uint32_t>(bodySize));
  w.u8(kSignRequest);
  w.string(blob);
  w.string(data);
  w.u32(0);  // no flags: they choose RSA hashes only
  return out;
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
  // `count` is at most an eighth of the bytes left, so 40 bytes reserve room for 5 keys at the
  // most.
  keys.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::span<const std::uint8_t> blob;
    std::span<const std::uint8_t> comment;
    if (!r.string(blob) || !r.string(comment)) {
      return std::unexpected(malformed("key " + std::to_string(i + 1) + " is cut short"));
    }
    // The spans own nothing, so their bytes are copied here and the identities can outlive `body`.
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
    // A refusal is a successful parse, not an error: callers have to look at `refused` before they
    // use `sig`, which stays all zero here.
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
  // The signature string holds two strings of its own, the format name and the raw bytes, so a
  // second reader runs over it and must also end with nothing left.
  Reader s(signature);
  std::span<const std::uint8_t> format;
  std::span<const std::uint8_t> bytes;
  if (!s.string(format) || !s.string(bytes) || s.left() != 0) {
    return std::unexpected(malformed("signature blob cut short or followed by bytes"));
  }
  if (!equals(format, kEd25519)) return std::unexpected(malformed("not an ssh-ed25519 signature"));
  // Has to come before the copy, which writes as many bytes as the agent sent into an array of 64.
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
  // The type is compared before the key is read, since blobs of other types carry different fields
  // after it. The size test also guards the copy into the 32-byte array below.
  if (!r.string(type) || !equals(type, kEd25519) || !r.string(key) || key.size() != 32 ||
      r.left() != 0) {
    return std::nullopt;
  }
  std::array<std::uint8_t, 32> out{};
  std::copy(key.begin(), key.end(), out.begin());
  return out;
}

std::vector<std::uint8_t> ed25519Blob(std::span<const std::uint8_t, 32> key) {
  // The name takes 4 + 11 bytes and the key 4 + 32, which makes 51.
  std::vector<std::uint8_t> blob(stringSize(kEd25519.size()) + stringSize(key.size()));
  ssh::WireWriter w(blob);
  w.string(kEd25519);
  w.string(std::span<const std::uint8_t>(key));
  return blob;
}

std::string fingerprint(std::span<const std::uint8_t> blob) {
  ensureSodium();
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> hash{};
  crypto_hash_sha256(hash.data(), blob.data(), blob.size());
  constexpr int variant = sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
  // The macro counts the terminating zero too: 32 hash bytes give 43 characters and a length of
  // 44. The resize below drops that zero from the string.
  std::string b64(sodium_base64_ENCODED_LEN(hash.size(), variant), '\0');
  sodium_bin2base64(b64.data(), b64.size(), hash.data(), hash.size(), variant);
  b64.resize(std::strlen(b64.c_str()));
  return "SHA256:" + b64;
}

namespace {

// A connection to the agent at `socket`, made within `deadline`.
Result<UniqueFd> connectTo(const Context& ctx, const std::string& socket,
                           Clock::time_point deadline, std::chrono::milliseconds timeout) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // `>=` keeps one byte of sun_path for the terminating zero, which the zeroed struct supplies. On
  // Linux, where sun_path has 108 bytes, the longest path is 107.
  if (socket.size() >= sizeof addr.sun_path) {
    return std::unexpected(
        Error::New(ErrorKind::Signer, "agent socket path is too long: " + socket));
  }
  std::memcpy(addr.sun_path, socket.data(), socket.size());
  // Non-blocking, so that no call on the socket can hold the thread past the deadline or a
  // cancelled context; close-on-exec keeps the connection out of programs the process starts.
  UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.valid()) return std::unexpected(Error::New(ErrorKind::Signer, std::strerror(errno)));
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EAGAIN && errno != EINPROGRESS) {
      return std::unexpected(Error::New(
          ErrorKind::Signer, "no agent at " + socket + ": " + std::string(std::strerror(errno))));
    }
    if (auto w = waitFor(s.get(), POLLOUT, ctx, deadline, timeout); !w)
      return std::unexpected(w.error());
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      return std::unexpected(
          Error::New(ErrorKind::Signer, "no agent at " + socket + ": " + std::strerror(err)));
    }
  }
  return s;
}

Result<void> sendAll(int fd, std::span<const std::uint8_t> request, const Context& ctx,
                     Clock::time_point deadline, std::chrono::milliseconds timeout) {
  while (!request.empty()) {
    // Without MSG_NOSIGNAL, writing to an agent that has hung up would raise SIGPIPE and by
    // default end the process; with it send fails with EPIPE and takes the error branch.
    const ssize_t n = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (n > 0) {
      // A send may take only part of the request, so the loop goes on with the rest.
      request = request.subspan(static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (auto w = waitFor(fd, POLLOUT, ctx, deadline, timeout); !w) return w;
    } else {
      return std::unexpected(Error::New(
          ErrorKind::Signer, "cannot write to the agent: " + std::string(std::strerror(errno))));
    }
  }
  return {};
}

Result<void> readExactly(int fd, std::span<std::uint8_t> into, const Context& ctx,
                         Clock::time_point deadline, std::chrono::milliseconds timeout) {
  while (!into.empty()) {
    const ssize_t n = ::recv(fd, into.data(), into.size(), 0);
    if (n > 0) {
      into = into.subspan(static_cast<std::size_t>(n));
    } else if (n == 0) {
      // End of stream leaves errno unset, so it is told apart before errno is looked at. It also
      // ends a message that was cut off midway.
      return std::unexpected(
          Error::New(ErrorKind::Signer, "the agent closed the connection without an answer"));
    } else if (errno == EAGAIN || errno == EINTR) {
      if (auto w = waitFor(fd, POLLIN, ctx, deadline, timeout); !w) return w;
    } else {
      return std::unexpected(Error::New(
          ErrorKind::Signer, "cannot read from the agent: " + std::string(std::strerror(errno))));
    }
  }
  return {};
}

// One answer's body, its length checked before anything more is read.
Result<std::vector<std::uint8_t>> readMessage(int fd, const Context& ctx,
                                              Clock::time_point deadline,
                                              std::chrono::milliseconds timeout) {
  std::array<std::uint8_t, 4> length{};
  if (auto r = readExactly(fd, length, ctx, deadline, timeout); !r)
    return std::unexpected(r.error());
  std::uint32_t n = 0;
  (void)Reader(length).u32(n);
  // A body needs at least its type byte. The upper bound, 262144 bytes, also caps the allocation
  // below, which a uint32 length could otherwise drive to nearly 4 GiB.
  if (n == 0 || n > kMaxMessage) {
    return std::unexpected(malformed("a message of " + std::to_string(n) + " bytes"));
  }
  std::vector<std::uint8_t> body(n);
  if (auto r = readExactly(fd, body, ctx, deadline, timeout); !r) return std::unexpected(r.error());
  return body;
}

Clock::time_point deadlineOf(const Context& ctx, std::chrono::milliseconds timeout) {
  // The earlier of the time-out and the context's own end wins: with a time-out of 3 s and a
  // context that ends in 1 s, the deadline is 1 s from now.
  auto deadline = Clock::now() + timeout;
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  return deadline;
}

}  // namespace

Result<std::vector<std::uint8_t>> exchange(const Context& ctx, const std::string& socket,
                                           std::span<const std::uint8_t> request,
                                           std::chrono::milliseconds timeout) {
  // Taken once, so connecting, sending and reading share a single time-out instead of getting one
  // each.
  const auto deadline = deadlineOf(ctx, timeout);
  // Connecting, sending and reading can all succeed without entering `waitFor`, so a context that
  // has already ended is caught here, before a socket is opened.
  if (auto err = ctx.Err()) return std::unexpected(*err);
  auto s = connectTo(ctx, socket, deadline, timeout);
  if (!s) return std::unexpected(s.error());
  if (auto r = sendAll(s->get(), request, ctx, deadline, timeout); !r)
    return std::unexpected(r.error());
  return readMessage(s->get(), ctx, deadline, timeout);
}

Result<void> exchangeMany(const Context& ctx, const std::string& socket,
                          std::span<const std::uint8_t> requests, std::size_t count,
                          std::chrono::milliseconds timeout,
                          std::vector<std::vector<std::uint8_t>>& answers) {
  auto deadline = deadlineOf(ctx, timeout);
  if (auto err = ctx.Err()) return std::unexpected(*err);
  auto s = connectTo(ctx, socket, deadline, timeout);
  if (!s) return std::unexpected(s.error());
  if (auto r = sendAll(s->get(), requests, ctx, deadline, timeout); !r) return r;
  // `answers` has to come in empty: entries already in it count towards `count`, and that many
  // answers would be left unread.
  while (answers.size() < count) {
    // Each answer within the time-out of the one before, as one exchange's.
    deadline = deadlineOf(ctx, timeout);
    auto body = readMessage(s->get(), ctx, deadline, timeout);
    if (!body) return std::unexpected(body.error());
    answers.push_back(std::move(*body));
  }
  return {};
}

}  // namespace trelm::detail::agent
