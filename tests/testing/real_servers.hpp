// SPDX-License-Identifier: Apache-2.0
// Real servers from Debian packages for the tests, each started on loopback
// ports in a temporary directory of its own, with its own configuration,
// pid file and logs, and stopped with the test: nginx (TLS, HTTP/2) and
// tinyproxy. Also a test CA made at run time with the openssl program.

#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace trelm::testing {

/// A fresh directory, removed with everything in it.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& Path() const { return path; }

 private:
  std::filesystem::path path;
};

/// A port on 127.0.0.1 that was free a moment ago.
[[nodiscard]] std::uint16_t FreeLoopbackPort();

/// Whether something accepts connections on 127.0.0.1:`port` within `timeout`.
[[nodiscard]] bool WaitForPort(std::uint16_t port, std::chrono::milliseconds timeout);

/// The whole of a file; empty when it cannot be read.
[[nodiscard]] std::string ReadFile(const std::filesystem::path& path);

/// A program run in the background, its output in a file; stopped with
/// SIGTERM (and killed if the test process dies first).
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& output);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  [[nodiscard]] bool Running() const;

 private:
  pid_t pid = -1;
};

/// A CA, a server certificate for 127.0.0.1, 0.0.0.0 and localhost, and a
/// client certificate, all signed by the CA (PEM files in `dir`).
struct TestPKI {
  std::filesystem::path ca, serverCert, serverKey, clientCert, clientKey;
  /// Made with `openssl` in `dir` under `name`; nothing when that fails.
  [[nodiscard]] static std::optional<TestPKI> Make(const std::filesystem::path& dir,
                                                   const std::string& name = "test");
};

/// nginx in front of an HTTP service on 127.0.0.1: one TLS port with HTTP/2,
/// and one that also demands a client certificate of the CA. Its access log
/// has one line per request: "METHOD URI PROTOCOL STATUS".
class Nginx {
 public:
  /// Nothing when nginx does not start; the reason is in `StartupLog`.
  Nginx(const std::filesystem::path& dir, const TestPKI& pki, std::uint16_t upstreamPort);
  [[nodiscard]] bool Started() const { return started; }
  [[nodiscard]] std::uint16_t TLSPort() const { return tlsPort; }
  [[nodiscard]] std::uint16_t MutualTLSPort() const { return mtlsPort; }
  [[nodiscard]] std::vector<std::string> AccessLog() const;
  /// One line per request, as the access log: the serial number of the
  /// client connection it came on.
  [[nodiscard]] std::vector<std::string> ConnectionLog() const;
  [[nodiscard]] std::string StartupLog() const;

 private:
  std::filesystem::path dir;
  std::uint16_t tlsPort = 0;
  std::uint16_t mtlsPort = 0;
  std::optional<ChildProcess> process;
  bool started = false;
};

/// tinyproxy on 127.0.0.1, logging every connection and request.
class Tinyproxy {
 public:
  explicit Tinyproxy(const std::filesystem::path& dir);
  [[nodiscard]] bool Started() const { return started; }
  [[nodiscard]] std::uint16_t Port() const { return port; }
  /// "http://127.0.0.1:<port>".
  [[nodiscard]] std::string URL() const;
  [[nodiscard]] std::string Log() const;

 private:
  std::filesystem::path dir;
  std::uint16_t port = 0;
  std::optional<ChildProcess> process;
  bool started = false;
};

}  // namespace trelm::testing
