// SPDX-License-Identifier: Apache-2.0
#include "common.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

namespace trelm::cli {

int Fail(std::string_view message) {
  // Library messages start with "trelm" already.
  if (message.starts_with("trelm")) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  } else {
    std::fprintf(stderr, "trelm: %.*s\n", static_cast<int>(message.size()), message.data());
  }
  return kExitFailed;
}

int UsageError(std::string_view message) {
  std::fprintf(stderr, "trelm: %.*s (see --help)\n", static_cast<int>(message.size()),
               message.data());
  return kExitUsage;
}

bool IsTerminal(std::FILE* f) { return ::isatty(::fileno(f)) == 1; }

Result<std::string> ReadInput(const std::string& path) {
  if (path == "-") {
    std::string text{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    if (std::cin.bad()) return std::unexpected(Error::New("cannot read standard input"));
    return text;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(Error::New(path + ": " + std::strerror(errno)));
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::unexpected(Error::New(path + ": read failed"));
  return s.str();
}

}  // namespace trelm::cli
