// SPDX-License-Identifier: Apache-2.0
// open_trusted and its two kinds on small trees: every directory passed
// through, every link followed and the end must be beyond every other
// account's reach, and what it returns is the object the path names.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "os/fd.h"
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
  make_dir("group-writable", 0775);
  test::write_file(dir.file("group-writable/file"), "x", 0644);
  test::write_file(dir.file("safe/file"), "x", 0644);
  test::write_file(dir.file("safe/writable"), "x", 0666);
  test::write_file(dir.file("safe/inner/others-write"), "x", 0602);
  test::write_file(dir.file("safe/sticky-file"), "x", 01777);
  test::write_file(dir.file("safe/sticky-group-writable"), "x", 01620);
  test::write_file(dir.file("safe/inner/foreign"), "x", 0600);
  ASSERT_EQ(chown(dir.file("safe/inner/foreign").c_str(), 65534, 0), 0);
  test::write_file(dir.file("sticky/file"), "x", 0600);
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
      {"sticky/file", ""},
      {"sticky/up", ""},
      {"open/inner", "/open: refused: mode 0777 lets group or others write it"},
      {"group-writable/file", "/group-writable: refused: mode 0775 lets group or others write it"},
      // A link that a writable directory holds could be changed to point at
      // another trusted directory.
      {"open/to-safe/inner", "/open: refused: mode 0777 lets group or others write it"},
      {"sticky/theirs", "/sticky/theirs: refused: owned by uid 65534; it must be owned by root"},
      {"sticky/their-link",
       "/sticky/their-link: refused: owned by uid 65534; it must be owned by root"},
      {"safe/to-foreign/x", "/foreign: refused: owned by uid 65534; it must be owned by root"},
      {"safe/writable", "/safe/writable: refused: mode 0666 lets group or others write it"},
      {"safe/inner/others-write",
       "/safe/inner/others-write: refused: mode 0602 lets group or others write it"},
      {"safe/inner/foreign",
       "/safe/inner/foreign: refused: owned by uid 65534; it must be owned by root"},
      // The sticky bit exempts a directory, whose names it protects; never a file.
      {"safe/sticky-file", "/safe/sticky-file: refused: mode 1777 lets group or others write it"},
      {"safe/sticky-group-writable",
       "/safe/sticky-group-writable: refused: mode 1620 lets group or others write it"},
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
  // The running user may own what it trusts; another account's is refused
  // in words that say so.
  make_dir("foreign/inner", 0700, 65534);
  test::write_file(dir.file("foreign/inner/file"), "x", 0600);
  ASSERT_EQ(chown(dir.file("foreign/inner/file").c_str(), 65534, 0), 0);
  for (const char *path : {"foreign", "foreign/inner/file"}) {
    SCOPED_TRACE(path);
    UniqueFd fd(open_trusted(dir.file(path).c_str(), 65534, err, sizeof(err)));
    EXPECT_TRUE(fd.valid()) << err;
  }
  EXPECT_EQ(open_trusted(dir.file("foreign").c_str(), 1000, err, sizeof(err)), -1);
  EXPECT_EQ(std::string(err), root +
                                  "/foreign: refused: owned by uid 65534; it must be owned by "
                                  "root or the running user");
}

// A directory is handed out open for reading, a program or a library only
// when it is a regular file; each refusal names the path.
TEST_F(TrustedPath, DirectoriesAndRegularFilesByKind) {
  make_dir("safe", 0755);
  make_dir("safe/inner", 0700);
  make_dir("open", 0777);
  test::write_file(dir.file("safe/file"), "x", 0644);
  test::write_file(dir.file("open/file"), "x", 0644);
  ASSERT_EQ(mkfifo(dir.file("safe/fifo").c_str(), 0644), 0);
  const std::string walk_refusal = "/open: refused: mode 0777 lets group or others write it";
  const std::string missing = "/safe/missing: cannot be opened (No such file or directory)";

  struct Case {
    const char *opener;
    int (*open)(const char *, uid_t, char *, size_t);
    std::string path;
    std::string err;  // empty: opened; else the line, after the scratch path
  } cases[] = {
      {"directory", open_trusted_directory, "safe/inner", ""},
      {"directory", open_trusted_directory, "safe/file",
       "/safe/file: cannot be opened as a directory (Not a directory)"},
      {"directory", open_trusted_directory, "open/file", walk_refusal},
      {"directory", open_trusted_directory, "safe/missing", missing},
      {"regular", open_trusted_regular, "safe/file", ""},
      {"regular", open_trusted_regular, "safe/inner", "/safe/inner: refused: not a regular file"},
      {"regular", open_trusted_regular, "safe/fifo", "/safe/fifo: refused: not a regular file"},
      {"regular", open_trusted_regular, "open/file", walk_refusal},
      {"regular", open_trusted_regular, "safe/missing", missing},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.opener) + " " + c.path);
    char err[512] = "";
    UniqueFd fd(c.open(dir.file(c.path).c_str(), 0, err, sizeof(err)));
    if (!c.err.empty()) {
      EXPECT_FALSE(fd.valid());
      EXPECT_EQ(std::string(err), root + c.err);
      continue;
    }
    ASSERT_TRUE(fd.valid()) << err;
    struct stat by_fd, by_path;
    ASSERT_EQ(fstat(fd.get(), &by_fd), 0);
    ASSERT_EQ(stat(dir.file(c.path).c_str(), &by_path), 0);
    EXPECT_EQ(by_fd.st_ino, by_path.st_ino) << "the object the path names";
    if (c.open == open_trusted_directory) {
      // Open for reading, not as a path alone: it can be synced and listed.
      EXPECT_EQ(fsync(fd.get()), 0);
      EXPECT_EQ(fcntl(fd.get(), F_GETFL) & O_PATH, 0);
    }
  }
}

// Missing directories are made with the mode asked for, whatever the umask,
// and only below a directory that passes the walk: nothing is made where
// another account could have steered the path.
TEST_F(TrustedPath, MakesMissingDirectoriesOnlyInsideATrustedOne) {
  make_dir("safe", 0755);
  make_dir("open", 0777);
  mode_t previous_umask = umask(077);
  struct Case {
    std::string path;
    std::string err;  // empty: made or there; else the line, after the scratch path
  } cases[] = {
      {"safe/a/b/c", ""},
      {"safe/a/b/c/", ""},
      {"safe", ""},
      {"open/x/y", "/open: refused: mode 0777 lets group or others write it"},
      {"safe/missing/../x", "/safe/missing/../x: refused: a directory to make is named '..'"},
      {"safe/missing/" + std::string(256, 'n'),
       "/safe/missing/" + std::string(256, 'n') + ": refused: a name longer than 255 bytes"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    char err[512] = "";
    int made = make_missing_directories(dir.file(c.path).c_str(), 0755, 0, err, sizeof(err));
    EXPECT_EQ(made, c.err.empty() ? 1 : 0);
    EXPECT_EQ(std::string(err), c.err.empty() ? "" : root + c.err);
  }
  umask(previous_umask);
  for (const char *made : {"safe/a", "safe/a/b", "safe/a/b/c"}) {
    SCOPED_TRACE(made);
    struct stat status;
    ASSERT_EQ(lstat(dir.file(made).c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0755u);
  }
  EXPECT_EQ(access(dir.file("open/x").c_str(), F_OK), -1) << "made below a writable directory";
  std::vector<std::string> names;
  test::ScratchDir::list(dir.file("safe"), &names);
  EXPECT_EQ(names, std::vector<std::string>{"a"}) << "made before a refusal";
  char err[512] = "";
  EXPECT_EQ(make_missing_directories("relative/path", 0755, 0, err, sizeof(err)), 0);
  EXPECT_STREQ(err, "relative/path: refused: not an absolute path of a usable length");
}

}  // namespace
