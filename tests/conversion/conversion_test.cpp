// SPDX-License-Identifier: Apache-2.0
// Whole conversions through the binary with libcl: what is published, what
// is left behind, and in which order everything happens.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "conversion.h"
#include "keyset_reader.h"

namespace test {
namespace {

struct ConversionCase {
  const char *name;
  Inputs input;
};

TEST_F(ConversionTest, PublishesAVerifiedKeyset) {
  const ConversionCase cases[] = {
      {"PKCS#8, three certificates", {2048, KeyEncoding::pkcs8, 3}},
      {"PKCS#1, one certificate", {2048, KeyEncoding::pkcs1, 1}},
      {"encrypted PKCS#8", {2048, KeyEncoding::pkcs8_encrypted, 3}},
      {"encrypted PKCS#1", {2048, KeyEncoding::pkcs1_encrypted, 1}},
      {"4096 bits", {4096, KeyEncoding::pkcs8, 3}},
  };
  int index = 0;
  for (const ConversionCase &c : cases) {
    SCOPED_TRACE(c.name);
    write_inputs(c.input);
    std::string out = "out-" + std::to_string(index++) + ".p15";
    RunResult result = convert(args(out));
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, kSuccessLine);
    EXPECT_EQ(result.err, "");

    struct stat status;
    ASSERT_EQ(lstat(dir.file(out).c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_nlink, 1u);
    EXPECT_EQ(status.st_mode & 07777, 0600u);

    EXPECT_EQ(reopen(dir.file(out), "Test key", password), 0);
    EXPECT_NE(reopen(dir.file(out), "Test key", password + "x"), 0);
    EXPECT_NE(reopen(dir.file(out), "Test kex", password), 0);

    std::string keyset = read_file(dir.file(out));
    std::vector<std::string> expected;
    for (const X509Ptr &cert : chain.certs) {
      expected.push_back(der_certificate(cert.get()));
    }
    EXPECT_EQ(stored_certificates(keyset), expected);
  }
  std::vector<std::string> published = {"out-0.p15", "out-1.p15", "out-2.p15", "out-3.p15",
                                        "out-4.p15"};
  EXPECT_EQ(outputs(), published);
}

TEST_F(ConversionTest, StockOpensslDecryptsTheStoredKey) {
  RunResult result = convert(args());
  ASSERT_EQ(result.exit_status, 0);
  std::vector<std::string> stored =
      decrypt_stored_key(read_file(dir.file("out.p15")), password, dir.path());
  EXPECT_EQ(stored, rsa_components(key).in_keyset_order());
}

TEST_F(ConversionTest, OutputBesideItsDirectory) {
  ASSERT_EQ(mkdir(dir.file("keys").c_str(), 0755), 0);
  for (const std::string &out : {std::string("keys/a.p15"), dir.file("keys/b.p15")}) {
    SCOPED_TRACE(out);
    RunResult result = convert(args(out));
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "");
  }
  EXPECT_EQ(outputs(), std::vector<std::string>{"keys"});
  EXPECT_EQ(reopen(dir.file("keys/a.p15"), "Test key", password), 0);
  EXPECT_EQ(reopen(dir.file("keys/b.p15"), "Test key", password), 0);
}

// With the directory's removal failing, the staging directory stays behind for inspection.
TEST_F(ConversionTest, StagingDirectoryNameAndModes) {
  ASSERT_EQ(mkdir(dir.file("keys").c_str(), 0755), 0);
  env = {"KARNOVELT_RAND_FILL=00010f10a0ff7e81"};
  struct {
    std::string out;
    std::string staging_parent;
  } cases[] = {{"bare.p15", dir.path()}, {"keys/nested.p15", dir.file("keys")}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.out);
    RunResult result = convert_traced(args(c.out), "unlinkat:2");
    EXPECT_EQ(result.exit_status, 0);
    std::string staging = c.staging_parent + "/.karnovelt-00010f10a0ff7e8100010f10a0ff7e81";
    struct stat status;
    ASSERT_EQ(stat(staging.c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    EXPECT_EQ(rmdir(staging.c_str()), 0) << "the staging directory is left empty";
  }
}

TEST_F(ConversionTest, NothingGetsGroupOrOtherBits) {
  // Even a caller's mask of 000 gives neither the file nor the directory
  // more than their owner's bits; a failed removal leaves the directory to see.
  RunRequest request = conversion_request(args());
  request.umask_value = 0;
  request.fault = "unlinkat:2";
  RunResult result = run(request);
  ASSERT_EQ(result.exit_status, 0);
  std::vector<std::string> names = outputs();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(is_staging_name(names[0])) << names[0];
  struct stat status;
  ASSERT_EQ(stat(dir.file(names[0]).c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(dir.file("out.p15").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST_F(ConversionTest, OrderOfASuccessfulRun) {
  RunResult result = convert_traced(args());
  ASSERT_EQ(result.exit_status, 0);
  // Where descriptors are closed and standard output written or flushed is
  // not part of the order; the success line's place is checked below.
  std::vector<std::string> lines = trace_without(log(), {"close", "puts", "fflush"});
  auto first = std::find(lines.begin(), lines.end(), "cryptCreateContext 0");
  ASSERT_NE(first, lines.end());
  std::vector<std::string> from_context(first, lines.end());
  std::vector<std::string> expected = {
      "cryptCreateContext 0", "cryptSetAttributeString 0", "cryptSetAttributeString 0",
      "OPENSSL_cleanse 4132", "cryptImportCert 0",
      // The chain's encoding is freed as soon as cryptlib holds its copy; the
      // final clean-up's free then releases nothing.
      "CRYPTO_free", "RAND_bytes",
      // The destination directory, then its new directory, pinned while the
      // termination signals wait, once it is known to be empty.
      "openat directory", "sigprocmask block", "mkdirat 0700", "openat directory", "fstat",
      "getdents64", "getdents64",
      // The toolkit's path through /proc, checked to lead to the directory.
      "openat directory", "fstatfs", "fstatat",
      // The file the toolkit made is taken as this run's before its mode is set.
      "cryptKeysetOpen 0", "fstatat", "fchmodat 0600", "cryptAddPrivateKey 0",
      "cryptAddPublicKey 0", "cryptKeysetClose 0", "cryptKeysetOpen 0", "cryptGetPrivateKey 0",
      "cryptDestroyContext 0", "cryptKeysetClose 0", "openat file", "fstat", "fsync file", "linkat",
      "fsync directory", "unlinkat file",
      // The cryptlib clean-up; publication has taken the file's staging name.
      "cryptDestroyCert 0", "cryptDestroyContext 0", "cryptEnd 0", "fstatat", "unlinkat directory",
      "sigprocmask set",
      // The final clean-up.
      "EVP_PKEY_free", "CRYPTO_free", "OPENSSL_cleanse 4132", "OPENSSL_cleanse 257",
      "OPENSSL_cleanse 257", "dlclose"};
  EXPECT_EQ(from_context, expected);
  std::vector<std::string> before(lines.begin(), first);
  std::vector<std::string> qualification(before.end() - 5, before.end());
  EXPECT_EQ(qualification[0], "dlopen " + library);
  EXPECT_EQ(std::vector<std::string>(qualification.begin() + 1, qualification.end()),
            (std::vector<std::string>{"cryptInit 0", "cryptGetAttribute 0", "cryptGetAttribute 0",
                                      "cryptGetAttribute 0"}));
  // The success line follows the publication and precedes the clean-up.
  EXPECT_EQ(
      trace_of(log(), {"linkat", "fsync directory", "puts", "cryptEnd", "unlinkat directory"}),
      (std::vector<std::string>{"linkat", "fsync directory", "puts", "cryptEnd 0",
                                "unlinkat directory"}));
}

TEST_F(ConversionTest, FailuresLeaveNothingBehind) {
  const std::string kStaging = failure_line(label::kStaging);
  const std::string kPublish = failure_line(label::kPublish);
  struct {
    const char *name;
    std::string out;
    std::string fault;
    std::vector<std::string> env;
    std::string err;
  } cases[] = {
      {"no random bytes", "out.p15", "RAND_bytes", {}, kStaging},
      {"random bytes fail with -1",
       "out.p15",
       "RAND_bytes",
       {"KARNOVELT_RAND_RESULT=-1"},
       kStaging},
      {"directory cannot be made", "out.p15", "mkdirat", {}, kStaging},
      {"destination cannot be opened", "out.p15", "openat:1", {}, kStaging},
      {"destination directory missing", "nowhere/out.p15", "", {}, kStaging},
      {"destination names a directory yet to come", "newdir/", "", {}, kStaging},
      {"mode cannot be set", "out.p15", "fchmodat", {}, failure_line(label::kCreation)},
      {"no hard link", "out.p15", "linkat", {}, kPublish},
      {"empty output path", "", "", {}, kPublish},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    env = c.env;
    RunResult result = convert_traced(args(c.out), c.fault);
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(outputs(), std::vector<std::string>{});
    std::vector<std::string> lines = log();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "cryptEnd 0"), 1);
    // The failure line comes before the cryptlib clean-up.
    auto line = std::find(lines.begin(), lines.end(), "fprintf");
    EXPECT_LT(line - lines.begin(),
              std::find(lines.begin(), lines.end(), "cryptEnd 0") - lines.begin());
  }
}

// The pinned staging directory was empty and only this run can enter it: a
// keyset file in it after a create that failed is this run's, and goes with
// the directory, whether the file system made it and reported the create
// failed, or it was there when the toolkit came to create its own.
TEST_F(ConversionTest, AKeysetFileLeftByAFailedCreateIsRemoved) {
  const std::string staging = ".karnovelt-00010f10a0ff7e8100010f10a0ff7e81";
  const std::string staged = dir.file(staging + "/keyset.p15");
  struct {
    const char *name;
    std::vector<std::string> env;
  } cases[] = {
      {"made, then reported failed", {"KARNOVELT_FAULT_AFTER=create:1"}},
      {"made just before the toolkit's create",
       {"LIBCL_TEST_CREATE_AT=cryptKeysetOpen:1", "LIBCL_TEST_CREATE_PATH=" + staged}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    env = c.env;
    env.push_back("KARNOVELT_RAND_FILL=00010f10a0ff7e81");
    RunResult result = convert_traced(args());
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, failure_line(label::kCreation));
    EXPECT_EQ(outputs(), std::vector<std::string>{});
    EXPECT_EQ(trace_of(log(), {"cryptEnd", "unlinkat"}),
              (std::vector<std::string>{"cryptEnd 0", "unlinkat file", "unlinkat directory"}));
    std::filesystem::remove_all(dir.file(staging));
    std::filesystem::remove(log_path());
  }
}

// What is under the keyset's name by the clean-up and is not a regular file
// of this run's with one link stays, and the directory with it.
TEST_F(ConversionTest, WhatIsNotASingleLinkFileOfOursIsKept) {
  const std::string staging = ".karnovelt-00010f10a0ff7e8100010f10a0ff7e81";
  const std::string staged = dir.file(staging + "/keyset.p15");
  const std::string elsewhere = dir.file("elsewhere");
  struct {
    const char *name;
    std::function<void()> replace;
  } cases[] = {
      {"a second link", [&] { ASSERT_EQ(link(staged.c_str(), elsewhere.c_str()), 0); }},
      {"another account's", [&] { ASSERT_EQ(chown(staged.c_str(), 65534, 65534), 0); }},
      {"a FIFO",
       [&] {
         ASSERT_EQ(unlink(staged.c_str()), 0);
         ASSERT_EQ(mkfifo(staged.c_str(), 0600), 0);
       }},
      {"a symbolic link",
       [&] {
         write_file(elsewhere, "root's file\n");
         ASSERT_EQ(unlink(staged.c_str()), 0);
         ASSERT_EQ(symlink(elsewhere.c_str(), staged.c_str()), 0);
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string release = dir.file("release");
    RunRequest request = conversion_request(args());
    request.trace = log_path();
    request.env.insert(request.env.end(),
                       {"KARNOVELT_FAULT_AFTER=create:1", "KARNOVELT_RAND_FILL=00010f10a0ff7e81",
                        "KARNOVELT_HOLD=fprintf:1", "KARNOVELT_HOLD_RELEASE=" + release});
    // While the failure line waits, the name is given something else.
    request.alongside = [&](pid_t pid) {
      if (wait_for_line("hold fprintf", 1, pid)) {
        c.replace();
      }
      write_file(release, "");
    };
    RunResult result = run(request);
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.err, failure_line(label::kCreation));
    struct stat status;
    EXPECT_EQ(lstat(staged.c_str(), &status), 0) << "the name was removed";
    if (access(elsewhere.c_str(), F_OK) == 0) {
      EXPECT_EQ(stat(elsewhere.c_str(), &status), 0);
      EXPECT_TRUE(S_ISREG(status.st_mode));
    }
    std::filesystem::remove_all(dir.file(staging));
    std::filesystem::remove(elsewhere);
    std::filesystem::remove(release);
    std::filesystem::remove(log_path());
  }
}

TEST_F(ConversionTest, ANameTakenBeforePublicationIsKept) {
  const std::string kPublish = failure_line(label::kPublish);
  // A file that appears under the output name late in the run.
  env = {"LIBCL_TEST_CREATE_AT=cryptKeysetClose:2",
         "LIBCL_TEST_CREATE_PATH=" + dir.file("out.p15")};
  RunResult result = convert(args());
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, kPublish);
  EXPECT_EQ(read_file(dir.file("out.p15")), "taken\n");
  EXPECT_EQ(outputs(), std::vector<std::string>{"out.p15"});

  // A dangling symbolic link passes the first check but is not replaced.
  env = {};
  ASSERT_EQ(symlink("nothing-here", dir.file("link.p15").c_str()), 0);
  result = convert(args("link.p15"));
  EXPECT_EQ(result.err, kPublish);
  char target[64] = {};
  ASSERT_GT(readlink(dir.file("link.p15").c_str(), target, sizeof(target) - 1), 0);
  EXPECT_STREQ(target, "nothing-here");
  EXPECT_EQ(outputs(), (std::vector<std::string>{"link.p15", "out.p15"}));
}

}  // namespace
}  // namespace test
