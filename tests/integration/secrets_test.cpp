// SPDX-License-Identifier: Apache-2.0
// Secrets: no error message, no output of the library and no log line of the
// devserver holds an agent's seed or private key, also on failures and in
// what goes on the wire; a signer's key material is wiped when it is
// destroyed; TLS certificate verification stays on.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "detail/hex.hpp"
#include "detail/keys/signer_access.hpp"
#include "testing/matchers.hpp"
#include "testing/scripted_server.hpp"
#include "testing/signers.hpp"
#include "testing/waiting.hpp"
#include "trelm/trelm.hpp"

extern char** environ;

// ---- Watching one heap block as it is freed ---------------------------------
//
// A replacement for the sized global `operator delete` (the form a delete
// expression of a complete type calls) that copies the bytes of one chosen
// block just before handing it back to the allocator. The destructor has run
// by then and the storage is still allocated, so what the copy holds is what
// the destructor left behind. Every other block passes straight through.

namespace {
std::atomic<const void*> watchedBlock{nullptr};
std::array<unsigned char, 512> freedBytes{};
std::atomic<std::size_t> freedSize{0};
}  // namespace

// Only the sized form is replaced: it ends in the unsized default, which pairs
// with whichever allocator (the C++ runtime's or a sanitizer's) made the
// block. Replacing the unsized form too would mean replacing every form of
// `operator new` as well.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsized-deallocation"
void operator delete(void* p, std::size_t size) noexcept {
  if (p != nullptr && p == watchedBlock.load(std::memory_order_acquire)) {
    const std::size_t n = std::min(size, freedBytes.size());
    std::memcpy(freedBytes.data(), p, n);
    freedSize.store(size, std::memory_order_release);
    watchedBlock.store(nullptr, std::memory_order_release);
  }
  ::operator delete(p);
}
#pragma GCC diagnostic pop

namespace trelm {
namespace {

using testing::HasErrorMessage;
using ::testing::HasSubstr;
using testing::IsOk;
using testing::ScriptedRequest;
using testing::ScriptedServer;
using testing::ServerConnection;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// A seed whose hex text cannot occur by chance.
std::array<std::uint8_t, 32> distinctiveSeed() {
  std::array<std::uint8_t, 32> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i)
    seed[i] = static_cast<std::uint8_t>(0xc3 ^ (i * 37));
  return seed;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// What must never appear: the seed as hex in either case (the private key's
// hex text begins with it) and as raw bytes.
struct Secret {
  std::string seedHex;
  std::string seedBytes;

  explicit Secret(const Signer& s) : seedHex(s.Seed().value()) {
    auto bytes = detail::hexDecode(seedHex).value();
    seedBytes.assign(bytes.begin(), bytes.end());
  }
  [[nodiscard]] bool In(std::string_view text) const {
    // Any 16 hex digits of the seed are already too many.
    for (std::size_t i = 0; i + 16 <= seedHex.size(); i += 8) {
      const std::string part = seedHex.substr(i, 16);
      if (text.find(part) != std::string_view::npos) return true;
      if (text.find(upper(part)) != std::string_view::npos) return true;
    }
    return text.find(seedBytes.substr(0, 12)) != std::string_view::npos;
  }
};

std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sends this process's standard output and error to a file while alive.
class CapturedOutput {
 public:
  explicit CapturedOutput(std::filesystem::path file) : path(std::move(file)) {
    std::fflush(stdout);
    std::fflush(stderr);
    savedOut = ::dup(1);
    savedErr = ::dup(2);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::close(fd);
  }
  std::string Finish() {
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(savedOut, 1);
    ::dup2(savedErr, 2);
    ::close(savedOut);
    ::close(savedErr);
    return readAll(path);
  }

 private:
  std::filesystem::path path;
  int savedOut = -1;
  int savedErr = -1;
};

Assertion goodAssertion(std::string subject) {
  return NewAssertion(std::move(subject), "keeps_secrets")
      .WithNumber(1)
      .WithConfidence(0.5)
      .WithSourceHash(std::string(64, 'c'))
      .Build();
}

std::filesystem::path tempDir(const char* name) {
  auto dir = std::filesystem::temp_directory_path() /
             (std::string(name) + "-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return dir;
}

// A self-signed certificate for 127.0.0.1, made now with the openssl program.
bool makeSelfSignedCertificate(const std::filesystem::path& dir) {
  const std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
      "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
      (dir / "key.pem").string() + "' -out '" + (dir / "cert.pem").string() + "' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0 && std::filesystem::exists(dir / "cert.pem");
}

bool haveOpenSSLProgram() { return std::system("openssl version >/dev/null 2>&1") == 0; }

TEST(Secrets, NoMessageOutputOrRequestOfTheLibraryHoldsTheSeed) {
  const auto signer = detail::SignerAccess::FromSeed(distinctiveSeed());
  const Secret secret(*signer);
  ASSERT_TRUE(secret.In(signer->Seed().value()));  // the check itself finds it
  ASSERT_FALSE(secret.In(signer->PublicKey()));

  // A server that refuses in every way, echoing each request into its
  // error body so that the request bytes reach an error message too.
  ScriptedServer server([](const ScriptedRequest& r, ServerConnection& c) {
    if (r.target == "/reset/v1/assert") {
      c.Reset();
    } else if (r.target == "/cut/v1/health") {
      c.Write("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{");
      c.Close();
    } else if (r.target == "/garbage/v1/health") {
      c.Write(testing::HttpResponseBytes(200, "not json"));
    } else if (r.target == "/stall/v1/health") {
      c.WaitForPeerClose(10s);
      c.Close();
    } else {
      c.Write(testing::HttpResponseBytes(500, r.raw));
    }
  });

  const auto dir = tempDir("trelm-secrets");
  std::vector<std::string> messages;
  auto keep = [&](const auto& result) {
    if (!result) messages.push_back(result.error().Message());
  };

  CapturedOutput output(dir / "library-output.txt");
  {
    auto echo = NewClient(server.URL() + "/echo", signer);
    keep(echo->Assert(Context::Background(), goodAssertion("echoed")));
    keep(echo->Health(Context::Background()));
    keep(echo->Query(Context::Background(), NewQuery()->WithSubject("s").Build()));

    Assertion invalid = goodAssertion("invalid");
    invalid.SourceHash = "zz";
    keep(echo->Assert(Context::Background(), invalid));
    Assertion nanObject = goodAssertion("nan");
    nanObject.Object.Value = json::Value(std::numeric_limits<double>::quiet_NaN());
    keep(echo->Assert(Context::Background(), nanObject));
    Assertion nanVector = goodAssertion("nan-vector");
    nanVector.Vector = {std::numeric_limits<float>::infinity()};
    keep(echo->Assert(Context::Background(), nanVector));

    keep(NewClient(server.URL() + "/reset", signer)
             ->Assert(Context::Background(), goodAssertion("r")));
    keep(NewClient(server.URL() + "/cut", signer)->Health(Context::Background()));
    keep(NewClient(server.URL() + "/garbage", signer)->Health(Context::Background()));
    keep(NewClient(server.URL() + "/stall", signer)
             ->Health(Context::Background().WithTimeout(100ms)));
    keep(NewClient("http://[::1", signer)->Health(Context::Background()));
    keep(NewClient("http://127.0.0.1:1", signer)->Health(Context::Background()));
    keep(NewClient("ftp://127.0.0.1:1", signer)->Health(Context::Background()));
    auto [cancelled, cancel] = Context::Background().WithCancel();
    cancel();
    keep(echo->Health(cancelled));

    const Assertion a = goodAssertion("verify");
    SignatureEntry forged = testing::SignEntry(*signer, Digest(a).value());
    forged.Signature[0] = forged.Signature[0] == '0' ? '1' : '0';
    keep(VerifySignature(a, forged));
    forged.Signature = "zz";
    keep(VerifySignature(a, forged));
    keep(GenerateSigner());  // succeeds; nothing to keep
  }
  const std::string printed = output.Finish();

  EXPECT_GE(messages.size(), 16u);
  for (const auto& m : messages) {
    EXPECT_FALSE(secret.In(m)) << "an error message holds the seed: " << m;
  }
  EXPECT_FALSE(secret.In(printed)) << "the library printed the seed";
  EXPECT_EQ(printed, "") << "the library writes no log";
  for (const auto& r : server.Requests()) {
    EXPECT_FALSE(secret.In(r.raw)) << "a request carried the seed";
    EXPECT_THAT(r.raw, HasSubstr(signer->PublicKey()));
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// The devserver, as a separate process with its request log on.
class Devserver {
 public:
  explicit Devserver(const std::filesystem::path& log) {
    const std::string binary = std::string(TRELM_BINARY_DIR) + "/bin/trelm-devserver";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv = {const_cast<char*>(binary.c_str()), const_cast<char*>("--listen"),
                               const_cast<char*>("127.0.0.1:0"), nullptr};
    started = ::posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (started && url.empty() && std::chrono::steady_clock::now() < deadline) {
      const std::string text = readAll(log);
      if (auto at = text.find("listening on "); at != std::string::npos) {
        auto end = text.find('\n', at);
        if (end != std::string::npos) url = text.substr(at + 13, end - at - 13);
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  ~Devserver() { Stop(); }
  int Stop() {
    if (!started) return -1;
    started = false;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
  }
  std::string url;

 private:
  pid_t pid = 0;
  bool started = false;
};

TEST(Secrets, TheDevserverLogsNoSecretOnSuccessOrFailure) {
  const auto dir = tempDir("trelm-secrets-devserver");
  const auto log = dir / "devserver.log";
  Devserver devserver(log);
  ASSERT_FALSE(devserver.url.empty()) << "the devserver did not start: " << readAll(log);

  const auto signer = detail::SignerAccess::FromSeed(distinctiveSeed());
  const Secret secret(*signer);
  const std::string marker = "query-value-marker";
  std::vector<std::string> messages;
  {
    auto client = NewClient(devserver.url, signer);
    ASSERT_THAT(client->Assert(Context::Background(), goodAssertion("stored")), IsOk());
    ASSERT_THAT(client->Assert(Context::Background(), goodAssertion("stored")), IsOk());  // exists
    ASSERT_THAT(client->Query(Context::Background(), NewQuery()->WithSubject(marker).Build()),
                IsOk());
    ASSERT_THAT(client->Health(Context::Background()), IsOk());

    // Refusals: each is an APIError whose message comes from the service.
    httplib::Client http(devserver.url);
    const Assertion a = goodAssertion("tampered");
    Assertion tampered = a;
    tampered.Signatures = {testing::SignEntry(*signer, Digest(a).value())};
    tampered.Subject = "tampered!";
    const std::string bodies[] = {json::Marshal(tampered).value(), "{", "[]",
                                  std::string(2 << 20, ' ')};
    for (const auto& body : bodies) {
      auto r =
          http.Post("/v1/assert", {{"X-Agent-Id", signer->PublicKey()}}, body, "application/json");
      ASSERT_TRUE(r);
      EXPECT_GE(r->status, 400);
      EXPECT_FALSE(secret.In(r->body)) << r->body;
    }
    for (const char* target : {"/v1/query?lens=nope", "/v1/query?limit=x", "/nowhere"}) {
      auto r = http.Get(target);
      ASSERT_TRUE(r);
      EXPECT_FALSE(secret.In(r->body));
    }
    auto refused = client->Query(Context::Background(), NewQuery()->WithLens("Unknown").Build());
    ASSERT_FALSE(refused);
    messages.push_back(refused.error().Message());
  }  // the clients close their keep-alive connections
  const int status = devserver.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string printed = readAll(log);
  EXPECT_THAT(printed, HasSubstr("POST /v1/assert")) << "the request log was on";
  EXPECT_FALSE(secret.In(printed)) << printed;
  EXPECT_THAT(printed, ::testing::Not(HasSubstr(marker))) << "the log holds a query value";
  for (const auto& m : messages) EXPECT_FALSE(secret.In(m)) << m;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// Searches `bytes` for any 8 consecutive bytes of `secret`.
bool holdsPartOf(std::span<const unsigned char> bytes, const std::string& secret) {
  for (std::size_t i = 0; i + 8 <= secret.size(); ++i) {
    const auto* part = reinterpret_cast<const unsigned char*>(secret.data() + i);
    if (std::search(bytes.begin(), bytes.end(), part, part + 8) != bytes.end()) return true;
  }
  return false;
}

// Frees `p` (the last reference to a heap block of `T`) while watching it;
// returns what the block held when it went back to the allocator.
template <class T>
std::vector<unsigned char> bytesLeftBehind(std::shared_ptr<T>& p) {
  freedSize = 0;
  watchedBlock.store(p.get(), std::memory_order_release);
  p.reset();
  watchedBlock.store(nullptr);
  const std::size_t n = freedSize.load(std::memory_order_acquire);
  return {freedBytes.begin(),
          freedBytes.begin() + static_cast<std::ptrdiff_t>(std::min(n, freedBytes.size()))};
}

struct UnwipedKey {
  std::array<std::uint8_t, 32> seed{};
};

TEST(Secrets, ASignersKeyIsWipedWhenItIsDestroyed) {
  // The method first: a block that is not wiped is caught.
  {
    const auto seed = distinctiveSeed();
    std::shared_ptr<UnwipedKey> plain(new UnwipedKey{seed});
    const auto left = bytesLeftBehind(plain);
    ASSERT_EQ(left.size(), sizeof(UnwipedKey)) << "the freed block was not seen";
    EXPECT_TRUE(holdsPartOf(left, std::string(seed.begin(), seed.end())))
        << "the watch cannot see an unwiped key, so it proves nothing below";
  }
  // A signer from a known seed, and one from the system's random source.
  {
    const auto seed = distinctiveSeed();
    auto signer = std::const_pointer_cast<Signer>(detail::SignerAccess::FromSeed(seed));
    ASSERT_EQ(signer.use_count(), 1);
    const auto key = detail::hexDecode(signer->Seed().value()).value();
    const auto pubBytes = signer->PublicKeyBytes();
    const std::string pub(pubBytes.begin(), pubBytes.end());
    const auto left = bytesLeftBehind(signer);
    ASSERT_EQ(left.size(), sizeof(Signer)) << "the signer's block was not seen being freed";
    EXPECT_FALSE(holdsPartOf(left, std::string(key.begin(), key.end()))) << "the seed survived";
    EXPECT_FALSE(holdsPartOf(left, pub)) << "the key pair's public half survived";
    EXPECT_TRUE(std::all_of(left.begin(), left.end(), [](unsigned char b) { return b == 0; }));
  }
  {
    auto generated = GenerateSigner();
    ASSERT_THAT(generated, IsOk());
    auto signer = std::const_pointer_cast<Signer>(*generated);
    generated = std::unexpected(Error::New("released"));
    ASSERT_EQ(signer.use_count(), 1);
    const auto key = detail::hexDecode(signer->Seed().value()).value();
    const auto left = bytesLeftBehind(signer);
    ASSERT_EQ(left.size(), sizeof(Signer));
    EXPECT_FALSE(holdsPartOf(left, std::string(key.begin(), key.end()))) << "the seed survived";
  }
}

TEST(Secrets, HttpsToASelfSignedCertificateFailsVerificationUnlessTrusted) {
  if (!haveOpenSSLProgram()) GTEST_SKIP() << "the openssl program is not installed";
  const auto dir = tempDir("trelm-secrets-tls");
  ASSERT_TRUE(makeSelfSignedCertificate(dir));
  httplib::SSLServer server((dir / "cert.pem").c_str(), (dir / "key.pem").c_str());
  ASSERT_TRUE(server.is_valid());
  std::atomic<int> served{0};
  server.Get("/v1/health", [&](const httplib::Request&, httplib::Response& res) {
    ++served;
    res.set_content(R"({"status":"ok","version":"tls","assertions_count":0})", "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.listen_after_bind(); });
  // Bounded, and without returning early: the serving thread is joined below.
  EXPECT_TRUE(testing::WaitUntil([&] { return server.is_running(); }, std::chrono::seconds(60)));

  // The server does serve TLS: a client that skips verification gets through.
  {
    httplib::SSLClient probe("127.0.0.1", port);
    probe.enable_server_certificate_verification(false);
    auto r = probe.Get("/v1/health");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  const int servedBefore = served.load();

  auto client = NewClient("https://127.0.0.1:" + std::to_string(port), GenerateSigner().value());
  auto health = client->Health(Context::Background().WithTimeout(10s));
  EXPECT_THAT(health, HasErrorMessage(StartsWith("trelm: request failed: ")));
  EXPECT_THAT(health, HasErrorMessage(HasSubstr("certificate")));
  EXPECT_EQ(served.load(), servedBefore) << "a request got through an unverified connection";

  // Trusted as a CA file, or from a directory of hashed certificates.
  const auto hashed = dir / "ca";
  std::filesystem::create_directories(hashed);
  std::filesystem::copy_file(dir / "cert.pem", hashed / "cert.pem");
  ASSERT_EQ(std::system(("openssl rehash '" + hashed.string() + "' >/dev/null 2>&1").c_str()), 0);
  const ClientOptions byFile = ClientOptions().WithCAFile((dir / "cert.pem").string());
  const ClientOptions byDirectory = ClientOptions().WithCAPath(hashed.string());
  for (const auto& options : {byFile, byDirectory}) {
    SCOPED_TRACE(options.CAFile().empty() ? "CAPath" : "CAFile");
    auto trusting =
        NewClient("https://127.0.0.1:" + std::to_string(port), GenerateSigner().value(), options);
    auto ok = trusting->Health(Context::Background().WithTimeout(10s));
    ASSERT_THAT(ok, IsOk());
    EXPECT_EQ((*ok)->Version, "tls");
  }

  server.stop();
  serving.join();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace trelm
