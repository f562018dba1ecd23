// SPDX-License-Identifier: Apache-2.0
#pragma once

// Peak resident set size of this process, in KiB.

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace trelm_bench {

/// VmHWM from /proc/self/status, or getrusage's ru_maxrss where /proc is missing.
inline long peakRssKiB() {
  if (std::FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, f) != nullptr) {
      if (std::strncmp(line, "VmHWM:", 6) == 0) {
        kib = std::strtol(line + 6, nullptr, 10);
        break;
      }
    }
    std::fclose(f);
    if (kib >= 0) return kib;
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

}  // namespace trelm_bench
