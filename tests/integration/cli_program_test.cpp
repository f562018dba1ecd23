// SPDX-License-Identifier: Apache-2.0
// The trelm program against scripted servers: Ctrl-C by real signals while
// a deliberately slow server holds the calls (the results file, the exit
// status and what the server received), --resume after it, the --dry-run
// body against the body really sent, health's exit status, the query cap,
// the service's words shown escaped (the hash assert prints, every cell of
// the query table), verify's verdict on records with several signatures,
// and the program's threads while 256 calls are in flight.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "service/server.hpp"
#include "testing/scripted_server.hpp"
#include "testing/signers.hpp"
#include "trelm/trelm.hpp"
// The bulk run through faults needs the fault-injecting proxy, which comes
// with the library's retries.
#if __has_include("testing/fault_server.hpp")
#include <map>
#include <set>

#include "testing/fault_server.hpp"
#define TRELM_CLI_FAULT_SERVER 1
#endif

extern char** environ;

namespace trelm {
namespace {

using ::testing::HasSubstr;
using testing::HttpResponseBytes;
using ::testing::Not;
using testing::ScriptedRequest;
using testing::ScriptedServer;
using testing::ServerConnection;

const std::string kTrelm = TRELM_BINARY_DIR "/bin/trelm";
const std::string kSource(64, '0');

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// A scratch directory with a key file, removed afterwards.
class Scratch {
 public:
  Scratch() {
    char tmpl[] = "/tmp/trelm-cli-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  ~Scratch() { std::filesystem::remove_all(dir); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  [[nodiscard]] std::string path(const std::string& name) const { return dir + "/" + name; }

 private:
  std::string dir;
};

// One run of the program with its output in files; stdin from `input`.
class Program {
 public:
  Program(const Scratch& s, const std::vector<std::string>& args, const std::string& input = "")
      : out(s.path("out." + std::to_string(++runs))), err(s.path("err." + std::to_string(runs))) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input.empty() ? "/dev/null" : input.c_str(),
                                     O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGPIPE}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> argv{const_cast<char*>(kTrelm.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid, kTrelm.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
      pid = -1;
      ADD_FAILURE() << "cannot run " << kTrelm;
    }
  }
  ~Program() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  void signal(int sig) const { ::kill(pid, sig); }
  [[nodiscard]] pid_t id() const { return pid; }

  // The exit status; -1 when the program did not end within `limit` (it
  // is killed then) or ended by a signal.
  int wait(std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        pid = -1;
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Waits (at most a minute) until standard error holds `text`.
  bool waitForStderr(const std::string& text) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (slurp(err).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  [[nodiscard]] std::string stdoutText() const { return slurp(out); }
  [[nodiscard]] std::string stderrText() const { return slurp(err); }

 private:
  static inline int runs = 0;
  std::string out;
  std::string err;
  pid_t pid = -1;
};

// Answers every submission only once the test opens the gate.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mu);
      opened = true;
    }
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return opened; });
  }

 private:
  std::mutex mu;
  std::condition_variable cv;
  bool opened = false;
};

std::string subjectOf(const ScriptedRequest& r) {
  static const std::regex re("\"subject\":\"([^\"]*)\"");
  std::smatch m;
  return std::regex_search(r.body, m, re) ? m[1].str() : std::string();
}

void waitForRequests(const ScriptedServer& server, std::size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (server.RequestCount() < n && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(server.RequestCount(), n);
}

class CliProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    Program keygen(scratch, {"keygen", "-o", key()});
    ASSERT_EQ(keygen.wait(), 0) << keygen.stderrText();
    std::ofstream in(input());
    for (int i = 1; i <= 60; ++i) {
      in << R"({"subject":"line)" << i
         << R"(","predicate":"p","object":{"type":"Number","value":1},)"
         << R"("confidence":1,"source_hash":")" << kSource << "\"}\n";
    }
  }
  void TearDown() override { gate.open(); }

  [[nodiscard]] std::string key() const { return scratch.path("agent.key"); }
  [[nodiscard]] std::string input() const { return scratch.path("in.jsonl"); }
  [[nodiscard]] std::string results() const { return scratch.path("results.jsonl"); }

  // A server that stores each submission once the gate is open. It lives
  // until after TearDown has opened the gate, so its threads can end.
  ScriptedServer* slowServer() {
    slow = std::make_unique<ScriptedServer>([this](const ScriptedRequest&, ServerConnection& c) {
      gate.wait();
      c.Write(HttpResponseBytes(
          201, R"({"hash":")" + std::string(64, 'a') + R"(","status":"created"})"));
    });
    return slow.get();
  }

  std::vector<std::string> bulkArgs(const ScriptedServer& to, int jobs) const {
    return {"--url",
            to.URL(),
            "--key",
            key(),
            "assert",
            "--input",
            input(),
            "--results",
            results(),
            "--jobs",
            std::to_string(jobs)};
  }

  Scratch scratch;
  Gate gate;
  std::unique_ptr<ScriptedServer> slow;
};

// The whole input is read at once (60 lines, well inside the read window),
// so only the interrupt can keep the queued lines from being sent.
TEST_F(CliProgram, FirstInterruptAfterTheInputIsReadSendsNoMoreAndResumeFinishes) {
  auto* server = slowServer();
  Program run(scratch, bulkArgs(*server, 2));
  waitForRequests(*server, 2);
  run.signal(SIGINT);
  ASSERT_TRUE(run.waitForStderr("no more lines are sent")) << run.stderrText();
  gate.open();
  EXPECT_EQ(run.wait(), 130);
  EXPECT_THAT(run.stderrText(),
              HasSubstr("interrupted: results are complete up to line 2; go on with --resume"));
  const auto got = lines(slurp(results()));
  ASSERT_EQ(got.size(), 2U);
  EXPECT_THAT(got[0], HasSubstr(R"({"line":1,"result":"created")"));
  EXPECT_THAT(got[1], HasSubstr(R"({"line":2,"result":"created")"));
  ASSERT_EQ(server->RequestCount(), 2U);

  // An existing results file is refused; --resume goes on after line 2.
  Program again(scratch, bulkArgs(*server, 2));
  EXPECT_EQ(again.wait(), 1);
  EXPECT_THAT(again.stderrText(), HasSubstr("already holds results"));
  auto args = bulkArgs(*server, 2);
  args.emplace_back("--resume");
  Program resume(scratch, args);
  EXPECT_EQ(resume.wait(), 0) << resume.stderrText();
  const auto all = lines(slurp(results()));
  ASSERT_EQ(all.size(), 60U);
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_THAT(all[i], HasSubstr("{\"line\":" + std::to_string(i + 1) + ","));
  }
  const auto requests = server->Requests();
  ASSERT_EQ(requests.size(), 60U);
  std::vector<std::string> subjects;
  for (const auto& r : requests) subjects.push_back(subjectOf(r));
  std::sort(subjects.begin() + 2, subjects.end());
  std::vector<std::string> want;
  for (int i = 3; i <= 60; ++i) want.push_back("line" + std::to_string(i));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(std::vector<std::string>(subjects.begin() + 2, subjects.end()), want);
}

TEST_F(CliProgram, SecondInterruptEndsTheProgramAtOnce) {
  auto* server = slowServer();  // the gate stays shut: no call ever finishes
  Program run(scratch, bulkArgs(*server, 2));
  waitForRequests(*server, 2);
  run.signal(SIGINT);
  ASSERT_TRUE(run.waitForStderr("no more lines are sent")) << run.stderrText();
  run.signal(SIGINT);
  EXPECT_EQ(run.wait(std::chrono::seconds(30)), 130) << run.stderrText();
  EXPECT_THAT(run.stderrText(), HasSubstr("interrupted again: stopped at once"));
  EXPECT_EQ(server->RequestCount(), 2U);
  EXPECT_TRUE(slurp(results()).empty());
}

// The line that the interrupt reports counts from the input's first line,
// not from where the run started.
TEST_F(CliProgram, InterruptOfARunStartedPastLineOneNamesTheInputLine) {
  auto* server = slowServer();
  auto args = bulkArgs(*server, 1);
  args.insert(args.end(), {"--skip", "10"});
  Program run(scratch, args);
  waitForRequests(*server, 1);
  run.signal(SIGINT);
  ASSERT_TRUE(run.waitForStderr("no more lines are sent")) << run.stderrText();
  gate.open();
  EXPECT_EQ(run.wait(), 130);
  EXPECT_THAT(run.stderrText(), HasSubstr("results are complete up to line 11;"));
  const auto got = lines(slurp(results()));
  ASSERT_EQ(got.size(), 1U);
  EXPECT_THAT(got[0], HasSubstr(R"({"line":11,"result":"created")"));
  ASSERT_EQ(server->RequestCount(), 1U);
  EXPECT_EQ(subjectOf(server->Requests()[0]), "line11");
}

// What --dry-run prints as the body is what a real submission sends, byte
// for byte (the timestamp aside, which is not signed and may tick).
TEST_F(CliProgram, DryRunBodyIsTheBodySent) {
  gate.open();
  auto* server = slowServer();
  const std::vector<std::string> claim = {"--url",
                                          server->URL(),
                                          "--key",
                                          key(),
                                          "assert",
                                          "--subject",
                                          "Gr\xc3\xbc\xc3\x9f"
                                          "e <&>",
                                          "--predicate",
                                          "p\"q",
                                          "--object",
                                          "Map",
                                          R"({"z":[1,2.5,"a,b"],"a":null})",
                                          "--confidence",
                                          "0.95",
                                          "--source-hash",
                                          kSource,
                                          "--lifecycle",
                                          "Approved",
                                          "--vector",
                                          scratch.path("v.json")};
  std::ofstream(scratch.path("v.json")) << "[0.5, -1, 3e10]";
  auto dryArgs = claim;
  dryArgs.emplace_back("--dry-run");
  Program dry(scratch, dryArgs);
  ASSERT_EQ(dry.wait(), 0) << dry.stderrText();
  Program real(scratch, claim);
  ASSERT_EQ(real.wait(), 0) << real.stderrText();
  ASSERT_EQ(server->RequestCount(), 1U);
  std::string printed;
  for (const auto& l : lines(dry.stdoutText())) {
    if (l.starts_with("body: ")) printed = l.substr(6);
  }
  const std::regex stamp("\"timestamp\":[0-9]+");
  const std::string sent = server->Requests()[0].body;
  EXPECT_EQ(std::regex_replace(printed, stamp, "T"), std::regex_replace(sent, stamp, "T"));
  EXPECT_THAT(dry.stdoutText(), HasSubstr("request: POST " + server->URL() + "/v1/assert\n"));
}

TEST(CliHealth, ExitsZeroOnlyForOkAndShowsTheServiceWordsEscaped) {
  Scratch scratch;
  const struct {
    const char* body;
    int status;
    const char* shown;
  } cases[] = {
      {R"({"status":"ok","version":"1","assertions_count":3})", 0, "status: ok\n"},
      {R"({"status":"OK"})", 0, "status: OK\n"},
      {R"({"status":"degraded"})", 1, "status: degraded\n"},
      {R"({})", 1, "status: \n"},
      {R"({"status":"ok\u001b]0;owned\u0007","version":"\u001b[2J\r"})", 1,
       "status: ok\\x1b]0;owned\\x07\nversion: \\x1b[2J\\r\n"},
  };
  for (const auto& c : cases) {
    ScriptedServer server(testing::Always(HttpResponseBytes(200, c.body)));
    Program health(scratch, {"--url", server.URL() + "/", "health"});
    EXPECT_EQ(health.wait(), c.status) << c.body;
    EXPECT_THAT(health.stdoutText(), HasSubstr(c.shown)) << c.body;
    EXPECT_THAT(health.stdoutText() + health.stderrText(), Not(HasSubstr("\x1b"))) << c.body;
    ASSERT_EQ(server.RequestCount(), 1U);
    EXPECT_EQ(server.Requests()[0].target, "/v1/health");  // not //v1/health
  }
}

TEST(CliAssert, PrintsTheServiceHashEscaped) {
  Scratch scratch;
  Program keygen(scratch, {"keygen", "-o", scratch.path("k")});
  ASSERT_EQ(keygen.wait(), 0);
  ScriptedServer server(testing::Always(
      HttpResponseBytes(201, R"({"hash":"ab\u001b]0;owned\u0007\u2066cd","status":"created"})")));
  Program submit(scratch, {"--url", server.URL(), "--key", scratch.path("k"), "assert", "--subject",
                           "s", "--predicate", "p", "--number", "1", "--source-hash", kSource});
  EXPECT_EQ(submit.wait(), 0) << submit.stderrText();
  EXPECT_EQ(submit.stdoutText(), "ab\\x1b]0;owned\\x07\\u{2066}cd\n");
}

// Every cell of the table is outside text: a Text value holding ESC, a
// bidi isolate in the subject, a C1 control in the predicate.
TEST(CliQuery, EscapesEveryCellOfTheTable) {
  Scratch scratch;
  ScriptedServer server(testing::Always(HttpResponseBytes(
      200, R"({"assertions":[{"hash":"h\u001b[1m","subject":"s\u2067x","predicate":"p\u009b",)"
           R"("object":{"type":"Text\u001b[2J","value":"Ber\u001b]0;x\u0007lin"},)"
           R"("confidence":1,"source_hash":"x"}],"total_count":1,"has_more":false})")));
  Program query(scratch, {"--url", server.URL(), "query"});
  EXPECT_EQ(query.wait(), 0) << query.stderrText();
  const std::string out = query.stdoutText();
  EXPECT_THAT(out, HasSubstr("h\\x1b[1m"));
  EXPECT_THAT(out, HasSubstr("s\\u{2067}x"));
  EXPECT_THAT(out, HasSubstr("p\\u{009b}"));
  EXPECT_THAT(out, HasSubstr("Ber\\x1b]0;x\\x07lin (Text\\x1b[2J)"));
  EXPECT_THAT(out, Not(HasSubstr("\x1b")));
  EXPECT_THAT(out, Not(HasSubstr("\xe2\x81\xa7")));
  EXPECT_THAT(out, Not(HasSubstr("\xc2\x9b")));
}

// A record is valid only when every one of its signatures verifies: one
// good signature does not make up for an altered one, whichever comes
// first. What cannot be read or parsed is told apart by its exit status.
TEST(CliVerify, ARecordIsValidOnlyWhenAllItsSignaturesAre) {
  Scratch scratch;
  auto one = GenerateSigner();
  auto two = GenerateSigner();
  ASSERT_TRUE(one && two);
  const Assertion a = NewAssertion("s", "p").WithNumber(1).WithSourceHash(kSource).Build();
  auto digest = Digest(a);
  ASSERT_TRUE(digest);
  const SignatureEntry good1 = testing::SignEntry(**one, *digest);
  const SignatureEntry good2 = testing::SignEntry(**two, *digest);
  SignatureEntry altered = good2;
  altered.Signature[0] = altered.Signature[0] == '0' ? '1' : '0';
  auto saved = [&](std::vector<SignatureEntry> signatures) {
    QueryResult r;
    AssertionResponse x;
    x.Hash = "h";
    x.Subject = a.Subject;
    x.Predicate = a.Predicate;
    x.Object = a.Object;
    x.Confidence = a.Confidence;
    x.SourceHash = a.SourceHash;
    x.Signatures = std::move(signatures);
    r.Assertions.push_back(x);
    r.TotalCount = 1;
    const std::string path = scratch.path("saved" + std::to_string(r.Assertions.size()) +
                                          std::to_string(signatures.size()) + ".json");
    std::ofstream(path) << json::Marshal(r).value();
    return path;
  };
  const struct {
    const char* what;
    std::vector<SignatureEntry> signatures;
    int status;
  } cases[] = {
      {"both good", {good1, good2}, 0},
      {"good, then altered", {good1, altered}, 1},
      {"altered, then good", {altered, good1}, 1},
      {"one good", {good1}, 0},
  };
  for (const auto& c : cases) {
    const std::string path = saved(c.signatures);
    Program verify(scratch, {"verify", path});
    EXPECT_EQ(verify.wait(), c.status) << c.what << ": " << verify.stdoutText();
    EXPECT_THAT(verify.stdoutText(), HasSubstr(c.status == 0 ? "valid h\n" : "invalid h: "))
        << c.what;
    Program asJSON(scratch, {"verify", "--json", path});
    EXPECT_EQ(asJSON.wait(), c.status) << c.what;
    EXPECT_THAT(asJSON.stdoutText(),
                HasSubstr(c.status == 0 ? R"("valid":true)" : R"("valid":false)"));
  }
  // --signed-by takes one id, and the file after it stays the file.
  const std::string both = saved({good1, good2});
  Program signedBy(scratch, {"verify", "--signed-by", (*two)->PublicKey(), both});
  EXPECT_EQ(signedBy.wait(), 0) << signedBy.stderrText();
  // Unreadable, not a saved result, nothing in it: 3, not 1.
  std::ofstream(scratch.path("junk.json")) << "{not json";
  std::ofstream(scratch.path("empty.json")) << R"({"assertions":[],"total_count":0})";
  for (const char* name : {"missing.json", "junk.json", "empty.json"}) {
    Program verify(scratch, {"verify", scratch.path(name)});
    EXPECT_EQ(verify.wait(), 3) << name << ": " << verify.stderrText();
    EXPECT_EQ(lines(verify.stderrText()).size(), 1U) << name;
  }
}

// A field of /proc/PID/status ("Threads", "VmHWM"): its number; -1 once the
// process is gone.
long procStatus(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string l; std::getline(in, l);) {
    if (l.starts_with(field + ":")) return std::stol(l.substr(field.size() + 1));
  }
  return -1;
}

// 256 calls in flight against a service that holds every answer 200 ms: the
// program keeps them all from one thread, so its thread count stays a small
// constant (the sanitizers may add one of their own) whatever --jobs is.
TEST(CliBulkInFlight, ManyCallsInFlightTakeNoThreadEach) {
  Scratch scratch;
  service::ServerOptions serviceOptions;
  serviceOptions.Port = 0;
  serviceOptions.Quiet = true;
  serviceOptions.AnswerDelay = std::chrono::milliseconds(200);
  auto service = service::Server::Start(serviceOptions);
  ASSERT_TRUE(service) << service.error().Message();
  constexpr int kLines = 4096;
  {
    std::ofstream in(scratch.path("in.jsonl"));
    for (int i = 1; i <= kLines; ++i) {
      in << R"({"subject":"t_)" << i << R"(","predicate":"p","object":{"type":"Number","value":)"
         << i << R"(},"source_hash":")" << kSource << "\"}\n";
    }
  }
  Program keygen(scratch, {"keygen", "-o", scratch.path("k")});
  ASSERT_EQ(keygen.wait(), 0);
  Program run(scratch,
              {"--url", (*service)->BaseURL(), "--key", scratch.path("k"), "assert", "--input",
               scratch.path("in.jsonl"), "--jobs", "256", "--results", scratch.path("r.jsonl")});
  // Sampled from the first result on until the program ends (or a minute).
  const pid_t pid = run.id();
  long most = 0;
  long peakKiB = 0;
  int samples = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    const auto written = lines(slurp(scratch.path("r.jsonl"))).size();
    const long threads = procStatus(pid, "Threads");
    if (threads < 0 || written == static_cast<std::size_t>(kLines)) break;
    if (written > 0) {
      ++samples;
      most = std::max(most, threads);
      peakKiB = std::max(peakKiB, procStatus(pid, "VmHWM"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(run.wait(), 0) << run.stderrText();
  EXPECT_GT(samples, 0) << "the run ended before it could be watched";
  EXPECT_GE(most, 1);
  EXPECT_LE(most, 4) << "threads of the program with 256 calls in flight";
  const auto got = lines(slurp(scratch.path("r.jsonl")));
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kLines));
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_THAT(got[i],
                HasSubstr("{\"line\":" + std::to_string(i + 1) + ",\"result\":\"created\""));
  }
  std::printf("256 in flight: at most %ld threads, peak RSS %ld KiB, %d samples\n", most, peakKiB,
              samples);
  (*service)->Stop();
}

#ifdef TRELM_CLI_FAULT_SERVER
// 20,000 lines through a proxy that meets about one line in ten with a fault
// on its first arrival (resets before an answer and after storing, 429 and
// 503 with and without Retry-After, a stalled answer, 400 and 422), with the
// program's default retries, in front of the real local service. Every good
// line ends created or exists, the store holds each once, no line is sent
// again that must not be, and the run takes about the waits it was told to.
TEST(CliBulkFaults, EveryGoodLineIsStoredOnceThroughRetries) {
  using testing::Fault;
  Scratch scratch;
  service::ServerOptions serviceOptions;
  serviceOptions.Port = 0;
  serviceOptions.Quiet = true;
  auto service = service::Server::Start(serviceOptions);
  ASSERT_TRUE(service) << service.error().Message();
  testing::FaultServer proxy(static_cast<std::uint16_t>((*service)->Port()));
#if defined(__SANITIZE_THREAD__)
  // Every reset is a new connection and a thread of the proxy's; under
  // ThreadSanitizer, which keeps a trace per thread, a tenth of the run (each
  // fault still met many times) stays within what it can map.
  constexpr int kLines = 2000;
#else
  constexpr int kLines = 20000;
#endif
  auto faultOf = [](int i) {
    if (i % 2000 == 12) return Fault::Stall;
    if (i % 1000 == 10) return Fault::RetryAfterSeconds;
    if (i % 1000 == 11) return Fault::RetryAfterDate;
    switch (i % 100) {
      case 0:
      case 1:
        return Fault::ResetBeforeAnswer;
      case 2:
      case 3:
        return Fault::ResetAfterStoring;
      case 4:
      case 5:
        return Fault::TooManyRequests;
      case 6:
      case 7:
        return Fault::ServiceUnavailable;
      case 8:
        return Fault::BadRequest;
      case 9:
        return Fault::UnprocessableEntity;
      default:
        return Fault::Forward;
    }
  };
  std::mutex mu;
  std::map<int, int> arrivals;  // line number -> requests that carried it
  proxy.Choose([&](const ScriptedRequest& r, std::size_t) {
    static const std::regex re("\"subject\":\"f_([0-9]+)\"");
    std::smatch m;
    if (!std::regex_search(r.body, m, re)) return Fault::Forward;
    const int i = std::stoi(m[1].str());
    std::lock_guard lock(mu);
    return ++arrivals[i] == 1 ? faultOf(i) : Fault::Forward;
  });
  {
    std::ofstream in(scratch.path("in.jsonl"));
    for (int i = 1; i <= kLines; ++i) {
      in << R"({"subject":"f_)" << i << R"(","predicate":"p","object":{"type":"Number","value":)"
         << i << R"(},"source_hash":")" << kSource << "\"}\n";
    }
  }
  Program keygen(scratch, {"keygen", "-o", scratch.path("k")});
  ASSERT_EQ(keygen.wait(), 0);
  const auto start = std::chrono::steady_clock::now();
  // --timeout 4s: an attempt that stalls is given up after 2 s.
  Program run(scratch, {"--url", proxy.URL(), "--key", scratch.path("k"), "--timeout", "4s",
                        "assert", "--input", scratch.path("in.jsonl"), "--jobs", "64", "--results",
                        scratch.path("r.jsonl")});
  const int status = run.wait(std::chrono::seconds(600));
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(status, 1) << run.stderrText();  // the 400 and 422 lines

  std::map<int, std::string> results;
  const std::regex line("^\\{\"line\":([0-9]+),\"result\":\"([a-z_]+)\"(,\"status\":([0-9]+))?");
  for (const auto& l : lines(slurp(scratch.path("r.jsonl")))) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(l, m, line)) << l;
    results[std::stoi(m[1].str())] = m[2].str() + (m[4].matched ? " " + m[4].str() : "");
  }
  ASSERT_EQ(results.size(), static_cast<std::size_t>(kLines));
  std::map<Fault, int> faulted;
  int sentAgain = 0;
  for (int i = 1; i <= kLines; ++i) {
    const Fault f = faultOf(i);
    ++faulted[f];
    std::lock_guard lock(mu);
    if (f == Fault::BadRequest || f == Fault::UnprocessableEntity) {
      EXPECT_EQ(results[i], f == Fault::BadRequest ? "api 400" : "api 422") << i;
      EXPECT_EQ(arrivals[i], 1) << "line " << i << " was sent again";
      continue;
    }
    EXPECT_TRUE(results[i] == "created" || results[i] == "exists") << i << ": " << results[i];
    if (f != Fault::Forward) {
      EXPECT_GE(arrivals[i], 2) << i;
    }
    sentAgain += arrivals[i] - 1;
  }
  auto health =
      NewClient((*service)->BaseURL(), GenerateSigner().value())->Health(Context::Background());
  ASSERT_TRUE(health);
  const auto refused = faulted[Fault::BadRequest] + faulted[Fault::UnprocessableEntity];
  EXPECT_EQ((*health)->AssertionsCount, static_cast<std::uint64_t>(kLines - refused));
  // The waits it was told to take: Retry-After of 1 s, and 2 s per stall,
  // each of them on one of 64 connections; the rest is the work itself,
  // given a generous minute on a loaded machine.
  const double told = 1.0 * (faulted[Fault::RetryAfterSeconds] + faulted[Fault::RetryAfterDate]) +
                      2.0 * faulted[Fault::Stall];
  EXPECT_LT(wall, told + 60) << "told to wait " << told << " s in all";
  std::string byCause;
  for (const auto& [fault, n] : faulted) {
    if (fault != Fault::Forward)
      byCause += " " + std::string(testing::FaultName(fault)) + "=" + std::to_string(n);
  }
  std::printf(
      "bulk through faults: %d lines, %zu requests, %d sent again;%s; %llu stored; %.1f s "
      "(waits told: %.0f s)\n",
      kLines, proxy.RequestCount(), sentAgain, byCause.c_str(),
      static_cast<unsigned long long>((*health)->AssertionsCount), wall, told);
  (*service)->Stop();
}
#endif

TEST(CliQuery, SaysWhenTheServiceCappedThePageAndEscapesItsErrors) {
  Scratch scratch;
  {
    ScriptedServer server(testing::Always(HttpResponseBytes(
        200, R"({"assertions":[{"hash":"h","subject":"s","predicate":"p",)"
             R"("object":{"type":"Text","value":"Berlin"},"confidence":1,"source_hash":"x"}],)"
             R"("total_count":200000,"has_more":true})")));
    Program query(scratch, {"--url", server.URL(), "query", "--limit", "1"});
    EXPECT_EQ(query.wait(), 0) << query.stderrText();
    EXPECT_THAT(query.stdoutText(), HasSubstr("Berlin (Text)"));
    EXPECT_THAT(query.stdoutText(), HasSubstr("1 shown of 200000; the service returns one page "
                                              "only: narrow the filters"));
  }
  ScriptedServer server(testing::Always(
      HttpResponseBytes(400, R"({"error":"bad\u001b[2Jinput\nforged row","code":"X\u0007"})")));
  Program query(scratch, {"--url", server.URL(), "query"});
  EXPECT_EQ(query.wait(), 1);
  EXPECT_THAT(query.stderrText(), HasSubstr("X\\x07 - bad\\x1b[2Jinput\\nforged row"));
  EXPECT_EQ(lines(query.stderrText()).size(), 1U);
}

}  // namespace
}  // namespace trelm
