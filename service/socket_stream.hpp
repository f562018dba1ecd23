// SPDX-License-Identifier: Apache-2.0
#pragma once

// The service's side of one request, as httplib reads and writes it: the
// request's bytes, read whole by the connection owner before a worker takes
// it, and the connection's socket for the answer. A write waits a bounded
// time for a client that does not read, and the bytes of answers waiting
// for such clients are bounded in all, so clients that never read their
// answers cannot hold the service's memory.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace trelm::service {

/// The bytes of answers that wait for their clients to read, in all.
class StalledBytes {
 public:
  explicit StalledBytes(std::size_t most) : limit(most) {}
  /// Takes `n` bytes unless that would cross the limit; the first waiting
  /// answer is always taken, whatever its size.
  [[nodiscard]] bool TryTake(std::size_t n);
  void Give(std::size_t n) { held.fetch_sub(n); }
  [[nodiscard]] std::size_t Held() const { return held.load(); }

 private:
  std::atomic<std::size_t> held{0};
  std::size_t limit;
};

class SocketStream final : public httplib::Stream {
 public:
  using Clock = std::chrono::steady_clock;

  /// `fd` stays owned by the caller, and `request` must outlive the stream.
  /// Each write may wait `writeTimeout` for the peer to take more bytes.
  SocketStream(int fd, std::string_view request, std::chrono::milliseconds writeTimeout,
               StalledBytes& stalled);

  /// The request bytes httplib has read.
  [[nodiscard]] std::size_t Consumed() const { return position; }

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return fd; }

 private:
  int fd;
  std::string_view request;
  std::size_t position = 0;
  std::chrono::milliseconds writeTimeout;
  StalledBytes& stalled;
};

}  // namespace trelm::service
