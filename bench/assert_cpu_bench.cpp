// SPDX-License-Identifier: Apache-2.0
// The CPU work of one submission before it reaches the network: copy the
// record, Validate, digest, sign and encode the body; against the floor, a
// bare Ed25519 signature of 32 bytes, in the same run.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "detail/digest.hpp"
#include "detail/json/writer.hpp"
#include "detail/keys/signer_access.hpp"
#include "detail/keys/sodium.hpp"
#include "example_assertion.hpp"
#include "trelm/assertion.hpp"
#include "trelm/signer.hpp"

namespace {

const std::array<std::uint8_t, 32> kSeed = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                            12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                            23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

using trelm_bench::exampleAssertion;

void BM_AssertCpu(benchmark::State& state) {
  const auto signer = trelm::detail::SignerAccess::FromSeed(kSeed);
  const trelm::Assertion original = exampleAssertion();
  for (auto _ : state) {
    trelm::Assertion a = original;  // Assert works on its own copy
    if (auto v = a.Validate(); !v) {
      state.SkipWithError("validation failed");
      break;
    }
    auto digest = trelm::detail::canonicalAssertionMessage(a);
    if (!digest) {
      state.SkipWithError("digest failed");
      break;
    }
    a.Signatures = {signer->CreateSignature(trelm::Context::Background(), *digest).value()};
    std::string body;
    if (auto r = trelm::detail::appendJSON(body, a); !r) {
      state.SkipWithError("encoding failed");
      break;
    }
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_AssertCpu);

// Everything but the signature, to show what the library adds around it;
// the argument is the length of a vector of floats in [-1, 1) on the record.
void BM_AssertCpuWithoutSigning(benchmark::State& state) {
  trelm::Assertion original = exampleAssertion();
  std::uint32_t seed = 12345;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    seed = seed * 1664525U + 1013904223U;
    original.Vector.push_back(static_cast<float>(static_cast<double>(seed >> 8) / 8388608.0 - 1.0));
  }
  const trelm::SignatureEntry entry{std::string(64, 'a'), std::string(128, 'b'), 1766265600};
  for (auto _ : state) {
    trelm::Assertion a = original;
    auto v = a.Validate();
    benchmark::DoNotOptimize(v);
    auto digest = trelm::detail::canonicalAssertionMessage(a);
    benchmark::DoNotOptimize(digest);
    a.Signatures = {entry};
    std::string body;
    auto r = trelm::detail::appendJSON(body, a);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_AssertCpuWithoutSigning)->Arg(0)->Arg(768);

void BM_BareSign32(benchmark::State& state) {
  trelm::detail::ensureSodium();
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_seed_keypair(pk.data(), sk.data(), kSeed.data());
  std::array<std::uint8_t, 32> message{};
  std::array<std::uint8_t, crypto_sign_BYTES> sig{};
  for (auto _ : state) {
    crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk.data());
    benchmark::DoNotOptimize(sig);
    message[0] = sig[0];
  }
  sodium_memzero(sk.data(), sk.size());
}
BENCHMARK(BM_BareSign32);

// The two above in paired rounds (A B B A); `ratio` is the submission's CPU
// time over the bare signature's, robust against a shared machine's drift.
void BM_AssertCpuPaired(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const auto signer = trelm::detail::SignerAccess::FromSeed(kSeed);
  const trelm::Assertion original = exampleAssertion();
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_seed_keypair(pk.data(), sk.data(), kSeed.data());
  std::array<std::uint8_t, 32> message{};
  std::array<std::uint8_t, crypto_sign_BYTES> sig{};
  auto submit = [&] {
    trelm::Assertion a = original;
    auto v = a.Validate();
    benchmark::DoNotOptimize(v);
    auto digest = trelm::detail::canonicalAssertionMessage(a);
    a.Signatures = {signer->CreateSignature(trelm::Context::Background(), *digest).value()};
    std::string body;
    auto r = trelm::detail::appendJSON(body, a);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(body);
  };
  auto bare = [&] {
    crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk.data());
    benchmark::DoNotOptimize(sig);
    message[0] = sig[0];
  };
  auto slice = [](auto&& work) {
    const auto t0 = Clock::now();
    for (int i = 0; i < 8; ++i) work();
    return Clock::now() - t0;
  };
  Clock::duration mine{};
  Clock::duration floor{};
  for (auto _ : state) {
    mine += slice(submit);
    floor += slice(bare);
    floor += slice(bare);
    mine += slice(submit);
  }
  state.counters["ratio"] =
      std::chrono::duration<double>(mine).count() / std::chrono::duration<double>(floor).count();
  sodium_memzero(sk.data(), sk.size());
}
BENCHMARK(BM_AssertCpuPaired);

}  // namespace
