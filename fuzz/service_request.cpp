// SPDX-License-Identifier: Apache-2.0
// Fuzz target: the local service's reading of a submission body, and what it
// stores.
//
// The body is decoded as the service decodes it (integer texts kept), then
// validated, digested and re-encoded; none of it may crash. A record that
// passes validation must digest, its re-encoding must decode to a record with
// the same digest (the service keeps the object as text and hands it back
// later), and, signed by a test agent, it must verify, store in a real
// SQLite store whatever its strings hold, and come back from a query with
// every field as sent and its signature still valid.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "detail/ascii.hpp"
#include "detail/digest.hpp"
#include "detail/hex.hpp"
#include "detail/json/reader.hpp"
#include "detail/json/writer.hpp"
#include "detail/keys/signer_access.hpp"
#include "fuzz_support.hpp"
#include "service/store.hpp"
#include "trelm/signer.hpp"

namespace trelm::fuzz {
namespace {

constexpr detail::DecodeOptions kServiceDecode{.preserveIntegers = true};

const Signer& testSigner() {
  static const auto signer = [] {
    std::array<std::uint8_t, 32> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return detail::SignerAccess::FromSeed(seed);
  }();
  return *signer;
}

/// A store reopened now and then, so that a long run keeps a bounded table.
service::Store& store() {
  static std::unique_ptr<service::Store> s;
  static std::size_t uses = 0;
  if (!s || ++uses % 512 == 0) {
    s.reset();
    auto opened = service::Store::Open("");
    TRELM_FUZZ_CHECK(opened.has_value(), "cannot open an in-memory store: %s",
                     opened ? "" : opened.error().Message().c_str());
    s = std::move(*opened);
  }
  return *s;
}

std::string textOf(const json::Value& v) {
  std::string out;
  TRELM_FUZZ_CHECK(detail::appendJSON(out, v).has_value(), "a decoded value does not encode");
  return out;
}

void checkStored(const Assertion& a, const std::string& hash, const SignatureEntry& entry) {
  auto outcome = store().Insert(hash, a, entry, 1700000000);
  TRELM_FUZZ_CHECK(outcome.has_value(), "the store refused a valid record: %s",
                   outcome ? "" : outcome.error().Message().c_str());
  // A claim stored before keeps the fields of its first submission; only
  // what the digest covers is then comparable.
  const bool created = *outcome == service::InsertOutcome::Created;

  service::QueryFilter filter;
  filter.Subject = a.Subject;
  filter.Predicate = a.Predicate;
  if (created) {
    if (a.Lifecycle) filter.Lifecycle = a.Lifecycle->String();
    filter.Epoch = a.Epoch;
  }
  filter.Limit = 1000;
  auto page = store().Query(filter);
  TRELM_FUZZ_CHECK(page.has_value(), "query failed: %s",
                   page ? "" : page.error().Message().c_str());
  // The page holds each record as its JSON text; read back as a client would.
  std::vector<AssertionResponse> records(page->Records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    auto d = detail::decodeJSON(page->Records[i], records[i],
                                detail::DecodeOptions{.preserveIntegers = true});
    TRELM_FUZZ_CHECK(d.has_value(), "a stored record does not decode: %s",
                     d ? "" : d.error().Message().c_str());
  }
  const AssertionResponse* found = nullptr;
  for (const auto& r : records) {
    if (r.Hash == hash) found = &r;
  }
  TRELM_FUZZ_CHECK(found != nullptr, "a stored record is not found by its own filters (subject %s)",
                   shown(a.Subject).c_str());
  const AssertionResponse& r = *found;
  TRELM_FUZZ_CHECK(r.Subject == a.Subject && r.Predicate == a.Predicate,
                   "subject/predicate changed");
  TRELM_FUZZ_CHECK(
      r.Object.Type == a.Object.Type && textOf(r.Object.Value) == textOf(a.Object.Value),
      "object changed: %s became %s", shown(textOf(a.Object.Value)).c_str(),
      shown(textOf(r.Object.Value)).c_str());
  // The digest reads the source hash's hex in either case, so a claim first
  // stored with other letter case in it is the same claim and keeps its text.
  TRELM_FUZZ_CHECK(r.Confidence == a.Confidence &&
                       (created ? r.SourceHash == a.SourceHash
                                : detail::ascii::equalNoCase(r.SourceHash, a.SourceHash)),
                   "confidence or source hash changed");
  if (created) {
    TRELM_FUZZ_CHECK(
        r.ParentHash == a.ParentHash && r.VisualHash == a.VisualHash && r.Epoch == a.Epoch,
        "an optional hash field changed");
    TRELM_FUZZ_CHECK(
        r.SourceClass.String() == (a.SourceClass ? a.SourceClass->String() : std::string()),
        "source class changed");
    TRELM_FUZZ_CHECK(r.Lifecycle.String() == (a.Lifecycle ? a.Lifecycle->String() : std::string()),
                     "lifecycle changed");
    TRELM_FUZZ_CHECK(r.Vector == a.Vector, "vector changed");
  }
  bool verified = false;
  for (const auto& s : r.Signatures) {
    if (s.AgentID != entry.AgentID) continue;
    TRELM_FUZZ_CHECK(s.Signature == entry.Signature, "the stored signature differs");
    auto ok = VerifySignature(r, s);
    TRELM_FUZZ_CHECK(ok.has_value(), "the stored record no longer verifies: %s",
                     ok ? "" : ok.error().Message().c_str());
    verified = true;
  }
  TRELM_FUZZ_CHECK(verified, "the agent's signature entry was not stored");
}

}  // namespace
}  // namespace trelm::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace trelm;
  using namespace trelm::fuzz;
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  Assertion a;
  if (!detail::decodeJSON(body, a, kServiceDecode)) return 0;

  // Whatever decoded: none of these may crash.
  for (const auto& entry : a.Signatures) (void)VerifySignature(a, entry);
  std::string text;
  const bool encoded = detail::appendJSON(text, a).has_value();
  TRELM_FUZZ_CHECK(encoded, "a decoded submission does not encode again");
  auto validated = a.Validate();
  auto digest = detail::assertionDigest(a);
  if (!validated) return 0;

  TRELM_FUZZ_CHECK(digest.has_value(), "a valid record has no digest: %s",
                   digest ? "" : digest.error().Message().c_str());
  Assertion back;
  auto d = detail::decodeJSON(text, back, kServiceDecode);
  TRELM_FUZZ_CHECK(d.has_value(), "the re-encoded submission %s does not decode: %s",
                   shown(text).c_str(), d ? "" : d.error().Message().c_str());
  auto digestBack = detail::assertionDigest(back);
  TRELM_FUZZ_CHECK(digestBack && *digestBack == *digest,
                   "the digest changed across decode/encode of %s", shown(text).c_str());

  const SignatureEntry entry = testSigner().CreateSignature(Context::Background(), *digest).value();
  auto ok = VerifySignature(a, entry);
  TRELM_FUZZ_CHECK(ok.has_value(), "a fresh signature does not verify: %s",
                   ok ? "" : ok.error().Message().c_str());
  checkStored(a, detail::hexEncode(*digest), entry);
  return 0;
}
