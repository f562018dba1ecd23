// SPDX-License-Identifier: Apache-2.0
// Every one of the 2^32 bit patterns of a 32-bit float through the writer
// and the digit generator, against std::to_chars. Too long for the test
// suite (a few minutes on many cores); run by scripts/float-sweep.
//
// Usage: trelm-float-sweep [THREADS]
// Exit status: 0 when every pattern matches, 1 otherwise, 2 on a bad argument.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "testing/float_sweep.hpp"

int main(int argc, char** argv) {
  unsigned threads = std::thread::hardware_concurrency();
  if (argc > 2 || (argc == 2 && std::string_view(argv[1]) == "--help")) {
    std::fprintf(argc == 2 ? stdout : stderr, "usage: trelm-float-sweep [THREADS]\n");
    return argc == 2 ? 0 : 2;
  }
  if (argc == 2) {
    char* end = nullptr;
    const unsigned long n = std::strtoul(argv[1], &end, 10);
    if (*end != '\0' || n == 0 || n > 1024) {
      std::fprintf(stderr, "trelm-float-sweep: THREADS must be a number from 1 to 1024\n");
      return 2;
    }
    threads = static_cast<unsigned>(n);
  }
  if (threads == 0) threads = 1;
  const auto t0 = std::chrono::steady_clock::now();
  const trelm::testing::SweepResult r =
      trelm::testing::sweepFloat32(std::uint64_t{1} << 32, threads,
                                   [](std::uint64_t i) { return static_cast<std::uint32_t>(i); });
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("every pattern: %llu patterns checked on %u threads in %.1f s, %llu mismatches\n",
              static_cast<unsigned long long>(r.checked), threads, seconds,
              static_cast<unsigned long long>(r.mismatches));
  if (r.mismatches != 0) {
    std::printf("first mismatch at bits 0x%08x\n", static_cast<unsigned>(r.firstBad));
    return 1;
  }
  return r.checked == (std::uint64_t{1} << 32) ? 0 : 1;
}
