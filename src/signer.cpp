// SPDX-License-Identifier: Apache-2.0
#include "trelm/signer.hpp"

#include <sodium.h>
#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <string>
#include <utility>

#include "detail/hex.hpp"
#include "detail/keys/signer_access.hpp"
#include "detail/keys/sodium.hpp"

namespace trelm {

namespace detail {
namespace {

// Builds Ed25519 signers and makes signatures with them. A signer pairs a public key with a
// backend, which either holds the private key in guarded memory or hands the message to a callback
// and checks what comes back. Seeds, given or random, go through MakeFromSeed, callbacks through
// SignerFromCallback, and both end in FromBackend. Signing then runs from the public methods to
// the backend and returns hex text. libsodium has to be initialised before a backend exists, so
// both routes call ensureSodium first.
static_assert(crypto_sign_SECRETKEYBYTES == 64 && crypto_sign_BYTES == 64);

// The key pair in guarded memory, read-only once derived.
class KeyInMemory final : public SignerBackend {
 public:
  explicit KeyInMemory(SecureBuffer key) : secret(std::move(key)) {}
  // The context goes unused because signing with a key in memory waits for nothing. The length
  // output is passed as null since a detached signature has a fixed 64 bytes.
  Result<void> sign(const Context&, std::span<const std::uint8_t> message,
                    std::span<std::uint8_t, 64> signature) const override {
    crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secret.data());
    return {};
  }
  // The pointer is borrowed from the buffer and is good only while this backend lives.
  const std::uint8_t* privateKey() const noexcept override { return secret.data(); }
  std::string_view holder() const noexcept override { return "this process"; }

 private:
  SecureBuffer secret;
};

// Signatures made elsewhere, each checked against the public key: a
// signature that does not verify would be refused by every reader.
class CallbackSigner final : public SignerBackend {
 public:
  CallbackSigner(const std::array<std::uint8_t, 32>& key, SignCallback callback)
      : publicKey(key), sign_(std::move(callback)) {}
  // The output span is written only once the signature has passed every check, so on failure the
  // caller's buffer is left as it was.
  Result<void> sign(const Context& ctx, std::span<const std::uint8_t> message,
                    std::span<std::uint8_t, 64> signature) const override {
    constexpr std::string_view what = "sign callback";
    if (auto err = ctx.Err()) return std::unexpected(signerError(what, *err));
    // A placeholder error, so that the variable outlives the try block; the callback's own result
    // replaces it unless the callback throws.
    Result<std::array<std::uint8_t, 64>> got = std::unexpected(Error::New(""));
    // No exception may leave the library through a caller's call.
    try {
      got = sign_(ctx, message);
    } catch (const std::exception& e) {
      return std::unexpected(
          signerError(what, Error::New("threw an exception: " + std::string(e.what()))));
    } catch (...) {
      return std::unexpected(signerError(what, Error::New("threw an exception")));
    }
    // The callback is told of the context and should end with it; one that
    // ran past it is not waited for again, and its signature comes too late.
    if (auto err = ctx.Err()) return std::unexpected(signerError(what, *err));
    // Looked at after the context, so when the context has ended and the callback failed too, the
    // caller is told of the context.
    if (!got) return std::unexpected(signerError(what, got.error()));
    // The signer's own copy of the public key is used, so a callback signing with some other key
    // is refused here and not by whoever reads the signature later.
    if (crypto_sign_verify_detached(got->data(), message.data(), message.size(),
                                    publicKey.data()) != 0) {
      return std::unexpected(signerError(
          what,
          Error::New("returned a signature that does not verify under the signer's public key")));
    }
    std::memcpy(signature.data(), got->data(), got->size());
    return {};
  }
  std::string_view holder() const noexcept override { return "a callback"; }

 private:
  std::array<std::uint8_t, 32> publicKey;
  SignCallback sign_;
};

Error noGuardedMemory() {
  return Error::New(ErrorKind::Signer, "cannot allocate guarded memory for the key");
}

}  // namespace

// An error that already has a specific kind keeps it, so callers can still branch on it. Only kind
// Other is rebuilt as a Signer error, from its message alone, before the context text is wrapped
// around it.
Error signerError(std::string_view what, const Error& cause) {
  if (cause.Kind() != ErrorKind::Other) return Error::Wrap(what, cause);
  return Error::Wrap(what, Error::New(ErrorKind::Signer, cause.Message()));
}

// Fills the whole span or fails; a partly filled span is never reported as success. A signal that
// interrupts the call before any byte is delivered only causes another try.
Result<void> systemRandom(std::span<std::uint8_t> out) {
  ssize_t got = 0;
  do {
    got = getrandom(out.data(), out.size(), 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    return std::unexpected(
        Error::New(ErrorKind::Signer, std::string("getrandom: ") + std::strerror(errno)));
  }
  // The cast is sound only because negative results have returned above. With a 32-byte span, a
  // return of 20 is an error, not a cue to fetch the other 12.
  if (static_cast<std::size_t>(got) != out.size()) {
    return std::unexpected(
        Error::New(ErrorKind::Signer, "getrandom: short read of " + std::to_string(got) + " of " +
                                          std::to_string(out.size()) + " bytes"));
  }
  return {};
}

// Derives the key pair straight into guarded memory, so the private half is not placed in an
// ordinary buffer here. The caller keeps ownership of the seed and its wiping.
Result<std::shared_ptr<const Signer>> SignerAccess::MakeFromSeed(
    std::span<const std::uint8_t, 32> seed) {
  ensureSodium();
  SecureBuffer key(crypto_sign_SECRETKEYBYTES, "private key");
  if (!key.ok()) return std::unexpected(noGuardedMemory());
  std::array<std::uint8_t, 32> publicKey{};
  crypto_sign_seed_keypair(publicKey.data(), key.data(), seed.data());
  // Must follow the derivation, which writes into this buffer; a write after this point would
  // fault.
  key.makeReadOnly();
  return FromBackend(publicKey, std::make_unique<KeyInMemory>(std::move(key)));
}

// For callers that need no reason for a failure: the error is dropped and null returned, so the
// result has to be tested before use.
std::shared_ptr<const Signer> SignerAccess::FromSeed(std::span<const std::uint8_t, 32> seed) {
  auto s = MakeFromSeed(seed);
  return s ? *s : nullptr;
}

// The random source is a parameter, so the same path serves the system generator and any other
// source. The seed stays in guarded memory until the key is derived, and each failure gets the
// same outer text.
Result<std::shared_ptr<const Signer>> SignerAccess::Generate(const RandomSource& random) {
  SecureBuffer seed(32, "seed");
  if (!seed.ok())
    return std::unexpected(Error::Wrap("failed to generate keypair", noGuardedMemory()));
  if (auto r = random(seed.span()); !r) {
    return std::unexpected(Error::Wrap("failed to generate keypair", r.error()));
  }
  auto signer = MakeFromSeed(seed.span().first<32>());
  if (!signer) return std::unexpected(Error::Wrap("failed to generate keypair", signer.error()));
  return signer;
}

// Takes ownership of the backend and returns the signer as const. Nothing here checks that the
// public key belongs to the backend, so the caller must pass a matching pair.
std::shared_ptr<const Signer> SignerAccess::FromBackend(
    const std::array<std::uint8_t, 32>& publicKey, std::unique_ptr<const SignerBackend> backend) {
  // make_shared cannot reach the private constructor.
  std::shared_ptr<Signer> s(new Signer());
  s->publicKey = publicKey;
  s->backend = std::move(backend);
  return s;
}

// Null when the backend keeps no private key in this process. Otherwise it points at 64 bytes
// owned by the signer, which must outlive their use.
const std::uint8_t* SignerAccess::PrivateKey(const Signer& s) noexcept {
  return s.backend->privateKey();
}

// Returns one result per message, in the order of the messages. A message that fails leaves an
// error in its own slot and does not disturb the others, and all entries share one timestamp.
std::vector<Result<SignatureEntry>> SignerAccess::CreateSignatures(
    const Signer& s, const Context& ctx, std::span<const std::span<const std::uint8_t>> messages) {
  // The wall clock, read before signing, as `CreateSignature` does.
  auto now = std::chrono::system_clock::now();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::vector<std::array<std::uint8_t, crypto_sign_BYTES>> sigs(messages.size());
  // Result<void> starts out as success, so a slot the backend leaves untouched counts as signed;
  // failures have to be recorded here.
  std::vector<Result<void>> made(messages.size());
  s.backend->signMany(ctx, messages, sigs, made);
  std::vector<Result<SignatureEntry>> out;
  out.reserve(messages.size());
  // Encoded once outside the loop, since the key is the same for every entry.
  const std::string agentID = s.PublicKey();
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (!made[i]) {
      out.emplace_back(std::unexpected(std::move(made[i].error())));
      continue;
    }
    SignatureEntry entry;
    entry.Timestamp = static_cast<std::uint64_t>(seconds);
    entry.AgentID = agentID;
    entry.Signature = hexEncode(sigs[i]);
    out.emplace_back(std::move(entry));
  }
  return out;
}

}  // namespace detail

// sodium_memzero is used because a plain memset on an object about to die may be optimised away.
Signer::~Signer() {
  backend.reset();  // a key in memory is wiped as its buffer goes
  sodium_memzero(publicKey.data(), publicKey.size());
}

std::string Signer::PublicKey() const { return detail::hexEncode(publicKey); }

std::array<std::uint8_t, 32> Signer::PublicKeyBytes() const { return publicKey; }

bool Signer::HasSeed() const { return backend->privateKey() != nullptr; }

// libsodium's 64-byte secret key is the 32-byte seed followed by the 32-byte public key, so the
// first half is the seed and gives 64 hex characters. The result is an ordinary string, which the
// caller has to guard.
Result<std::string> Signer::Seed() const {
  const std::uint8_t* key = backend->privateKey();
  if (key == nullptr) {
    return std::unexpected(Error::Wrap(
        "no seed",
        Error::New(ErrorKind::Signer, "the key is held by " + std::string(backend->holder()))));
  }
  return detail::hexEncode(std::span<const std::uint8_t>(key, 32));
}

// The backend fills 64 raw bytes, returned as 128 hex characters; its error is passed on
// unchanged.
Result<std::string> Signer::Sign(const Context& ctx, std::span<const std::uint8_t> message) const {
  std::array<std::uint8_t, crypto_sign_BYTES> sig{};
  if (auto r = backend->sign(ctx, message, sig); !r) return std::unexpected(r.error());
  return detail::hexEncode(sig);
}

Result<SignatureEntry> Signer::CreateSignature(const Context& ctx,
                                               std::span<const std::uint8_t> message) const {
  // The wall clock, read before signing; the timestamp is not signed.
  auto now = std::chrono::system_clock::now();
  // The cast drops the fraction: 1999 ms after the epoch gives 1.
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  SignatureEntry entry;
  entry.Timestamp = static_cast<std::uint64_t>(seconds);
  entry.AgentID = PublicKey();
  auto sig = Sign(ctx, message);
  if (!sig) return std::unexpected(sig.error());
  entry.Signature = std::move(*sig);
  return entry;
}

// Runs under the background context and turns any failure into an empty string, so callers must
// check for one; a real signature is never empty.
std::string Signer::Sign(std::span<const std::uint8_t> message) const {
  return Sign(Context::Background(), message).value_or(std::string());
}

// Signs the bytes of the text as they stand, with no terminator and no change of encoding, so it
// matches the byte overload for the same content.
std::string Signer::Sign(std::string_view message) const {
  return Sign(Context::Background(),
              std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()))
      .value_or(std::string());
}

// On failure the entry still names the agent but has its default timestamp and signature, so an
// empty Signature is the sign that nothing was signed.
SignatureEntry Signer::CreateSignature(std::span<const std::uint8_t> message) const {
  auto entry = CreateSignature(Context::Background(), message);
  if (entry) return std::move(*entry);
  SignatureEntry empty;
  empty.AgentID = PublicKey();
  return empty;
}

Result<std::shared_ptr<const Signer>> GenerateSigner() {
  return detail::SignerAccess::Generate(detail::systemRandom);
}

Result<std::shared_ptr<const Signer>> SignerFromSeed(std::span<const std::uint8_t> seed) {
  // Checked before first<32>() below, which requires at least 32 bytes; a longer seed is refused,
  // not cut short.
  if (seed.size() != 32) {
    return std::unexpected(Error::Wrap(
        "invalid seed",
        Error::New(ErrorKind::Signer, "must be 32 bytes, got " + std::to_string(seed.size()))));
  }
  auto signer = detail::SignerAccess::MakeFromSeed(seed.first<32>());
  if (!signer) return std::unexpected(Error::Wrap("invalid seed", signer.error()));
  return signer;
}

// Two hex characters make one byte, so 64 characters fill the 32-byte guarded buffer exactly. The
// decoded seed then takes the same path as a binary one.
Result<std::shared_ptr<const Signer>> SignerFromSeed(std::string_view seedHex) {
  if (seedHex.size() != 64) {
    return std::unexpected(Error::Wrap(
        "invalid seed", Error::New(ErrorKind::Signer, "must be 64 hex characters, got " +
                                                          std::to_string(seedHex.size()))));
  }
  detail::SecureBuffer seed(32, "seed");
  if (!seed.ok()) return std::unexpected(Error::Wrap("invalid seed", detail::noGuardedMemory()));
  if (!detail::hexDecodeExact(seedHex, seed.span())) {
    // Only the position: the character itself is part of the secret.
    const std::size_t at = detail::firstNonHexDigit(seedHex);
    return std::unexpected(Error::Wrap(
        "invalid seed", Error::New(ErrorKind::Signer, "not hex at offset " + std::to_string(at))));
  }
  return SignerFromSeed(seed.span());
}

Result<std::shared_ptr<const Signer>> SignerFromCallback(std::span<const std::uint8_t> publicKey,
                                                         SignCallback sign) {
  if (publicKey.size() != 32) {
    return std::unexpected(Error::Wrap(
        "invalid public key", Error::New(ErrorKind::Signer, "must be 32 bytes, got " +
                                                                std::to_string(publicKey.size()))));
  }
  if (!sign) {
    return std::unexpected(
        Error::Wrap("invalid sign callback", Error::New(ErrorKind::Signer, "none given")));
  }
  // This route does not pass through MakeFromSeed, so libsodium is initialised here, ahead of the
  // first verification.
  detail::ensureSodium();
  std::array<std::uint8_t, 32> key{};
  std::memcpy(key.data(), publicKey.data(), key.size());
  // The key is copied twice, once into the signer to be reported and once into the backend to
  // verify against, so the caller's span need not outlive this call.
  return detail::SignerAccess::FromBackend(
      key, std::make_unique<detail::CallbackSigner>(key, std::move(sign)));
}

}  // namespace trelm
