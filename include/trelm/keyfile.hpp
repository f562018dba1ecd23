// SPDX-License-Identifier: Apache-2.0
#pragma once

/// @file
/// Key files: an agent identity kept between runs, in one of two forms.
///
/// A plain key file holds one line of 64 hex characters, the signer's
/// 32-byte seed, ended by a newline:
///
///     9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60
///
/// An encrypted key file holds the seed sealed with a passphrase, on one line
/// of text: the form and its version, the Argon2id parameters (iterations and
/// memory in KiB), a 16-byte salt, a 16-byte passphrase check, the 24-byte
/// XChaCha20-Poly1305 nonce, the agent id in the clear, and the sealed seed
/// (32 bytes and a 16-byte tag), all in hex:
///
///     trelm-encrypted-key v1 argon2id t=3 m=65536 salt=… check=… xchacha20poly1305
///     nonce=… agent=d75a…511a sealed=…   (one line)
///
/// Argon2id turns the passphrase and the salt into a key, from which the
/// sealing key and the check are derived. Everything before " sealed=" is the
/// AEAD's associated data, so the agent id and the parameters cannot be
/// changed unnoticed. A passphrase whose check does not match is a wrong
/// passphrase; one that matches but does not open the seal means the file
/// was altered.
///
/// In either form, lines starting with `#` may come before the key line, one
/// blank line may follow it, and line ends are Unix ones (a carriage return
/// is refused). Only its owner may have access, and its owner is the user
/// who loads it (or root): a file with any permission bit for its group or
/// others, or owned by another user, is refused, as ssh refuses such a
/// private key.
///
/// @code
/// auto loaded = trelm::LoadKeyFile("agent.key", trelm::PassphraseFromTerminal());
/// if (!loaded) {
///   std::fprintf(stderr, "%s\n", loaded.error().Message().c_str());
///   return 1;
/// }
/// auto client = trelm::NewClient("http://127.0.0.1:3000", *loaded);
/// @endcode

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "trelm/errors.hpp"
#include "trelm/export.hpp"
#include "trelm/signer.hpp"

namespace trelm {

/// Why a passphrase is asked for.
enum class PassphraseUse {
  Open,    ///< to open an encrypted key file
  Create,  ///< to seal a new one (a source may ask twice to be sure)
};

/// Gives a passphrase when one is needed: writes it into `buffer` (guarded
/// memory of the library, wiped after use) and returns its length in bytes,
/// or an error that stops the load or save. Never asked for a plain file.
using PassphraseSource =
    std::function<Result<std::size_t>(PassphraseUse use, std::span<char> buffer)>;

/// How hard a new encrypted key file is to open by guessing: Argon2id's
/// iterations and memory. Both are kept in the file.
struct TRELM_API KeyFileOptions {
  std::uint32_t Iterations = 3;     ///< Argon2id passes, 1 to 32
  std::uint32_t MemoryKiB = 65536;  ///< Argon2id memory in KiB, 8 to 1048576
};

/// The passphrase in the file at `path`: its whole content, less one final
/// newline ("\n" or "\r\n"; a carriage return not before that newline is
/// part of the passphrase), read when needed. A file of more than 4096 bytes
/// is refused, never cut. The file is read into guarded memory and wiped.
/// Errors: "passphrase file <path>: …" (`ErrorKind::LocalFile`), which the key
/// file functions put after their own "trelm: failed to load key file: <path>: ".
[[nodiscard]] TRELM_API PassphraseSource PassphraseFromFile(std::filesystem::path path);

/// The passphrase typed on the controlling terminal (/dev/tty) with echo off;
/// for a new file it is asked twice and must match. The terminal's settings
/// are given back however the prompt ends.
///
/// No signal handler is installed: signals stay the program's. A signal the
/// program catches with a handler installed without `SA_RESTART` ends the
/// prompt ("passphrase: interrupted"), with the terminal restored, and the
/// program then acts on it; one that ends the process uncaught (Ctrl-C with
/// the default action) leaves no chance to restore the echo, so a program
/// that asks on a terminal catches SIGINT, SIGTERM, SIGQUIT, SIGHUP and
/// SIGTSTP around the call, as trelm's own program does.
///
/// @par Thread Safety
/// Prompts from several threads take turns: one asks at a time.
///
/// Errors (`ErrorKind::LocalFile`): "passphrase: …", e.g. "passphrase: no
/// terminal to ask on (…)", "passphrase: interrupted" or "passphrase: the two
/// passphrases differ".
[[nodiscard]] TRELM_API PassphraseSource PassphraseFromTerminal();

/// Writes the seed of `signer` to a new plain key file at `path`, created with
/// mode 0600 (less if the umask takes more away) and never over an existing
/// file or symbolic link. On failure no file is left behind, except one that
/// was there before. The seed's text is made and wiped in guarded memory.
/// Errors: "trelm: failed to save key file: <path>: …", e.g. "… exists
/// already; a key file is never overwritten", or "… the key is held by
/// ssh-agent" for a signer without a seed.
[[nodiscard]] TRELM_API Result<void> SaveKeyFile(const std::filesystem::path& path,
                                                 const Signer& signer);
/// The same in the encrypted form, sealed with the passphrase `passphrase`
/// gives (`PassphraseUse::Create`; an empty one is refused).
[[nodiscard]] TRELM_API Result<void> SaveKeyFile(const std::filesystem::path& path,
                                                 const Signer& signer,
                                                 const PassphraseSource& passphrase,
                                                 const KeyFileOptions& options = {});

/// The signer whose seed the key file at `path` holds. Refused: a symbolic
/// link, anything but a regular file, a file owned by a user other than the
/// effective user or root, a file with any permission bit for its group or
/// others (the message says to run "chmod 600 <path>"), a carriage
/// return, and any content other than comment lines, one key line and one
/// blank line. An encrypted file needs the other overload. The file's bytes
/// are read into guarded memory and wiped, and no message shows any part of
/// them. Errors: "trelm: failed to load key file: <path>: …", of kind
/// `ErrorKind::LocalFile`.
[[nodiscard]] TRELM_API Result<std::shared_ptr<const Signer>> LoadKeyFile(
    const std::filesystem::path& path);
/// The same for either form: `passphrase` is asked (`PassphraseUse::Open`)
/// only for an encrypted file. Its errors tell "wrong passphrase" from "the
/// file was altered" and from a corrupt or unknown-version file.
[[nodiscard]] TRELM_API Result<std::shared_ptr<const Signer>> LoadKeyFile(
    const std::filesystem::path& path, const PassphraseSource& passphrase);

/// Writes the key of `signer` to a new file at `path` in OpenSSH's private
/// key format (unencrypted, mode 0600, never over an existing file), with
/// `comment`, so that `ssh-add` can load it into ssh-agent. Encrypt it with
/// `ssh-keygen -p -f <path>` if it is to stay on disk. Errors: "trelm: failed
/// to save OpenSSH key file: <path>: …".
[[nodiscard]] TRELM_API Result<void> SaveOpenSSHKeyFile(const std::filesystem::path& path,
                                                        const Signer& signer,
                                                        std::string_view comment = "trelm");

}  // namespace trelm
