// SPDX-License-Identifier: Apache-2.0
#include "testing/scripted_server.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace trelm::testing {
namespace {

// Lowers only the letters A to Z, so the result does not depend on the locale and other bytes pass
// through unchanged. Header names and the Transfer-Encoding value are compared through it.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Strips spaces and tabs from both ends. The result is a view into the bytes of `s`, so it must be
// copied before those bytes move.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Reads more bytes into `buf`; false when the peer closed or the socket failed.
bool readMore(int fd, std::string& buf) {
  // Blocks until something arrives. One call may bring less than a request or more than one, so
  // callers loop and check `buf` themselves.
  std::array<char, 16384> chunk{};
  for (;;) {
    ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (n > 0) {
      buf.append(chunk.data(), static_cast<std::size_t>(n));
      return true;
    }
    // A signal that interrupts the call is not the end of the connection, so the read is tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

// Makes sure `buf` holds at least `n` bytes.
bool need(int fd, std::string& buf, std::size_t n) {
  // May leave more than `n` bytes in `buf`, because readMore takes whatever has arrived. The
  // surplus belongs to the next request.
  while (buf.size() < n) {
    if (!readMore(fd, buf)) return false;
  }
  return true;
}

// Reads one request from `buf` + the socket; what follows it stays in `buf`.
bool readRequest(int fd, std::string& buf, ScriptedRequest& req) {
  std::size_t headEnd;
  while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
    if (!readMore(fd, buf)) return false;
  }
  // `head` and the views cut from it point into `buf`, which may reallocate when more is read.
  // They are valid only until the body is read, so method, target and headers are copied out
  // first.
  std::string_view head(buf.data(), headEnd);
  std::size_t lineEnd = head.find("\r\n");
  std::string_view requestLine = head.substr(0, lineEnd);
  // The target lies between the first and the last space. In "GET /v1/query?limit=100 HTTP/1.1"
  // these are at 3 and 23, which gives the 19 characters from index 4. With one space both
  // searches find the same one, and the request is refused.
  auto sp1 = requestLine.find(' ');
  auto sp2 = requestLine.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  req.method = std::string(requestLine.substr(0, sp1));
  req.target = std::string(requestLine.substr(sp1 + 1, sp2 - sp1 - 1));
  // `head` stops before the blank line, so a request without headers has no line break in it.
  // `pos` then starts at the end and the loop is skipped.
  std::size_t pos = lineEnd == std::string_view::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    std::size_t e = head.find("\r\n", pos);
    if (e == std::string_view::npos) e = head.size();
    std::string_view line = head.substr(pos, e - pos);
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      req.headers.emplace_back(std::string(line.substr(0, colon)),
                               std::string(trim(line.substr(colon + 1))));
    }
    // For the last line `e` is head.size(), so this steps past the end and stops the loop.
    pos = e + 2;
  }

  // From here `consumed` is an offset into `buf`, not a pointer, so it stays right when readMore
  // makes `buf` grow. The 4 is the length of the "\r\n\r\n" after the headers.
  std::size_t consumed = headEnd + 4;
  // Chunked coding is looked at first, so a Content-Length sent beside it is not used. A request
  // with neither header has no body.
  if (auto te = req.Header("Transfer-Encoding"); te && lower(*te) == "chunked") {
    for (;;) {
      std::size_t e;
      while ((e = buf.find("\r\n", consumed)) == std::string::npos) {
        if (!readMore(fd, buf)) return false;
      }
      std::size_t size = 0;
      std::from_chars(buf.data() + consumed, buf.data() + e, size, 16);
      consumed = e + 2;
      if (size == 0) {
        // Trailers (none expected), then the final blank line.
        std::size_t end;
        while ((end = buf.find("\r\n", consumed)) == std::string::npos) {
          if (!readMore(fd, buf)) return false;
        }
        consumed = end + 2;
        break;
      }
      // A chunk is followed by its own line break, hence the 2. For "5\r\nhello\r\n" starting at
      // offset c, the size line ends at c+3, c+10 bytes are needed, and the next size line starts
      // at c+10.
      if (!need(fd, buf, consumed + size + 2)) return false;
      req.body.append(buf, consumed, size);
      consumed += size + 2;
    }
  } else if (auto cl = req.Header("Content-Length")) {
    std::size_t size = 0;
    std::from_chars(cl->data(), cl->data() + cl->size(), size);
    if (!need(fd, buf, consumed + size)) return false;
    req.body.assign(buf, consumed, size);
    consumed += size;
  }
  // `raw` keeps the chunk framing that `body` has lost. It must be copied before the erase, which
  // leaves just the bytes of a following request in `buf`.
  req.raw.assign(buf, 0, consumed);
  buf.erase(0, consumed);
  return true;
}

std::string_view reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

std::string statusLine(int status) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason(status)) + "\r\n";
}

// Bitwise CRC-32 as gzip uses it, lowest bit first. `0u - (crc & 1u)` is all ones when the low bit
// is set and zero otherwise, so the polynomial is mixed in without a branch. zlib's function of
// the same name is reached as `::crc32`.
std::uint32_t crc32(std::string_view data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (char ch : data) {
    crc ^= static_cast<unsigned char>(ch);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Least significant byte first, whatever the byte order of the machine: 0x01020304 is appended as
// 04 03 02 01.
void putLE32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFFu);
}

bool sameAddress(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_family == b.sin_family && a.sin_port == b.sin_port &&
         a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// The address of `fd` (or its peer's) if it is an IPv4 socket.
bool addressOf(int fd, bool peer, sockaddr_in& out) {
  socklen_t len = sizeof out;
  auto* sa = reinterpret_cast<sockaddr*>(&out);
  const int rc = peer ? ::getpeername(fd, sa, &len) : ::getsockname(fd, sa, &len);
  // The kernel reports the full length of the address even when it did not fit, so a longer one,
  // such as IPv6, fails the length check.
  return rc == 0 && len == sizeof out && out.sin_family == AF_INET;
}

// The descriptor, in this process, of the other end of the TCP connection
// `fd`, or -1.
int peerDescriptor(int fd) {
  // Walks the open descriptors of the process for a socket whose two addresses are those of `fd`
  // swapped: its local address is our remote one, and the reverse.
  sockaddr_in local{};
  sockaddr_in remote{};
  if (!addressOf(fd, false, local) || !addressOf(fd, true, remote)) return -1;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int found = -1;
  while (const dirent* e = ::readdir(d)) {
    int other = -1;
    const char* end = e->d_name + std::strlen(e->d_name);
    auto [p, ec] = std::from_chars(e->d_name, end, other);
    // Skips "." and "..", which are not numbers, then `fd` itself and the descriptor that the
    // directory listing uses.
    if (ec != std::errc() || p != end || other == fd || other == ::dirfd(d)) continue;
    sockaddr_in a{};
    sockaddr_in b{};
    if (addressOf(other, false, a) && addressOf(other, true, b) && sameAddress(a, remote) &&
        sameAddress(b, local)) {
      found = other;
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace

std::optional<std::string> ScriptedRequest::Header(std::string_view name) const {
  const std::string want = lower(name);
  for (const auto& [n, v] : headers) {
    if (lower(n) == want) return v;
  }
  return std::nullopt;
}

std::size_t ScriptedRequest::HeaderCount(std::string_view name) const {
  const std::string want = lower(name);
  return static_cast<std::size_t>(std::count_if(
      headers.begin(), headers.end(), [&](const auto& h) { return lower(h.first) == want; }));
}

std::vector<std::string> ScriptedRequest::HeaderNames() const {
  std::vector<std::string> names;
  for (const auto& h : headers) names.push_back(lower(h.first));
  return names;
}

bool ServerConnection::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would by
    // default end the whole test process. A send may take only part of the bytes, so the rest goes
    // round again.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void ServerConnection::Close() {
  ::shutdown(fd, SHUT_WR);  // FIN now; the socket itself is closed by its thread
  // Makes serve leave its loop once the handler returns, instead of waiting for another request.
  ended = true;
}

void ServerConnection::Reset() {
  // On with a timeout of zero: closing the socket drops unsent data and resets. The close comes
  // from serve after the handler returns, so the peer sees nothing before that.
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);  // close() then sends RST
  ended = true;
}

bool ServerConnection::WaitForPeerClose(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The time left is cut to whole milliseconds, so less than one counts as none. It is worked
    // out anew each round, so that interruptions and incoming data do not extend the wait.
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    // Bytes that arrive while waiting are read and thrown away, since the close can be seen only
    // behind them. A request sent in that time never reaches the handler.
    std::array<char, 4096> sink{};
    ssize_t n = ::recv(fd, sink.data(), sink.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;  // closed, reset, or stopped by the server
  }
}

bool ServerConnection::WaitUntilPeerHasRead(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // PeerHasRead is also false when there is no peer; this separate lookup lets that case end at
    // once instead of using up the timeout.
    if (peerDescriptor(fd) < 0) return false;
    if (PeerHasRead(fd)) return true;
    // Tested after the check, so even a zero timeout gets one look.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool PeerHasRead(int fd) {
  // Looked up afresh every time, as a descriptor closed meanwhile may be reused.
  const int peer = peerDescriptor(fd);
  if (peer < 0) return false;
  // Acknowledged means in the peer's receive queue or read from it; the
  // order of the two checks matters.
  int unacknowledged = -1;
  int unread = -1;
  // Were the unread count taken first, bytes could arrive just after it showed 0 and be
  // acknowledged before the second check, and both would pass with data still unread.
  return ::ioctl(fd, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0 &&
         ::ioctl(peer, FIONREAD, &unread) == 0 && unread == 0;
}

ScriptedServer::ScriptedServer(ScriptedHandler h) : handler(std::move(h)) {
  listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free one; getsockname below finds out which.
  addr.sin_port = 0;
  // The destructor does not run when the constructor throws, so the descriptor is closed by hand
  // here.
  if (::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd, 128) != 0) {
    ::close(listenFd);
    throw std::runtime_error(std::string("bind/listen: ") + std::strerror(errno));
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  // Started last, as the new thread uses `listenFd` and `handler` right away.
  acceptor = std::thread([this] { acceptLoop(); });
}

ScriptedServer::~ScriptedServer() {
  // Set before the sockets are shut down, so that threads woken by that find it true and leave.
  stopping = true;
  ::shutdown(listenFd, SHUT_RDWR);  // wakes accept()
  // Once the acceptor is gone, no connection can be added to `liveFds` or `workers`, so the lists
  // handled below are complete.
  acceptor.join();
  ::close(listenFd);
  std::vector<std::thread> toJoin;
  {
    std::lock_guard lock(mu);
    // Wakes workers blocked in a read or in WaitForPeerClose. A handler busy with something else
    // is waited for.
    for (int fd : liveFds) ::shutdown(fd, SHUT_RDWR);
    toJoin = std::move(workers);
  }
  // Joined without the lock, because each worker takes `mu` to remove its descriptor before it
  // ends. Holding it here would deadlock.
  for (auto& t : toJoin) t.join();
}

std::string ScriptedServer::URL() const { return "http://127.0.0.1:" + std::to_string(port); }

std::vector<ScriptedRequest> ScriptedServer::Requests() const {
  std::lock_guard lock(mu);
  return requests;
}

std::size_t ScriptedServer::RequestCount() const {
  std::lock_guard lock(mu);
  return requests.size();
}

void ScriptedServer::acceptLoop() {
  for (;;) {
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // Counted before the new value is used, so the first connection is number 1.
    std::size_t connection = ++accepted;
    std::lock_guard lock(mu);
    if (stopping) {
      ::close(fd);
      return;
    }
    liveFds.push_back(fd);
    workers.emplace_back([this, fd, connection] { serve(fd, connection); });
  }
}

void ScriptedServer::serve(int fd, std::size_t connection) {
  ServerConnection conn(fd);
  // Lives as long as the connection, so bytes read beyond one request are the start of the next.
  std::string buf;
  while (!stopping && !conn.Ended()) {
    ScriptedRequest req;
    if (!readRequest(fd, buf, req)) break;
    req.connection = connection;
    {
      std::lock_guard lock(mu);
      // Recorded before the handler runs, so a client that has its answer will find the request in
      // Requests().
      requests.push_back(req);
    }
    handler(req, conn);
  }
  {
    std::lock_guard lock(mu);
    // Removed before the close: the number may be reused as soon as it is closed, and the
    // destructor could then shut down an unrelated descriptor.
    liveFds.erase(std::remove(liveFds.begin(), liveFds.end(), fd), liveFds.end());
  }
  ::close(fd);
}

std::string HttpResponseBytes(int status, std::string_view body, std::string_view extraHeaders) {
  std::string out = statusLine(status);
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += extraHeaders;
  out += "\r\n";
  out += body;
  return out;
}

std::string ChunkedResponseBytes(int status, std::span<const std::string_view> chunks) {
  std::string out = statusLine(status);
  out += "Transfer-Encoding: chunked\r\n\r\n";
  for (auto c : chunks) {
    if (c.empty()) continue;  // an empty chunk would end the body
    // Sixteen hexadecimal digits hold any 64-bit size, so the conversion cannot run out of room. A
    // chunk of 26 bytes is announced as "1a".
    std::array<char, 16> hex{};
    auto [end, ec] = std::to_chars(hex.data(), hex.data() + hex.size(), c.size(), 16);
    (void)ec;
    out.append(hex.data(), end);
    out += "\r\n";
    out += c;
    out += "\r\n";
  }
  out += "0\r\n\r\n";
  return out;
}

std::string Gzip(std::string_view data) {
  // The length is passed because the literal contains zero bytes; without it the string would stop
  // after three.
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  std::string_view rest = data;
  do {
    // A stored block has a 16-bit length, so 70000 bytes become blocks of 65535 and 4465. Empty
    // data still passes once through the loop, giving the one final block that a stream must have.
    const std::size_t n = std::min<std::size_t>(rest.size(), 65535);
    const bool last = n == rest.size();
    out += static_cast<char>(last ? 1 : 0);  // BFINAL, BTYPE 00 (stored)
    out += static_cast<char>(n & 0xFFu);
    out += static_cast<char>((n >> 8) & 0xFFu);
    // The length is followed by its complement, low byte first in both. A final block of 5 bytes
    // starts 01 05 00 FA FF.
    out += static_cast<char>(~n & 0xFFu);
    out += static_cast<char>((~n >> 8) & 0xFFu);
    out.append(rest.substr(0, n));
    rest.remove_prefix(n);
    if (last) break;
  } while (true);
  putLE32(out, crc32(data));
  putLE32(out, static_cast<std::uint32_t>(data.size() & 0xFFFFFFFFu));
  return out;
}

std::string GzipOfZeros(std::size_t mebibytes) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const std::string zeros(kMiB, '\0');
  // One MiB deflated from an empty window and ended with a full flush: a
  // byte-aligned run of blocks that refers to nothing before it, so copies of
  // it in a row inflate to as many MiB. Then the final (empty) block.
  z_stream zs{};
  // Negative window bits select raw deflate with no zlib header or trailer, since the gzip header
  // and trailer are written by hand here.
  if (deflateInit2(&zs, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  std::string piece(deflateBound(&zs, kMiB) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
  zs.avail_in = static_cast<uInt>(kMiB);
  zs.next_out = reinterpret_cast<Bytef*>(piece.data());
  zs.avail_out = static_cast<uInt>(piece.size());
  deflate(&zs, Z_FULL_FLUSH);
  piece.resize(piece.size() - zs.avail_out);
  std::string last(64, '\0');
  zs.next_out = reinterpret_cast<Bytef*>(last.data());
  zs.avail_out = static_cast<uInt>(last.size());
  // All input was taken by the flush, so this adds only the end of the stream.
  deflate(&zs, Z_FINISH);
  last.resize(last.size() - zs.avail_out);
  deflateEnd(&zs);

  const uLong pieceCrc =
      ::crc32(0L, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(kMiB));
  uLong crc = ::crc32(0L, Z_NULL, 0);
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  out.reserve(out.size() + mebibytes * piece.size() + last.size() + 8);
  for (std::size_t i = 0; i < mebibytes; ++i) {
    out += piece;
    // Derives the checksum of the joined data from the two checksums and the length of the second
    // part, so the zeros are not gone through again for each MiB.
    crc = crc32_combine(crc, pieceCrc, static_cast<z_off_t>(kMiB));
  }
  out += last;
  putLE32(out, static_cast<std::uint32_t>(crc));
  // The gzip trailer holds the size modulo 2^32, so 4096 MiB is recorded as 0.
  putLE32(out, static_cast<std::uint32_t>((mebibytes * kMiB) & 0xFFFFFFFFu));
  return out;
}

ScriptedHandler Always(std::string response) {
  // The handler owns its copy of the response and only reads it, so connections on several threads
  // can share it. It does not end the connection, so further requests on it get the same answer.
  return [response = std::move(response)](const ScriptedRequest&, ServerConnection& c) {
    c.Write(response);
  };
}

}  // namespace trelm::testing
