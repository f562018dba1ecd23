// SPDX-License-Identifier: Apache-2.0
// Checking a signature entry against the digest of the record it signs.

#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>

#include "detail/digest.hpp"
#include "detail/hex.hpp"
#include "detail/keys/sodium.hpp"
#include "detail/signature_check.hpp"
#include "trelm/query.hpp"
#include "trelm/signer.hpp"

namespace trelm {
namespace {

// Checks a detached Ed25519 signature over a 32-byte digest. Both record types go through one
// template, which computes the digest and hands it, as a Result that may hold an error, to one
// shared routine. That routine decodes the entry's two hex texts and runs the libsodium check;
// detail::verifyOverDigest enters there with a digest the caller already has. Every refusal
// carries a SignatureError kind naming the step that failed.
static_assert(crypto_sign_PUBLICKEYBYTES == 32 && crypto_sign_BYTES == 64);

SignatureError reject(SignatureError::Kind kind, std::string message) {
  return SignatureError{kind, std::move(message)};
}

// The entry is decoded before the digest is looked at, so a malformed id or signature is reported
// as such even when the digest failed too.
Result<void> checkOverDigest(const Result<std::array<std::uint8_t, 32>>& digest,
                             const SignatureEntry& entry) {
  // Both texts are decoded into fixed-size buffers; any other length is
  // refused before a byte is read.
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> key{};
  // An id of 63 characters is reported by its length alone; one of 64 that still fails to decode
  // gets the "non-hex byte" suffix, since its length cannot be the cause.
  if (!detail::hexDecodeExact(entry.AgentID, key)) {
    return std::unexpected(reject(SignatureError::Kind::MalformedAgentID,
                                  "agent id must be 64 hex characters, got " +
                                      std::to_string(entry.AgentID.size()) + " bytes" +
                                      (entry.AgentID.size() == 64 ? " with a non-hex byte" : "")));
  }
  std::array<std::uint8_t, crypto_sign_BYTES> sig{};
  if (!detail::hexDecodeExact(entry.Signature, sig)) {
    return std::unexpected(reject(
        SignatureError::Kind::MalformedSignature,
        "signature must be 128 hex characters, got " + std::to_string(entry.Signature.size()) +
            " bytes" + (entry.Signature.size() == 128 ? " with a non-hex byte" : "")));
  }
  // Must come before the verify call, which dereferences digest; the original error is kept as the
  // cause.
  if (!digest) {
    return std::unexpected(Error::WithCause(
        reject(SignatureError::Kind::DigestFailed, "cannot compute the assertion digest"),
        digest.error()));
  }
  // The short circuit matters: libsodium is called only after ensureSodium has returned true.
  if (!detail::ensureSodium() ||
      crypto_sign_verify_detached(sig.data(), digest->data(), digest->size(), key.data()) != 0) {
    return std::unexpected(
        reject(SignatureError::Kind::Mismatch,
               "not a signature of the assertion digest by agent " + entry.AgentID));
  }
  return {};
}

template <class Record>
Result<void> verify(const Record& record, const SignatureEntry& entry) {
  return checkOverDigest(detail::canonicalAssertionMessage(record), entry);
}

}  // namespace

Result<void> VerifySignature(const Assertion& assertion, const SignatureEntry& entry) {
  return verify(assertion, entry);
}

Result<void> VerifySignature(const AssertionResponse& assertion, const SignatureEntry& entry) {
  return verify(assertion, entry);
}

namespace detail {

Result<void> verifyOverDigest(const Result<std::array<std::uint8_t, 32>>& digest,
                              const SignatureEntry& entry) {
  return checkOverDigest(digest, entry);
}

}  // namespace detail

}  // namespace trelm
