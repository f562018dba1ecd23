// SPDX-License-Identifier: Apache-2.0
#pragma once

// The load engine. Competing modes run in turn, in short slices (A B B A A B
// ...), so that both sides of a comparison see the same share of whatever
// else the machine is doing; a mode's threads and connections stay alive
// between its slices and wait, idle, while the other mode runs.

#include <cstdint>
#include <memory>
#include <string>

#include "load/workers.hpp"

namespace trelm_bench {

struct SliceResult {
  std::uint64_t calls = 0;
  std::uint64_t errors = 0;
  double seconds = 0;  // from opening the gate to the last call of the slice returning
};

/// One mode under load: a set of threads in this process, or another process.
class Group {
 public:
  virtual ~Group() = default;
  /// Sets everything up (threads, workers, connections are made on first use);
  /// false when the mode cannot run.
  virtual bool Start() = 0;
  /// Runs the mode for about `seconds` and blocks until its calls have returned.
  virtual bool RunSlice(double seconds, SliceResult& out) = 0;
};

/// `threads` threads, each with its own worker from `factory`.
std::unique_ptr<Group> threadGroup(WorkerFactory factory, int threads);

/// `inner`, measured while `beside` runs on its own threads through the whole
/// slice (it starts a little before and ends a little after). What `beside`
/// did is added to `BesideTotal` of the returned group. Both groups must be
/// started, and outlive the returned one.
class BesideGroup final : public Group {
 public:
  BesideGroup(Group& measured, Group& alongside) : inner(measured), beside(alongside) {}
  bool Start() override { return true; }
  bool RunSlice(double seconds, SliceResult& out) override;
  SliceResult BesideTotal;

 private:
  Group& inner;
  Group& beside;
};

/// A process started with `/bin/sh -c command` that speaks a line protocol on
/// its standard input and output: it reads "run <seconds>" and answers
/// "done <calls> <errors> <seconds>"; it reads "quit" or end of input and exits.
std::unique_ptr<Group> externalGroup(std::string command);

struct FixedCallsResult {
  SliceResult run;
  long rss10 = 0;   // peak RSS (KiB) when the tenth part of the calls had returned
  long rss100 = 0;  // and after the last
  bool setupFailed = false;
};

/// `calls` calls in all, shared by `threads` threads, from a standing start.
FixedCallsResult runFixedCalls(const WorkerFactory& factory, int threads, std::uint64_t calls);

}  // namespace trelm_bench
