// SPDX-License-Identifier: Apache-2.0
// open_trusted on small trees: every directory passed through, every link
// followed and the end must be beyond every other account's reach, and what
// it returns is the object the path names.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "os/files.h"
#include "run.h"

namespace {

class TrustedPath : public ::testing::Test {
 protected:
  test::ScratchDir dir;
  std::string root = dir.path();

  void make_dir(const std::string &name, mode_t mode, uid_t owner = 0) {
    std::string path = dir.file(name);
    ASSERT_EQ(mkdir(path.c_str(), mode), 0) << name;
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    ASSERT_EQ(chown(path.c_str(), owner, 0), 0);
  }
  void make_link(const std::string &target, const std::string &name, uid_t owner = 0) {
    ASSERT_EQ(symlink(target.c_str(), dir.file(name).c_str()), 0) << name;
    ASSERT_EQ(lchown(dir.file(name).c_str(), owner, 0), 0);
  }
};

TEST_F(TrustedPath, RefusesAnyStepAnotherAccountControls) {
  make_dir("safe", 0755);
  make_dir("safe/inner", 0700);
  make_dir("open", 0777);
  make_dir("open/inner", 0755);
  make_dir("sticky", 01777);
  make_dir("sticky/ours", 0755);
  make_dir("sticky/theirs", 0755, 65534);
  make_dir("foreign", 0755, 65534);
  test::write_file(dir.file("safe/file"), "x", 0644);
  test::write_file(dir.file("safe/writable"), "x", 0666);
  test::write_file(dir.file("safe/sticky-file"), "x", 01777);
  make_link("inner", "safe/relative");
  make_link(dir.file("safe/inner"), "safe/absolute");
  make_link("../safe/inner", "sticky/up");
  make_link(dir.file("safe"), "open/to-safe");
  make_link(dir.file("safe/inner"), "sticky/their-link", 65534);
  make_link(dir.file("foreign"), "safe/to-foreign");
  make_link("loop", "safe/loop");

  struct Case {
    std::string path;
    std::string err;  // empty: trusted; else the line, after the scratch path
  } cases[] = {
      {"safe/inner", ""},
      {"safe/file", ""},
      {"safe/./inner/../inner", ""},
      {"safe/relative", ""},
      {"safe/absolute", ""},
      {"sticky/ours", ""},
      {"sticky/up", ""},
      {"open/inner", "/open: refused: mode 0777 lets group or others write it"},
      // A link that a writable directory holds could be changed to point at
      // another trusted directory.
      {"open/to-safe/inner", "/open: refused: mode 0777 lets group or others write it"},
      {"sticky/theirs", "/sticky/theirs: refused: owned by uid 65534; it must be owned by root"},
      {"sticky/their-link",
       "/sticky/their-link: refused: owned by uid 65534; it must be owned by root"},
      {"safe/to-foreign/x", "/foreign: refused: owned by uid 65534; it must be owned by root"},
      {"safe/writable", "/safe/writable: refused: mode 0666 lets group or others write it"},
      // The sticky bit exempts a directory, whose names it protects; never a file.
      {"safe/sticky-file", "/safe/sticky-file: refused: mode 1777 lets group or others write it"},
      {"safe/missing", "/safe/missing: cannot be opened (No such file or directory)"},
      {"safe/file/inner", "/safe/file: refused: not a directory"},
      {"safe/loop", "/safe/loop: refused: a link that cannot be followed"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    char err[512] = "";
    int fd = open_trusted(dir.file(c.path).c_str(), 0, err, sizeof(err));
    if (c.err.empty()) {
      ASSERT_GE(fd, 0) << err;
      struct stat by_fd, by_path;
      ASSERT_EQ(fstat(fd, &by_fd), 0);
      ASSERT_EQ(stat(dir.file(c.path).c_str(), &by_path), 0);
      EXPECT_EQ(by_fd.st_ino, by_path.st_ino) << "the object the path names";
      close(fd);
    } else {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(std::string(err), root + c.err);
    }
  }
  char err[512] = "";
  EXPECT_EQ(open_trusted("relative/path", 0, err, sizeof(err)), -1);
  EXPECT_STREQ(err, "relative/path: refused: not an absolute path of a usable length");
  // The running user may own what it trusts.
  EXPECT_GE(open_trusted(dir.file("foreign").c_str(), 65534, err, sizeof(err)), 0) << err;
}

}  // namespace
