// SPDX-License-Identifier: Apache-2.0
// Publication that survives a power cut: the staged file is synced before it
// is linked, the destination directory after, both before the success line,
// whether or not the toolkit syncs what it writes. The status always says
// what the file system holds, also when it reports a link it made as failed.
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "conversion.h"

namespace test {
namespace {

TEST_F(ConversionTest, SyncsBeforeAndAfterTheLink) {
  env = {"LIBCL_TEST_NO_SYNC=1"};
  RunResult result = convert_traced(args());
  ASSERT_EQ(result.exit_status, 0) << result.err;
  std::vector<std::string> lines = log();
  auto read_back = std::find(lines.begin(), lines.end(), "cryptGetPrivateKey 0");
  ASSERT_NE(read_back, lines.end());
  // The staged file opened afresh and checked, then synced; the directory
  // synced after the link; both before the success line.
  EXPECT_EQ(trace_of(std::vector<std::string>(read_back, lines.end()),
                     {"openat file", "fstat", "fsync", "linkat", "puts"}),
            (std::vector<std::string>{"openat file", "fstat", "fsync file", "linkat",
                                      "fsync directory", "puts"}));
}

TEST_F(ConversionTest, AFailedSyncFailsThePublication) {
  for (const char *fault : {"fsync:1", "fsync:2"}) {
    SCOPED_TRACE(fault);
    RunResult result = convert_traced(args(), fault);
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, failure_line(label::kPublish));
    EXPECT_EQ(outputs(), std::vector<std::string>{});
    unlink(dir.file("out.p15").c_str());
  }

  // A name that no longer names the new file when the directory's sync fails
  // is not removed.
  std::string release = dir.file("release");
  RunRequest request = conversion_request(args());
  request.trace = log_path();
  request.fault = "fsync:2";
  request.env.push_back("KARNOVELT_HOLD=fsync:2");
  request.env.push_back("KARNOVELT_HOLD_RELEASE=" + release);
  request.alongside = [&](pid_t pid) {
    if (wait_for_line("hold fsync", 1, pid)) {
      write_file(dir.file("other"), "another file\n");
      rename(dir.file("other").c_str(), dir.file("out.p15").c_str());
    }
    write_file(release, "");
  };
  RunResult result = run(request);
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_EQ(result.err, failure_line(label::kPublish));
  EXPECT_TRUE(read_file(dir.file("out.p15")) == "another file\n") << "the other file is kept";
  EXPECT_EQ(outputs(), (std::vector<std::string>{"out.p15", "release"}));
}

// A file system that makes the link and reports it as failed (NFS may
// answer a retried link so) has published the keyset: the run says so, and
// makes the new name durable like any other.
TEST_F(ConversionTest, ALinkMadeButReportedFailedIsAPublication) {
  for (int error : {EIO, EEXIST}) {
    SCOPED_TRACE(strerror(error));
    env = {"KARNOVELT_FAULT_AFTER=linkat", "KARNOVELT_FAULT_AFTER_ERRNO=" + std::to_string(error)};
    RunResult result = convert_traced(args());
    EXPECT_EQ(result.exit_status, 0);
    std::vector<std::string> lines = log();
    EXPECT_EQ(trace_of(lines, {"linkat", "fault", "fsync", "puts"}),
              (std::vector<std::string>{"fsync file", "linkat", "fault after linkat",
                                        "fsync directory", "puts"}));
    struct stat status;
    ASSERT_EQ(lstat(dir.file("out.p15").c_str(), &status), 0);
    EXPECT_EQ(status.st_nlink, 1u) << "the staging name is gone";
    expect_published(result);
  }
}

}  // namespace
}  // namespace test
