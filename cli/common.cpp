// SPDX-License-Identifier: Apache-2.0
#include "common.hpp"

#include "text.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

namespace trelm::cli {

// Prints failures as one escaped line on standard error and returns the exit status to pass on,
// while input is read whole into memory and its errors go back to the caller unprinted.
int Fail(std::string_view message) {
  // Messages may carry the service's words and the URL: escaped, and
  // without credentials. Library messages start with "trelm" already.
  const std::string shown = ShowText(RedactURLs(message));
  std::fprintf(stderr, "%s%s\n", shown.starts_with("trelm") ? "" : "trelm: ", shown.c_str());
  return kExitFailed;
}

int UsageError(std::string_view message) {
  std::fprintf(stderr, "trelm: %s (see --help)\n", ShowText(RedactURLs(message)).c_str());
  return kExitUsage;
}

// An error from isatty, such as a closed descriptor, counts as no terminal.
bool IsTerminal(std::FILE* f) { return ::isatty(::fileno(f)) == 1; }

Result<std::string> ReadInput(const std::string& path) {
  if (path == "-") {
    // Stream buffer iterators keep whitespace and newlines, which >> would skip.
    std::string text{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    if (std::cin.bad()) return std::unexpected(Error::New("cannot read standard input"));
    return text;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(Error::New(path + ": " + std::strerror(errno)));
  std::ostringstream s;
  // An empty file sets failbit on `s`, which is not tested, so it gives an empty string, not an
  // error.
  s << in.rdbuf();
  if (in.bad()) return std::unexpected(Error::New(path + ": read failed"));
  return s.str();
}

}  // namespace trelm::cli
