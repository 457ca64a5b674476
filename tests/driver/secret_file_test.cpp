// SPDX-License-Identifier: Apache-2.0
// password_file and pem_password, called directly.
#include <sys/stat.h>
#include <unistd.h>

#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "input/secret_file.h"
#include "run.h"

namespace {

struct PasswordCase {
  const char *name;
  std::string content;
  mode_t mode;
  bool accepted;
  std::string password;  // when accepted
};

const std::string kPass = "correct horse";

std::vector<PasswordCase> password_cases() {
  std::string max(256, 'x');
  std::string with_high_bytes = " \t\x01\x7f\x80\xff tail ";
  return {
      {"LF", kPass + "\n", 0600, true, kPass},
      {"CR LF", kPass + "\r\n", 0600, true, kPass},
      {"CR", kPass + "\r", 0600, true, kPass},
      {"LF LF", kPass + "\n\n", 0600, true, kPass},
      {"LF CR LF", kPass + "\n\r\n", 0600, true, kPass},
      {"no line end", kPass, 0600, true, kPass},
      {"spaces, tabs and high bytes are kept", with_high_bytes, 0600, true, with_high_bytes},
      {"mode 0400", kPass, 0400, true, kPass},
      {"mode 0700", kPass, 0700, true, kPass},
      {"mode 0640", kPass, 0640, false, ""},
      {"mode 0644", kPass, 0644, false, ""},
      {"mode 0604", kPass, 0604, false, ""},
      {"mode 0620", kPass, 0620, false, ""},
      {"mode 0601", kPass, 0601, false, ""},
      {"256 bytes", max, 0600, true, max},
      {"255 bytes and LF", std::string(255, 'x') + "\n", 0600, true, std::string(255, 'x')},
      {"255 bytes and CR LF", std::string(255, 'x') + "\r\n", 0600, false, ""},
      {"257 bytes ending in LF", max + "\n", 0600, false, ""},
      {"NUL inside", std::string("pass\0word", 9), 0600, false, ""},
      {"NUL among trailing line ends", kPass + std::string("\n\0\n", 3), 0600, false, ""},
      {"empty", "", 0600, false, ""},
      {"only line ends", "\r\n\n", 0600, false, ""},
      {"two lines", kPass + "\nsecond\n", 0600, false, ""},
      {"CR inside", "pass\rword", 0600, false, ""},
  };
}

class SecretFile : public ::testing::Test {
 protected:
  test::ScratchDir dir;

  int read_into(const std::string &path, SecretBuffer *buffer) {
    memset(buffer->bytes, 0, sizeof(buffer->bytes));
    return password_file(path.c_str(), buffer);
  }
};

TEST_F(SecretFile, AcceptanceRules) {
  for (const PasswordCase &c : password_cases()) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file("password");
    test::write_file(path, c.content, c.mode);
    SecretBuffer buffer;
    int result = read_into(path, &buffer);
    ASSERT_EQ(result, c.accepted ? 1 : 0);
    if (c.accepted) {
      EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer.bytes), c.password.size()), c.password);
      EXPECT_EQ(buffer.bytes[c.password.size()], '\0');
    }
  }
}

TEST_F(SecretFile, FileKinds) {
  std::string target = dir.file("owner-only");
  test::write_file(target, kPass + "\n", 0600);
  ASSERT_EQ(symlink(target.c_str(), dir.file("link").c_str()), 0);
  ASSERT_EQ(mkdir(dir.file("directory").c_str(), 0700), 0);
  struct {
    std::string path;
    int expected;
  } kinds[] = {
      {dir.file("link"), 1},
      {dir.file("directory"), 0},
      {"/dev/null", 0},
      {dir.file("missing"), 0},
      {"", 0},
  };
  for (const auto &kind : kinds) {
    SCOPED_TRACE(kind.path);
    SecretBuffer buffer;
    EXPECT_EQ(read_into(kind.path, &buffer), kind.expected);
  }
}

TEST_F(SecretFile, RefusalAfterReadLeavesBytesUnterminated) {
  // The caller's wipe clears them; the reader writes no terminator.
  std::string path = dir.file("two-lines");
  test::write_file(path, "first\nsecond", 0600);
  SecretBuffer buffer;
  ASSERT_EQ(read_into(path, &buffer), 0);
  EXPECT_EQ(memcmp(buffer.bytes, "first\nsecond", 12), 0);
  EXPECT_EQ(buffer.bytes[256], 0);
}

TEST(PemPassword, Rules) {
  SecretBuffer passphrase;
  memset(passphrase.bytes, 0, sizeof(passphrase.bytes));
  memcpy(passphrase.bytes, "secret", 6);

  char buf[16];
  memset(buf, '#', sizeof(buf));
  EXPECT_EQ(pem_password(buf, sizeof(buf), 0, nullptr), 0);
  EXPECT_EQ(pem_password(buf, 6, 0, passphrase.bytes), 0);  // no byte left free
  EXPECT_EQ(buf[0], '#');

  // One byte shorter than the capacity: copied without a NUL.
  EXPECT_EQ(pem_password(buf, 7, 1, passphrase.bytes), 6);
  EXPECT_EQ(memcmp(buf, "secret", 6), 0);
  EXPECT_EQ(buf[6], '#');

  SecretBuffer empty;
  memset(empty.bytes, 0, sizeof(empty.bytes));
  EXPECT_EQ(pem_password(buf, sizeof(buf), 0, empty.bytes), 0);
  EXPECT_EQ(pem_password(buf, 0, 0, passphrase.bytes), 0);
}

}  // namespace
