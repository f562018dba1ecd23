// SPDX-License-Identifier: Apache-2.0
#pragma once

// A blocking call that Ctrl-C ends. Python runs its signal handlers only
// between bytecodes, so a call waiting in C++ with the GIL released would
// not see a KeyboardInterrupt until the service answered. While such a call
// runs on the main thread, a C-level SIGINT handler (chained to Python's, so
// that Python still raises KeyboardInterrupt afterwards) wakes a small
// watcher thread of this module, which cancels the call's context.

#include <pybind11/pybind11.h>

#include <trelm/context.hpp>

#include <stop_token>

namespace trelm::python {

namespace py = pybind11;

/// Made with the GIL held, before the GIL is released for the call.
class InterruptibleCall {
 public:
  explicit InterruptibleCall(const Context& base);
  ~InterruptibleCall();
  InterruptibleCall(const InterruptibleCall&) = delete;
  InterruptibleCall& operator=(const InterruptibleCall&) = delete;

  /// The call's context: `base`, ended also by Ctrl-C.
  [[nodiscard]] const Context& context() const { return ctx; }

  /// With the GIL held again: raises KeyboardInterrupt (through Python's own
  /// signal handling) when the call was interrupted.
  void raiseIfInterrupted() const;

 private:
  std::stop_source source;
  Context ctx;
  bool armed = false;
};

/// Called once when the module is imported (on the importing thread).
void initInterrupts();

}  // namespace trelm::python
