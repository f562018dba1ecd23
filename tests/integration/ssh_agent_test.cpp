// SPDX-License-Identifier: Apache-2.0
// Signing through the real ssh-agent of openssh-client, started here on a
// socket in a private directory, with keys added by the real ssh-add.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "detail/keys/signer_access.hpp"
#include "service/server.hpp"
#include "testing/matchers.hpp"
#include "testing/scripted_server.hpp"
#include "testing/signers.hpp"
#include "trelm/trelm.hpp"

// Checks signing by an agent process in two settings: against the installed OpenSSH tools, and
// against small socket servers run inside the test that stay silent, lie or refuse. The SshAgent
// fixture gives each test a fresh directory and agent; keys go in as files through ssh-add and
// come back as signers named by fingerprint, agent id or an empty name. The FakeSshAgent fixture
// needs no OpenSSH: a test binds a FakeAgent on the fixture's socket path, and a callback builds
// each reply byte by byte. Signatures through an agent are compared with those of the same key
// held in memory. An agent must be listening before a signer is looked up, and its socket file
// must be gone before another binds the same path.
extern char** environ;

namespace trelm {
namespace {

namespace fs = std::filesystem;
using testing::HasErrorMessage;
using ::testing::HasSubstr;
using testing::IsOk;
using namespace std::chrono_literals;

// A fixed seed gives the same key on each run, so both fixtures can compare an agent's signature
// with one made in memory.
constexpr std::string_view kSeed =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";

bool have(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// The first line a shell command prints.
std::string firstLine(const std::string& command) {
  // Stays empty when the command cannot be started or prints nothing, so callers see a failed
  // comparison instead of an error. At most 511 characters of the line are kept.
  std::string out;
  if (FILE* f = ::popen(command.c_str(), "r")) {
    char buf[512];
    if (std::fgets(buf, sizeof buf, f) != nullptr) out = buf;
    ::pclose(f);
  }
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// An ssh-agent of its own, in the foreground (-D), on a socket in `dir`. Its
// confirmations (keys added with ssh-add -c) are all declined.
class Agent {
 public:
  explicit Agent(const fs::path& directory) : dir(directory), socket(directory / "agent.sock") {
    const fs::path deny = dir / "deny-askpass";
    // The stream is a temporary, so the script is flushed and closed at the end of this statement,
    // before it is made executable and before the agent can run it. Its exit status 1 is what
    // declines a confirmation.
    std::ofstream(deny) << "#!/bin/sh\nexit 1\n";
    fs::permissions(deny, fs::perms::owner_all);
    // This is the agent's whole environment; nothing is inherited from the test process.
    // SSH_ASKPASS_REQUIRE=force makes OpenSSH use the script even where a terminal is present.
    std::vector<std::string> env = {"SSH_ASKPASS=" + deny.string(), "SSH_ASKPASS_REQUIRE=force",
                                    "DISPLAY=:0", "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    // envp holds pointers into the strings of env, so env must not grow or change from here until
    // the spawn. The same holds for args and argv below, and both arrays need the closing null
    // pointer.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // posix_spawn does not search PATH, so the program is given by its full path.
    const std::string program = "/usr/bin/ssh-agent";
    // With -D the agent does not fork into the background, so the pid from the spawn is the agent
    // itself and Stop() can signal it and wait for it.
    std::vector<std::string> args = {program, "-D", "-a", socket.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptor 1 is the agent's standard output; sending it to /dev/null keeps what it prints
    // out of the test's own output.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // True means only that a process was created. Whether it serves the socket is settled by
    // Listening(), which the loop below polls.
    started =
        ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0;
    posix_spawn_file_actions_destroy(&actions);
    // The socket file appears at bind(), before the agent listens on it: wait
    // until a connection is taken, not only for the file.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Polls every 10 ms for at most 10 s. Running out of time raises no error here; the fixture
    // finds out by asking Running().
    while (started && !Listening() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
  }
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;
  ~Agent() { Stop(); }
  // Clearing `started` first makes a second call do nothing, so a test may stop the agent early
  // and the destructor can still run. Without that, a pid already waited for, and perhaps reused
  // by the system, would be signalled. The wait means the process has ended when this returns.
  void Stop() {
    if (!started) return;
    started = false;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  [[nodiscard]] bool Running() const { return started && Listening(); }
  // True when a connection to the socket is accepted.
  [[nodiscard]] bool Listening() const {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = socket.string();
    // The path and its closing zero byte must both fit in sun_path, so a path of exactly that size
    // is refused too. The zero byte comes from the zeroed `addr`, since copy() writes none.
    if (path.size() >= sizeof addr.sun_path) return false;
    path.copy(addr.sun_path, path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Each probe is a real connection that is closed at once without a request, so asking leaves
    // the agent's keys as they were.
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }
  // ssh-add with `flags` of the key file at `key`; true on success.
  bool Add(const fs::path& key, const std::string& flags = "") const {
    // The variable is set in front of the command, so it holds for this ssh-add alone and an agent
    // of the user's own is not touched. Success is an exit status of 0.
    return std::system(("SSH_AUTH_SOCK=" + quoted(socket) + " ssh-add -q " + flags + " " +
                        quoted(key) + " >/dev/null 2>&1")
                           .c_str()) == 0;
  }
  [[nodiscard]] AgentOptions Options() const {
    AgentOptions o;
    o.Socket = socket.string();
    return o;
  }

  fs::path dir;
  fs::path socket;

 private:
  pid_t pid = 0;
  bool started = false;
};

// Each test gets its own directory and agent, so keys added in one test are not seen by the next.
// The whole test is skipped where one of the three OpenSSH programs is missing.
class SshAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have("ssh-agent") || !have("ssh-add") || !have("ssh-keygen")) {
      GTEST_SKIP() << "openssh-client is not installed";
    }
    // mkdtemp writes the chosen name over the six X's in place, so it needs a string it can
    // change. `dir` is set only after it succeeds.
    std::string tmpl = (fs::temp_directory_path() / "trelm-agent-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    agent = std::make_unique<Agent>(dir);
    ASSERT_TRUE(agent->Running()) << "ssh-agent did not start";
  }
  void TearDown() override {
    // The agent is stopped before the directory holding its socket is removed. TearDown also runs
    // after a skip in SetUp, when `dir` is still empty and there is nothing to remove.
    agent.reset();
    if (!dir.empty()) fs::remove_all(dir);
  }

  // A key file ssh-add reads, holding the key of `signer`.
  fs::path openSSHFile(const Signer& signer, const std::string& name) {
    // `name` serves as both the file name and the key's comment, which is why the listing can be
    // checked for "trelm-key".
    const fs::path p = dir / name;
    EXPECT_THAT(SaveOpenSSHKeyFile(p, signer, name), IsOk());
    return p;
  }

  static Assertion claim() {
    return NewAssertion("Tesla_Inc", "has_revenue")
        .WithNumber(96.7)
        .WithConfidence(0.9)
        .WithSourceHash(std::string(64, 'a'))
        .Build();
  }

  fs::path dir;
  std::unique_ptr<Agent> agent;
};

TEST_F(SshAgent, SignaturesAreByteEqualToTheSeedInMemoryAndVerify) {
  auto inMemory = SignerFromSeed(kSeed).value();
  const fs::path key = openSSHFile(*inMemory, "trelm-key");
  // ssh-keygen reads the file as OpenSSH's own, with the same public key.
  const std::string pub = firstLine("ssh-keygen -y -f " + quoted(key));
  EXPECT_THAT(pub, ::testing::StartsWith("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI"));
  ASSERT_TRUE(agent->Add(key));

  auto keys = ListAgentKeys(Context::Background(), agent->Options());
  ASSERT_THAT(keys, IsOk());
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ((*keys)[0].AgentID, inMemory->PublicKey());
  EXPECT_EQ((*keys)[0].Comment, "trelm-key");
  const std::string listed =
      firstLine("ssh-keygen -lf " + quoted(key));  // "256 SHA256:… comment (ED25519)"
  // The spaces on both sides make the fingerprint match a whole field of the ssh-keygen line, not
  // just a part of one.
  EXPECT_THAT(listed, HasSubstr(" " + (*keys)[0].Fingerprint + " "));

  const Assertion a = claim();
  const auto digest = Digest(a).value();
  // Ed25519 signatures are deterministic: the same key and message give the same bytes. So the
  // agent's signature can be compared for equality, not only verified.
  const std::string expected = testing::SignHex(*inMemory, digest);
  // The three ways to name a key: its fingerprint, its agent id, and an empty name, which stands
  // for the only Ed25519 key the agent holds.
  for (const std::string& name : {(*keys)[0].Fingerprint, inMemory->PublicKey(), std::string()}) {
    SCOPED_TRACE(name);
    auto viaAgent = SignerFromAgent(Context::Background(), name, agent->Options());
    ASSERT_THAT(viaAgent, IsOk());
    EXPECT_EQ((*viaAgent)->PublicKey(), inMemory->PublicKey());
    EXPECT_FALSE((*viaAgent)->HasSeed());
    EXPECT_THAT((*viaAgent)->Seed(),
                HasErrorMessage("trelm: no seed: the key is held by ssh-agent"));
    auto entry = (*viaAgent)->CreateSignature(Context::Background(), digest);
    ASSERT_THAT(entry, IsOk());
    EXPECT_EQ(entry->Signature, expected);
    EXPECT_THAT(VerifySignature(a, *entry), IsOk());
  }
  // The agent id in upper case names the same key.
  std::string upper = inMemory->PublicKey();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_THAT(SignerFromAgent(upper, agent->Options()), IsOk());
}

TEST_F(SshAgent, AClientSubmitsWithTheAgentsSignature) {
  auto inMemory = SignerFromSeed(kSeed).value();
  ASSERT_TRUE(agent->Add(openSSHFile(*inMemory, "client-key")));
  auto viaAgent = SignerFromAgent("", agent->Options()).value();
  // Answers each request with the same 201 and keeps what it was sent, so the test can read the
  // signature out of the request body.
  testing::ScriptedServer server([](const testing::ScriptedRequest&, testing::ServerConnection& c) {
    c.Write(testing::HttpResponseBytes(201, R"({"hash":"h1","message":"created"})"));
  });
  const Assertion a = claim();
  auto hash = NewClient(server.URL(), viaAgent)->Assert(Context::Background(), a);
  ASSERT_THAT(hash, IsOk());
  ASSERT_EQ(server.Requests().size(), 1u);
  Assertion sent;
  ASSERT_THAT(json::Unmarshal(server.Requests()[0].body, sent), IsOk());
  ASSERT_EQ(sent.Signatures.size(), 1u);
  // The digest is taken from the claim as built, so this also shows that the signature sent
  // belongs to that claim.
  EXPECT_EQ(sent.Signatures[0].Signature, testing::SignHex(*inMemory, Digest(a).value()));
  EXPECT_THAT(VerifySignature(sent, sent.Signatures[0]), IsOk());

  // An agent gone before the call: nothing is sent.
  agent->Stop();
  EXPECT_THAT(NewClient(server.URL(), viaAgent)->Assert(Context::Background(), a),
              HasErrorMessage(::testing::StartsWith(
                  "trelm: failed to sign assertion: trelm: ssh-agent: no agent at ")));
  // Still the one request from before: signing comes ahead of sending, so a failed signature
  // leaves the server untouched.
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(SshAgent, SubmitAllThroughTheAgentStoresEveryClaim) {
  auto inMemory = SignerFromSeed(kSeed).value();
  ASSERT_TRUE(agent->Add(openSSHFile(*inMemory, "bulk-key")));
  auto viaAgent = SignerFromAgent("", agent->Options()).value();
  service::ServerOptions serverOptions;
  // Port 0 lets the system pick a free port; the address is read from BaseURL() after the start.
  serverOptions.Port = 0;
  serverOptions.Quiet = true;
  auto service = service::Server::Start(serverOptions);
  ASSERT_TRUE(service.has_value());
  std::vector<Assertion> input;
  for (int i = 0; i < 300; ++i) {
    input.push_back(NewAssertion("agent_bulk_" + std::to_string(i), "has_revenue")
                        .WithNumber(i)
                        .WithSourceHash(std::string(64, 'b'))
                        .Build());
  }
  input[9].Confidence = 2;  // invalid: fails alone, before any signing
  SubmitOptions submit;
  submit.MaxInFlight = 100;
  auto results =
      NewClient((*service)->BaseURL(), viaAgent)->SubmitAll(Context::Background(), input, submit);
  // Results are matched to claims by index below, so the sizes must agree before anything is
  // indexed.
  ASSERT_EQ(results.size(), input.size());
  EXPECT_THAT(results[9], HasErrorMessage(HasSubstr("confidence")));
  // Stored, each under its own hash: the same claims again are all there.
  auto again = NewClient((*service)->BaseURL(), inMemory)->SubmitAll(Context::Background(), input);
  for (std::size_t i = 0; i < input.size(); ++i) {
    // The invalid claim was never stored, so it has no hash to compare.
    if (i == 9) continue;
    SCOPED_TRACE(i);
    ASSERT_THAT(results[i], IsOk());
    EXPECT_EQ(results[i]->Status, "created");
    ASSERT_THAT(again[i], IsOk());
    // The second round signs with the in-memory key and still gets "exists" with the same hash, so
    // a claim signed through the agent is stored under the same hash as one signed in memory.
    EXPECT_EQ(again[i]->Status, "exists");
    EXPECT_EQ(again[i]->Hash, results[i]->Hash);
  }
}

TEST_F(SshAgent, AnEd25519KeyOfSshKeygenSignsForTheAgentItNames) {
  const fs::path key = dir / "id_ed25519";
  ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -C imported -f " + quoted(key)).c_str()),
            0);
  ASSERT_TRUE(agent->Add(key));
  const std::string listed = firstLine("ssh-keygen -lf " + quoted(key));
  // The line starts with the key size, as in "256 SHA256:… imported (ED25519)". Skipping the 4
  // characters of "256 " and reading to the next space leaves the fingerprint.
  const std::string fingerprint = listed.substr(4, listed.find(' ', 4) - 4);
  auto signer = SignerFromAgent(fingerprint, agent->Options());
  ASSERT_THAT(signer, IsOk());
  const Assertion a = claim();
  auto entry = (*signer)->CreateSignature(Context::Background(), Digest(a).value());
  ASSERT_THAT(entry, IsOk());
  EXPECT_THAT(VerifySignature(a, *entry), IsOk());

  // With a second Ed25519 key, "the only one" no longer names one.
  auto other = GenerateSigner().value();
  ASSERT_TRUE(agent->Add(openSSHFile(*other, "second")));
  EXPECT_THAT(SignerFromAgent("", agent->Options()),
              HasErrorMessage("trelm: ssh-agent: the agent holds 2 Ed25519 keys; name one by its "
                              "fingerprint (trelm id --agent lists them)"));
  // Keys of other types are not listed.
  const fs::path rsa = dir / "id_rsa";
  ASSERT_EQ(std::system(("ssh-keygen -q -t rsa -b 2048 -N '' -f " + quoted(rsa)).c_str()), 0);
  ASSERT_TRUE(agent->Add(rsa));
  // The agent now holds three keys, two Ed25519 and one RSA, and the listing gives 2.
  EXPECT_EQ(ListAgentKeys(Context::Background(), agent->Options()).value().size(), 2u);
}

TEST_F(SshAgent, NoAgentAKeyNotLoadedAndABadNameAreClearErrors) {
  AgentOptions none;
  none.Socket = (dir / "nobody.sock").string();
  EXPECT_THAT(SignerFromAgent("", none),
              HasErrorMessage("trelm: ssh-agent: no agent at " + none.Socket +
                              ": No such file or directory"));
  {
    const char* saved = std::getenv("SSH_AUTH_SOCK");
    // Copied to a string because the pointer from getenv may not outlive the changes to the
    // environment below. Whether `saved` was null is still needed at the end, to tell a variable
    // that was unset from one that was empty.
    const std::string keep = saved != nullptr ? saved : "";
    ::unsetenv("SSH_AUTH_SOCK");
    EXPECT_THAT(ListAgentKeys(Context::Background()),
                HasErrorMessage("trelm: ssh-agent: no agent: SSH_AUTH_SOCK is not set"));
    ::setenv("SSH_AUTH_SOCK", agent->socket.c_str(), 1);
    EXPECT_THAT(ListAgentKeys(Context::Background()), IsOk());  // the variable is the default
    if (saved != nullptr) {
      ::setenv("SSH_AUTH_SOCK", keep.c_str(), 1);
    } else {
      ::unsetenv("SSH_AUTH_SOCK");
    }
  }
  auto absent = GenerateSigner().value();
  EXPECT_THAT(SignerFromAgent(absent->PublicKey(), agent->Options()),
              HasErrorMessage("trelm: ssh-agent: key " + absent->PublicKey() +
                              " is not loaded in the agent (ssh-add it; trelm id --agent lists "
                              "the Ed25519 keys it holds)"));
  // No key was added in this test, so an empty name has nothing to stand for and the count in the
  // message is 0.
  EXPECT_THAT(SignerFromAgent("", agent->Options()),
              HasErrorMessage(HasSubstr("the agent holds 0 Ed25519 keys")));
  EXPECT_THAT(SignerFromAgent("MD5:aa:bb", agent->Options()),
              HasErrorMessage("trelm: ssh-agent: name the key by its agent id (64 hex characters) "
                              "or its SHA256: fingerprint"));
}

TEST_F(SshAgent, AnAgentThatRefusesOrIsGoneFailsTheSigningOnly) {
  auto inMemory = GenerateSigner().value();
  // The -c flag makes the agent ask before each use of the key, and the fixture's askpass script
  // answers no. Adding and listing the key still work, so the refusal comes only at Sign().
  ASSERT_TRUE(agent->Add(openSSHFile(*inMemory, "confirm-me"), "-c"));
  auto signer = SignerFromAgent("", agent->Options());
  ASSERT_THAT(signer, IsOk());  // listing needs no confirmation
  const std::vector<std::uint8_t> digest(32, 7);
  auto refused = (*signer)->Sign(Context::Background(), digest);
  EXPECT_THAT(refused,
              HasErrorMessage(::testing::AllOf(
                  ::testing::StartsWith("trelm: ssh-agent: the agent refused to sign with SHA256:"),
                  HasSubstr("ssh-add -c"))));
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  // This form has no way to return an error, so a refusal shows as an empty string.
  EXPECT_EQ((*signer)->Sign(digest), "");  // the deprecated form without a context
#pragma GCC diagnostic pop

  agent->Stop();
  EXPECT_THAT((*signer)->Sign(Context::Background(), digest),
              HasErrorMessage(HasSubstr("trelm: ssh-agent: no agent at ")));
}

// A socket that takes connections and never answers.
class SilentAgent {
 public:
  // accept() is never called. The kernel completes a connect from the listen backlog, so a client
  // gets its connection and can send, then waits for an answer that does not come.
  explicit SilentAgent(const fs::path& path) : fd(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 8);
  }
  SilentAgent(const SilentAgent&) = delete;
  SilentAgent& operator=(const SilentAgent&) = delete;
  ~SilentAgent() { ::close(fd); }

 private:
  int fd;
};

TEST_F(SshAgent, TheContextAndTheTimeOutEndAnExchangeWithASilentAgent) {
  const fs::path path = dir / "silent.sock";
  SilentAgent silent(path);
  AgentOptions options;
  options.Socket = path.string();
  options.Timeout = 200ms;
  EXPECT_THAT(ListAgentKeys(Context::Background(), options),
              HasErrorMessage("trelm: ssh-agent: no answer within 200 ms"));
  // Far longer than the 100 ms used by the context cases below, so there it is the context and not
  // this timeout that ends the exchange.
  options.Timeout = 30s;
  auto expired = ListAgentKeys(Context::Background().WithTimeout(100ms), options);
  ASSERT_FALSE(expired);
  ASSERT_NE(expired.error().As<ContextError>(), nullptr) << expired.error().Message();
  EXPECT_EQ(expired.error().As<ContextError>()->Reason, ContextError::Kind::DeadlineExceeded);
  auto [cancelled, cancel] = Context::Background().WithCancel();
  // The cancellation comes from another thread because the listing blocks this one. The thread
  // holds its own copy of `cancel`.
  std::thread later([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto stopped = ListAgentKeys(cancelled, options);
  later.join();
  EXPECT_THAT(stopped, HasErrorMessage("trelm: ssh-agent: context canceled"));
  // Well below the 30 s timeout and far above the 100 ms wait: passing shows that the cancellation
  // ended the call, with room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

// An agent of the test's own on a unix socket, answering each request (its
// body: type byte and contents) with the bytes `answer` gives, as they are:
// the length in front is the answer's own, so that it can lie.
class FakeAgent {
 public:
  using Answer = std::function<std::vector<std::uint8_t>(const std::vector<std::uint8_t>&)>;
  FakeAgent(const fs::path& path, Answer answer)
      : fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)), respond(std::move(answer)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    // The outcome is kept for Bound() instead of thrown. If either call fails the thread still
    // starts, its accept fails and serve() returns, so the destructor can join it as usual.
    bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
            ::listen(fd, 8) == 0;
    // Started last, when the fields that serve() uses are set.
    server = std::thread([this] { serve(); });
  }
  FakeAgent(const FakeAgent&) = delete;
  FakeAgent& operator=(const FakeAgent&) = delete;
  ~FakeAgent() {
    ::shutdown(fd, SHUT_RDWR);  // ends the accept
    // serve() may be reading from a client that is still connected, and then the join waits until
    // that client hangs up. The socket is closed only afterwards, so the thread never uses a
    // closed descriptor.
    server.join();
    ::close(fd);
  }
  [[nodiscard]] bool Bound() const { return bound; }
  /// The connections it took so far.
  [[nodiscard]] int Connections() const { return accepted.load(); }

 private:
  // recv may give fewer bytes than asked for, so it is repeated until `n` are in. False means the
  // peer closed or the read failed; for serve() that is the normal end of a connection.
  static bool readAll(int c, std::uint8_t* at, std::size_t n) {
    while (n > 0) {
      const ssize_t got = ::recv(c, at, n, 0);
      if (got <= 0) return false;
      at += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  void serve() {
    for (;;) {
      const int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) return;
      ++accepted;
      // One request at a time: the next is read only once this one's answer
      // is written.
      std::uint8_t length[4];
      while (readAll(c, length, 4)) {
        // The length is big-endian: bytes 0, 0, 1, 2 give 258. Each byte is widened before the
        // shift, since 255 shifted by 24 would not fit in an int.
        const std::size_t n = (std::size_t{length[0]} << 24) | (std::size_t{length[1]} << 16) |
                              (std::size_t{length[2]} << 8) | length[3];
        std::vector<std::uint8_t> body(n);
        if (n >= (1u << 20) || !readAll(c, body.data(), n)) break;
        const auto reply = respond(body);
        // MSG_NOSIGNAL turns a write to a client that has hung up into an error return; otherwise
        // SIGPIPE could end the test program.
        if (::send(c, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) break;
      }
      ::close(c);
    }
  }

  int fd;
  bool bound = false;
  std::atomic<int> accepted{0};
  Answer respond;
  std::thread server;
};

// SSH's wire types, written here apart from the library's own writer.
void putU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  // Most significant byte first: 258 is written as 0, 0, 1, 2.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
void putString(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  putU32(out, static_cast<std::uint32_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
}
void putString(std::vector<std::uint8_t>& out, std::string_view text) {
  putString(out, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}
// A message on the socket has the shape of a string, a length and then the bytes. So framed({5})
// gives 0, 0, 0, 1, 5.
std::vector<std::uint8_t> framed(const std::vector<std::uint8_t>& body) {
  std::vector<std::uint8_t> out;
  putString(out, body);
  return out;
}
std::vector<std::uint8_t> keyBlob(const Signer& s) {
  std::vector<std::uint8_t> blob;
  putString(blob, "ssh-ed25519");
  putString(blob, s.PublicKeyBytes());
  return blob;
}
std::vector<std::uint8_t> unhexed(const std::string& hex) {
  std::vector<std::uint8_t> out;
  // Takes two digits per byte, so "9d61" gives 157 and 97. Writing i + 1 < size, not i < size - 1,
  // keeps an empty string from wrapping around.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The key it lists is `listed`'s; what it answers to a sign request is
// `signAnswer`'s, given the data to sign.
FakeAgent::Answer listingThenSigning(
    const Signer& listed,
    std::function<std::vector<std::uint8_t>(std::span<const std::uint8_t>)> signAnswer) {
  // The key blob and the callback are copied into the answer, so `listed` need not outlive it.
  // What the callback itself captured by reference must.
  return [blob = keyBlob(listed), signAnswer](const std::vector<std::uint8_t>& request) {
    if (request.at(0) == 11) {  // REQUEST_IDENTITIES
      std::vector<std::uint8_t> body{12};
      putU32(body, 1);
      putString(body, blob);
      putString(body, "fake");
      return framed(body);
    }
    // SIGN_REQUEST: string key blob, string data, uint32 flags.
    const std::size_t blobLength = (std::size_t{request[1]} << 24) |
                                   (std::size_t{request[2]} << 16) |
                                   (std::size_t{request[3]} << 8) | request[4];
    // Skips the type byte, the blob with its length, and the length of the data. With the 51-byte
    // Ed25519 blob this is 1 + 4 + 51 + 4 = 60, so a 96-byte request leaves 96 - 60 - 4 = 32 bytes
    // of data ahead of the flags.
    const std::size_t dataAt = 1 + 4 + blobLength + 4;
    return signAnswer(std::span(request).subspan(dataAt, request.size() - dataAt - 4));
  };
}

// A sign response holding `signer`'s signature of `data`.
std::vector<std::uint8_t> signResponseBy(const Signer& signer, std::span<const std::uint8_t> data) {
  // Two levels of strings: the algorithm name and the raw signature form one blob, which is itself
  // a string behind the type byte 14. The signer returns hex, so it is turned into bytes first.
  std::vector<std::uint8_t> signature;
  putString(signature, "ssh-ed25519");
  putString(signature, unhexed(signer.Sign(Context::Background(), data).value()));
  std::vector<std::uint8_t> body{14};
  putString(body, signature);
  return framed(body);
}

class FakeSshAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "trelm-fake-agent-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    options.Socket = (dir / "agent.sock").string();
    options.Timeout = 30s;  // ends only by the answers
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
  AgentOptions options;
  std::shared_ptr<const Signer> key = SignerFromSeed(kSeed).value();
  const std::vector<std::uint8_t> digest = std::vector<std::uint8_t>(32, 9);
};

TEST_F(FakeSshAgent, AnAnswerOfAnyLengthOverTheLimitIsRefusedUnread) {
  // OpenSSH's own bound, 256 KiB, is the most read; one byte more, or a
  // length near 4 GiB, is refused from the length alone.
  for (const std::uint32_t length : {256u * 1024 + 1, 0xFFFFFFF0u}) {
    SCOPED_TRACE(length);
    FakeAgent agent(options.Socket, listingThenSigning(*key, [&](std::span<const std::uint8_t>) {
                      std::vector<std::uint8_t> lying;
                      putU32(lying, length);
                      lying.push_back(14);  // and nothing of what it announced
                      return lying;
                    }));
    ASSERT_TRUE(agent.Bound());
    // The listing is answered honestly, so the lookup succeeds and the false length is met only in
    // Sign().
    auto signer = SignerFromAgent(Context::Background(), "", options);
    ASSERT_THAT(signer, IsOk());
    auto r = (*signer)->Sign(Context::Background(), digest);
    EXPECT_THAT(r, HasErrorMessage("trelm: ssh-agent: malformed answer from the agent: a message "
                                   "of " +
                                   std::to_string(length) + " bytes"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Kind(), ErrorKind::Signer);
    // Closing a unix socket leaves its file behind, and bind fails on a path that exists. Removing
    // it lets the next FakeAgent take the same path.
    fs::remove(options.Socket);
  }
  // At the limit, an answer is read (and then judged for what it holds).
  FakeAgent agent(options.Socket, listingThenSigning(*key, [&](std::span<const std::uint8_t>) {
                    // Exactly 262144 bytes with the type byte included. The zeros after the 14
                    // read as a signature of length 0 with more bytes behind it, so the complaint
                    // is about the contents and no longer about the length.
                    std::vector<std::uint8_t> body(256 * 1024, 0);
                    body[0] = 14;
                    return framed(body);
                  }));
  ASSERT_TRUE(agent.Bound());
  EXPECT_THAT(SignerFromAgent(Context::Background(), "", options)
                  .value()
                  ->Sign(Context::Background(), digest),
              HasErrorMessage("trelm: ssh-agent: malformed answer from the agent: signature cut "
                              "short or followed by bytes"));
}

TEST_F(FakeSshAgent, ASignatureByAnotherKeyOrOfOtherDataIsRefused) {
  auto other = GenerateSigner().value();
  struct Case {
    std::string name;
    std::function<std::vector<std::uint8_t>(std::span<const std::uint8_t>)> answer;
    std::string error;  // empty: signs
  } cases[] = {
      {"its own", [&](std::span<const std::uint8_t> data) { return signResponseBy(*key, data); },
       ""},
      {"another key's",
       [&](std::span<const std::uint8_t> data) { return signResponseBy(*other, data); },
       "trelm: ssh-agent: the agent's signature does not verify under its key"},
      {"of other data",
       [&](std::span<const std::uint8_t>) {
         // Differs from the fixture's digest of 32 nines: a genuine signature by the right key,
         // but over the wrong message.
         const std::vector<std::uint8_t> elsewhere(32, 1);
         return signResponseBy(*key, elsewhere);
       },
       "trelm: ssh-agent: the agent's signature does not verify under its key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAgent agent(options.Socket, listingThenSigning(*key, c.answer));
    ASSERT_TRUE(agent.Bound());
    auto signer = SignerFromAgent(Context::Background(), key->PublicKey(), options);
    ASSERT_THAT(signer, IsOk());
    auto entry = (*signer)->CreateSignature(Context::Background(), digest);
    if (c.error.empty()) {
      ASSERT_THAT(entry, IsOk());
      EXPECT_EQ(entry->Signature, testing::SignHex(*key, digest));
    } else {
      EXPECT_THAT(entry, HasErrorMessage(c.error));
      ASSERT_FALSE(entry.has_value());
      EXPECT_EQ(entry.error().Kind(), ErrorKind::Signer);
    }
    fs::remove(options.Socket);
  }
}

TEST_F(FakeSshAgent, ABatchIsSignedOnOneConnectionInOrderAndEachFailsAlone) {
  constexpr std::size_t kBatch = 40;
  std::vector<std::vector<std::uint8_t>> digests;
  for (std::size_t i = 0; i < kBatch; ++i) {
    // Each digest repeats its own index, so no two are alike and a signature returned in the wrong
    // place would not match.
    digests.emplace_back(32, static_cast<std::uint8_t>(i));
  }
  // These spans view the vectors in `digests`, which must stay unchanged while `messages` is in
  // use.
  const std::vector<std::span<const std::uint8_t>> messages(digests.begin(), digests.end());
  // No refusal, then a refusal of the fifth request of the batch.
  for (const std::size_t refused : {kBatch, std::size_t{4}}) {
    SCOPED_TRACE(refused);
    std::atomic<std::size_t> signRequests{0};
    FakeAgent agent(options.Socket, listingThenSigning(*key, [&](std::span<const std::uint8_t> d) {
                      if (signRequests++ == refused) return framed({5});  // FAILURE
                      return signResponseBy(*key, d);
                    }));
    ASSERT_TRUE(agent.Bound());
    auto signer = SignerFromAgent(Context::Background(), "", options);
    ASSERT_THAT(signer, IsOk());
    ASSERT_EQ(agent.Connections(), 1);  // the listing
    auto entries =
        detail::SignerAccess::CreateSignatures(**signer, Context::Background(), messages);
    // One connection more than after the listing, so the 40 signatures shared a single one.
    EXPECT_EQ(agent.Connections(), 2);
    // All 40 requests arrive even when the fifth is refused: a refusal neither stops the batch nor
    // is tried again.
    EXPECT_EQ(signRequests.load(), kBatch);
    ASSERT_EQ(entries.size(), kBatch);
    for (std::size_t i = 0; i < kBatch; ++i) {
      SCOPED_TRACE(i);
      if (i == refused) {
        EXPECT_THAT(entries[i], HasErrorMessage(::testing::StartsWith(
                                    "trelm: ssh-agent: the agent refused to sign with SHA256:")));
        ASSERT_FALSE(entries[i].has_value());
        EXPECT_EQ(entries[i].error().Kind(), ErrorKind::Signer);
        continue;
      }
      ASSERT_THAT(entries[i], IsOk());
      EXPECT_EQ(entries[i]->Signature, testing::SignHex(*key, digests[i]));
      EXPECT_EQ(entries[i]->AgentID, key->PublicKey());
    }
    fs::remove(options.Socket);
  }
}

}  // namespace
}  // namespace trelm
