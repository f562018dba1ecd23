// SPDX-License-Identifier: Apache-2.0
#include "detail/http/response_headers.hpp"

#include <charconv>
#include <system_error>

namespace trelm::detail {
namespace {

bool startsWithNoCase(std::string_view s, std::string_view lowerPrefix) {
  if (s.size() < lowerPrefix.size()) return false;
  for (std::size_t i = 0; i < lowerPrefix.size(); ++i) {
    char a = s[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != lowerPrefix[i]) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// The value of a field named `lowerName` (with its colon), or nothing.
bool fieldValue(std::string_view line, std::string_view lowerName, std::string_view& value) {
  if (!startsWithNoCase(line, lowerName)) return false;
  value = trim(line.substr(lowerName.size()));
  return true;
}

}  // namespace

ResponseHeaders::Event ResponseHeaders::feed(std::string_view line) {
  if (line.starts_with("HTTP/")) {
    current = HeaderBlock{};
    done = false;
    const auto sp = line.find(' ');
    if (sp != std::string_view::npos && line.size() >= sp + 4) {
      long code = 0;
      const char* first = line.data() + sp + 1;
      auto [p, ec] = std::from_chars(first, first + 3, code);
      if (ec == std::errc() && p == first + 3) current.status = code;
    }
    return Event::NewResponse;
  }
  if (line == "\r\n" || line == "\n") {
    const long s = current.status;
    if (s >= 300 && s < 400 && current.hasLocation) return Event::Redirect;
    if (s >= 200 && !done) {
      done = true;
      return Event::Final;
    }
    return Event::None;
  }
  std::string_view v;
  if (fieldValue(line, "content-encoding:", v)) {
    current.gzip = v.size() == 4 && startsWithNoCase(v, "gzip");
  } else if (fieldValue(line, "location:", v)) {
    current.hasLocation = !v.empty();
  } else if (fieldValue(line, "retry-after:", v)) {
    current.retryAfter.assign(v.substr(0, 64));  // no sensible value is longer
  } else if (fieldValue(line, "content-length:", v)) {
    std::int64_t n = -1;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    current.contentLength = (ec == std::errc() && p == v.data() + v.size()) ? n : -1;
  }
  return Event::None;
}

}  // namespace trelm::detail
