// SPDX-License-Identifier: Apache-2.0
#pragma once

// The body of the final response as its pieces arrive: kept as it is, or
// inflated from gzip, never past a limit counted after inflation. Bytes in,
// body or reason out; no I/O.

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace trelm::detail {

/// A zlib inflater for gzip members, kept across bodies so that its buffers
/// are allocated once.
class Inflater {
 public:
  Inflater() = default;
  ~Inflater();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  /// Makes ready for a new gzip member; false when zlib cannot.
  [[nodiscard]] bool begin();
  [[nodiscard]] z_stream& stream() { return zs; }

 private:
  z_stream zs{};
  bool ready = false;
};

class ResponseBody {
 public:
  /// Why the body is unusable.
  enum class Failure {
    None,
    OverLimit,     // it would pass the limit
    GzipCorrupt,   // a gzip data error, or zlib could not start
    GzipTooShort,  // the gzip stream ended before its end (only `finish` says so)
  };

  ResponseBody() = default;
  /// A body of at most `limit` bytes, counted after inflation.
  explicit ResponseBody(std::size_t limit) : maxBytes(limit) {}

  /// Starts the final response's body, `gzip`-coded or not, with
  /// `expectedLength` (-1: unknown) used only to reserve memory. `inflater`
  /// must outlive the body when `gzip`. False when inflating cannot start.
  [[nodiscard]] bool start(bool gzip, std::int64_t expectedLength, Inflater* inflater);
  /// Drops what came: a new response begins.
  void clear() { text.clear(); }

  /// Takes one piece as it came over the wire; false when the transfer must
  /// stop (see `failure`).
  [[nodiscard]] bool append(std::string_view piece);
  /// After the last piece: the failure, if any, including a gzip stream cut short.
  [[nodiscard]] Failure finish() const;
  [[nodiscard]] Failure failure() const { return failed; }
  /// The text of `failure()` or `finish()`.
  [[nodiscard]] std::string describe(Failure f) const;

  [[nodiscard]] std::string& bytes() { return text; }

 private:
  bool take(const char* data, std::size_t len);
  bool inflatePiece(std::string_view piece);

  std::string text;
  std::size_t maxBytes = 0;
  Inflater* inflater = nullptr;  // set while a gzip body is inflated
  bool gzipFed = false;
  bool gzipEnded = false;
  Failure failed = Failure::None;
  std::string zlibMessage;
};

}  // namespace trelm::detail
