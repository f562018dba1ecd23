// SPDX-License-Identifier: Apache-2.0
#pragma once

// The service's side of one connection, as httplib reads and writes it: a
// buffered non-blocking socket whose reads share one deadline for a whole
// request (its head and its body), so a client that trickles bytes cannot
// hold a worker for longer than that, however often it sends.

#include <httplib.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <string>

namespace trelm::service {

class SocketStream final : public httplib::Stream {
 public:
  using Clock = std::chrono::steady_clock;

  /// `fd` stays owned by the caller. Each write may wait `writeTimeout` for
  /// the peer to take more bytes.
  SocketStream(int fd, std::chrono::milliseconds writeTimeout);

  /// Starts the next request on the connection: reads fail once `deadline`
  /// has passed. Bytes already received are kept.
  void SetReadDeadline(Clock::time_point deadline) { readDeadline = deadline; }

  /// Whether bytes of a further request have been received already.
  [[nodiscard]] bool HasBuffered() const { return bufferBegin < bufferEnd; }

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return fd; }

 private:
  // Waits until the socket is ready for `events` or the time runs out.
  bool waitFor(short events, Clock::time_point until) const;

  int fd;
  std::chrono::milliseconds writeTimeout;
  Clock::time_point readDeadline;
  std::array<char, 4096> buffer{};
  std::size_t bufferBegin = 0;
  std::size_t bufferEnd = 0;
};

}  // namespace trelm::service
