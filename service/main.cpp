// SPDX-License-Identifier: Apache-2.0
// trelm-devserver: a local assertion service for development, tests and
// benchmarks. It stores signed assertions in SQLite, checks every submission
// (decoding, validation, signature), and answers queries and health checks.

#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "server.hpp"

namespace {

// Runs the service from the command line: the arguments become ServerOptions, the server is
// started with them, and the main thread then waits until a stop signal arrives or the server is
// found to have stopped. The small parsers only report success or failure; parseArgs words the
// complaint, and main adds this usage text and ends the run. Signals are blocked before the server
// starts, and its address is printed after that, once it is known. The limits quoted in the text
// are written out by hand, so a change to one in the code must be repeated here.
constexpr const char* kUsage =
    "Usage: trelm-devserver [--listen HOST:PORT] [--db PATH] [--sync full|normal]\n"
    "                       [--max-connections N] [--max-connections-per-address N]\n"
    "                       [--answer-delay DURATION] [--quiet] [--help]\n"
    "\n"
    "A local assertion service: POST /v1/assert, GET /v1/query, GET /v1/health.\n"
    "\n"
    "  --listen HOST:PORT   address to listen on (default 127.0.0.1:3000); port 0\n"
    "                       picks a free port. The bound address is printed as\n"
    "                       \"listening on http://HOST:PORT\".\n"
    "  --db PATH            SQLite database file (default: a private file in the\n"
    "                       temporary directory, removed on exit)\n"
    "  --sync full|normal   when a submission to the --db file is answered: full\n"
    "                       (the default) once it is on stable storage; normal\n"
    "                       once it is in the write-ahead log, which a power loss\n"
    "                       or an operating system crash can undo (for\n"
    "                       measurements only)\n"
    "  --max-connections N  connections open at once (default 4096)\n"
    "  --max-connections-per-address N\n"
    "                       connections open at once from one client address\n"
    "                       (default 1024). At either cap a new connection\n"
    "                       first closes the connection idle longest (of that\n"
    "                       address, for its cap); with none idle it is\n"
    "                       answered 503 TOO_MANY_CONNECTIONS and closed\n"
    "  --answer-delay DURATION\n"
    "                       a test aid: hold every answer this long (as 200ms,\n"
    "                       1.5s) before sending it, as a distant service\n"
    "                       would; held answers hold no worker thread\n"
    "  --quiet              no request log on standard error\n"
    "  --help               this text\n"
    "\n"
    "A claim is keyed by the hash of its signed fields. Submitting a claim that\n"
    "is stored already answers 200 \"exists\"; a signature by an agent that had\n"
    "not signed it yet is added to it. An answer of 201 or 200 to a submission\n"
    "means the claim is committed to the --db file and, with --sync full, on\n"
    "stable storage: it survives the service being killed, a power loss and an\n"
    "operating system crash.\n"
    "\n"
    "A query answers at most its limit of records (default 100, at most 1000) and\n"
    "at most 4 MiB of them: a page ends early, with \"has_more\" true, before the\n"
    "record that would take it past 4 MiB (a single larger record is still\n"
    "answered). \"has_more\" is true whenever \"total_count\" counts more matches\n"
    "than the page holds.\n"
    "\n"
    "SIGINT or SIGTERM: the service stops accepting connections, answers the\n"
    "requests it has received whole, gives requests still arriving 0.75 s,\n"
    "closes every other connection and exits within 2 s, whatever the clients\n"
    "do. Every submission answered as stored is committed.\n"
    "\n"
    "Limits: a request head may have 64 KiB and a body 1 MiB, sent with\n"
    "Content-Length (a chunked body is refused, 411); a head is refused (400)\n"
    "for white space before a colon, a folded line, a NUL or other control\n"
    "byte, a CR or LF not in CRLF, or more than one Content-Length, and bytes\n"
    "that cannot begin a request (a TLS handshake) are refused at once; a\n"
    "request refused before its body is read closes its connection. The head\n"
    "and body of a request must arrive within 10 s in all; an idle keep-alive\n"
    "connection is closed after 15 s; up to 256 complete requests are served\n"
    "at once, and a connection whose request is still arriving, or whose\n"
    "answer is still going out, holds no worker. An answer must be read\n"
    "within 5 s plus its size at 256 KiB/s, or it is dropped with its\n"
    "connection, and once 64 MiB of answers wait for clients that read\n"
    "slowly, further ones are dropped with their connections.\n"
    "The write-ahead log of the --db file is started over every 4 MB or so and\n"
    "stays under about 8 MB while queries overlap, unless another process keeps\n"
    "a read open on the file.\n";

// What parseArgs fills in. An option that is not given keeps the default that ServerOptions has
// for it; after a failed parse the fields may be partly changed.
struct Args {
  trelm::service::ServerOptions options;
  bool help = false;
};

// The whole text must be the number: "80x" stops short of the end and is refused. from_chars reads
// a minus sign into an int, hence the lower bound. 70000 is refused as well, but has been written
// to `port` by then, so the caller must not use `port` after a false.
bool parsePort(std::string_view text, int& port) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  return ec == std::errc() && end == text.data() + text.size() && port >= 0 && port <= 65535;
}

// HOST:PORT, with an IPv6 host in brackets ([::1]:3000).
bool parseListen(std::string_view text, std::string& host, int& port) {
  // The last colon is the one before the port, as an IPv6 host has colons of its own: [::1]:3000
  // splits into [::1] and 3000, and the host is kept as ::1, without its brackets.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = text.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  // Tested after the brackets are gone, so that "[]:3000" is refused like ":3000".
  if (h.empty() || !parsePort(text.substr(colon + 1), port)) return false;
  host = std::string(h);
  return true;
}

// A duration as a decimal number and a unit: 200ms, 1.5s, 0s.
bool parseDuration(std::string_view text, std::chrono::milliseconds& out) {
  double scale = 0;
  // "ms" has to be tried first: 200ms also ends in "s", and would be left as "200m", which is no
  // number.
  if (text.ends_with("ms")) {
    scale = 1;
    text.remove_suffix(2);
  } else if (text.ends_with("s")) {
    scale = 1000;
    text.remove_suffix(1);
  } else {
    return false;
  }
  // from_chars would also take a minus sign, "inf" or "nan" for a double; a leading digit rules
  // these out, and ".5s" with them.
  if (text.empty() || !(text.front() >= '0' && text.front() <= '9')) return false;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  const double ms = value * scale;
  // At most one hour, which also keeps the cast below within the range of the integer.
  if (!(ms >= 0 && ms <= 3'600'000)) return false;
  // The added half rounds to the nearest millisecond, as the cast drops the fraction: 0.5ms
  // becomes 1, 0.4ms becomes 0, and 1.5s is 1500.
  out = std::chrono::milliseconds(static_cast<std::int64_t>(ms + 0.5));
  return true;
}

// A minus sign does not parse into an unsigned type, so "-1" fails instead of wrapping to a huge
// count. Empty text and a number too large for size_t fail too, through `ec`.
bool parseCount(std::string_view value, std::size_t& n) {
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  return ec == std::errc() && end == value.data() + value.size() && n != 0;
}

// Reads the arguments from left to right and stops at the first bad one, with a message on
// standard error. A repeated option overrides the earlier one. --help does not end the loop, so a
// bad argument after it still fails the whole parse.
bool parseArgs(int argc, char** argv, Args& args) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string_view value;
    // Matches `name` in both spellings, "--db PATH" and "--db=PATH", and leaves the text in
    // `value`. The first form moves `i` on, so the value is not read as an option in the next
    // round. If the value is lacking, `i` stays put and the result is false; no later branch
    // matches either, and the last one reports the option by its name.
    const auto takesValue = [&](std::string_view name) {
      if (arg == name) {
        if (i + 1 >= argc) return false;
        value = argv[++i];
        return true;
      }
      // The character after the name must be "=", which keeps options with a common beginning
      // apart: in --max-connections-per-address=5 it is "-" when --max-connections is tried, so
      // the argument goes on to its own branch.
      if (arg.size() > name.size() && arg.substr(0, name.size()) == name &&
          arg[name.size()] == '=') {
        value = arg.substr(name.size() + 1);
        return true;
      }
      return false;
    };
    if (arg == "--help" || arg == "-h") {
      args.help = true;
    } else if (arg == "--quiet") {
      args.options.Quiet = true;
    } else if (takesValue("--listen")) {
      if (!parseListen(value, args.options.Host, args.options.Port)) {
        // A string_view carries a length and promises no terminator, so the length is passed as
        // the precision, which printf takes as an int.
        std::fprintf(stderr, "trelm-devserver: --listen wants HOST:PORT, got \"%.*s\"\n",
                     static_cast<int>(value.size()), value.data());
        return false;
      }
    } else if (takesValue("--sync")) {
      if (value == "full") {
        args.options.Sync = trelm::service::Durability::Full;
      } else if (value == "normal") {
        args.options.Sync = trelm::service::Durability::Normal;
      } else {
        std::fprintf(stderr, "trelm-devserver: --sync wants full or normal\n");
        return false;
      }
    } else if (takesValue("--max-connections")) {
      if (!parseCount(value, args.options.MaxConnections)) {
        std::fprintf(stderr, "trelm-devserver: --max-connections wants a positive number\n");
        return false;
      }
    } else if (takesValue("--max-connections-per-address")) {
      if (!parseCount(value, args.options.MaxConnectionsPerAddress)) {
        std::fprintf(stderr,
                     "trelm-devserver: --max-connections-per-address wants a positive number\n");
        return false;
      }
    } else if (takesValue("--answer-delay")) {
      if (!parseDuration(value, args.options.AnswerDelay)) {
        std::fprintf(stderr,
                     "trelm-devserver: --answer-delay wants a duration such as 200ms or 1.5s\n");
        return false;
      }
    } else if (takesValue("--db")) {
      // Both "--db=" and an empty argument after --db get this far, since takesValue accepts an
      // empty value.
      if (value.empty()) {
        std::fprintf(stderr, "trelm-devserver: --db wants a file path\n");
        return false;
      }
      args.options.DatabasePath = std::string(value);
    } else {
      std::fprintf(stderr, "trelm-devserver: unknown or incomplete argument \"%s\"\n", argv[i]);
      return false;
    }
  }
  return true;
}

}  // namespace

// Exits with 0 after --help or a stop signal, 1 when the service cannot start or ends by itself,
// and 2 for bad arguments.
int main(int argc, char** argv) {
  Args args;
  if (!parseArgs(argc, argv, args)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (args.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }

  // Workers share a few malloc arenas. By default glibc gives each thread
  // an arena of its own and keeps what a thread freed there for that thread,
  // so that every worker ever handed a large page or body would keep that
  // memory; shared arenas reuse it among them.
  mallopt(M_ARENA_MAX, 4);

  // Blocked before any thread starts, so every worker inherits the mask and
  // the signals reach only the sigtimedwait below, never a handler.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // pthread_sigmask returns the error number and does not set errno, so the message is made from
  // `err`.
  if (const int err = pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr); err != 0) {
    std::fprintf(stderr, "trelm-devserver: cannot block signals: %s\n", std::strerror(err));
    return 1;
  }

  auto server = trelm::service::Server::Start(args.options);
  if (!server) {
    std::fprintf(stderr, "trelm-devserver: %s\n", server.error().Message().c_str());
    return 1;
  }
  // With port 0 the real port is not known until Start has bound it, so the address comes from the
  // server and not from the options.
  std::printf("listening on %s\n", (*server)->BaseURL().c_str());
  // Standard output is buffered in full when it is a pipe or a file; without the flush a program
  // that waits for this line would not see it while the service runs.
  std::fflush(stdout);

  // Woken by a stop signal, or every quarter second to notice a server that
  // stopped by itself.
  const timespec tick{0, 250'000'000};
  int status = 0;
  for (;;) {
    const int sig = sigtimedwait(&stopSignals, nullptr, &tick);
    if (sig == SIGINT || sig == SIGTERM) break;
    // EAGAIN is the tick running out and EINTR an interruption by some other signal. Both are
    // ordinary and go on to the check of Running; any other error would come back at once on each
    // round, so it ends the loop.
    if (sig < 0 && errno != EAGAIN && errno != EINTR) {
      std::fprintf(stderr, "trelm-devserver: waiting for signals failed: %s\n",
                   std::strerror(errno));
      status = 1;
      break;
    }
    if (!(*server)->Running()) {
      std::fprintf(stderr, "trelm-devserver: the server stopped accepting connections\n");
      status = 1;
      break;
    }
  }
  (*server)->Stop();
  // Reached from every way out of the loop, after Stop. --quiet silences this line but not the
  // error messages above, and `status` still tells a failure from a requested stop.
  if (!args.options.Quiet) std::fprintf(stderr, "trelm-devserver: stopped\n");
  return status;
}
