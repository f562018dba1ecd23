// SPDX-License-Identifier: Apache-2.0
#include "interrupt.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

namespace trelm::python {
namespace {

// An armed call publishes its stop source in `active` and installs a SIGINT handler. The handler
// writes a byte to a pipe, the detached watcher thread reads it and requests the stop, and after
// the call `raiseIfInterrupted` lets Python raise its own exception. `initInterrupts` must run
// first, since a call on a thread other than the one it records stays unarmed.
unsigned long mainThreadIdent = 0;
int wakeRead = -1;
int wakeWrite = -1;
std::once_flag watcherStarted;

// Only the main thread runs interruptible calls, one at a time.
std::mutex activeLock;
std::stop_source* active = nullptr;
struct sigaction previous {};

extern "C" void onInterrupt(int sig, siginfo_t* info, void* context) {
  // The signal can land between a system call and the check of its errno, so errno is put back on
  // the way out.
  const int saved = errno;
  const char byte = 1;
  // Nothing but async-signal-safe calls here: one write, then Python's handler.
  [[maybe_unused]] const ssize_t n = ::write(wakeWrite, &byte, 1);
  if ((previous.sa_flags & SA_SIGINFO) != 0) {
    previous.sa_sigaction(sig, info, context);
  } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(sig);
  }
  errno = saved;
}

void watch() {
  for (;;) {
    char bytes[64];
    const ssize_t n = ::read(wakeRead, bytes, sizeof bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // Holding the lock through `request_stop` keeps the destructor from finishing, and the source
    // from being freed, midway.
    std::lock_guard lock(activeLock);
    if (active != nullptr) active->request_stop();
  }
}

bool startWatcher() {
  bool ok = true;
  std::call_once(watcherStarted, [&ok] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      ok = false;
      return;
    }
    wakeRead = fds[0];
    wakeWrite = fds[1];
    ::fcntl(wakeWrite, F_SETFL, O_NONBLOCK);
    // Blocks every signal, so that SIGINT is never delivered to it.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    // A new thread inherits its creator's signal mask, hence the block before and the restore
    // after.
    std::thread(watch).detach();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  });
  return ok && wakeWrite >= 0;
}

}  // namespace

void initInterrupts() {
  mainThreadIdent =
      py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
}

InterruptibleCall::InterruptibleCall(const Context& base)
    : ctx(base.WithStopToken(source.get_token())) {
  if (PyThread_get_thread_ident() != mainThreadIdent) return;
  struct sigaction current {};
  if (sigaction(SIGINT, nullptr, &current) != 0) return;
  // Ignored or left to kill the process: nothing for us to do.
  if ((current.sa_flags & SA_SIGINFO) == 0 &&
      (current.sa_handler == SIG_IGN || current.sa_handler == SIG_DFL)) {
    return;
  }
  if (!startWatcher()) return;
  {
    std::lock_guard lock(activeLock);
    active = &source;
  }
  struct sigaction ours {};
  ours.sa_sigaction = onInterrupt;
  ours.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&ours.sa_mask);
  // Saved before the handler goes in, since a signal may arrive at once and the handler chains
  // through `previous`.
  previous = current;
  if (sigaction(SIGINT, &ours, nullptr) != 0) {
    std::lock_guard lock(activeLock);
    active = nullptr;
    return;
  }
  armed = true;
}

InterruptibleCall::~InterruptibleCall() {
  if (!armed) return;
  sigaction(SIGINT, &previous, nullptr);
  std::lock_guard lock(activeLock);
  active = nullptr;
}

void InterruptibleCall::raiseIfInterrupted() const {
  if (!armed || !source.stop_requested()) return;
  // A Python-level handler may return without raising, and then nothing is thrown here.
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

}  // namespace trelm::python
