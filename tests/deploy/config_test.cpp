// SPDX-License-Identifier: Apache-2.0
// The configuration parser and reader, which root runs on a file: every
// refusal, the defaults, and the file checks made on the open file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "config/deploy_config.h"
#include "karnovelt.h"
#include "run.h"

namespace {

const std::string kGood =
    "# a keyset\n"
    "keyset = /srv/keys/server.p15\n"
    "label = server\n"
    "password_file = /etc/keys/pass\n";

struct Parsed {
  int ok;
  DeployConfig config;
  std::string err;
};

Parsed parse(const std::string &text) {
  Parsed out;
  char err[512] = "";
  out.ok =
      parse_deploy_config(text.data(), text.size(), "test.conf", &out.config, err, sizeof(err));
  out.err = err;
  return out;
}

TEST(DeployConfig, RefusesEveryFault) {
  struct Case {
    std::string text;
    std::string err;  // the exact line
  };
  const std::string long_name(kMaxKeysetNameLen + 1, 'k');
  auto bad_mode = [](const std::string &mode) {
    return "test.conf line 5: bad mode '" + mode +
           "' (octal, 000 to 0755, with no group or other write bit)";
  };
  const Case cases[] = {
      {kGood + "colour = blue\n", "test.conf line 5: unknown key 'colour'"},
      {kGood + "label = again\n", "test.conf line 5: key 'label' given again"},
      {kGood + "reload\n", "test.conf line 5: not a key=value line"},
      {kGood + "mode =\n", "test.conf line 5: empty value for 'mode'"},
      {kGood + "mode = 0999\n", bad_mode("0999")},
      {kGood + "mode = 4750\n", bad_mode("4750")},
      {kGood + "mode = 1640\n", bad_mode("1640")},
      {kGood + "mode = 64\n", bad_mode("64")},
      {kGood + "mode = 06400\n", bad_mode("06400")},
      // Another account could rewrite the keyset in place.
      {kGood + "mode = 0666\n", bad_mode("0666")},
      {kGood + "mode = 0620\n", bad_mode("0620")},
      {kGood + "mode = 602\n", bad_mode("602")},
      {"keyset = /k\npassword_file = /p\nlabel = " + std::string(kMaxLabelLen + 1, 'l') + "\n",
       "test.conf line 3: label is 65 bytes; karnovelt takes at most 64"},
      {kGood + "owner = no-such-user\n", "test.conf line 5: unknown user 'no-such-user'"},
      {kGood + "owner = :root\n", "test.conf line 5: unknown user ''"},
      {kGood + "owner = root:no-such-group\n", "test.conf line 5: unknown group 'no-such-group'"},
      {kGood + "owner = root:\n", "test.conf line 5: unknown group ''"},
      {kGood + "library = libcl.so\n", "test.conf line 5: library must be an absolute path"},
      {kGood + "lock_timeout = -1\n",
       "test.conf line 5: bad lock_timeout '-1' (a whole number, 0 to 86400)"},
      {kGood + "lock_timeout = 86401\n",
       "test.conf line 5: bad lock_timeout '86401' (a whole number, 0 to 86400)"},
      {kGood + "lock_timeout = 1e3\n",
       "test.conf line 5: bad lock_timeout '1e3' (a whole number, 0 to 86400)"},
      {kGood + "lock_timeout = 9999999999\n",
       "test.conf line 5: bad lock_timeout '9999999999' (a whole number, 0 to 86400)"},
      {kGood + "reload_timeout = 0\n",
       "test.conf line 5: bad reload_timeout '0' (a whole number, 1 to 86400)"},
      {kGood + "reload_timeout = 86401\n",
       "test.conf line 5: bad reload_timeout '86401' (a whole number, 1 to 86400)"},
      {kGood + "warn_days = 3651\n",
       "test.conf line 5: bad warn_days '3651' (a whole number, 0 to 3650)"},
      {kGood + "warn_days = 1 4\n",
       "test.conf line 5: bad warn_days '1 4' (a whole number, 0 to 3650)"},
      {"label = x\npassword_file = /p\nkeyset = server.p15\n",
       "test.conf line 3: keyset must be an absolute path of a file, with a name of at most 200 "
       "bytes"},
      {"label = x\npassword_file = /p\nkeyset = /srv/\n",
       "test.conf line 3: keyset must be an absolute path of a file, with a name of at most 200 "
       "bytes"},
      {"label = x\npassword_file = /p\nkeyset = /srv/..\n",
       "test.conf line 3: keyset must be an absolute path of a file, with a name of at most 200 "
       "bytes"},
      {"label = x\npassword_file = /p\nkeyset = /srv/" + long_name + "\n",
       "test.conf line 3: keyset must be an absolute path of a file, with a name of at most 200 "
       "bytes"},
      {"label = x\nkeyset = /k\npassword_file = pass\n",
       "test.conf line 3: password_file must be an absolute path"},
      {"label = x\npassword_file = /p\n", "test.conf: missing required key 'keyset'"},
      {"keyset = /k\npassword_file = /p\n", "test.conf: missing required key 'label'"},
      {"keyset = /k\nlabel = x\n", "test.conf: missing required key 'password_file'"},
      {"", "test.conf: missing required key 'keyset'"},
      {kGood + std::string("reload = a\0b\n", 12), "test.conf: holds a NUL byte"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    Parsed parsed = parse(c.text);
    EXPECT_EQ(parsed.ok, 0);
    EXPECT_EQ(parsed.err, c.err);
    EXPECT_EQ(parsed.config.keyset, "") << "the output is left alone";
  }
}

TEST(DeployConfig, ReadsEveryKeyAndDefaults) {
  Parsed defaults = parse(kGood);
  ASSERT_EQ(defaults.ok, 1) << defaults.err;
  EXPECT_EQ(defaults.config.keyset, "/srv/keys/server.p15");
  EXPECT_EQ(defaults.config.label, "server");
  EXPECT_EQ(defaults.config.password_file, "/etc/keys/pass");
  EXPECT_EQ(defaults.config.library, "");
  EXPECT_EQ(defaults.config.mode, 0600u);
  EXPECT_FALSE(defaults.config.has_owner);
  EXPECT_EQ(defaults.config.reload, "");
  EXPECT_EQ(defaults.config.lock_timeout, 300u);
  EXPECT_EQ(defaults.config.reload_timeout, 120u);
  EXPECT_EQ(defaults.config.warn_days, 14u);

  // Blanks around keys and values, CR line ends, comments and blank lines;
  // '=' and '#' inside a value are the value's.
  Parsed all = parse(
      "\t keyset=/k.p15 \r\n"
      "label =  my = label # not a comment\n"
      "\n"
      "   # comment\n"
      "password_file = /p\n"
      "library = /usr/lib/libcl.so\n"
      "mode = 640\n"
      "owner = nobody:nogroup\n"
      "reload = systemctl reload x; echo '#'\n"
      "lock_timeout = 0\n"
      "reload_timeout = 86400\n"
      "warn_days = 3650");
  ASSERT_EQ(all.ok, 1) << all.err;
  EXPECT_EQ(all.config.keyset, "/k.p15");
  EXPECT_EQ(all.config.label, "my = label # not a comment");
  EXPECT_EQ(all.config.library, "/usr/lib/libcl.so");
  EXPECT_EQ(all.config.mode, 0640u);
  EXPECT_TRUE(all.config.has_owner);
  EXPECT_EQ(all.config.owner_uid, 65534u);
  EXPECT_EQ(all.config.owner_gid, 65534u);
  EXPECT_EQ(all.config.reload, "systemctl reload x; echo '#'");
  EXPECT_EQ(all.config.lock_timeout, 0u);
  EXPECT_EQ(all.config.reload_timeout, 86400u);
  EXPECT_EQ(all.config.warn_days, 3650u);

  // The widest mode and the longest label that are taken.
  Parsed widest = parse("keyset = /k\npassword_file = /p\nmode = 0755\nlabel = " +
                        std::string(kMaxLabelLen, 'l') + "\n");
  ASSERT_EQ(widest.ok, 1) << widest.err;
  EXPECT_EQ(widest.config.mode, 0755u);
  EXPECT_EQ(widest.config.label, std::string(kMaxLabelLen, 'l'));

  Parsed user_only = parse(kGood + "owner = nobody\n");
  ASSERT_EQ(user_only.ok, 1) << user_only.err;
  EXPECT_EQ(user_only.config.owner_gid, static_cast<gid_t>(-1)) << "the group is left as it is";
}

// The file tests are made on the open file: what is not a regular file of
// root's with one link that only root may write is never parsed.
TEST(DeployConfig, ReadsOnlyAFileOfRootsWithOneLink) {
  test::ScratchDir dir;
  int dir_fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir_fd, 0);
  const std::string refused = dir.path() + "/c.conf: refused: ";
  const std::string rule = refused +
                           "not a file of one link and at most 65536 bytes, owned by uid 0, that "
                           "only its owner may write";
  struct Case {
    const char *name;
    std::function<void(const std::string &path)> make;
    FileStatus status;
    std::string err;
  } cases[] = {
      {"a good file", [](const std::string &path) { test::write_file(path, kGood, 0600); },
       FileStatus::ok, ""},
      {"readable by all", [](const std::string &path) { test::write_file(path, kGood, 0644); },
       FileStatus::ok, ""},
      {"missing", [](const std::string &) {}, FileStatus::missing, ""},
      {"group-writable", [](const std::string &path) { test::write_file(path, kGood, 0620); },
       FileStatus::refused, rule},
      {"writable by others", [](const std::string &path) { test::write_file(path, kGood, 0602); },
       FileStatus::refused, rule},
      {"another user's",
       [](const std::string &path) {
         test::write_file(path, kGood, 0600);
         ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
       },
       FileStatus::refused, rule},
      {"a second link",
       [&](const std::string &path) {
         test::write_file(dir.file("other.conf"), kGood, 0600);
         ASSERT_EQ(link(dir.file("other.conf").c_str(), path.c_str()), 0);
       },
       FileStatus::refused, rule},
      {"too large",
       [](const std::string &path) {
         test::write_file(path, kGood + std::string(kMaxConfigLen, '#'), 0600);
       },
       FileStatus::refused, rule},
      {"a symbolic link",
       [&](const std::string &path) {
         test::write_file(dir.file("other.conf"), kGood, 0600);
         ASSERT_EQ(symlink("other.conf", path.c_str()), 0);
       },
       FileStatus::refused, refused + "a symbolic link"},
      {"a FIFO, never waited for",
       [](const std::string &path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); },
       FileStatus::refused, refused + "not a regular file"},
      {"a directory", [](const std::string &path) { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); },
       FileStatus::refused, refused + "not a regular file"},
      {"a bad line",
       [](const std::string &path) { test::write_file(path, kGood + "colour = red\n", 0600); },
       FileStatus::refused, dir.path() + "/c.conf line 5: unknown key 'colour'"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file("c.conf");
    c.make(path);
    DeployConfig config;
    char err[512] = "";
    EXPECT_EQ(read_deploy_config(dir_fd, "c.conf", path.c_str(), &config, err, sizeof(err)),
              c.status);
    EXPECT_EQ(std::string(err), c.err);
    EXPECT_EQ(config.keyset, c.status == FileStatus::ok ? "/srv/keys/server.p15" : "");
    std::filesystem::remove_all(path);
    std::filesystem::remove(dir.file("other.conf"));
  }
  close(dir_fd);
}

}  // namespace
