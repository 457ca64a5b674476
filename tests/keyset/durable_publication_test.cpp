// Publication that survives a power cut: the staged file is synced before it
// is linked, the destination directory after, both before the success line,
// whether or not the toolkit syncs what it writes.
#include <unistd.h>

#include <algorithm>

#include "conversion.h"

namespace test {
namespace {

const std::string kPublish = "publish new output without replacement";

TEST_F(ConversionTest, SyncsBeforeAndAfterTheLink) {
  env = {"LIBCL_TEST_NO_SYNC=1"};
  RunResult result = convert(args(), true);
  ASSERT_EQ(result.exit_status, 0) << result.err;
  std::vector<std::string> lines = log();
  auto read_back = std::find(lines.begin(), lines.end(), "cryptGetPrivateKey 0");
  auto line = std::find(lines.begin(), lines.end(), "puts");
  ASSERT_LT(read_back, line);
  std::vector<std::string> publication(read_back + 3, line + 1);
  EXPECT_EQ(publication,
            (std::vector<std::string>{"openat file", "fstat", "fsync file", "close", "linkat",
                                      "fsync directory", "unlinkat file", "puts"}));
}

TEST_F(ConversionTest, AFailedSyncFailsThePublication) {
  for (const char *fault : {"fsync:1", "fsync:2"}) {
    SCOPED_TRACE(fault);
    RunResult result = convert(args(), true, fault);
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, failure_line(kPublish));
    EXPECT_EQ(outputs(), std::vector<std::string>{});
    unlink(dir.file("out.p15").c_str());
  }

  // A name that no longer names the new file when the directory's sync fails
  // is not removed.
  std::string release = dir.file("release");
  RunRequest request = conversion_request(args(), true, "fsync:2");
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
  EXPECT_EQ(result.err, failure_line(kPublish));
  EXPECT_TRUE(read_file(dir.file("out.p15")) == "another file\n") << "the other file is kept";
  EXPECT_EQ(outputs(), (std::vector<std::string>{"out.p15", "release"}));
}

}  // namespace
}  // namespace test
