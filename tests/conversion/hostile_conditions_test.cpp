// SPDX-License-Identifier: Apache-2.0
// Conversions under conditions that the program does not control: a keyset
// write cut short, a full file system, a small stack, runs at once, racing
// for one name.
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "conversion.h"

namespace test {
namespace {

TEST_F(ConversionTest, AFullFileSystemFailsAndLeavesNothing) {
  std::string mount_point = dir.file("small");
  ASSERT_EQ(mkdir(mount_point.c_str(), 0700), 0);
  if (mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
    GTEST_SKIP() << "cannot mount a small file system here (needs root)";
  }
  // Leave less room than the keyset needs.
  write_inputs({4096, KeyEncoding::pkcs8, 3});
  std::string filler = mount_point + "/filler";
  write_file(filler, std::string(64 * 1024 - 4096, 'f'), 0600);

  RunResult result = convert(args("small/out.p15"));
  std::vector<std::string> left;
  ScratchDir::list(mount_point, &left);
  umount(mount_point.c_str());
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, failure_line(label::kCreation));
  EXPECT_EQ(left, std::vector<std::string>{"filler"});
}

// A small stack limit never crashes the run: the key is decoded and the
// dead frames wiped within the limit, or the run fails with the key's label
// before decoding anything. From 64 KiB up (a wipe of a fixed size once
// overran 80 KiB and less) the conversion succeeds. Below 24 KiB the
// program's own start no longer fits, before any phase runs; with the
// sanitizers' larger frames and their own handlers, below 48 KiB.
TEST_F(ConversionTest, ASmallStackLimitConvertsOrFailsButNeverCrashes) {
  write_inputs({2048, KeyEncoding::pkcs8_encrypted, 3});
#ifdef KARNOVELT_SANITIZED
  constexpr rlim_t kSmallestThatFits = 48;
#else
  constexpr rlim_t kSmallestThatFits = 24;
#endif
  for (rlim_t kib : {256, 128, 96, 88, 80, 72, 64, 48, 40, 32, 28, 24}) {
    if (kib < kSmallestThatFits) {
      continue;
    }
    SCOPED_TRACE(std::to_string(kib) + " KiB of stack");
    RunRequest request = conversion_request(args());
    request.limits = {{RLIMIT_STACK, kib * 1024, kib * 1024}};
    RunResult result = run(request);
    EXPECT_EQ(result.signal, 0);
    if (kib >= 64) {
      EXPECT_EQ(result.exit_status, 0);
    }
    if (result.exit_status == 0) {
      expect_published(result);
    } else {
      EXPECT_EQ(result.exit_status, 2);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, failure_line(label::kKey));
      EXPECT_EQ(outputs(), std::vector<std::string>{});
    }
  }
}

class RunsAtOnce : public ConversionTest {
 protected:
  // run_at_once runs |count| conversions at the same time, the i-th to
  // out_of(i), each with |iterations| rounds of key derivation.
  std::vector<RunResult> run_at_once(int count, const std::function<std::string(int)> &out_of,
                                     const std::string &iterations) {
    std::vector<RunResult> results(static_cast<size_t>(count));
    std::vector<std::thread> runners;
    runners.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; i++) {
      // Each run on its own, without the log that runs one at a time share.
      runners.emplace_back([&, i] {
        RunRequest request;
        request.args = args(out_of(i));
        request.cwd = dir.path();
        request.env = {"LIBCL_TEST_ITERATIONS=" + iterations};
        results[static_cast<size_t>(i)] = run(request);
      });
    }
    for (std::thread &runner : runners) {
      runner.join();
    }
    return results;
  }

  // race runs |count| conversions to one name, with derivations slow enough
  // (about a quarter of a second of CPU for each run) to keep every run past
  // its first check of the name before any of them publishes. Exactly one
  // publishes; the others fail at the publication.
  void race(int count) {
    std::vector<RunResult> results = run_at_once(
        count, [](int) { return std::string("same.p15"); }, "1000000");
    int published = 0;
    for (const RunResult &result : results) {
      if (result.exit_status == 0) {
        published++;
        EXPECT_EQ(result.out, kSuccessLine);
        EXPECT_EQ(result.err, "");
      } else {
        EXPECT_EQ(result.exit_status, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, failure_line(label::kPublish));
      }
    }
    EXPECT_EQ(published, 1);
    EXPECT_EQ(outputs(), std::vector<std::string>{"same.p15"});
    EXPECT_EQ(reopen(dir.file("same.p15"), "Test key", password), 0);
  }
};

TEST_F(RunsAtOnce, TwoRaceForOneName) { race(2); }

TEST_F(RunsAtOnce, ThirtyTwoRaceForOneName) { race(32); }

TEST_F(RunsAtOnce, ThirtyTwoWithNamesOfTheirOwn) {
  constexpr int kRuns = 32;
  std::vector<RunResult> distinct = run_at_once(
      kRuns, [](int i) { return "distinct-" + std::to_string(i) + ".p15"; }, "1000");
  for (const RunResult &result : distinct) {
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "");
  }
  EXPECT_EQ(outputs().size(), static_cast<size_t>(kRuns));
  EXPECT_EQ(reopen(dir.file("distinct-31.p15"), "Test key", password), 0);
}

}  // namespace
}  // namespace test
