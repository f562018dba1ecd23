// SPDX-License-Identifier: Apache-2.0
#include "detail/keys/sealed_key.hpp"

#include <sodium.h>

#include <charconv>
#include <cstring>
#include <vector>

#include "detail/hex.hpp"
#include "detail/keys/ssh_wire.hpp"

namespace trelm::detail {
namespace {

constexpr char kKdfContext[crypto_kdf_CONTEXTBYTES + 1] = "trelmkey";
constexpr std::uint64_t kSealSubkey = 1;
constexpr std::uint64_t kCheckSubkey = 2;

Error corrupt(std::string_view what) {
  return Error::New("corrupt encrypted key: " + std::string(what));
}

// Splits at single spaces.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  while (true) {
    const auto at = line.find(' ');
    out.push_back(line.substr(0, at));
    if (at == std::string_view::npos) break;
    line.remove_prefix(at + 1);
  }
  return out;
}

bool number(std::string_view word, std::string_view prefix, std::uint32_t& value) {
  if (!word.starts_with(prefix)) return false;
  word.remove_prefix(prefix.size());
  if (word.empty() || word.size() > 10 || (word.size() > 1 && word[0] == '0')) return false;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  return ec == std::errc() && end == word.data() + word.size();
}

template <std::size_t N>
Result<void> hexField(std::string_view word, std::string_view name,
                      std::array<std::uint8_t, N>& out) {
  const std::string prefix = std::string(name) + "=";
  if (!word.starts_with(prefix))
    return std::unexpected(corrupt("no " + std::string(name) + " field"));
  word.remove_prefix(prefix.size());
  if (word.size() != 2 * N) {
    return std::unexpected(corrupt(std::string(name) + " must be " + std::to_string(2 * N) +
                                   " hex characters, got " + std::to_string(word.size())));
  }
  if (!hexDecodeExact(word, out))
    return std::unexpected(corrupt(std::string(name) + " is not hex"));
  return {};
}

// Argon2id of the passphrase, then the sealing key and the check from it.
Result<void> deriveKeys(std::string_view passphrase, const std::array<std::uint8_t, 16>& salt,
                        std::uint32_t iterations, std::uint32_t memoryKiB, SecureBuffer& sealKey,
                        std::array<std::uint8_t, 16>& check) {
  static_assert(crypto_pwhash_argon2id_SALTBYTES == 16);
  SecureBuffer master(32, "derived key");
  sealKey = SecureBuffer(crypto_aead_xchacha20poly1305_ietf_KEYBYTES, "derived key");
  if (!master.ok() || !sealKey.ok())
    return std::unexpected(Error::New("cannot allocate guarded memory"));
  if (crypto_pwhash(master.data(), master.size(), passphrase.data(), passphrase.size(), salt.data(),
                    iterations, std::size_t{memoryKiB} * 1024, crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return std::unexpected(Error::New("Argon2id failed: out of memory"));
  }
  crypto_kdf_derive_from_key(sealKey.data(), sealKey.size(), kSealSubkey, kKdfContext,
                             master.data());
  crypto_kdf_derive_from_key(check.data(), check.size(), kCheckSubkey, kKdfContext, master.data());
  return {};
}

std::string headerOf(std::uint32_t iterations, std::uint32_t memoryKiB,
                     const std::array<std::uint8_t, 16>& salt,
                     const std::array<std::uint8_t, 16>& check,
                     const std::array<std::uint8_t, 24>& nonce,
                     std::span<const std::uint8_t, 32> agent) {
  return std::string(kSealedMagic) + " v1 argon2id t=" + std::to_string(iterations) +
         " m=" + std::to_string(memoryKiB) + " salt=" + hexEncode(salt) +
         " check=" + hexEncode(check) + " xchacha20poly1305 nonce=" + hexEncode(nonce) +
         " agent=" + hexEncode(agent);
}

}  // namespace

Result<SealedKey> parseSealedKey(std::string_view line) {
  const auto w = words(line);
  if (w[0] != kSealedMagic) return std::unexpected(corrupt("not an encrypted key line"));
  if (w.size() < 2 || w[1].size() < 2 || w[1][0] != 'v' ||
      w[1].find_first_not_of("0123456789", 1) != std::string_view::npos) {
    return std::unexpected(corrupt("no version"));
  }
  if (w[1] != "v1") {
    return std::unexpected(Error::New("unsupported encrypted key version " +
                                      std::string(w[1].substr(1)) +
                                      "; this trelm reads version 1"));
  }
  if (w.size() != 11) {
    return std::unexpected(corrupt("expected 11 fields, got " + std::to_string(w.size())));
  }
  SealedKey k;
  if (w[2] != "argon2id") return std::unexpected(corrupt("unknown key derivation"));
  if (!number(w[3], "t=", k.iterations) || k.iterations < 1 || k.iterations > kMaxIterations) {
    return std::unexpected(corrupt("Argon2id iterations t= missing or out of range 1 to 32"));
  }
  if (!number(w[4], "m=", k.memoryKiB) || k.memoryKiB < kMinMemoryKiB ||
      k.memoryKiB > kMaxMemoryKiB) {
    return std::unexpected(corrupt("Argon2id memory m= missing or out of range 8 to 1048576 KiB"));
  }
  if (auto r = hexField(w[5], "salt", k.salt); !r) return std::unexpected(r.error());
  if (auto r = hexField(w[6], "check", k.check); !r) return std::unexpected(r.error());
  if (w[7] != "xchacha20poly1305") return std::unexpected(corrupt("unknown cipher"));
  if (auto r = hexField(w[8], "nonce", k.nonce); !r) return std::unexpected(r.error());
  if (auto r = hexField(w[9], "agent", k.agent); !r) return std::unexpected(r.error());
  if (auto r = hexField(w[10], "sealed", k.sealed); !r) return std::unexpected(r.error());
  k.associated = std::string(line.substr(0, line.rfind(" sealed=")));
  return k;
}

Result<SecureBuffer> openSealedKey(const SealedKey& key, std::string_view passphrase) {
  SecureBuffer sealKey;
  std::array<std::uint8_t, 16> check{};
  if (auto r = deriveKeys(passphrase, key.salt, key.iterations, key.memoryKiB, sealKey, check);
      !r) {
    return std::unexpected(r.error());
  }
  if (sodium_memcmp(check.data(), key.check.data(), check.size()) != 0) {
    return std::unexpected(
        Error::New("wrong passphrase (or the file's salt, parameters or check were altered)"));
  }
  SecureBuffer seed(32, "decrypted seed");
  if (!seed.ok()) return std::unexpected(Error::New("cannot allocate guarded memory"));
  unsigned long long length = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          seed.data(), &length, nullptr, key.sealed.data(), key.sealed.size(),
          reinterpret_cast<const unsigned char*>(key.associated.data()), key.associated.size(),
          key.nonce.data(), sealKey.data()) != 0 ||
      length != 32) {
    return std::unexpected(
        Error::New("the file was altered: the sealed seed does not authenticate"));
  }
  std::array<std::uint8_t, 32> derived{};
  SecureBuffer scratch(64, "private key");
  if (!scratch.ok()) return std::unexpected(Error::New("cannot allocate guarded memory"));
  crypto_sign_seed_keypair(derived.data(), scratch.data(), seed.data());
  if (derived != key.agent) {
    return std::unexpected(Error::New("the file was altered: the sealed seed is another agent's"));
  }
  return seed;
}

Result<std::string> sealKey(std::span<const std::uint8_t, 64> privateKey,
                            std::string_view passphrase, std::uint32_t iterations,
                            std::uint32_t memoryKiB) {
  if (iterations < 1 || iterations > kMaxIterations || memoryKiB < kMinMemoryKiB ||
      memoryKiB > kMaxMemoryKiB) {
    return std::unexpected(Error::New("Argon2id parameters out of range"));
  }
  std::array<std::uint8_t, 16> salt{};
  std::array<std::uint8_t, 24> nonce{};
  randombytes_buf(salt.data(), salt.size());
  randombytes_buf(nonce.data(), nonce.size());
  SecureBuffer key;
  std::array<std::uint8_t, 16> check{};
  if (auto r = deriveKeys(passphrase, salt, iterations, memoryKiB, key, check); !r) {
    return std::unexpected(r.error());
  }
  std::string line =
      headerOf(iterations, memoryKiB, salt, check, nonce, privateKey.subspan<32, 32>());
  std::array<std::uint8_t, 48> sealed{};
  unsigned long long length = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), &length, privateKey.data(), 32,
                                             reinterpret_cast<const unsigned char*>(line.data()),
                                             line.size(), nullptr, nonce.data(), key.data());
  line += " sealed=" + hexEncode(sealed);
  return line;
}

Result<SecureBuffer> openSSHPrivateKey(std::span<const std::uint8_t, 64> privateKey,
                                       std::string_view comment, std::size_t& length) {
  constexpr std::string_view type = "ssh-ed25519";
  const auto pub = privateKey.subspan<32, 32>();
  const std::size_t blobSize = 4 + type.size() + 4 + 32;
  std::size_t privateSize = 8 + 4 + type.size() + 4 + 32 + 4 + 64 + 4 + comment.size();
  const std::size_t padding = (8 - privateSize % 8) % 8;
  privateSize += padding;
  const std::string_view magic("openssh-key-v1\0", 15);
  const std::size_t binarySize =
      magic.size() + (4 + 4) + (4 + 4) + 4 + 4 + (4 + blobSize) + (4 + privateSize);

  SecureBuffer binary(binarySize, "openssh key");
  if (!binary.ok()) return std::unexpected(Error::New("cannot allocate guarded memory"));
  ssh::WireWriter w(binary.span());
  w.raw(ssh::bytesOf(magic));
  w.string("none");  // cipher
  w.string("none");  // key derivation
  w.string("");      // its options
  w.u32(1);          // one key
  w.u32(static_cast<std::uint32_t>(blobSize));
  w.string(type);
  w.string(pub);
  w.u32(static_cast<std::uint32_t>(privateSize));
  const std::uint32_t checkint = randombytes_random();
  w.u32(checkint);
  w.u32(checkint);
  w.string(type);
  w.string(pub);
  w.string(privateKey);
  w.string(comment);
  for (std::size_t i = 1; i <= padding; ++i) w.u8(static_cast<std::uint8_t>(i));
  if (!w.complete()) return std::unexpected(Error::New("OpenSSH key: sizes do not add up"));

  constexpr int variant = sodium_base64_VARIANT_ORIGINAL;
  const std::size_t b64Size = sodium_base64_ENCODED_LEN(binarySize, variant);
  SecureBuffer b64(b64Size, "openssh key text");
  constexpr std::string_view begin = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  constexpr std::string_view end = "-----END OPENSSH PRIVATE KEY-----\n";
  SecureBuffer text(begin.size() + b64Size + b64Size / 70 + 2 + end.size(), "openssh key text");
  if (!b64.ok() || !text.ok()) return std::unexpected(Error::New("cannot allocate guarded memory"));
  sodium_bin2base64(b64.chars(), b64.size(), binary.data(), binarySize, variant);
  const std::size_t encoded = std::strlen(b64.chars());
  std::size_t at = 0;
  auto put = [&](std::string_view s) {
    std::memcpy(text.data() + at, s.data(), s.size());
    at += s.size();
  };
  put(begin);
  for (std::size_t i = 0; i < encoded; i += 70) {
    put(b64.text(encoded).substr(i, 70));
    put("\n");
  }
  put(end);
  length = at;
  return text;
}

}  // namespace trelm::detail
