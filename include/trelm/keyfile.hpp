// SPDX-License-Identifier: Apache-2.0
#pragma once

/// @file
/// Key files: an agent identity kept between runs.
///
/// A key file holds one line of 64 lowercase hex characters, the signer's
/// 32-byte seed (`Signer::Seed`), ended by a newline. Lines starting with `#`
/// may come before it as comments. Only its owner may read it: a file that
/// its group or others can read is refused, as ssh refuses such a private key.
///
/// @code
/// auto loaded = trelm::LoadKeyFile("agent.key");
/// if (!loaded) {
///   std::fprintf(stderr, "%s\n", loaded.error().Message().c_str());
///   return 1;
/// }
/// auto client = trelm::NewClient("http://127.0.0.1:3000", *loaded);
/// @endcode

#include <filesystem>
#include <memory>

#include "trelm/errors.hpp"
#include "trelm/export.hpp"
#include "trelm/signer.hpp"

namespace trelm {

/// Writes the seed of `signer` to a new file at `path`, created with mode
/// 0600 (less if the umask takes more away) and never over an existing file
/// or symbolic link. On failure no file is left behind, except one that was
/// there before. The seed text is wiped from memory after writing.
/// Errors: "trelm: failed to save key file: <path>: …", e.g. "… exists
/// already; a key file is never overwritten".
[[nodiscard]] TRELM_API Result<void> SaveKeyFile(const std::filesystem::path& path,
                                                 const Signer& signer);

/// The signer whose seed the key file at `path` holds. Refused: a symbolic
/// link, anything but a regular file, a file its group or others can read
/// (the message says to run "chmod 600 <path>"), and any content other than
/// comment lines and one seed line, with or without its final newline. The
/// file's bytes are wiped from memory after reading, and no message shows any
/// part of them. Errors: "trelm: failed to load key file: <path>: …".
[[nodiscard]] TRELM_API Result<std::shared_ptr<const Signer>> LoadKeyFile(
    const std::filesystem::path& path);

}  // namespace trelm
