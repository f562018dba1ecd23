// SPDX-License-Identifier: Apache-2.0
// The assertion digest. One routine lays out the input bytes; the digest,
// the public input accessor and verification all go through it.

#include <sodium.h>

#include <cstring>
#include <string>
#include <string_view>

#include "detail/digest.hpp"
#include "detail/hex.hpp"
#include "detail/json/writer.hpp"
#include "detail/keys/sodium.hpp"
#include "trelm/assertion.hpp"

namespace trelm::detail {
namespace {

constexpr std::size_t kDigestSize = 32;
static_assert(kDigestSize >= crypto_generichash_BYTES_MIN &&
              kDigestSize <= crypto_generichash_BYTES_MAX);

// The five fields the digest covers.
struct DigestFields {
  std::string_view subject;
  std::string_view predicate;
  const ObjectValue& object;
  double confidence;
  std::string_view sourceHash;
};

DigestFields fieldsOf(const Assertion& a) {
  return {a.Subject, a.Predicate, a.Object, a.Confidence, a.SourceHash};
}
DigestFields fieldsOf(const AssertionResponse& a) {
  return {a.Subject, a.Predicate, a.Object, a.Confidence, a.SourceHash};
}

// Appends subject, 0, predicate, 0, object JSON, 0, confidence JSON, 0 and the
// decoded source hash to `buf`. Checks run in that order; on failure `buf`
// holds some prefix of the input and must be discarded.
Result<void> appendInput(std::string& buf, const DigestFields& f) {
  buf.append(f.subject);
  buf.push_back('\0');
  buf.append(f.predicate);
  buf.push_back('\0');
  if (auto r = appendJSON(buf, f.object); !r) {
    return std::unexpected(Error::Wrap("failed to serialize object", r.error()));
  }
  buf.push_back('\0');
  if (auto r = appendJSON(buf, f.confidence); !r) {
    return std::unexpected(Error::Wrap("failed to serialize confidence", r.error()));
  }
  buf.push_back('\0');
  const std::size_t hexLen = f.sourceHash.size();
  const std::size_t at = buf.size();
  buf.resize(at + hexLen / 2);
  if (hexLen % 2 == 0 &&
      hexDecodeExact(f.sourceHash,
                     std::span(reinterpret_cast<std::uint8_t*>(buf.data() + at), hexLen / 2))) {
    return {};
  }
  std::vector<std::uint8_t> ignored;
  auto r = hexDecodeAppend(f.sourceHash, ignored);
  return std::unexpected(
      Error::Wrap("invalid source_hash hex",
                  r ? Error::New(ErrorKind::Validation, "malformed hex") : r.error()));
}

Result<std::array<std::uint8_t, 32>> digestOf(const DigestFields& f) {
  crypto_generichash_state state;
  if (!ensureSodium()) {
    return std::unexpected(
        Error::Wrap("failed to create hasher",
                    Error::New(ErrorKind::Signer, "libsodium could not be initialised")));
  }
  if (crypto_generichash_init(&state, nullptr, 0, kDigestSize) != 0) {
    return std::unexpected(
        Error::Wrap("failed to create hasher",
                    Error::New(ErrorKind::Signer, "BLAKE2b refused a 32-byte digest with no key")));
  }
  // A per-thread buffer spares an allocation per digest.
  thread_local std::string buf;
  buf.clear();
  auto r = appendInput(buf, f);
  if (r) {
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(buf.data()),
                              buf.size());
  }
  if (buf.capacity() > 64 * 1024) std::string().swap(buf);
  if (!r) return std::unexpected(r.error());
  std::array<std::uint8_t, 32> out{};
  crypto_generichash_final(&state, out.data(), out.size());
  return out;
}

}  // namespace

Result<void> appendDigestInput(std::vector<std::uint8_t>& out, const Assertion& a) {
  std::string buf;
  if (auto r = appendInput(buf, fieldsOf(a)); !r) return r;
  out.insert(out.end(), buf.begin(), buf.end());
  return {};
}

Result<std::array<std::uint8_t, 32>> assertionDigest(const Assertion& a) {
  return digestOf(fieldsOf(a));
}

Result<std::array<std::uint8_t, 32>> assertionDigest(const AssertionResponse& a) {
  return digestOf(fieldsOf(a));
}

}  // namespace trelm::detail

namespace trelm {

Result<std::vector<std::uint8_t>> DigestInput(const Assertion& a) {
  std::vector<std::uint8_t> out;
  if (auto r = detail::appendDigestInput(out, a); !r) return std::unexpected(r.error());
  return out;
}

Result<std::array<std::uint8_t, 32>> Digest(const Assertion& a) {
  return detail::assertionDigest(a);
}

}  // namespace trelm
