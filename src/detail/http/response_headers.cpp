// SPDX-License-Identifier: Apache-2.0
#include "detail/http/response_headers.hpp"

#include <charconv>
#include <system_error>

#include "detail/ascii.hpp"

namespace trelm::detail {
namespace {

using ascii::startsWithNoCase;

// The value of a field named `lowerName` (with its colon), or nothing.
bool fieldValue(std::string_view line, std::string_view lowerName, std::string_view& value) {
  if (!startsWithNoCase(line, lowerName)) return false;
  value = ascii::trim(line.substr(lowerName.size()), ascii::isBlankOrLineEnd);
  return true;
}

}  // namespace

ResponseHeaders::Event ResponseHeaders::feed(std::string_view line) {
  if (line.starts_with("HTTP/")) {
    // A fresh block drops the fields of an interim or redirect answer, so its Location or length
    // cannot carry over into the next one.
    current = HeaderBlock{};
    done = false;
    const auto sp = line.find(' ');
    // Three characters must follow the space: in "HTTP/1.1 200 OK" the space is at 8, so the line
    // must hold at least 12. Otherwise the status stays 0.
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
    // Also reached by a 3xx without Location, such as 304. A 1xx or unparsed status yields None,
    // and `done` keeps a blank line after trailers from reporting Final twice.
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
    // The number must fill the whole value: "12a" stops at the a and gives -1, as do empty and
    // overflowing values.
    current.contentLength = (ec == std::errc() && p == v.data() + v.size()) ? n : -1;
  }
  return Event::None;
}

}  // namespace trelm::detail
