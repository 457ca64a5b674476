// SPDX-License-Identifier: Apache-2.0
// The binary under valgrind's memcheck, once successful and once for each
// failure label: no error, nothing definitely or indirectly lost.
#include <unistd.h>

#include "conversion.h"

namespace test {
namespace {

TEST_F(ConversionTest, MemcheckFindsNothing) {
#ifdef KARNOVELT_SANITIZED
  GTEST_SKIP() << "memcheck runs on the plain build";
#endif
  if (access("/usr/bin/valgrind", X_OK) != 0) {
    GTEST_SKIP() << "valgrind is not installed";
  }
  write_file(dir.file("other-chain.pem"), make_chain(1, rsa_key(2048, 1)).pem(), 0644);
  write_file(dir.file("taken.p15"), "taken\n", 0600);
  auto with = [&](size_t index, const std::string &value) {
    std::vector<std::string> a = args();
    a[index] = value;
    return a;
  };
  struct {
    std::string label;  // empty: success
    std::vector<std::string> args;
    std::vector<std::string> env;
  } cases[] = {
      {"", args(), {}},
      {label::kArguments, {}, {}},
      {label::kExistingOutput, args("taken.p15"), {}},
      {label::kPassword, with(11, "missing"), {}},
      {label::kKey, with(3, "missing"), {}},
      {label::kChain, with(5, "other-chain.pem"), {}},
      {label::kLoading, with(1, dir.file("missing.so")), {}},
      {label::kContext, args(), {"LIBCL_TEST_FAIL=cryptCreateContext"}},
      {label::kCertificate, args(), {"LIBCL_TEST_FAIL=cryptImportCert"}},
      {label::kStaging, args("missing/out.p15"), {}},
      {label::kCreation, args(), {"LIBCL_TEST_FAIL=cryptAddPrivateKey"}},
      {label::kReopen, args(), {"LIBCL_TEST_FAIL=cryptGetPrivateKey"}},
      {label::kPublish,
       args(),
       {"LIBCL_TEST_CREATE_AT=cryptKeysetClose:2",
        "LIBCL_TEST_CREATE_PATH=" + dir.file("out.p15")}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label.empty() ? "success" : c.label);
    unlink(dir.file("out.p15").c_str());
    RunRequest request;
    request.program = "/usr/bin/valgrind";
    request.argv0 = "valgrind";
    request.args = {"-q",
                    "--error-exitcode=99",
                    "--leak-check=full",
                    "--show-leak-kinds=definite,indirect",
                    "--errors-for-leak-kinds=definite,indirect",
                    karnovelt_binary()};
    request.args.insert(request.args.end(), c.args.begin(), c.args.end());
    request.cwd = dir.path();
    request.env = {"LIBCL_TEST_ITERATIONS=1000"};
    request.env.insert(request.env.end(), c.env.begin(), c.env.end());
    RunResult result = run(request);
    bool success = c.label.empty();
    EXPECT_EQ(result.exit_status, success ? 0 : 2) << result.err;
    std::string expected_err = success ? "" : failure_line(c.label);
    // The one case with a fixed line before the failure line.
    if (c.label == label::kLoading) {
      expected_err.insert(0, label::kNotLoadedLine);
    }
    EXPECT_EQ(result.err, expected_err) << "memcheck reported";
  }
}

}  // namespace
}  // namespace test
