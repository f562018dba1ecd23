// SPDX-License-Identifier: Apache-2.0
#include "detail/http/response_body.hpp"

#include <algorithm>

namespace trelm::detail {
namespace {

// Never trust a peer's Content-Length for more than this up-front
// reservation; a longer body still grows as it arrives.
constexpr std::size_t kMaxReserve = std::size_t{32} << 20;

}  // namespace

Inflater::~Inflater() {
  if (ready) inflateEnd(&zs);
}

bool Inflater::begin() {
  const int rc = ready ? inflateReset(&zs) : inflateInit2(&zs, 16 + MAX_WBITS);
  ready = ready || rc == Z_OK;
  return rc == Z_OK;
}

bool ResponseBody::start(bool gzip, std::int64_t expectedLength, Inflater* z) {
  inflater = nullptr;
  if (gzip) {
    if (z == nullptr || !z->begin()) {
      failed = Failure::GzipCorrupt;
      zlibMessage = "cannot start inflating";
      return false;
    }
    inflater = z;
  }
  if (expectedLength > 0) {
    text.reserve(std::min({static_cast<std::size_t>(expectedLength), kMaxReserve, maxBytes}));
  }
  return true;
}

bool ResponseBody::append(std::string_view piece) {
  if (inflater != nullptr) return inflatePiece(piece);
  return take(piece.data(), piece.size());
}

// Checked as the bytes arrive, whatever a Content-Length said.
bool ResponseBody::take(const char* data, std::size_t len) {
  if (len > maxBytes - text.size()) {
    failed = Failure::OverLimit;
    return false;
  }
  text.append(data, len);
  return true;
}

// One piece of at most CURL_MAX_WRITE_SIZE bytes may inflate to some 16 MB;
// it is taken 16 KiB at a time, so a gzip bomb stops within 16 KiB of the
// limit.
bool ResponseBody::inflatePiece(std::string_view piece) {
  gzipFed = gzipFed || !piece.empty();
  z_stream& zs = inflater->stream();
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
  zs.avail_in = static_cast<uInt>(piece.size());
  char out[16384];
  while (zs.avail_in > 0 && !gzipEnded) {
    zs.next_out = reinterpret_cast<Bytef*>(out);
    zs.avail_out = sizeof out;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    if (!take(out, sizeof out - zs.avail_out)) return false;
    if (rc == Z_STREAM_END) {
      gzipEnded = true;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      failed = Failure::GzipCorrupt;
      zlibMessage = zs.msg != nullptr ? zs.msg : "corrupt data";
      return false;
    }
  }
  return true;
}

ResponseBody::Failure ResponseBody::finish() const {
  if (failed != Failure::None) return failed;
  if (inflater != nullptr && gzipFed && !gzipEnded) return Failure::GzipTooShort;
  return Failure::None;
}

std::string ResponseBody::describe(Failure f) const {
  switch (f) {
    case Failure::OverLimit:
      return "response body exceeds the limit of " + std::to_string(maxBytes) + " bytes";
    case Failure::GzipCorrupt:
      return "gzip: " + zlibMessage;
    case Failure::GzipTooShort:
      return "gzip: the compressed body ended early";
    case Failure::None:
      break;
  }
  return {};
}

}  // namespace trelm::detail
