// SPDX-License-Identifier: Apache-2.0
// The publish room's functions on small trees in a scratch directory: what
// each refuses to touch, and that what it publishes is the file it checked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "publish/directory.h"
#include "publish/publication.h"
#include "run.h"

namespace test {
namespace {

// Exercises the publishing functions on real files, with names resolved relative to a descriptor
// of a fresh scratch directory. The fixture opens dir_fd before each test and closes it
// afterwards. Most tests follow one pattern: record a file's identity, swap what its name refers
// to, call the function, and check that a file with a different identity is left alone. Contents,
// inode numbers and link counts then show which file ended up under which name.
class PublishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_fd, 0);
  }
  void TearDown() override { close(dir_fd); }

  // status_of returns what |name| in the directory is, not following a link.
  struct stat status_of(const std::string &name) const {
    // If lstat fails, the test is marked as failed and the caller gets a zeroed status rather than
    // uninitialized memory.
    struct stat status = {};
    EXPECT_EQ(lstat(dir.file(name).c_str(), &status), 0) << name;
    return status;
  }

  ScratchDir dir;
  int dir_fd = -1;
};

TEST_F(PublishTest, PrivateDirectoryIsNewOwnerOnlyAndPinned) {
  PrivateDirectory made;
  init_private_directory(&made);
  snprintf(made.name, sizeof(made.name), "%s", ".private");
  ASSERT_EQ(make_private_directory(dir_fd, &made), 1);
  EXPECT_TRUE(made.created);
  struct stat status = status_of(".private");
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  // The mask keeps the set-id and sticky bits as well as the permissions, so the mode must be
  // exactly 0700 with nothing extra.
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  EXPECT_EQ(status.st_ino, made.inode);
  // The descriptor reaches the directory whatever its name becomes.
  ASSERT_EQ(rename(dir.file(".private").c_str(), dir.file("moved").c_str()), 0);
  // The file is created through the new path and then looked up through made.fd, which can succeed
  // only if the descriptor still refers to the renamed directory.
  write_file(dir.file("moved/inside"), "x");
  struct stat inside;
  EXPECT_EQ(fstatat(made.fd, "inside", &inside, 0), 0);

  // An existing name, even one of its own, is not taken over.
  PrivateDirectory again;
  init_private_directory(&again);
  snprintf(again.name, sizeof(again.name), "%s", "moved");
  EXPECT_EQ(make_private_directory(dir_fd, &again), 0);
  EXPECT_FALSE(again.created);
  // The refused attempt leaves no descriptor behind, so made.fd is the one left to close.
  EXPECT_EQ(again.fd, -1);
  close(made.fd);
}

TEST_F(PublishTest, PrivateDirectoryIsRemovedOnlyUnderItsOwnName) {
  struct Case {
    const char *name;
    bool replaced;  // another directory is put under its name first
    bool emptied;
    bool removed;
  };
  const Case cases[] = {
      {"empty", false, true, true},
      {"replaced", true, true, false},
      {"not empty", false, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    PrivateDirectory made;
    init_private_directory(&made);
    snprintf(made.name, sizeof(made.name), "%s", ".private");
    ASSERT_EQ(make_private_directory(dir_fd, &made), 1);
    if (!c.emptied) {
      write_file(dir.file(".private/left"), "x");
    }
    if (c.replaced) {
      // The original moves aside and stays in existence, so the newcomer cannot be given its inode
      // number. The newcomer is empty, so a plain rmdir would succeed; it survives only if its
      // identity is compared with the recorded one.
      ASSERT_EQ(rename(dir.file(".private").c_str(), dir.file("ours").c_str()), 0);
      ASSERT_EQ(mkdir(dir.file(".private").c_str(), 0700), 0);
    }
    remove_private_directory(dir_fd, &made);
    // The descriptor is given up in all three cases, even when the directory itself has to stay.
    EXPECT_EQ(made.fd, -1);
    struct stat status;
    // A successful lstat means the name is still there, which must be the opposite of removed.
    EXPECT_EQ(lstat(dir.file(".private").c_str(), &status) == 0, !c.removed);
    // The next case creates .private again, so both names are cleared; remove_all does not treat a
    // missing path as an error.
    std::filesystem::remove_all(dir.file(".private"));
    std::filesystem::remove_all(dir.file("ours"));
  }
}

// sync_file comes first because it fills in the status that link_without_replacing is given to
// identify the staged file.
TEST_F(PublishTest, ALinkNeverReplacesAName) {
  write_file(dir.file("staged"), "new keyset");
  struct stat staged;
  ASSERT_EQ(sync_file(dir_fd, "staged", &staged), 1);
  write_file(dir.file("taken"), "someone else's");
  EXPECT_EQ(link_without_replacing(dir_fd, "staged", &staged, dir_fd, "taken"), 0);
  EXPECT_EQ(read_file(dir.file("taken")), "someone else's");

  ASSERT_EQ(link_without_replacing(dir_fd, "staged", &staged, dir_fd, "out"), 1);
  EXPECT_EQ(status_of("out").st_ino, staged.st_ino);
  // Two links to one inode show that the staged file itself was published, not a copy, and that
  // its old name still exists.
  EXPECT_EQ(status_of("out").st_nlink, 2u);
}

TEST_F(PublishTest, SyncFileTakesOnlyARegularFile) {
  write_file(dir.file("file"), "data");
  ASSERT_EQ(symlink("file", dir.file("link").c_str()), 0);
  ASSERT_EQ(mkdir(dir.file("directory").c_str(), 0700), 0);
  struct stat status;
  EXPECT_EQ(sync_file(dir_fd, "file", &status), 1);
  EXPECT_EQ(status.st_ino, status_of("file").st_ino);
  // The link points at the regular file accepted above, so its refusal shows that links are not
  // followed.
  for (const char *name : {"link", "directory", "missing"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(sync_file(dir_fd, name, &status), 0);
  }
}

TEST_F(PublishTest, ARenameMovesOnlyTheFileThatWasChecked) {
  ASSERT_EQ(mkdir(dir.file("private").c_str(), 0700), 0);
  int private_fd = open(dir.file("private").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(private_fd, 0);
  write_file(dir.file("private/new"), "new keyset");
  write_file(dir.file("out"), "old keyset");
  struct stat checked = status_of("private/new");

  // The same name, another file: refused, and nothing moves.
  ASSERT_EQ(rename(dir.file("private/new").c_str(), dir.file("private/kept").c_str()), 0);
  write_file(dir.file("private/new"), "another file");
  EXPECT_EQ(rename_checked(private_fd, "new", &checked, dir_fd, "out"), 0);
  EXPECT_EQ(read_file(dir.file("out")), "old keyset");
  EXPECT_EQ(read_file(dir.file("private/new")), "another file");
  // No file under the name at all.
  ASSERT_EQ(unlink(dir.file("private/new").c_str()), 0);
  EXPECT_EQ(rename_checked(private_fd, "new", &checked, dir_fd, "out"), 0);

  // The checked file replaces the old one.
  EXPECT_EQ(rename_checked(private_fd, "kept", &checked, dir_fd, "out"), 1);
  EXPECT_EQ(read_file(dir.file("out")), "new keyset");
  EXPECT_EQ(status_of("out").st_ino, checked.st_ino);
  close(private_fd);
}

TEST_F(PublishTest, RemoveIfSameLeavesAnotherFileUnderTheName) {
  write_file(dir.file("name"), "first");
  struct stat first = status_of("name");
  // As long as "first" exists, the second file cannot reuse its inode number, so the two calls
  // below differ in identity for certain.
  ASSERT_EQ(rename(dir.file("name").c_str(), dir.file("first").c_str()), 0);
  write_file(dir.file("name"), "second");
  EXPECT_EQ(remove_if_same(dir_fd, "name", first.st_dev, first.st_ino, 0), 0);
  EXPECT_EQ(read_file(dir.file("name")), "second");
  EXPECT_EQ(remove_if_same(dir_fd, "first", first.st_dev, first.st_ino, 0), 1);
  EXPECT_EQ(access(dir.file("first").c_str(), F_OK), -1);
}

}  // namespace
}  // namespace test
