// SPDX-License-Identifier: Apache-2.0
// The writer proper: a growing buffer with a raw cursor, and the records
// laid out member by member. Strings go through the escaper
// (json_escape.hpp), floats through the float text (float_text.hpp); the
// record tables of the decoder (json_records.hpp) list the same keys in the
// same order, which the writer test checks.
#include "detail/json/writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "detail/json/escape.hpp"
#include "detail/json/float_text.hpp"

namespace trelm::detail {
namespace {

// Appends into the string's own buffer through a raw cursor: the string is
// grown ahead of the cursor (without zero-filling) and cut to the written
// length at the end, or back to its length on entry when the value fails.
class Writer {
 public:
  // The estimate is a hint: one that is too low costs a later grow(), not correctness. The
  // pointers are taken after growTo(), which may move the buffer.
  Writer(std::string& s, std::size_t estimate) : str(s), start(s.size()) {
    growTo(start + estimate + 64);
    cur = str.data() + start;
    lim = str.data() + str.size();
  }
  // A copy would hold its own cursor into the same string, and growth through one would leave the
  // other's pointers dangling.
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Must end every use of the writer: until then the string's size takes in bytes past the cursor
  // that hold no output.
  Result<void> finish(bool ok) {
    if (ok) {
      str.resize(static_cast<std::size_t>(cur - str.data()));
      return {};
    }
    str.resize(start);
    // Each path that returns false stores the offending float in `bad` first, so the message can
    // name it.
    return std::unexpected(
        Error::New(ErrorKind::Validation, std::string("json: unsupported value: ") + badText()));
  }

  // Room for `n` more bytes at the cursor.
  char* room(std::size_t n) {
    // The cursor never passes `lim`, so the difference is not negative and the cast is sound. The
    // returned pointer holds until the next call that may grow.
    if (static_cast<std::size_t>(lim - cur) < n) grow(n);
    return cur;
  }

  template <std::size_t N>
  void lit(const char (&s)[N]) {
    // N counts the literal's closing NUL, which is not copied: for "null" N is 5 and 4 bytes go
    // out.
    room(N - 1);
    std::memcpy(cur, s, N - 1);
    cur += N - 1;
  }
  void put(char c) {
    room(1);
    *cur++ = c;
  }

  void string(std::string_view s);
  bool float64(double v);
  bool float32(float v);
  template <class I>
  void integer(I v) {
    // The longest 64-bit integers, such as -9223372036854775808, take 20 characters, so to_chars
    // cannot run out of room and its error code is not read.
    room(24);
    cur = std::to_chars(cur, cur + 24, v).ptr;
  }
  bool value(const json::Value& v);
  bool object(const ObjectValue& o);
  void signature(const SignatureEntry& s);
  void signatures(const std::vector<SignatureEntry>& list);
  bool vector(std::span<const float> list);
  bool assertion(const Assertion& a);
  bool assertionResponse(const AssertionResponse& r);

 private:
  void growTo(std::size_t n) {
    // Text already written is kept, but the added bytes are indeterminate; they must be
    // overwritten or cut off by finish() before anyone reads the string.
    str.resize_and_overwrite(n, [](char*, std::size_t k) { return k; });
  }
  void grow(std::size_t n) {
    // The cursor is kept as an offset across the growth, because the buffer may move.
    const auto off = static_cast<std::size_t>(cur - str.data());
    // Doubling keeps the total copying linear; a larger request wins. With size 100, offset 90 and
    // n 300, doubling gives 200, so `want` becomes 390.
    std::size_t want = str.size() * 2;
    if (want < off + n) want = off + n;
    growTo(want);
    cur = str.data() + off;
    lim = str.data() + str.size();
  }
  [[nodiscard]] const char* badText() const {
    // NaN is tested first: `bad > 0` is false for it, and it would be reported as -Inf.
    if (std::isnan(bad)) return "NaN";
    return bad > 0 ? "+Inf" : "-Inf";
  }

  std::string& str;
  std::size_t start;
  char* cur = nullptr;
  // End of the string's current size, not of its capacity.
  char* lim = nullptr;
  double bad = 0;
};

// The room is asked for chunk by chunk rather than for the worst case of the whole string. Nothing
// else in the loop moves `p`, so its progress rests on escapeChunk advancing it. An empty string
// gives just the two quotes.
void Writer::string(std::string_view s) {
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  const auto end = p + s.size();
  // In chunks, so that the room needed is bounded.
  constexpr std::size_t kChunk = 4096;
  room(1);
  *cur++ = '"';
  while (p < end) {
    const std::size_t chunkLen = std::min<std::size_t>(kChunk, static_cast<std::size_t>(end - p));
    cur = escape::escapeChunk(room(escape::roomFor(chunkLen)), p, p + chunkLen, end);
  }
  room(1);
  *cur++ = '"';
}

bool Writer::float64(double v) {
  // A null result leaves the cursor where it was, so nothing of the failed number counts as
  // written.
  char* end = writeFloat64(room(kFloatSlack), v);
  if (end == nullptr) {
    bad = v;
    return false;
  }
  cur = end;
  return true;
}

bool Writer::float32(float v) {
  char* end = writeFloat32(room(kFloatSlack), v);
  if (end == nullptr) {
    // Widening keeps NaN and the sign of an infinity, which is all badText() looks at.
    bad = static_cast<double>(v);
    return false;
  }
  cur = end;
  return true;
}

// The case numbers are positions in the variant's type list, so reordering its alternatives would
// make a get_if return null here. Nested values recurse, one call per level; the decoder's
// kMaxDepth of 1000 bounds this for decoded values.
bool Writer::value(const json::Value& v) {
  const auto& var = v.Variant();
  switch (var.index()) {
    case 0:
      lit("null");
      return true;
    case 1:
      if (*std::get_if<bool>(&var)) {
        lit("true");
      } else {
        lit("false");
      }
      return true;
    case 2:
      return float64(*std::get_if<double>(&var));
    case 3:
      // Integers are not passed through a double, so 9007199254740993 keeps its last digit.
      integer(*std::get_if<std::int64_t>(&var));
      return true;
    case 4:
      integer(*std::get_if<std::uint64_t>(&var));
      return true;
    case 5:
      string(*std::get_if<std::string>(&var));
      return true;
    case 6: {
      const auto& list = *std::get_if<json::Value::Array>(&var);
      put('[');
      bool first = true;
      for (const auto& item : list) {
        if (!first) put(',');
        first = false;
        // The open bracket may stay behind: finish(false) cuts the whole text away.
        if (!value(item)) return false;
      }
      put(']');
      return true;
    }
    case 7: {
      // std::map with std::less<> orders keys by their unsigned bytes.
      const auto& map = *std::get_if<json::Value::Object>(&var);
      put('{');
      bool first = true;
      for (const auto& [key, item] : map) {
        if (!first) put(',');
        first = false;
        string(key);
        put(':');
        if (!value(item)) return false;
      }
      put('}');
      return true;
    }
    default:
      // Also covers a variant left without a value, whose index matches no case.
      lit("null");
      return true;
  }
}

bool Writer::object(const ObjectValue& o) {
  lit("{\"type\":");
  string(o.Type);
  lit(",\"value\":");
  if (!value(o.Value)) return false;
  put('}');
  return true;
}

// Strings and integers cannot fail here, hence no result to check.
void Writer::signature(const SignatureEntry& s) {
  lit("{\"agent_id\":");
  string(s.AgentID);
  lit(",\"signature\":");
  string(s.Signature);
  lit(",\"timestamp\":");
  integer(s.Timestamp);
  put('}');
}

// The decoder empties a list field on `null`, so an empty list survives a round trip.
void Writer::signatures(const std::vector<SignatureEntry>& list) {
  // An empty list is written as `null`, as for a list never set.
  if (list.empty()) {
    lit("null");
    return;
  }
  put('[');
  bool first = true;
  for (const auto& s : list) {
    if (!first) put(',');
    first = false;
    signature(s);
  }
  put(']');
}

bool Writer::vector(std::span<const float> list) {
  // One room check per block of elements; each element then goes straight
  // in, followed by a comma, and the last comma becomes the bracket.
  constexpr std::size_t kBlock = 64;
  put('[');
  const float* p = list.data();
  const float* const end = p + list.size();
  while (p != end) {
    // A list of 150 elements goes out in blocks of 64, 64 and 22.
    const float* const blockEnd =
        p + std::min<std::size_t>(static_cast<std::size_t>(end - p), kBlock);
    // Each element gets its text and a comma; the slack on top leaves the last element the same
    // room float32() gives a single number.
    char* o = room(static_cast<std::size_t>(blockEnd - p) * (kFloat32Text + 1) + kFloatSlack);
    for (; p != blockEnd; ++p) {
      o = writeFloat32(o, *p);
      if (o == nullptr) {
        // `p` has not been advanced yet, so it still points at the element that failed.
        bad = static_cast<double>(*p);
        return false;
      }
      *o++ = ',';
    }
    // Must be stored before the next room() call, which measures from `cur` and may move the
    // buffer.
    cur = o;
  }
  // Steps back onto the last comma: "[1,2," becomes "[1,2]". With an empty list this would
  // overwrite the opening bracket.
  if (!list.empty()) --cur;
  put(']');
  return true;
}

// The decoder starts each key search just after the last key it matched, so keeping its table
// order lets it find most members at once. A new member belongs in both places.
bool Writer::assertion(const Assertion& a) {
  lit("{\"subject\":");
  string(a.Subject);
  lit(",\"predicate\":");
  string(a.Predicate);
  lit(",\"object\":");
  if (!object(a.Object)) return false;
  lit(",\"confidence\":");
  if (!float64(a.Confidence)) return false;
  lit(",\"signatures\":");
  signatures(a.Signatures);
  // An unset optional is left out altogether, while one set to an empty string is written as "".
  if (a.ParentHash) {
    lit(",\"parent_hash\":");
    string(*a.ParentHash);
  }
  lit(",\"source_hash\":");
  string(a.SourceHash);
  if (a.SourceClass) {
    lit(",\"source_class\":");
    string(a.SourceClass->String());
  }
  if (a.VisualHash) {
    lit(",\"visual_hash\":");
    string(*a.VisualHash);
  }
  if (a.Epoch) {
    lit(",\"epoch\":");
    string(*a.Epoch);
  }
  if (a.Lifecycle) {
    lit(",\"lifecycle\":");
    string(a.Lifecycle->String());
  }
  // Unlike the signatures, an empty vector has no member at all.
  if (!a.Vector.empty()) {
    lit(",\"vector\":");
    if (!vector(a.Vector)) return false;
  }
  put('}');
  return true;
}

// Differs from an Assertion in more than the added hash and timestamp: source class and lifecycle
// are written unconditionally, and the signatures come after the lifecycle.
bool Writer::assertionResponse(const AssertionResponse& r) {
  lit("{\"hash\":");
  string(r.Hash);
  lit(",\"subject\":");
  string(r.Subject);
  lit(",\"predicate\":");
  string(r.Predicate);
  lit(",\"object\":");
  if (!object(r.Object)) return false;
  lit(",\"confidence\":");
  if (!float64(r.Confidence)) return false;
  if (r.ParentHash) {
    lit(",\"parent_hash\":");
    string(*r.ParentHash);
  }
  lit(",\"source_hash\":");
  string(r.SourceHash);
  lit(",\"source_class\":");
  string(r.SourceClass.String());
  if (r.VisualHash) {
    lit(",\"visual_hash\":");
    string(*r.VisualHash);
  }
  if (r.Epoch) {
    lit(",\"epoch\":");
    string(*r.Epoch);
  }
  lit(",\"lifecycle\":");
  string(r.Lifecycle.String());
  lit(",\"signatures\":");
  signatures(r.Signatures);
  lit(",\"timestamp\":");
  integer(r.Timestamp);
  if (!r.Vector.empty()) {
    lit(",\"vector\":");
    if (!vector(r.Vector)) return false;
  }
  put('}');
  return true;
}

// Rough output sizes, so that a typical record is written without growing.
std::size_t estimate(const json::Value& v) {
  if (const auto* s = v.String()) return s->size() + 8;
  // Counts elements without looking into them, so a list of 3 is put at 56 bytes whatever it
  // holds.
  if (const auto* l = v.List()) return 16 * l->size() + 8;
  if (const auto* m = v.Map()) return 48 * m->size() + 8;
  return 24;
}

std::size_t estimate(const std::optional<std::string>& s) { return s ? s->size() + 16 : 0; }

template <class R>
std::size_t estimateRecord(const R& r) {
  // Two signatures and a vector of 384 floats give 200 + 480 + 6144 = 6824 bytes, plus the strings
  // and the value. Escapes are not counted.
  return 200 + r.Subject.size() + r.Predicate.size() + r.Object.Type.size() +
         estimate(r.Object.Value) + r.SourceHash.size() + estimate(r.ParentHash) +
         estimate(r.VisualHash) + estimate(r.Epoch) + 240 * r.Signatures.size() +
         16 * r.Vector.size();
}

}  // namespace

Result<void> appendJSON(std::string& out, const Assertion& v) {
  Writer w(out, estimateRecord(v));
  // The argument is evaluated before finish() runs, so finish() sees the final cursor and `bad`.
  return w.finish(w.assertion(v));
}

Result<void> appendJSON(std::string& out, const ObjectValue& v) {
  Writer w(out, 24 + v.Type.size() + estimate(v.Value));
  return w.finish(w.object(v));
}

Result<void> appendJSON(std::string& out, const SignatureEntry& v) {
  Writer w(out, 64 + v.AgentID.size() + v.Signature.size());
  w.signature(v);
  return w.finish(true);
}

Result<void> appendJSON(std::string& out, const json::Value& v) {
  Writer w(out, estimate(v));
  return w.finish(w.value(v));
}

Result<void> appendJSON(std::string& out, const AssertionResponse& v) {
  Writer w(out, estimateRecord(v) + v.Hash.size());
  return w.finish(w.assertionResponse(v));
}

Result<void> appendJSON(std::string& out, const QueryResult& v) {
  std::size_t size = 64;
  // The hash is added here because estimateRecord() also serves Assertion and leaves it out.
  for (const auto& r : v.Assertions) size += estimateRecord(r) + r.Hash.size();
  Writer w(out, size);
  // A page with no assertions is an empty list, not `null`.
  w.lit("{\"assertions\":[");
  bool first = true;
  for (const auto& r : v.Assertions) {
    if (!first) w.put(',');
    first = false;
    // One bad float drops the whole page, including the records already written before it.
    if (!w.assertionResponse(r)) return w.finish(false);
  }
  w.lit("],\"total_count\":");
  w.integer(v.TotalCount);
  w.lit(",\"has_more\":");
  if (v.HasMore) {
    w.lit("true}");
  } else {
    w.lit("false}");
  }
  return w.finish(true);
}

Result<void> appendJSON(std::string& out, const CreateResponse& v) {
  Writer w(out, 32 + v.Hash.size() + v.Status.size());
  w.lit("{\"hash\":");
  w.string(v.Hash);
  w.lit(",\"status\":");
  w.string(v.Status);
  w.put('}');
  return w.finish(true);
}

Result<void> appendJSON(std::string& out, const HealthResponse& v) {
  Writer w(out, 64 + v.Status.size() + v.Version.size());
  w.lit("{\"status\":");
  w.string(v.Status);
  w.lit(",\"version\":");
  w.string(v.Version);
  w.lit(",\"assertions_count\":");
  w.integer(v.AssertionsCount);
  w.put('}');
  return w.finish(true);
}

Result<void> appendJSON(std::string& out, double v) {
  Writer w(out, 32);
  return w.finish(w.float64(v));
}

Result<void> appendFloat32(std::string& out, float v) {
  Writer w(out, 32);
  return w.finish(w.float32(v));
}

Result<void> appendFloat32List(std::string& out, std::span<const float> v) {
  // Sixteen bytes an element, and two for the brackets.
  Writer w(out, 16 * v.size() + 2);
  return w.finish(w.vector(v));
}

// `s` must not point into `out`: the constructor may move that buffer before `s` is read.
void appendString(std::string& out, std::string_view s) {
  Writer w(out, s.size() + 2);
  w.string(s);
  (void)w.finish(true);
}

}  // namespace trelm::detail
