// SPDX-License-Identifier: Apache-2.0
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

#include "detail/hex.hpp"
#include "detail/keys/signer_access.hpp"
#include "detail/keys/sodium.hpp"
#include "testing/matchers.hpp"
#include "testing/signers.hpp"
#include "testing/testdata.hpp"
#include "testing/waiting.hpp"
#include "trelm/keyfile.hpp"
#include "trelm/signer.hpp"

namespace trelm {
namespace {

using testing::HasErrorMessage;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Unwraps the result without a check, so it is meant for text that is known to be good hex.
std::vector<std::uint8_t> unhex(std::string_view s) { return detail::hexDecode(s).value(); }

// The text must be 64 hex characters, because the decoded bytes are copied into a 32-byte array
// with no length check of their own.
std::shared_ptr<const Signer> fromSeedHex(std::string_view seedHex) {
  auto seed = unhex(seedHex);
  std::array<std::uint8_t, 32> s{};
  std::copy(seed.begin(), seed.end(), s.begin());
  return detail::SignerAccess::FromSeed(s);
}

// Calls libsodium directly, so a signature is judged by something other than the signer that made
// it. libsodium reads 32 bytes of key and 64 of signature whatever the vectors hold, so the hex
// must have those lengths.
bool verifies(const std::string& agentHex, std::span<const std::uint8_t> msg,
              const std::string& sigHex) {
  auto pk = unhex(agentHex);
  auto sig = unhex(sigHex);
  return crypto_sign_verify_detached(sig.data(), msg.data(), msg.size(), pk.data()) == 0;
}

// Two hex characters stand for a byte: the 32-byte keys give 64 and the 64-byte signature gives
// 128.
TEST(Signer, GeneratedTextsAreLowercaseHexOfFixedLength) {
  auto signer = GenerateSigner();
  ASSERT_TRUE(signer.has_value()) << signer.error().Message();
  const auto& s = **signer;
  EXPECT_THAT(s.PublicKey(), MatchesRegex("[0-9a-f]{64}"));
  EXPECT_THAT(s.Seed().value(), MatchesRegex("[0-9a-f]{64}"));
  EXPECT_THAT(testing::SignHex(s, std::string_view("hello")), MatchesRegex("[0-9a-f]{128}"));
  auto bytes = s.PublicKeyBytes();
  EXPECT_EQ(detail::hexEncode(bytes), s.PublicKey());
}

TEST(Signer, SeedDerivesThePublicKeyAndTwoSignersDiffer) {
  auto a = GenerateSigner().value();
  auto b = GenerateSigner().value();
  EXPECT_NE(a->PublicKey(), b->PublicKey());
  EXPECT_NE(a->Seed().value(), b->Seed().value());
  // Rebuilding from the seed must give the same public key, so the seed alone is enough to restore
  // a signer.
  EXPECT_EQ(fromSeedHex(a->Seed().value())->PublicKey(), a->PublicKey());
}

// Ed25519 uses no fresh randomness when signing, so the same key and message must give the same
// text twice. Other tests build on this when they compare signatures as strings.
TEST(Signer, SignIsDeterministicVerifiableAndWorksOnEmptyMessage) {
  auto s = GenerateSigner().value();
  std::vector<std::uint8_t> digest(32, 0xab);
  EXPECT_EQ(testing::SignHex(*s, digest), testing::SignHex(*s, digest));
  EXPECT_TRUE(verifies(s->PublicKey(), digest, testing::SignHex(*s, digest)));
  std::string empty = testing::SignHex(*s, std::span<const std::uint8_t>{});
  EXPECT_EQ(empty.size(), 128u);
  EXPECT_TRUE(verifies(s->PublicKey(), {}, empty));
}

// Brackets the call between two clock readings. They are cut to whole seconds just like the
// timestamp, so the comparison holds even when all three fall within the same second.
TEST(Signer, CreateSignatureNamesTheAgentAndCountsWholeSeconds) {
  auto s = GenerateSigner().value();
  std::vector<std::uint8_t> msg(32, 7);
  auto before = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  SignatureEntry e = testing::SignEntry(*s, msg);
  auto after = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  EXPECT_EQ(e.AgentID, s->PublicKey());
  EXPECT_EQ(e.Signature, testing::SignHex(*s, msg));
  EXPECT_GE(e.Timestamp, static_cast<std::uint64_t>(before));
  EXPECT_LE(e.Timestamp, static_cast<std::uint64_t>(after));
  // Guards the unit: a count of milliseconds would have 13 digits now.
  EXPECT_EQ(std::to_string(e.Timestamp).size(), 10u);
}

// Puts a failing random source in place of the real one, and expects the failure to be reported
// with its cause kept underneath.
TEST(Signer, RandomSourceFailureIsWrapped) {
  auto failing = [](std::span<std::uint8_t>) -> Result<void> {
    return std::unexpected(Error::New("short read of 7 of 32 bytes"));
  };
  auto r = detail::SignerAccess::Generate(failing);
  EXPECT_THAT(r, HasErrorMessage("trelm: failed to generate keypair: short read of 7 of 32 bytes"));
  ASSERT_NE(r.error().Unwrap(), nullptr);
  EXPECT_EQ(r.error().Unwrap()->Message(), "short read of 7 of 32 bytes");
}

TEST(Signer, Rfc8032Section71Vectors) {
  TRELM_TESTDATA(dir);
  std::string text = testing::readFile(dir / "ed25519-rfc8032/rfc8032_section7.1.json");
  // The file is small and regular: pull the five fields of each vector in order.
  auto field = [&](std::size_t& pos, std::string_view key) {
    // The quotes are part of the search, so a name that merely contains the key does not match.
    std::string k = "\"" + std::string(key) + "\"";
    pos = text.find(k, pos);
    auto open = text.find('"', text.find(':', pos) + 1);
    auto close = text.find('"', open + 1);
    // The position moves to the closing quote, so the next search goes on from there. The fields
    // must therefore be asked for in the order in which they stand in the file.
    pos = close;
    // An empty value works too: the closing quote is then at open + 1 and the length comes out as
    // 0.
    return text.substr(open + 1, close - open - 1);
  };
  std::size_t pos = 0;
  int count = 0;
  while (text.find("\"secret_key\"", pos) != std::string::npos) {
    std::string seed = field(pos, "secret_key");
    std::string pub = field(pos, "public_key");
    std::string msg = field(pos, "message");
    std::string sig = field(pos, "signature");
    auto s = fromSeedHex(seed);
    EXPECT_EQ(s->PublicKey(), pub);
    EXPECT_EQ(s->Seed().value(), seed);
    EXPECT_EQ(testing::SignHex(*s, unhex(msg)), sig);
    ++count;
  }
  // Without this count, a file in which no vector was found would pass with the loop never
  // entered.
  EXPECT_EQ(count, 5);
}

// Each row is one key pair, message and signature. A mismatch stops the test at that row, so one
// fault does not print hundreds of failures.
TEST(Signer, SignInputVectorsAcrossMessageLengths) {
  TRELM_TESTDATA(dir);
  int rows = 0;
  for (const auto& row : testing::readTsv(dir / "ed25519-sign-input/sign_input_first256.tsv")) {
    ASSERT_GE(row.size(), 4U) << "row " << rows;
    const std::string& seed = row[0];
    const std::string& pub = row[1];
    const std::string& msg = row[2];
    const std::string& sig = row[3];
    // The first column goes on after the seed, so only its first 64 characters are used. The
    // signature column is cut to 128 characters for the same reason.
    auto s = fromSeedHex(seed.substr(0, 64));
    ASSERT_EQ(s->PublicKey(), pub) << "row " << rows;
    ASSERT_EQ(testing::SignHex(*s, unhex(msg)), sig.substr(0, 128)) << "row " << rows;
    ++rows;
  }
  EXPECT_EQ(rows, 256);
}

// RFC 8032, section 7.1, test 1.
constexpr std::string_view kSeed1 =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
// Written out as a literal so that the tests compare with a published answer and not with what the
// library itself derives.
constexpr std::string_view kPublic1 =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// Whatever form the seed came in, Seed() gives it back in lowercase, so the uppercase input is
// compared with kSeed1 as well.
TEST(SignerFromSeed, BytesAndHexOfEitherCaseGiveTheSameKeyPair) {
  auto bytes = unhex(kSeed1);
  std::string upper(kSeed1);
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  for (auto r : {SignerFromSeed(bytes), SignerFromSeed(kSeed1), SignerFromSeed(upper)}) {
    ASSERT_THAT(r, testing::IsOk());
    EXPECT_EQ((*r)->PublicKey(), kPublic1);
    EXPECT_EQ((*r)->Seed().value(), kSeed1);
  }
  auto fresh = GenerateSigner().value();
  EXPECT_EQ(SignerFromSeed(fresh->Seed().value()).value()->PublicKey(), fresh->PublicKey());
}

// The expected texts give a length or an offset and no character of the seed, since messages like
// these tend to end up in logs.
TEST(SignerFromSeed, RefusalsNameTheFaultNeverTheSeed) {
  std::string badHex(kSeed1);
  // Offsets count characters from 0, so this is the one reported as offset 10.
  badHex[10] = 'g';
  struct Case {
    std::string seed;
    std::string message;
  } cases[] = {
      {std::string(kSeed1.substr(0, 63)), "trelm: invalid seed: must be 64 hex characters, got 63"},
      {std::string(kSeed1) + "0", "trelm: invalid seed: must be 64 hex characters, got 65"},
      {"", "trelm: invalid seed: must be 64 hex characters, got 0"},
      {badHex, "trelm: invalid seed: not hex at offset 10"},
  };
  for (const auto& c : cases) {
    // The string_view picks the overload that reads hex text; the vector of bytes below goes to
    // the one that counts bytes.
    EXPECT_THAT(SignerFromSeed(std::string_view(c.seed)), HasErrorMessage(c.message));
  }
  auto bytes = unhex(kSeed1);
  bytes.pop_back();
  EXPECT_THAT(SignerFromSeed(bytes),
              HasErrorMessage("trelm: invalid seed: must be 32 bytes, got 31"));
}

// ---- Signers whose key is held elsewhere -------------------------------------

TEST(SignerFromCallback, SignsThroughTheCallbackAndChecksWhatItReturns) {
  auto inMemory = SignerFromSeed(kSeed1).value();
  // Counts the entries into the callback, so the end of the test can show that it was not called.
  int calls = 0;
  auto callback =
      [&](const Context& ctx,
          std::span<const std::uint8_t> message) -> Result<std::array<std::uint8_t, 64>> {
    ++calls;
    if (ctx.Done()) return std::unexpected(*ctx.Err());
    std::array<std::uint8_t, 64> sig{};
    const auto text = testing::SignHex(*inMemory, message);
    // The decoded vector is a temporary that lives until the end of this statement, so its
    // iterator stays valid for the copy.
    std::copy_n(unhex(text).begin(), 64, sig.begin());
    return sig;
  };
  // The callback holds references to calls and inMemory, so both have to outlive the signer made
  // here.
  auto remote = SignerFromCallback(inMemory->PublicKeyBytes(), callback);
  ASSERT_THAT(remote, testing::IsOk());
  const auto& s = **remote;
  std::vector<std::uint8_t> digest(32, 0x5a);
  EXPECT_EQ(s.PublicKey(), kPublic1);
  EXPECT_FALSE(s.HasSeed());
  EXPECT_TRUE(inMemory->HasSeed());
  // A signer of this sort has only the public key, so asking for the seed gives an error and not
  // an empty text.
  EXPECT_THAT(s.Seed(), HasErrorMessage("trelm: no seed: the key is held by a callback"));
  EXPECT_EQ(s.Sign(Context::Background(), digest).value(), testing::SignHex(*inMemory, digest));
  auto entry = s.CreateSignature(Context::Background(), digest);
  ASSERT_THAT(entry, testing::IsOk());
  EXPECT_EQ(entry->AgentID, kPublic1);
  EXPECT_EQ(entry->Signature, testing::SignHex(*inMemory, digest));
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  // The deprecated form without a context, while it lasts.
  EXPECT_EQ(s.Sign(digest), testing::SignHex(*inMemory, digest));
#pragma GCC diagnostic pop

  // An ended context does not reach the callback.
  auto [cancelled, cancel] = Context::Background().WithCancel();
  cancel();
  // Taken after the signatures above, so any further call would show as a difference.
  const int before = calls;
  EXPECT_THAT(s.Sign(cancelled, digest), HasErrorMessage("trelm: sign callback: context canceled"));
  EXPECT_EQ(calls, before);
}

// A callback's answer is checked before it is passed on: one that does not verify is refused, and
// a failure of its own is reported behind the "sign callback" prefix.
TEST(SignerFromCallback, ASignatureThatDoesNotVerifyOrAFailureIsAnError) {
  auto key = SignerFromSeed(kSeed1).value()->PublicKeyBytes();
  auto wrong =
      SignerFromCallback(key,
                         [](const Context&,
                            std::span<const std::uint8_t>) -> Result<std::array<std::uint8_t, 64>> {
                           return std::array<std::uint8_t, 64>{};
                         })
          .value();
  std::vector<std::uint8_t> digest(32, 1);
  EXPECT_THAT(wrong->Sign(Context::Background(), digest),
              HasErrorMessage("trelm: sign callback: returned a signature that does not verify "
                              "under the signer's public key"));
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  // The deprecated forms without a context: an empty text, an empty signature.
  EXPECT_EQ(wrong->Sign(digest), "");
  // This form returns a plain entry with no room for an error, so the empty signature is the only
  // sign of failure.
  EXPECT_EQ(wrong->CreateSignature(digest).Signature, "");
#pragma GCC diagnostic pop
  auto failing =
      SignerFromCallback(key,
                         [](const Context&,
                            std::span<const std::uint8_t>) -> Result<std::array<std::uint8_t, 64>> {
                           return std::unexpected(Error::New("HSM offline"));
                         })
          .value();
  EXPECT_THAT(failing->CreateSignature(Context::Background(), digest),
              HasErrorMessage("trelm: sign callback: HSM offline"));

  // Both arguments are wrong here, and the key's length is the one reported, so it is checked
  // before the callback.
  EXPECT_THAT(SignerFromCallback(std::span(key).first(31), {}),
              HasErrorMessage("trelm: invalid public key: must be 32 bytes, got 31"));
  EXPECT_THAT(SignerFromCallback(key, {}),
              HasErrorMessage("trelm: invalid sign callback: none given"));
}

// Nothing a callback throws may leave Sign or CreateSignature; it comes back as an error of kind
// Signer. When the context ends while the callback runs, the context's own kind is reported
// instead, even if the signature is good.
TEST(SignerFromCallback, AThrowingCallbackIsASignerErrorAndALateOneTheContexts) {
  auto inMemory = SignerFromSeed(kSeed1).value();
  const std::vector<std::uint8_t> digest(32, 3);
  // Builds a callback that throws a copy of the given value, so one helper serves both the
  // exception and the int.
  auto throwing = [](auto thrown) {
    return [thrown](const Context&,
                    std::span<const std::uint8_t>) -> Result<std::array<std::uint8_t, 64>> {
      throw thrown;
    };
  };
  // The int has no what() to quote, so its message ends after "threw an exception".
  struct Case {
    SignCallback callback;
    std::string message;
  } cases[] = {
      {throwing(std::runtime_error("HSM session lost")),
       "trelm: sign callback: threw an exception: HSM session lost"},
      {throwing(42), "trelm: sign callback: threw an exception"},
  };
  for (const auto& c : cases) {
    auto s = SignerFromCallback(inMemory->PublicKeyBytes(), c.callback).value();
    auto r = s->Sign(Context::Background(), digest);
    EXPECT_THAT(r, HasErrorMessage(c.message));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Kind(), ErrorKind::Signer);
    // The second route to a signature must turn the exception into the same message.
    EXPECT_THAT(s->CreateSignature(Context::Background(), digest), HasErrorMessage(c.message));
  }
  // A failure of its own is a signer error too.
  auto failing =
      SignerFromCallback(inMemory->PublicKeyBytes(),
                         [](const Context&,
                            std::span<const std::uint8_t>) -> Result<std::array<std::uint8_t, 64>> {
                           return std::unexpected(Error::New("HSM offline"));
                         })
          .value();
  EXPECT_EQ(failing->Sign(Context::Background(), digest).error().Kind(), ErrorKind::Signer);

  // A callback that returns a good signature after the context ended: the
  // signature is dropped and the context's end is the error.
  std::function<void()> meanwhile;
  // Captures meanwhile by reference, so each part below sets it before signing. Calling it while
  // it is empty would throw.
  auto slow = [&](const Context& ctx,
                  std::span<const std::uint8_t> message) -> Result<std::array<std::uint8_t, 64>> {
    meanwhile();
    // Holds the callback until its context has ended, which makes the signature late without
    // guessing at a sleep. The 30 s limit keeps a broken context from hanging the test.
    EXPECT_TRUE(testing::WaitUntil([&] { return ctx.Done(); }, std::chrono::seconds(30)));
    std::array<std::uint8_t, 64> sig{};
    std::copy_n(unhex(testing::SignHex(*inMemory, message)).begin(), 64, sig.begin());
    return sig;
  };
  auto late = SignerFromCallback(inMemory->PublicKeyBytes(), slow).value();
  meanwhile = [] {};  // runs past the deadline
  auto expired =
      late->Sign(Context::Background().WithTimeout(std::chrono::milliseconds(20)), digest);
  EXPECT_THAT(expired, HasErrorMessage("trelm: sign callback: context deadline exceeded"));
  ASSERT_FALSE(expired.has_value());
  // Timeout and not Signer: the callback did its work, and the deadline is what failed the call.
  EXPECT_EQ(expired.error().Kind(), ErrorKind::Timeout);
  auto [cancelled, cancel] = Context::Background().WithCancel();
  // The context is still live when Sign checks it on the way in, so the callback does run and the
  // cancellation is found only on its return.
  meanwhile = [cancel = cancel] { cancel(); };  // cancelled while it signs
  auto stopped = late->CreateSignature(cancelled, digest);
  EXPECT_THAT(stopped, HasErrorMessage("trelm: sign callback: context canceled"));
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().Kind(), ErrorKind::Canceled);
}

// ---- Where a key in memory lives --------------------------------------------

// The VmFlags and permissions of the mapping that holds `address`.
std::string mappingOf(const void* address) {
  // Linux lists each mapping of the process here as a header line with range and permissions,
  // followed by lines of the form "Name: value".
  std::ifstream smaps("/proc/self/smaps");
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  std::string line;
  bool inside = false;
  std::string perms;
  while (std::getline(smaps, line)) {
    std::uintptr_t lo = 0;
    std::uintptr_t hi = 0;
    char p[8] = {};
    // Told apart by shape: a header gives all three fields and has its first colon far along, in
    // the device number, while the other lines have theirs right after a short name.
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &lo, &hi, p) == 3 && line.find(':') > 20) {
      // The upper end is excluded, so an address on the border of two mappings belongs to the
      // second.
      inside = at >= lo && at < hi;
      perms = p;
    } else if (inside && line.starts_with("VmFlags:")) {
      // The flags come after the header of their mapping, so the permissions have been read by
      // now. The space added at the end lets a search such as " dd " find the last flag too.
      return perms + " " + line.substr(8) + " ";
    }
  }
  return "";
}

// Looks at the live key through the kernel's own account of its memory, so it checks the
// protection that is in force and not just the calls that asked for it.
TEST(SignerKeyMemory, TheKeyIsInReadOnlyGuardedMemoryLeftOutOfCoreDumps) {
  auto s = SignerFromSeed(kSeed1).value();
  // Points into memory that belongs to the signer, so s has to stay alive while it is used.
  const std::uint8_t* key = detail::SignerAccess::PrivateKey(*s);
  ASSERT_NE(key, nullptr);
  // An Ed25519 private key in libsodium's form starts with the seed, so its first 32 bytes can be
  // compared with kSeed1.
  EXPECT_EQ(detail::hexEncode(std::span(key, 32)), kSeed1);
  const std::string mapping = mappingOf(key);
  ASSERT_FALSE(mapping.empty());
  EXPECT_TRUE(mapping.starts_with("r--p")) << mapping;  // read-only
  // In smaps the flag dd marks a mapping that is not to be dumped, and lo, looked for below, one
  // whose pages are locked in memory.
  EXPECT_THAT(mapping, ::testing::HasSubstr(" dd ")) << "not left out of core dumps: " << mapping;
// AddressSanitizer and ThreadSanitizer make mlock(2) do nothing.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  struct rlimit limit {};
  // Locking may fail where the limit on locked memory is small, so it is demanded only from 1 MiB
  // upwards.
  if (::getrlimit(RLIMIT_MEMLOCK, &limit) == 0 && limit.rlim_cur >= 1 << 20) {
    EXPECT_THAT(mapping, ::testing::HasSubstr(" lo ")) << "not locked: " << mapping;
  }
#endif
  // Not on the ordinary heap: the signer object itself is.
  const std::string heap = mappingOf(s.get());
  // Serves as a counter-check: were the flag present on ordinary memory too, finding it on the key
  // would prove nothing.
  EXPECT_THAT(heap, ::testing::Not(::testing::HasSubstr(" dd "))) << heap;
}

// Every guarded buffer that held a secret on its way, seen as it is freed.
struct Released {
  std::string tag;
  bool wiped;
  bool guarded;  // in a mapping left out of core dumps
};
// A global, because observeWipe is a plain function with no object to record into. WipeWatch
// empties it at the start of each scope.
std::vector<Released> released;
// Reads the buffer and looks up its mapping, so it has to run after the wipe but before the memory
// is given back.
void observeWipe(const char* tag, const std::uint8_t* data, std::size_t size) {
  const bool zero = std::all_of(data, data + size, [](std::uint8_t b) { return b == 0; });
  released.push_back({tag, zero, mappingOf(data).find(" dd ") != std::string::npos});
}

// Observes the releases for as long as it lives. Watches share one list and one observer, so they
// must not overlap: a second would clear the records of the first, and its end would stop both.
class WipeWatch {
 public:
  WipeWatch() {
    // Emptied before the observer is set, so Saw speaks only of buffers released in this scope.
    released.clear();
    detail::setWipeObserver(observeWipe);
  }
  // A copy would remove the observer on its destruction while the first watch still needs it.
  WipeWatch(const WipeWatch&) = delete;
  WipeWatch& operator=(const WipeWatch&) = delete;
  ~WipeWatch() { detail::setWipeObserver(nullptr); }
  // Whether a buffer with `tag` was released, and every such one wiped and guarded.
  static ::testing::AssertionResult Saw(std::string_view tag) {
    int seen = 0;
    for (const auto& r : released) {
      if (r.tag != tag) continue;
      ++seen;
      if (!r.wiped) return ::testing::AssertionFailure() << tag << " released unwiped";
      if (!r.guarded) return ::testing::AssertionFailure() << tag << " not in guarded memory";
    }
    // No match is a failure as well; otherwise a mistyped tag, or a copy that is no longer
    // reported, would pass.
    if (seen == 0) return ::testing::AssertionFailure() << "no " << tag << " was released";
    return ::testing::AssertionSuccess();
  }
};

// Runs the operations that handle a secret, each under its own watch, and then asks for the tags
// expected from it. Saw has to come after the operation, since a buffer is recorded only when it
// is freed.
TEST(SignerKeyMemory, EveryTemporaryCopyOfASecretIsGuardedAndWiped) {
  // mkdtemp replaces the six X in place, so the template must be a writable string, and the path
  // is taken from it only afterwards.
  std::string tmpl = (std::filesystem::temp_directory_path() / "trelm-wipe-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::filesystem::path dir = tmpl;
  {
    WipeWatch watch;
    // The signer is not kept, so its private key is freed before the checks that follow.
    ASSERT_THAT(SignerFromSeed(kSeed1), testing::IsOk());
    EXPECT_TRUE(WipeWatch::Saw("seed"));         // the decoded hex
    EXPECT_TRUE(WipeWatch::Saw("private key"));  // the signer's own, at its end
  }
  // Made outside any watch and kept to the end of the test, so its own key does not appear among
  // the releases below.
  auto s = SignerFromSeed(kSeed1).value();
  {
    WipeWatch watch;
    ASSERT_THAT(SaveKeyFile(dir / "plain.key", *s), testing::IsOk());
    EXPECT_TRUE(WipeWatch::Saw("seed hex"));
    ASSERT_THAT(LoadKeyFile(dir / "plain.key"), testing::IsOk());
    EXPECT_TRUE(WipeWatch::Saw("key file text"));
  }
  {
    // The unnamed stream closes at the end of the statement, so the passphrase is in the file
    // before it is read.
    std::ofstream(dir / "pass") << "pw\n";
    WipeWatch watch;
    const auto pass = PassphraseFromFile(dir / "pass");
    ASSERT_THAT(SaveKeyFile(dir / "sealed.key", *s, pass, {1, 8}), testing::IsOk());
    ASSERT_THAT(LoadKeyFile(dir / "sealed.key", pass), testing::IsOk());
    EXPECT_TRUE(WipeWatch::Saw("passphrase file text"));
    EXPECT_TRUE(WipeWatch::Saw("passphrase"));
    EXPECT_TRUE(WipeWatch::Saw("derived key"));
    EXPECT_TRUE(WipeWatch::Saw("decrypted seed"));
    ASSERT_THAT(SaveOpenSSHKeyFile(dir / "id_trelm", *s), testing::IsOk());
    EXPECT_TRUE(WipeWatch::Saw("openssh key"));
    EXPECT_TRUE(WipeWatch::Saw("openssh key text"));
  }
  {
    WipeWatch watch;
    ASSERT_THAT(GenerateSigner(), testing::IsOk());
    EXPECT_TRUE(WipeWatch::Saw("seed"));  // the random bytes
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace trelm
