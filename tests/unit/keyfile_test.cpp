// SPDX-License-Identifier: Apache-2.0
#include "trelm/keyfile.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "testing/matchers.hpp"

namespace trelm {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using testing::HasErrorMessage;
using ::testing::HasSubstr;
using testing::IsOk;
using ::testing::Not;

constexpr std::string_view kSeed =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view kPublic =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

class KeyFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "trelm-keyfile-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }

  // A file with `content` and `mode`, whatever the umask.
  fs::path write(const std::string& name, std::string_view content, mode_t mode = 0600) {
    fs::path p = dir / name;
    std::ofstream(p, std::ios::binary) << content;
    ::chmod(p.c_str(), mode);
    return p;
  }

  static std::string slurp(const fs::path& p) {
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
  EXPECT_FALSE(fs::exists(dir / "target"));
  EXPECT_THAT(SaveKeyFile(dir / "missing" / "agent.key", *signer),
              HasErrorMessage(HasSubstr("No such file or directory")));
}

TEST_F(KeyFile, LoadAcceptsCommentsAndOneBlankLineAfterTheKeyOnly) {
  const std::string seed(kSeed);
  std::string upper = seed;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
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
    mode_t mode;
    bool loads;
  } cases[] = {
      {0600, true},  {0400, true},  {0602, false}, {0622, false}, {0610, false},
      {0601, false}, {0640, false}, {0604, false}, {0644, false}, {0700, true},
  };
  for (const auto& c : cases) {
    const fs::path p = write("mode.key", std::string(kSeed) + "\n", c.mode);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
    if (c.loads) {
      EXPECT_THAT(LoadKeyFile(p), IsOk()) << mode;
    } else {
      EXPECT_THAT(LoadKeyFile(p), HasErrorMessage("trelm: failed to load key file: " + p.string() +
                                                  ": permissions " + mode +
                                                  " are too open: group or others have access to "
                                                  "it; run chmod 600 " +
                                                  p.string()))
          << mode;
    }
    fs::remove(p);
  }
  // A path that is not one shell word is quoted in the fix.
  const fs::path spaced = write("my key", std::string(kSeed) + "\n", 0644);
  EXPECT_THAT(LoadKeyFile(spaced),
              HasErrorMessage(HasSubstr("run chmod 600 '" + spaced.string() + "'")));
}

TEST_F(KeyFile, LoadRefusesLinksAndWhatIsNotARegularFile) {
  const fs::path real = write("real.key", std::string(kSeed) + "\n");
  const fs::path link = dir / "link.key";
  fs::create_symlink(real, link);
  EXPECT_THAT(LoadKeyFile(link),
              HasErrorMessage(HasSubstr("is a symbolic link; a key file must be a regular file")));
  EXPECT_THAT(LoadKeyFile(dir), HasErrorMessage(HasSubstr("not a regular file")));
  // A FIFO is refused at once, without waiting for a writer.
  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_THAT(LoadKeyFile(fifo), HasErrorMessage(HasSubstr("not a regular file")));
  EXPECT_THAT(LoadKeyFile(dir / "absent"), HasErrorMessage(HasSubstr("No such file or directory")));
}

}  // namespace
}  // namespace trelm
