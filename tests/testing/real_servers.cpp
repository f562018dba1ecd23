// SPDX-License-Identifier: Apache-2.0
#include "testing/real_servers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

namespace trelm::testing {
namespace {

using namespace std::chrono_literals;

// Runs real programs for tests to talk to: openssl makes a short-lived CA with a server and a
// client certificate, and nginx and tinyproxy run as child processes on loopback ports. Each
// proxy's constructor picks its ports, writes a configuration into the caller's directory, starts
// the child and waits for the ports to accept; `started` holds the outcome. Logs are read back
// from that directory, so it has to outlive the proxy object.
bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// Keeps the shell from splitting or expanding a path with spaces or special characters. The path
// must not contain a single quote, which would end the quoting early.
std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// The temporary stream closes at the end of the statement, so the file is complete before a
// program is started that reads it.
void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The program's path: nginx lives in /usr/sbin, which is not on every
// user's PATH.
std::string program(const std::string& name) {
  for (const char* d : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
    if (::access((d + name).c_str(), X_OK) == 0) return d + name;
  }
  return name;  // left to PATH
}

}  // namespace

TempDir::TempDir(const std::string& prefix) {
  std::string templ = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces the six X's in place, which is why it gets a writable string. On failure
  // `path` stays empty, and the destructor then removes nothing.
  if (::mkdtemp(templ.data()) != nullptr) path = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports a failed removal through `ec` instead of throwing from a
  // destructor.
  if (!path.empty()) std::filesystem::remove_all(path, ec);
}

// Binding to port 0 makes the kernel pick an unused port, which getsockname then reads back. The
// socket is closed again so that the program to be started can bind the port itself. Returns 0 on
// failure.
std::uint16_t FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// Tries at least once, even with a zero timeout. Each try uses a new socket because POSIX leaves a
// socket's state unspecified after a failed connect.
bool WaitForPort(std::uint16_t port, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  do {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (up) return true;
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

// A file that cannot be opened gives an empty string, the same as an empty file, so a log that
// does not exist yet reads as having no lines.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::filesystem::path& output) {
  // Built before the fork, since allocating memory in the child is not async-signal-safe. The
  // pointers refer to the strings in `argv`, which stay alive until exec has replaced the child.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // O_CLOEXEC closes this descriptor at exec, but the copies dup2 makes as 1 and 2 do not inherit
  // the flag, so the program keeps its output.
  const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // Taken before the fork so the child can compare. If the parent died before prctl took effect,
  // no death signal would come, and the changed parent id is the only sign of it. Linux ties that
  // signal to the forking thread, so that thread has to live as long as the child is needed.
  const pid_t parent = ::getpid();
  pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  if (out >= 0) ::close(out);
}

ChildProcess::~ChildProcess() {
  // Covers a failed fork too, where `pid` is -1; passing that to kill would signal every process
  // the user may signal.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  // Allows 200 waits of 10 ms, about 2 s, for an orderly exit before SIGKILL. waitpid also
  // collects the exit status, so no zombie is left behind.
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
}

// With WNOHANG, waitpid returns 0 only while the child exists and has not ended.
bool ChildProcess::Running() const { return pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0; }

// `name` becomes part of file names and, unquoted, of the certificate subjects on the command
// line, so it must be free of spaces and shell characters. Different names let several CAs share
// one directory.
std::optional<TestPKI> TestPKI::Make(const std::filesystem::path& dir, const std::string& name) {
  TestPKI p;
  p.ca = dir / (name + "-ca.pem");
  p.serverCert = dir / (name + "-server.pem");
  p.serverKey = dir / (name + "-server.key");
  p.clientCert = dir / (name + "-client.pem");
  p.clientKey = dir / (name + "-client.key");
  const auto caKey = dir / (name + "-ca.key");
  const auto serverExt = dir / (name + "-server.ext");
  const auto clientExt = dir / (name + "-client.ext");
  writeFile(serverExt,
            "subjectAltName=IP:127.0.0.1,IP:0.0.0.0,DNS:localhost\nbasicConstraints=CA:FALSE\n"
            "extendedKeyUsage=serverAuth\n");
  writeFile(clientExt, "basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n");
  // EC keys: made in milliseconds, where RSA keys take a while.
  const std::string newKey = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
  const std::string quiet = " >/dev/null 2>&1";
  // Makes a key and a signing request, then has the CA sign it. The extensions come from `ext` at
  // the signing step, because openssl does not take them over from the request by default.
  auto sign = [&](const std::filesystem::path& cert, const std::filesystem::path& key,
                  const std::string& cn, const std::filesystem::path& ext) {
    const auto csr = cert.string() + ".csr";
    return run("openssl req " + newKey + "-keyout " + quoted(key) + " -out '" + csr +
               "' -subj /CN=" + cn + quiet) &&
           run("openssl x509 -req -in '" + csr + "' -CA " + quoted(p.ca) + " -CAkey " +
               quoted(caKey) + " -CAcreateserial -days 2 -out " + quoted(cert) + " -extfile " +
               quoted(ext) + quiet);
  };
  // The CA comes first because both sign calls read its certificate and key. The first command to
  // fail skips the rest.
  if (!run("openssl req -x509 " + newKey + "-keyout " + quoted(caKey) + " -out " + quoted(p.ca) +
           " -days 2 -subj /CN=trelm-" + name + "-ca" + quiet) ||
      !sign(p.serverCert, p.serverKey, "localhost", serverExt) ||
      !sign(p.clientCert, p.clientKey, "trelm-" + name + "-client", clientExt)) {
    return std::nullopt;
  }
  return p;
}

// Two TLS servers share one certificate and one upstream; the one on `mtlsPort` also demands a
// client certificate signed by the test CA.
Nginx::Nginx(const std::filesystem::path& d, const TestPKI& pki, std::uint16_t upstreamPort)
    : dir(d), tlsPort(FreeLoopbackPort()), mtlsPort(FreeLoopbackPort()) {
  const std::string D = dir.string();
  const std::string upstream = "http://127.0.0.1:" + std::to_string(upstreamPort);
  const std::string tls = "    ssl_certificate " + pki.serverCert.string() +
                          ";\n    ssl_certificate_key " + pki.serverKey.string() + ";\n";
  const std::string location = "    location / { proxy_pass " + upstream + "; }\n";
  std::string conf;
  // In the foreground nginx stays the process that was forked, so Running and the destructor act
  // on nginx itself and not on a launcher that has already exited.
  conf += "daemon off;\n";
  // As root the workers would turn into "nobody"; as anyone else nginx keeps the user.
  if (::geteuid() == 0) conf += "user root;\n";
  conf += "pid " + D + "/nginx.pid;\nerror_log " + D + "/error.log warn;\nworker_processes 1;\n";
  // Each proxied request holds an upstream connection too: room for many
  // HTTP/2 streams of one client connection.
  conf += "events { worker_connections 1024; }\nhttp {\n";
  conf += "  log_format trelm '$request_method $request_uri $server_protocol $status';\n";
  // Writes the connection's serial number once per request: three requests over one reused
  // connection give three equal lines, while separate connections give different numbers.
  conf += "  log_format trelm_connection '$connection';\n";
  conf += "  access_log " + D + "/access.log trelm;\n";
  conf += "  access_log " + D + "/connections.log trelm_connection;\n";
  // nginx creates these directories at startup, and its built-in locations may not be writable for
  // an ordinary user.
  for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    conf += std::string("  ") + t + "_temp_path " + D + "/" + t + ";\n";
  }
  conf += "  server {\n    listen 127.0.0.1:" + std::to_string(tlsPort) + " ssl http2;\n" + tls +
          location + "  }\n";
  conf += "  server {\n    listen 127.0.0.1:" + std::to_string(mtlsPort) + " ssl http2;\n" + tls +
          "    ssl_client_certificate " + pki.ca.string() + ";\n    ssl_verify_client on;\n" +
          location + "  }\n}\n";
  writeFile(dir / "nginx.conf", conf);
  // -e names the error log nginx uses before it has read the configuration.
  process.emplace(std::vector<std::string>{program("nginx"), "-p", D, "-c", D + "/nginx.conf", "-e",
                                           D + "/error.log"},
                  dir / "nginx.out");
  // A port of 0 means none could be had, and waiting is then skipped. Running comes last: an open
  // port alone does not prove that this child is the one listening on it.
  started = tlsPort != 0 && mtlsPort != 0 && WaitForPort(tlsPort, 10s) &&
            WaitForPort(mtlsPort, 10s) && process->Running();
}

std::vector<std::string> Nginx::AccessLog() const {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(dir / "access.log"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> Nginx::ConnectionLog() const {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(dir / "connections.log"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Joins both sources because a program that fails before opening its log can only report on
// stderr.
std::string Nginx::StartupLog() const {
  return ReadFile(dir / "nginx.out") + ReadFile(dir / "error.log");
}

Tinyproxy::Tinyproxy(const std::filesystem::path& d) : dir(d), port(FreeLoopbackPort()) {
  const std::string D = dir.string();
  writeFile(dir / "tinyproxy.conf", "Port " + std::to_string(port) +
                                        "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
                                        "PidFile \"" +
                                        D + "/tinyproxy.pid\"\nLogFile \"" + D +
                                        "/tinyproxy.log\"\nLogLevel Connect\n");
  // -d keeps tinyproxy in the foreground, so that the child is the proxy itself and ends with this
  // object.
  process.emplace(std::vector<std::string>{program("tinyproxy"), "-d", "-c", D + "/tinyproxy.conf"},
                  dir / "tinyproxy.out");
  started = port != 0 && WaitForPort(port, 10s) && process->Running();
}

std::string Tinyproxy::URL() const { return "http://127.0.0.1:" + std::to_string(port); }

std::string Tinyproxy::Log() const {
  return ReadFile(dir / "tinyproxy.log") + ReadFile(dir / "tinyproxy.out");
}

}  // namespace trelm::testing
