// SPDX-License-Identifier: Apache-2.0
#include "socket_stream.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace trelm::service {
namespace {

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

bool StalledBytes::TryTake(std::size_t n) {
  std::size_t now = held.load();
  do {
    if (now != 0 && now + n > limit) return false;
  } while (!held.compare_exchange_weak(now, now + n));
  return true;
}

SocketStream::SocketStream(int socket, std::string_view bytes, std::string& r, bool h,
                           StalledBytes& s)
    : fd(socket), request(bytes), rest(r), hold(h), stalled(s) {}

bool SocketStream::is_readable() const { return position < request.size(); }

// Writing never waits, so the stream can always take more.
bool SocketStream::is_writable() const { return true; }

// The whole request is here already: reading never waits.
ssize_t SocketStream::read(char* ptr, size_t size) {
  const std::size_t n = std::min(size, request.size() - position);
  std::memcpy(ptr, request.data() + position, n);
  position += n;
  return static_cast<ssize_t>(n);
}

// httplib does not retry a short write, so all of it is taken or the write
// fails. What the socket does not take now is kept, after what was kept
// before, and counts as stalled; past the limit of all stalled bytes the
// write fails at once and the connection is closed.
ssize_t SocketStream::write(const char* ptr, size_t size) {
  std::size_t done = 0;
  while (!hold && rest.empty() && done < size) {
    const ssize_t n = ::send(fd, ptr + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    } else {
      return -1;
    }
  }
  if (done < size) {
    if (!stalled.TryTake(size - done)) return -1;
    rest.append(ptr + done, size - done);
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
