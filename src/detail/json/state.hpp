// SPDX-License-Identifier: Apache-2.0
#pragma once

// The decoder's per-thread state: its parsers, the padded copy of the body,
// and scratch buffers, reused from call to call.

#include <simdjson.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "detail/json/path_choice.hpp"
#include "trelm/json.hpp"

namespace trelm::detail {

namespace od = simdjson::ondemand;
namespace dom = simdjson::dom;

/// Deepest nesting of arrays and objects accepted. The walk here is
/// iterative, but a decoded value is destroyed, compared and encoded again by
/// recursion, so a value nested ten thousand deep could exhaust a thread's
/// stack later on (it does in debug builds with sanitizers).
inline constexpr int kMaxDepth = 1000;
/// The parser's own depth, with room for the scalars inside the deepest level.
inline constexpr std::size_t kParserDepth = kMaxDepth + 4;
/// A parser that grew beyond this for one large body is dropped afterwards.
inline constexpr std::size_t kKeepBufferBytes = std::size_t{64} << 20;
/// Bodies up to this size try the fast path first. Its parser needs about
/// fifteen bytes of memory per byte of text, kept for the next call.
inline constexpr std::size_t kFastPathMaxBytes = std::size_t{4} << 20;

/// One open array or object of the any-value walk.
struct Frame {
  od::array_iterator array;
  od::object_iterator object;
  json::Value::Array* list = nullptr;
  json::Value::Object* map = nullptr;
  std::string_view outerMember;  // the member being read when it opened, restored when it ends
  bool outerInMember = false;
  bool ownNames = false;  // it holds a set of its member names (repeats refused, no map)
  bool isObject = false;
  bool started = false;
};

/// Per-thread parser and buffers, reused from call to call.
struct ThreadState {
  ThreadState() {
    // A failure leaves the limit unset, and the fast path unused.
    if (dom.allocate(4096, kMaxDepth) != simdjson::SUCCESS) return;
  }

  od::parser parser;
  dom::parser dom;
  DecodePath path = DecodePath::Both;
  std::unique_ptr<char[]> text;
  std::size_t textCapacity = 0;
  std::string repaired;
  std::vector<std::size_t> repairedAt;  // where the repair replaced something
  std::vector<Frame> frames;

  /// Copies `body` into the padded buffer the parser reads.
  std::string_view load(std::string_view body) {
    const std::size_t need = body.size() + simdjson::SIMDJSON_PADDING;
    if (need > textCapacity) {
      text.reset(new char[need]);
      textCapacity = need;
    }
    if (!body.empty()) std::memcpy(text.get(), body.data(), body.size());
    std::memset(text.get() + body.size(), 0, simdjson::SIMDJSON_PADDING);
    return {text.get(), body.size()};
  }

  /// Whether the DOM parser holds the nesting limit (its allocation worked).
  [[nodiscard]] bool domReady() const { return dom.max_depth() == kMaxDepth; }

  /// Gives back the memory of an unusually large body.
  void trim() {
    if (textCapacity > kKeepBufferBytes) {
      text.reset();
      textCapacity = 0;
      parser = od::parser{};
      repaired = std::string{};
    }
    if (frames.capacity() > 4096) frames = std::vector<Frame>{};
  }
};

inline ThreadState& threadState() {
  thread_local ThreadState state;
  return state;
}

/// A per-thread buffer for gathering list elements, lent to one list at a
/// time (a list nested in an element of the same type decodes in place).
template <class Elem>
struct Scratch {
  std::vector<Elem> items;
  bool busy = false;
};

template <class Elem>
Scratch<Elem>& scratch() {
  thread_local Scratch<Elem> s;
  return s;
}

template <class Elem>
class ScratchLease {
 public:
  ScratchLease() : s_(scratch<Elem>()) {
    if (!s_.busy) {
      s_.busy = true;
      items_ = &s_.items;
    }
  }
  ~ScratchLease() {
    if (items_ == nullptr) return;
    items_->clear();
    if (items_->capacity() * sizeof(Elem) > (std::size_t{1} << 20)) *items_ = std::vector<Elem>{};
    s_.busy = false;
  }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;

  [[nodiscard]] std::vector<Elem>* get() const { return items_; }

 private:
  Scratch<Elem>& s_;
  std::vector<Elem>* items_ = nullptr;
};

}  // namespace trelm::detail
