// SPDX-License-Identifier: Apache-2.0
#pragma once

// The service's side of one request, as httplib reads and writes it: the
// request's bytes, read whole by the connection owner before a worker takes
// it, and the connection's socket for the answer. A write never waits: what
// the socket does not take at once is kept for the connection owner to send
// as the client reads it, and the bytes so kept are bounded in all, so
// clients that never read their answers cannot hold the service's memory.

#include <httplib.h>

#include <atomic>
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
  /// `fd` stays owned by the caller, and `request` and `rest` must outlive
  /// the stream. The answer's bytes that the socket does not take at once,
  /// and with `hold` all of them, are appended to `rest`, each counted in
  /// `stalled`; the caller sends them, and gives them back as they go.
  SocketStream(int fd, std::string_view request, std::string& rest, bool hold,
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
  std::string& rest;
  bool hold;
  StalledBytes& stalled;
};

}  // namespace trelm::service
