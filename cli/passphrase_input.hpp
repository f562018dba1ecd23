// SPDX-License-Identifier: Apache-2.0
#pragma once

// The passphrase file of --passphrase-file, whatever it is: a regular file
// is read by the library; anything else (a FIFO, the pipe of <(pass show
// k)) is read here without blocking, waiting a bounded time for its writer,
// so that a FIFO nobody writes to cannot hold the program for ever.

#include <chrono>
#include <string>

#include "trelm/keyfile.hpp"

namespace trelm::cli {

/// `PassphraseFromFile(path)` for a regular file; for anything else, the
/// same reading (the whole content less one final newline, into the
/// caller's guarded buffer) with at most `wait` for the writer. Errors:
/// "passphrase file <path>: …".
[[nodiscard]] PassphraseSource PassphraseFromAnyFile(std::string path,
                                                     std::chrono::milliseconds wait);

}  // namespace trelm::cli
