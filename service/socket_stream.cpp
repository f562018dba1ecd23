// SPDX-License-Identifier: Apache-2.0
#include "socket_stream.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace trelm::service {
namespace {

int millisecondsUntil(SocketStream::Clock::time_point until) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(until - SocketStream::Clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 60'000));
}

void addressOf(const sockaddr_storage& addr, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
    ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    port = ntohs(in.sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
    ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    port = ntohs(in6.sin6_port);
  }
  ip = text;
}

}  // namespace

SocketStream::SocketStream(int socket, std::chrono::milliseconds timeout)
    : fd(socket), writeTimeout(timeout), readDeadline(Clock::now()) {}

bool SocketStream::waitFor(short events, Clock::time_point until) const {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, millisecondsUntil(until));
    if (n > 0) return true;
    if (n == 0) {
      if (Clock::now() >= until) return false;
      continue;  // poll's millisecond rounding woke it early
    }
    if (errno != EINTR) return false;
  }
}

bool SocketStream::is_readable() const { return HasBuffered() || waitFor(POLLIN, readDeadline); }

bool SocketStream::is_writable() const { return waitFor(POLLOUT, Clock::now() + writeTimeout); }

ssize_t SocketStream::read(char* ptr, size_t size) {
  if (size == 0) return 0;
  if (!HasBuffered()) {
    bufferBegin = bufferEnd = 0;
    for (;;) {
      // The deadline holds even while bytes keep arriving.
      if (Clock::now() >= readDeadline) return -1;
      const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n >= 0) {
        if (n == 0) return 0;
        bufferEnd = static_cast<std::size_t>(n);
        break;
      }
      if (errno == EINTR) continue;
      if ((errno != EAGAIN && errno != EWOULDBLOCK) || !waitFor(POLLIN, readDeadline)) return -1;
    }
  }
  const std::size_t n = std::min(size, bufferEnd - bufferBegin);
  std::memcpy(ptr, buffer.data() + bufferBegin, n);
  bufferBegin += n;
  return static_cast<ssize_t>(n);
}

// httplib does not retry a short write, so all of it is written or the
// write fails.
ssize_t SocketStream::write(const char* ptr, size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::send(fd, ptr + done, size - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && is_writable()) continue;
    return -1;
  }
  return static_cast<ssize_t>(size);
}

void SocketStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) addressOf(addr, ip, port);
}

void SocketStream::get_local_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) addressOf(addr, ip, port);
}

}  // namespace trelm::service
