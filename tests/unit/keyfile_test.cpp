// SPDX-License-Identifier: Apache-2.0
#include "trelm/keyfile.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/matchers.hpp"

namespace trelm {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using testing::HasErrorMessage;
using ::testing::HasSubstr;
using testing::IsOk;
using ::testing::Not;

// Saves and loads key files in a temporary directory made afresh for each test, and compares file
// content and error messages. A signer built from kSeed is saved plain or, when a passphrase
// source is given, encrypted, and a loaded one is recognised by its public key. Files the library
// would not write itself, with odd content, modes or owners, are put down by the fixture's write.
// The tests of encrypted files alter one good line piece by piece, and those of passphrase sources
// check both the source alone and its use through a load.
constexpr std::string_view kSeed =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
// The public key that belongs to kSeed. Comparing it after a load shows that the right seed was
// read, so the two constants can only change together.
constexpr std::string_view kPublic =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

class KeyFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X characters, so it needs a mutable string and
    // the result is read back from the same one.
    std::string tmpl = (fs::temp_directory_path() / "trelm-keyfile-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }

  // A file with `content` and `mode`, whatever the umask.
  fs::path write(const std::string& name, std::string_view content, mode_t mode = 0600) {
    fs::path p = dir / name;
    // The stream is a temporary, closed and flushed at the end of this statement. The mode is set
    // afterwards, so even a read-only file such as 0400 can first be filled.
    std::ofstream(p, std::ios::binary) << content;
    ::chmod(p.c_str(), mode);
    return p;
  }

  static std::string slurp(const fs::path& p) {
    // Binary mode keeps the bytes as they are, so tests can check the final newline and find an
    // unwanted one.
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  fs::path dir;
};

TEST_F(KeyFile, SaveWritesOneOwnerOnlyLineThatLoadReadsBack) {
  auto signer = SignerFromSeed(kSeed).value();
  const fs::path p = dir / "agent.key";
  ASSERT_THAT(SaveKeyFile(p, *signer), IsOk());
  EXPECT_EQ(slurp(p), std::string(kSeed) + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // 077 covers the permission bits of group and others: 0600 & 077 is 0, while 0640 would leave
  // 040. The owner's own bits are not judged here.
  EXPECT_EQ(st.st_mode & 077, 0u) << std::oct << st.st_mode;
  auto loaded = LoadKeyFile(p);
  ASSERT_THAT(loaded, IsOk());
  EXPECT_EQ((*loaded)->PublicKey(), kPublic);
}

TEST_F(KeyFile, SaveNeverReplacesAFileOrFollowsALink) {
  auto signer = SignerFromSeed(kSeed).value();
  const fs::path existing = write("existing", "keep me");
  EXPECT_THAT(SaveKeyFile(existing, *signer),
              HasErrorMessage("trelm: failed to save key file: " + existing.string() +
                              ": exists already; a key file is never overwritten"));
  EXPECT_EQ(slurp(existing), "keep me");
  // A dangling link would otherwise create its target.
  const fs::path link = dir / "link";
  fs::create_symlink(dir / "target", link);
  EXPECT_THAT(SaveKeyFile(link, *signer), HasErrorMessage(HasSubstr("exists already")));
  // Asks for the target by its own path. The link exists either way, so looking at it would not
  // show whether the save had gone through it.
  EXPECT_FALSE(fs::exists(dir / "target"));
  // A missing parent directory is reported, not created.
  EXPECT_THAT(SaveKeyFile(dir / "missing" / "agent.key", *signer),
              HasErrorMessage(HasSubstr("No such file or directory")));
}

// A path that cannot be looked up is an error like any other, before a
// passphrase is asked for: never an exception out of the library.
TEST_F(KeyFile, PathsTheSystemCannotResolveAreErrorsNotExceptions) {
  auto signer = SignerFromSeed(kSeed).value();
  // The target is relative, so it is looked up in the link's own directory and leads straight back
  // to the link.
  fs::create_symlink("loop", dir / "loop");  // a link to itself
  // Linux file systems commonly allow 255 bytes in a name, so 300 fails as a directory and as a
  // file name alike.
  const std::string longName(300, 'a');
  struct Case {
    fs::path path;
    std::string why;
  } cases[] = {
      {dir / "loop" / "agent.key", "Too many levels of symbolic links"},
      {dir / longName / "agent.key", "File name too long"},
      {dir / longName, "File name too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string().substr(dir.string().size()));
    int asked = 0;
    // This source would succeed with a passphrase of one character. Any error therefore comes from
    // the path, and the count tells whether the source was reached.
    auto counting = [&](PassphraseUse, std::span<char> out) -> Result<std::size_t> {
      ++asked;
      out[0] = 'p';
      return 1;
    };
    const std::string saving = "trelm: failed to save key file: " + c.path.string() + ": ";
    auto sealed = SaveKeyFile(c.path, *signer, counting, {1, 8});
    EXPECT_THAT(sealed, HasErrorMessage(HasSubstr(saving + c.why)));
    // The path has to be looked up before the source is called, so that nobody types a passphrase
    // for a file that can't be written.
    EXPECT_EQ(asked, 0);
    EXPECT_THAT(SaveKeyFile(c.path, *signer), HasErrorMessage(HasSubstr(saving + c.why)));
    EXPECT_THAT(SaveOpenSSHKeyFile(c.path, *signer), HasErrorMessage(HasSubstr(c.why)));
    auto loaded = LoadKeyFile(c.path, counting);
    EXPECT_THAT(loaded, HasErrorMessage("trelm: failed to load key file: " + c.path.string() +
                                        ": " + c.why));
    // The kind can only be read from a failed result. If the save had succeeded, the matcher above
    // would already have reported it.
    if (!sealed) {
      EXPECT_EQ(sealed.error().Kind(), ErrorKind::LocalFile);
    }
    if (!loaded) {
      EXPECT_EQ(loaded.error().Kind(), ErrorKind::LocalFile);
    }
  }
}

TEST_F(KeyFile, LoadAcceptsCommentsAndOneBlankLineAfterTheKeyOnly) {
  const std::string seed(kSeed);
  // Hex digits count in either case: the upper-case seed must load and give the same public key.
  std::string upper = seed;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Positions count from the first line of the file and nothing is trimmed. A leading blank line
  // is judged as the key line, with 0 characters, and a leading space makes the seed 65 long. A
  // carriage return is reported on the line where it is found, even when that line is a comment.
  struct Case {
    std::string content;
    std::string error;  // empty: loads
  } cases[] = {
      {seed + "\n", ""},
      {seed, ""},
      {seed + "\n\n", ""},
      {"# agent of the indexer\n#\n" + seed + "\n", ""},
      {upper + "\n", ""},
      {"", "no key line"},
      {"# only a comment\n", "no key line"},
      {seed + "\n\n\n", "line 3: nothing may follow the key line but one blank line"},
      {seed + "\n# late comment\n", "line 2: nothing may follow the key line but one blank line"},
      {"\n" + seed + "\n", "line 1: expected a seed of 64 hex characters, got 0 characters"},
      {" " + seed + "\n", "line 1: expected a seed of 64 hex characters, got 65 characters"},
      {seed + "\r\n", "line 1: a carriage return was found; a key file takes Unix line ends"},
      {"# made on Windows\r\n" + seed + "\r\n",
       "line 1: a carriage return was found; a key file takes Unix line ends"},
      {seed.substr(0, 63) + "x\n", "line 1: the seed is not hex"},
      {std::string(5000, '#'), "too large for a key file"},
  };
  // Each case gets a file of its own. The number has moved on by the time a message is printed, so
  // "case 1" in a failure speaks of the file case0.
  int i = 0;
  for (const auto& c : cases) {
    const fs::path p = write("case" + std::to_string(i++), c.content);
    auto r = LoadKeyFile(p);
    if (c.error.empty()) {
      ASSERT_THAT(r, IsOk()) << "case " << i;
      EXPECT_EQ((*r)->PublicKey(), kPublic);
      continue;
    }
    // No part of the content appears, not even the part that was wrong.
    EXPECT_THAT(r, HasErrorMessage(
                       AllOf("trelm: failed to load key file: " + p.string() + ": " + c.error,
                             Not(HasSubstr(seed.substr(0, 16))), Not(HasSubstr(seed.substr(48))))))
        << "case " << i;
  }
}

TEST_F(KeyFile, LoadRefusesAnyAccessForGroupOrOthersWithTheFix) {
  struct Case {
    // One bit for group or others is enough to refuse, even write or execute without read. The
    // owner's bits don't matter, so 0400 and 0700 both load.
    mode_t mode;
    bool loads;
  } cases[] = {
      {0600, true},  {0400, true},  {0602, false}, {0622, false}, {0610, false},
      {0601, false}, {0640, false}, {0604, false}, {0644, false}, {0700, true},
  };
  for (const auto& c : cases) {
    const fs::path p = write("mode.key", std::string(kSeed) + "\n", c.mode);
    char mode[8];
    // Four octal digits with the leading zero, as the message shows the mode: 0602 prints as
    // "0602".
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
    if (c.loads) {
      EXPECT_THAT(LoadKeyFile(p), IsOk()) << mode;
    } else {
      // The whole message is compared, command included, so that a user can paste the command as
      // it stands.
      EXPECT_THAT(LoadKeyFile(p), HasErrorMessage("trelm: failed to load key file: " + p.string() +
                                                  ": permissions " + mode +
                                                  " are too open: group or others have access to "
                                                  "it; run chmod 600 " +
                                                  p.string()))
          << mode;
    }
    // The name is used again in the next round. A file left at 0400 could not be opened for
    // writing by an ordinary user, and its old content would stay.
    fs::remove(p);
  }
  // A path that is not one shell word is quoted in the fix.
  const fs::path spaced = write("my key", std::string(kSeed) + "\n", 0644);
  EXPECT_THAT(LoadKeyFile(spaced),
              HasErrorMessage(HasSubstr("run chmod 600 '" + spaced.string() + "'")));
}

// As ssh: a key file must belong to the user who loads it, or to root.
TEST_F(KeyFile, LoadRefusesAFileOwnedByAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user takes root";
  const fs::path p = write("theirs.key", std::string(kSeed) + "\n", 0600);
  // Loads once before the change of owner, so that the owner is the only thing that can cause the
  // refusal below.
  ASSERT_THAT(LoadKeyFile(p), IsOk());  // root's own
  // 65534 stands for any user that is neither root nor the one running the test. The mode stays
  // 0600, so the permission check has nothing to object to.
  ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  auto r = LoadKeyFile(p);
  EXPECT_THAT(r, HasErrorMessage("trelm: failed to load key file: " + p.string() +
                                 ": owned by uid 65534, not by this user (uid 0); a key file "
                                 "must belong to the user who loads it"));
  if (!r) {
    EXPECT_EQ(r.error().Kind(), ErrorKind::LocalFile);
  }
  // The same for an encrypted one, before any passphrase is asked.
  auto signer = SignerFromSeed(kSeed).value();
  const fs::path sealed = dir / "sealed.key";
  // Saved while root still owns it, with a passphrase of one character and the cheapest
  // parameters, since only the owner matters here.
  ASSERT_THAT(SaveKeyFile(sealed, *signer,
                          [](PassphraseUse, std::span<char> out) -> Result<std::size_t> {
                            out[0] = 'p';
                            return 1;
                          },
                          {1, 8}),
              IsOk());
  ASSERT_EQ(::chown(sealed.c_str(), 65534, 65534), 0);
  bool asked = false;
  EXPECT_THAT(LoadKeyFile(sealed,
                          [&](PassphraseUse, std::span<char>) -> Result<std::size_t> {
                            // Only records that it was called. The owner has to be checked before
                            // this point, which the last line of the test confirms.
                            asked = true;
                            return 0;
                          }),
              HasErrorMessage(HasSubstr("owned by uid 65534")));
  EXPECT_FALSE(asked);
}

TEST_F(KeyFile, LoadRefusesLinksAndWhatIsNotARegularFile) {
  // The target is a key file with good content and mode, so the refusal of the link is due to the
  // link alone.
  const fs::path real = write("real.key", std::string(kSeed) + "\n");
  const fs::path link = dir / "link.key";
  fs::create_symlink(real, link);
  EXPECT_THAT(LoadKeyFile(link),
              HasErrorMessage(HasSubstr("is a symbolic link; a key file must be a regular file")));
  EXPECT_THAT(LoadKeyFile(dir), HasErrorMessage(HasSubstr("not a regular file")));
  // A FIFO is refused at once, without waiting for a writer.
  const fs::path fifo = dir / "fifo";
  // Opening a FIFO for reading normally blocks until something opens it for writing. Nothing does
  // so here, so a load that waited would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_THAT(LoadKeyFile(fifo), HasErrorMessage(HasSubstr("not a regular file")));
  EXPECT_THAT(LoadKeyFile(dir / "absent"), HasErrorMessage(HasSubstr("No such file or directory")));
}

// ---- Encrypted key files -----------------------------------------------------

// The cheapest Argon2id there is: these tests are about the format.
constexpr KeyFileOptions kFast{1, 8};

PassphraseSource fixed(std::string text) {
  // The source owns its copy of the text, so it may outlive the argument it was made from. It
  // ignores the use and answers the same for sealing and opening.
  return [text = std::move(text)](PassphraseUse, std::span<char> out) -> Result<std::size_t> {
    // Copies without looking at the size of the buffer, so the text given to fixed has to fit the
    // one the library passes. No terminator is written: the returned length is what marks the end.
    std::copy(text.begin(), text.end(), out.begin());
    return text.size();
  };
}

TEST_F(KeyFile, EncryptedRoundTripKeepsTheAgentIdInTheClearAndTheSeedOut) {
  auto signer = SignerFromSeed(kSeed).value();
  const fs::path p = dir / "sealed.key";
  ASSERT_THAT(SaveKeyFile(p, *signer, fixed("correct horse"), kFast), IsOk());
  const std::string text = slurp(p);
  // Two hex digits make a byte: a 16-byte salt gives 32, a 24-byte nonce 48, and the sealed part
  // 96 for 48 bytes, the 32 of the seed and a 16-byte tag. The agent id stands in the clear, so it
  // can be read without the passphrase.
  EXPECT_THAT(text, ::testing::MatchesRegex(
                        "trelm-encrypted-key v1 argon2id t=1 m=8 salt=[0-9a-f]{32} "
                        "check=[0-9a-f]{32} xchacha20poly1305 nonce=[0-9a-f]{48} agent=" +
                        std::string(kPublic) + " sealed=[0-9a-f]{96}\n"));
  EXPECT_THAT(text, Not(HasSubstr(std::string(kSeed).substr(0, 16))));
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);

  int asked = 0;
  // Also checks what the source is asked for: a load must say Open, so that a prompt can be worded
  // for opening a key.
  auto counting = [&](PassphraseUse use, std::span<char> out) -> Result<std::size_t> {
    ++asked;
    EXPECT_EQ(use, PassphraseUse::Open);
    return fixed("correct horse")(use, out);
  };
  auto loaded = LoadKeyFile(p, counting);
  ASSERT_THAT(loaded, IsOk());
  EXPECT_EQ((*loaded)->PublicKey(), kPublic);
  EXPECT_EQ((*loaded)->Seed().value(), kSeed);
  EXPECT_EQ(asked, 1);
  // A plain file is never asked about; an encrypted one needs a source.
  const fs::path plain = write("plain.key", std::string(kSeed) + "\n");
  EXPECT_THAT(LoadKeyFile(plain, counting), IsOk());
  // Still 1: the plain file was loaded with the same source and did not call it.
  EXPECT_EQ(asked, 1);
  EXPECT_THAT(
      LoadKeyFile(p),
      HasErrorMessage(HasSubstr("the key is encrypted; a passphrase is needed to open it")));
  // The same key sealed again with the same passphrase: a salt and a nonce
  // of its own, so no part of the line after the parameters repeats.
  const fs::path again = dir / "again.key";
  ASSERT_THAT(SaveKeyFile(again, *signer, fixed("correct horse"), kFast), IsOk());
  const std::string second = slurp(again);
  for (std::string_view field : {" salt=", " check=", " nonce=", " sealed="}) {
    // The names are searched with their leading space and equals sign, so none is found inside
    // another value. The last value on the line ends at the newline, hence the two stop
    // characters.
    const auto value = [&](const std::string& line) {
      const auto at = line.find(field) + field.size();
      return line.substr(at, line.find_first_of(" \n", at) - at);
    };
    // The check differs as well, though key and passphrase are the same, so equal passphrases
    // can't be spotted by comparing two files.
    EXPECT_NE(value(text), value(second)) << field;
    // A field left at zero would be caught here even if the other file held something different.
    EXPECT_NE(value(text), std::string(value(text).size(), '0')) << field;
  }
  EXPECT_THAT(LoadKeyFile(again, fixed("correct horse")), IsOk());
  // The default parameters, once.
  const fs::path strong = dir / "strong.key";
  // Leaving the options out takes the defaults: three passes over 65536 KiB, which is 64 MiB. That
  // is slow next to kFast, so only this pair of calls pays for it.
  ASSERT_THAT(SaveKeyFile(strong, *signer, fixed("pw")), IsOk());
  EXPECT_THAT(slurp(strong), HasSubstr(" t=3 m=65536 "));
  EXPECT_THAT(LoadKeyFile(strong, fixed("pw")), IsOk());
}

TEST_F(KeyFile, EncryptedSaveRefusesAnEmptyPassphraseAnExistingFileAndAKeyItDoesNotHold) {
  auto signer = SignerFromSeed(kSeed).value();
  EXPECT_THAT(SaveKeyFile(dir / "a.key", *signer, fixed(""), kFast),
              HasErrorMessage(HasSubstr("an empty passphrase protects nothing")));
  // The refusal must not leave an empty or half-written file behind.
  EXPECT_FALSE(fs::exists(dir / "a.key"));
  const fs::path existing = write("existing", "keep me");
  EXPECT_THAT(SaveKeyFile(existing, *signer, fixed("pw"), kFast),
              HasErrorMessage(HasSubstr("exists already")));
  EXPECT_EQ(slurp(existing), "keep me");
  // This signer has the same public key but signs through a function, so there is no seed for a
  // save to write. Plain and encrypted saves must both say so.
  auto elsewhere = SignerFromCallback(signer->PublicKeyBytes(),
                                      [](const Context&, std::span<const std::uint8_t>)
                                          -> Result<std::array<std::uint8_t, 64>> { return {}; })
                       .value();
  EXPECT_THAT(SaveKeyFile(dir / "b.key", *elsewhere),
              HasErrorMessage("trelm: failed to save key file: " + (dir / "b.key").string() +
                              ": the key is held by a callback"));
  EXPECT_THAT(SaveKeyFile(dir / "c.key", *elsewhere, fixed("pw"), kFast),
              HasErrorMessage(HasSubstr("the key is held by a callback")));
}

// One character of the saved line changed in each part: the message says
// which of corrupt, unsupported, wrong passphrase or altered it is.
TEST_F(KeyFile, EncryptedRefusalsTellWrongPassphraseAlteredAndCorruptApart) {
  auto signer = SignerFromSeed(kSeed).value();
  const fs::path good = dir / "good.key";
  ASSERT_THAT(SaveKeyFile(good, *signer, fixed("pw"), kFast), IsOk());
  // The cases are edits of this one line, so a case differs from a file that loads only in the
  // part it names.
  const std::string line = slurp(good);

  // The value of `field` with its first character replaced by `c`.
  auto with = [&](std::string_view field, char c) {
    std::string out = line;
    // Searched with a space in front, so "t=" means the iterations field and not the end of
    // "salt=".
    const auto at = out.find(std::string(" ") + std::string(field));
    EXPECT_NE(at, std::string::npos) << field;
    // Skips the space and the field name. For "v" this is the 1 of v1, and for "argon2" it is the
    // i of argon2id.
    char& target = out[at + 1 + field.size()];
    // With c as 0 a digit is swapped for a different one that is still hex, 0 for 1 and anything
    // else for 0. The line then stays well formed and only its meaning changes.
    target = c != 0 ? c : (target == '0' ? '1' : '0');
    return out;
  };
  // The line with the value of `field` (t=1 or m=8 here) replaced by `value`.
  auto withValue = [&](std::string_view field, std::string_view value) {
    std::string out = line;
    const auto at = out.find(std::string(" ") + std::string(field)) + 1 + field.size();
    // Replaces up to the next space, so the new value may be longer or shorter. A field at the end
    // of the line has no such space, so this suits t= and m= only.
    out.replace(at, out.find(' ', at) - at, value);
    return out;
  };
  // These causes share one message because they can't be told apart: the passphrase, salt and
  // parameters all go into what is held against the check.
  const std::string wrong =
      "wrong passphrase (or the file's salt, parameters or check were altered)";
  // Given once the check has matched, so the passphrase is known to be right. The agent id belongs
  // here too: it is readable in the clear, but changing it is noticed.
  const std::string altered = "the file was altered: the sealed seed does not authenticate";
  // The magic case rebuilds the line unchanged and must load, which shows that the edits cause the
  // errors in the others. The next version is refused by its number before its unfamiliar fields
  // are looked at. Cutting the line before nonce= leaves the magic, version, argon2id, t, m, salt,
  // check and cipher, hence 8 fields of 11.
  struct Case {
    std::string name;
    std::string content;
    std::string passphrase;
    std::string error;
  } cases[] = {
      {"wrong passphrase", line, "pW", wrong},
      {"iterations", with("t=", '2'), "pw", wrong},
      {"memory", with("m=", '9'), "pw", wrong},
      {"salt", with("salt=", 0), "pw", wrong},
      {"check", with("check=", 0), "pw", wrong},
      {"nonce", with("nonce=", 0), "pw", altered},
      {"agent id", with("agent=", 0), "pw", altered},
      {"sealed seed", with("sealed=", 0), "pw", altered},
      {"tag", line.substr(0, line.size() - 2) + (line[line.size() - 2] == '0' ? "1\n" : "0\n"),
       "pw", altered},
      {"magic", "trelm-encrypted-key" + line.substr(line.find(' ')), "pw", ""},
      {"version", with("v", '2'), "pw",
       "line 1: unsupported encrypted key version 2; this trelm reads version 1"},
      {"next version", "trelm-encrypted-key v2 scrypt n=1 salt=00\n", "pw",
       "line 1: unsupported encrypted key version 2; this trelm reads version 1"},
      {"no version", "trelm-encrypted-key\n", "pw", "line 1: corrupt encrypted key: no version"},
      {"derivation", with("argon2", 'A'), "pw",
       "line 1: corrupt encrypted key: unknown key derivation"},
      {"cipher", with("xchacha", 'X'), "pw", "line 1: corrupt encrypted key: unknown cipher"},
      {"not hex", with("salt=", 'g'), "pw", "line 1: corrupt encrypted key: salt is not hex"},
      {"iterations out of range", with("t=", '0'), "pw",
       "line 1: corrupt encrypted key: Argon2id iterations t= missing or out of range 1 to 32"},
      {"iterations above the bound", withValue("t=", "33"), "pw",
       "line 1: corrupt encrypted key: Argon2id iterations t= missing or out of range 1 to 32"},
      {"iterations beyond 32 bits", withValue("t=", "4294967296"), "pw",
       "line 1: corrupt encrypted key: Argon2id iterations t= missing or out of range 1 to 32"},
      {"memory below the bound", withValue("m=", "7"), "pw",
       "line 1: corrupt encrypted key: Argon2id memory m= missing or out of range 8 to 1048576 "
       "KiB"},
      {"memory above the bound", withValue("m=", "1048577"), "pw",
       "line 1: corrupt encrypted key: Argon2id memory m= missing or out of range 8 to 1048576 "
       "KiB"},
      {"cut short", line.substr(0, line.size() - 2) + "\n", "pw",
       "line 1: corrupt encrypted key: sealed must be 96 hex characters, got 95"},
      {"field missing", line.substr(0, line.find(" nonce=")) + "\n", "pw",
       "line 1: corrupt encrypted key: expected 11 fields, got 8"},
  };
  int i = 0;
  for (const auto& c : cases) {
    const fs::path p = write("case" + std::to_string(i++), c.content);
    // Loads with the passphrase of the case. Only the first one gives a wrong passphrase, and the
    // others have the right one for an altered line.
    auto r = LoadKeyFile(p, fixed(c.passphrase));
    if (c.error.empty()) {
      EXPECT_THAT(r, IsOk()) << c.name;
      continue;
    }
    EXPECT_THAT(
        r, HasErrorMessage(AllOf("trelm: failed to load key file: " + p.string() + ": " + c.error,
                                 Not(HasSubstr(c.passphrase)))))
        << c.name;
  }
}

// ---- Passphrase sources -----------------------------------------------------

TEST_F(KeyFile, PassphraseFileGivesItsContentLessOneFinalNewline) {
  // At most one line end is taken off, \n or \r\n, and nothing else is trimmed. So "pw\n\n" keeps
  // one newline, "pw\r\r\n" keeps one carriage return, and the space after "two words" belongs to
  // the passphrase.
  struct Case {
    std::string content;
    std::string passphrase;
  } cases[] = {
      {"pw\n", "pw"},
      {"pw", "pw"},
      {"pw\r\n", "pw"},
      {"two words \n", "two words "},
      {"pw\n\n", "pw\n"},
      // A carriage return is a line end only before a newline.
      {"pw\r", "pw\r"},
      {"pw\r\r\n", "pw\r"},
      {"\r", "\r"},
      {"pw\n\r", "pw\n\r"},
      // The most a file may hold, and a buffer that could take more.
      {std::string(4095, 'x') + "\n", std::string(4095, 'x')},
      {std::string(4096, 'x'), std::string(4096, 'x')},
  };
  for (const auto& c : cases) {
    const fs::path p = write("pass", c.content);
    // Twice the size a passphrase file may have, so the limit seen in these tests is that of the
    // file and not of the buffer.
    std::vector<char> out(8192);
    auto n = PassphraseFromFile(p)(PassphraseUse::Open, out);
    ASSERT_THAT(n, IsOk());
    // The buffer is not terminated, so the returned length alone says how much of it is the
    // passphrase.
    EXPECT_EQ(std::string(out.data(), *n), c.passphrase) << c.content.size() << " bytes";
    fs::remove(p);
  }
  // One byte more is refused, never cut to the limit.
  for (const std::string& content :
       {std::string(4097, 'x'), std::string(4096, 'x') + "\n", std::string(100000, 'x')}) {
    // The limit counts the bytes of the file, newline included: 4095 characters and a newline pass
    // above, while 4096 and a newline make 4097 and are refused.
    const fs::path p = write("pass", content);
    std::vector<char> out(8192);
    auto n = PassphraseFromFile(p)(PassphraseUse::Open, out);
    EXPECT_THAT(n, HasErrorMessage("passphrase file " + p.string() +
                                   ": longer than 4096 bytes; a passphrase file holds the "
                                   "passphrase and one newline"))
        << content.size() << " bytes";
    if (!n) {
      EXPECT_EQ(n.error().Kind(), ErrorKind::LocalFile);
    }
    fs::remove(p);
  }
  // Four bytes can't take the 16 of the file below. The source must fail rather than hand over the
  // first four, which would be a different passphrase.
  std::array<char, 4> small{};
  const fs::path longer = write("long", "longer than four");
  EXPECT_THAT(
      PassphraseFromFile(longer)(PassphraseUse::Open, small),
      HasErrorMessage("passphrase file " + longer.string() + ": the passphrase is too long"));
  EXPECT_THAT(PassphraseFromFile(dir / "absent")(PassphraseUse::Open, small),
              HasErrorMessage(HasSubstr("No such file or directory")));
  // Through a key file, the key file's path comes first.
  auto signer = SignerFromSeed(kSeed).value();
  const fs::path sealed = dir / "sealed.key";
  ASSERT_THAT(SaveKeyFile(sealed, *signer, fixed("pw"), kFast), IsOk());
  // The two paths tell the user which file is absent: the key file was found, and its passphrase
  // file was not.
  EXPECT_THAT(
      LoadKeyFile(sealed, PassphraseFromFile(dir / "absent")),
      HasErrorMessage("trelm: failed to load key file: " + sealed.string() + ": passphrase file " +
                      (dir / "absent").string() + ": No such file or directory"));
  // The key was sealed with "pw" and the file holds "pw" and a newline, so it opens only because
  // the final newline is taken off.
  const fs::path pass = write("pass", "pw\n");
  EXPECT_THAT(LoadKeyFile(sealed, PassphraseFromFile(pass)), IsOk());
}

}  // namespace
}  // namespace trelm
