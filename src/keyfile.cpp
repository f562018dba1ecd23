// SPDX-License-Identifier: Apache-2.0
#include "trelm/keyfile.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

#include "detail/hex.hpp"
#include "detail/keys/sealed_key.hpp"
#include "detail/keys/secret_file.hpp"
#include "detail/keys/signer_access.hpp"
#include "detail/keys/sodium.hpp"

namespace trelm {
namespace {

using detail::UniqueFd;

// Key files are a few hundred bytes; anything much longer is not one.
constexpr std::size_t kMaxKeyFileBytes = 4096;
// The longest passphrase a source may give.
constexpr std::size_t kMaxPassphrase = 1024;

// Saves a signer's key to a new file, as bare seed hex, as a passphrase-sealed line or as OpenSSH
// text, and loads the first two forms back. Each save gets the key bytes from privateKeyOf, builds
// the text and hands it to writeNewFile, which creates the file or fails. Both LoadKeyFile
// overloads go through load, which opens the path, checks the open descriptor, reads into guarded
// memory and lets parseKeyFile choose between plainKey and sealedKey. Inner steps return bare
// reasons; the outer functions add the operation and the path through fileError.
std::string osError(int err) { return std::strerror(err); }

Error fileError(std::string_view what, const std::filesystem::path& path, std::string_view why) {
  return Error::Wrap(what,
                     Error::New(ErrorKind::LocalFile, path.string() + ": " + std::string(why)));
}

Error saveError(const std::filesystem::path& path, std::string_view why) {
  return fileError("failed to save key file", path, why);
}

Error loadError(const std::filesystem::path& path, std::string_view why) {
  return fileError("failed to load key file", path, why);
}

// The path as one shell word, for the fix the message suggests.
std::string shellWord(const std::string& s) {
  // Only these characters go unquoted. An empty word needs quotes too, or it would vanish from the
  // command.
  const bool plain = !s.empty() && s.find_first_not_of(
                                       "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                       "0123456789/._-+=:,@%") == std::string::npos;
  if (plain) return s;
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so this closes them, adds an escaped quote
      // and opens them again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

// A write may take only part of the data, so the loop drops what was taken and goes on with the
// rest. Empty data succeeds without a call.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Writes `text` to a new file at `path`, mode 0600, never over anything that
// is there (O_EXCL also refuses a symbolic link, even a dangling one). On
// failure the new file is removed. The reason is the error's whole text.
Result<void> writeNewFile(const std::filesystem::path& path, std::string_view text) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    const int err = errno;
    if (err == EEXIST)
      return std::unexpected(Error::New("exists already; a key file is never overwritten"));
    return std::unexpected(Error::New(osError(err)));
  }
  const bool written = writeAll(fd.get(), text);
  const int writeErr = errno;
  int err = 0;
  if (!written) {
    err = writeErr != 0 ? writeErr : EIO;
  } else if (::fsync(fd.get()) != 0) {
    err = errno;
  } else if (fd.closeNow() != 0) {
    err = errno;
  }
  if (err != 0) {
    ::unlink(path.c_str());
    return std::unexpected(Error::New(osError(err)));
  }
  return {};
}

// The key of a signer that holds one, for writing it out.
Result<std::span<const std::uint8_t, 64>> privateKeyOf(const Signer& signer) {
  const std::uint8_t* key = detail::SignerAccess::PrivateKey(signer);
  if (key == nullptr) {
    auto seed = signer.Seed();  // says who holds the key
    // Seed fails just when the private key is null, and wraps the reason under "no seed". Unwrap
    // drops that outer part and leaves, for example, "the key is held by a callback".
    return std::unexpected(Error::New(seed.error().Unwrap()->Message()));
  }
  // A view into the signer's own memory, not a copy, so it must not outlive the signer. The first
  // 32 of the 64 bytes are the seed.
  return std::span<const std::uint8_t, 64>(key, 64);
}

// The passphrase from `source` into guarded memory; `length` is its size.
Result<detail::SecureBuffer> askPassphrase(const PassphraseSource& source, PassphraseUse use,
                                           std::size_t& length) {
  detail::SecureBuffer buffer(kMaxPassphrase, "passphrase");
  if (!buffer.ok()) return std::unexpected(Error::New("cannot allocate guarded memory"));
  if (!source)
    return std::unexpected(Error::New("a passphrase is needed, and no source was given"));
  auto n = source(use, std::span(buffer.chars(), buffer.size()));
  if (!n) return std::unexpected(n.error());
  // The count comes from the caller's source, so it is checked before it serves as a length into
  // the buffer: 1024 fits, 1025 does not.
  if (*n > buffer.size()) return std::unexpected(Error::New("passphrase too long"));
  // Only Create refuses an empty passphrase; with Open it goes on to openSealedKey.
  if (use == PassphraseUse::Create && *n == 0) {
    return std::unexpected(Error::New("an empty passphrase protects nothing"));
  }
  // Set on success only. The buffer keeps its full size, so callers must read text(length) and not
  // the whole of it.
  length = *n;
  return buffer;
}

// The position of the first carriage return as a line number, or 0.
std::size_t lineOfCarriageReturn(std::string_view text) {
  const auto at = text.find('\r');
  if (at == std::string_view::npos) return 0;
  // Lines count from 1: in "ab\ncd\r\n" the return is at offset 5 with one newline before it,
  // which gives 2.
  std::size_t line = 1;
  for (std::size_t i = 0; i < at; ++i) {
    if (text[i] == '\n') ++line;
  }
  return line;
}

// Reads a bare seed, 64 hex characters for 32 bytes. The messages give at most the length, never
// the characters.
Result<std::shared_ptr<const Signer>> plainKey(std::string_view line) {
  if (line.size() != 64) {
    return std::unexpected(Error::New("expected a seed of 64 hex characters, got " +
                                      std::to_string(line.size()) + " characters"));
  }
  detail::SecureBuffer seed(32, "seed");
  if (!seed.ok()) return std::unexpected(Error::New("cannot allocate guarded memory"));
  if (!detail::hexDecodeExact(line, seed.span())) {
    return std::unexpected(Error::New("the seed is not hex"));
  }
  return detail::SignerAccess::MakeFromSeed(seed.span().first<32>());
}

// Opens a sealed key line. A null `passphrase` means that the caller offered no source at all; a
// source that is present but empty is refused by askPassphrase instead.
Result<std::shared_ptr<const Signer>> sealedKey(const detail::SealedKey& sealed,
                                                const PassphraseSource* passphrase) {
  if (passphrase == nullptr) {
    return std::unexpected(Error::New("the key is encrypted; a passphrase is needed to open it"));
  }
  std::size_t length = 0;
  auto secret = askPassphrase(*passphrase, PassphraseUse::Open, length);
  if (!secret) return std::unexpected(secret.error());
  auto seed = detail::openSealedKey(sealed, secret->text(length));
  if (!seed) return std::unexpected(seed.error());
  return detail::SignerAccess::MakeFromSeed(seed->span().first<32>());
}

// Comment lines, one key line, and at most one blank line after it. Says
// what is wrong without quoting the content.
Result<std::shared_ptr<const Signer>> parseKeyFile(std::string_view text,
                                                   const PassphraseSource* passphrase) {
  // Runs over the whole text first, so a file with Windows line ends gets this message and not one
  // about a key line of 65 characters.
  if (const std::size_t line = lineOfCarriageReturn(text); line != 0) {
    return std::unexpected(Error::New("line " + std::to_string(line) +
                                      ": a carriage return was found; a key file takes Unix "
                                      "line ends"));
  }
  std::size_t lineNo = 0;
  while (!text.empty()) {
    ++lineNo;
    const auto end = text.find('\n');
    // Without a further newline `end` is npos: the line is then all that remains and `rest` is
    // empty, so the last line needs no line end.
    const std::string_view line = text.substr(0, end);
    const std::string_view rest =
        end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    text = rest;
    if (line.starts_with('#')) continue;
    auto atLine = [&](const Error& e) {
      return Error::New("line " + std::to_string(lineNo) + ": " + e.Message());
    };
    // A placeholder; both branches below replace it.
    Result<std::shared_ptr<const Signer>> signer = std::unexpected(Error::New(""));
    if (line.starts_with(detail::kSealedMagic)) {
      auto sealed = detail::parseSealedKey(line);
      if (!sealed) return std::unexpected(atLine(sealed.error()));
      // A wrong passphrase or an altered seal is about the file, not a line.
      signer = sealedKey(*sealed, passphrase);
      if (!signer) return std::unexpected(signer.error());
    } else {
      // Whatever is neither a comment nor a sealed line is taken for a seed, so a blank line
      // before the key fails here with "got 0 characters".
      signer = plainKey(line);
      if (!signer) return std::unexpected(atLine(signer.error()));
    }
    if (!rest.empty() && rest != "\n") {
      return std::unexpected(Error::New("line " +
                                        std::to_string(lineNo + (rest[0] == '\n' ? 2 : 1)) +
                                        ": nothing may follow the key line but one blank line"));
    }
    return signer;
  }
  // Reached when the text is empty or has only comment lines.
  return std::unexpected(Error::New("no key line"));
}

Result<std::shared_ptr<const Signer>> load(const std::filesystem::path& path,
                                           const PassphraseSource* passphrase) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) {
    const int err = errno;
    // O_NOFOLLOW's ELOOP for a link at the end; a loop of links on the way
    // there is told as what it is.
    struct stat link {};
    if (err == ELOOP && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      return std::unexpected(
          loadError(path, "is a symbolic link; a key file must be a regular file"));
    }
    return std::unexpected(loadError(path, osError(err)));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(loadError(path, osError(errno)));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(loadError(path, "not a regular file"));
  }
  // As ssh: a key file is its loader's own, or root's.
  if (const uid_t me = ::geteuid(); st.st_uid != me && st.st_uid != 0) {
    return std::unexpected(loadError(
        path, "owned by uid " + std::to_string(st.st_uid) + ", not by this user (uid " +
                  std::to_string(me) + "); a key file must belong to the user who loads it"));
  }
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::unexpected(loadError(path, std::string("permissions ") + mode +
                                               " are too open: group or others have access to it; "
                                               "run chmod 600 " +
                                               shellWord(path.string())));
  }
  detail::SecureBuffer buf(kMaxKeyFileBytes + 1, "key file text");
  if (!buf.ok()) return std::unexpected(loadError(path, "cannot allocate guarded memory"));
  auto read = detail::readAllInto(fd.get(), buf);
  if (!read) return std::unexpected(loadError(path, read.error().Message()));
  const std::size_t size = *read;
  if (size > kMaxKeyFileBytes) return std::unexpected(loadError(path, "too large for a key file"));
  auto signer = parseKeyFile(buf.text(size), passphrase);
  if (!signer) return std::unexpected(loadError(path, signer.error().Message()));
  return signer;
}

}  // namespace

// Writes the seed as the plain hex line that plainKey reads back. A signer without a key in memory
// fails before a file is made.
Result<void> SaveKeyFile(const std::filesystem::path& path, const Signer& signer) {
  auto key = privateKeyOf(signer);
  if (!key) return std::unexpected(saveError(path, key.error().Message()));
  // 32 seed bytes make 64 hex characters, and the 65th byte is the newline.
  detail::SecureBuffer text(65, "seed hex");
  if (!text.ok()) return std::unexpected(saveError(path, "cannot allocate guarded memory"));
  detail::hexEncodeTo(text.chars(), key->first<32>());
  text.chars()[64] = '\n';
  if (auto r = writeNewFile(path, text.text(65)); !r) {
    return std::unexpected(saveError(path, r.error().Message()));
  }
  return {};
}

Result<void> SaveKeyFile(const std::filesystem::path& path, const Signer& signer,
                         const PassphraseSource& passphrase, const KeyFileOptions& options) {
  auto key = privateKeyOf(signer);
  if (!key) return std::unexpected(saveError(path, key.error().Message()));
  // Refused before anything is asked or made; the error_code form, since a
  // path the system cannot look up (a loop of links, a name too long) is an
  // error to return, not an exception. O_EXCL refuses again when writing.
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected(saveError(path, ec.message()));
  }
  if (!ec && std::filesystem::exists(status)) {
    return std::unexpected(saveError(path, "exists already; a key file is never overwritten"));
  }
  std::size_t length = 0;
  auto secret = askPassphrase(passphrase, PassphraseUse::Create, length);
  if (!secret) return std::unexpected(saveError(path, secret.error().Message()));
  auto line = detail::sealKey(*key, secret->text(length), options.Iterations, options.MemoryKiB);
  if (!line) return std::unexpected(saveError(path, line.error().Message()));
  *line += '\n';
  if (auto r = writeNewFile(path, *line); !r) {
    return std::unexpected(saveError(path, r.error().Message()));
  }
  return {};
}

// Loads plain files only; a sealed key line fails with the message that a passphrase is needed.
Result<std::shared_ptr<const Signer>> LoadKeyFile(const std::filesystem::path& path) {
  return load(path, nullptr);
}

// The source is asked only when the key line is sealed, so a plain file loads without a call to
// it.
Result<std::shared_ptr<const Signer>> LoadKeyFile(const std::filesystem::path& path,
                                                  const PassphraseSource& passphrase) {
  return load(path, &passphrase);
}

Result<void> SaveOpenSSHKeyFile(const std::filesystem::path& path, const Signer& signer,
                                std::string_view comment) {
  constexpr std::string_view what = "failed to save OpenSSH key file";
  auto key = privateKeyOf(signer);
  if (!key) return std::unexpected(fileError(what, path, key.error().Message()));
  std::size_t length = 0;
  auto text = detail::openSSHPrivateKey(*key, comment, length);
  if (!text) return std::unexpected(fileError(what, path, text.error().Message()));
  // `length` was set by openSSHPrivateKey; only that much of the buffer is file text.
  if (auto r = writeNewFile(path, text->text(length)); !r) {
    return std::unexpected(fileError(what, path, r.error().Message()));
  }
  return {};
}

}  // namespace trelm
