// SPDX-License-Identifier: Apache-2.0
// What a run takes from its surroundings besides the command line: no
// OpenSSL configuration and no environment variable, no input path that can
// block it, and no moment at which the process could be dumped.
#include <sys/stat.h>
#include <unistd.h>

#include "conversion.h"

namespace test {
namespace {

class Surroundings : public ConversionTest {
 protected:
  ScratchDir elsewhere;  // configurations and logs, away from the outputs

  void expect_success(const RunResult &result) {
    EXPECT_EQ(result.exit_status, 0) << result.err;
    expect_published(result);
  }
};

const std::string kProviders =
    "openssl_conf = init\n"
    "[init]\n"
    "providers = providers\n"
    "[providers]\n"
    "marker = marker\n"
    "default = default\n"
    "[default]\n"
    "activate = 1\n"
    "[marker]\n"
    "activate = 1\n";

TEST_F(Surroundings, NoOpenSSLConfigurationIsLoaded) {
  std::string marker = elsewhere.file("marker");
  struct {
    const char *name;
    std::string text;
  } cases[] = {
      {"loads a provider module", kProviders + "module = " MARKER_PROVIDER "\n"},
      {"names a module that is not there", kProviders + "module = /nonexistent/module.so\n"},
      {"restricts every algorithm",
       "openssl_conf = init\n[init]\nalg_section = algorithms\n[algorithms]\n"
       "default_properties = provider=nowhere\n"},
      {"is broken", "openssl_conf = init\n[init\nproviders = = [\n\x01\x02\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string config = elsewhere.file("openssl.cnf");
    write_file(config, c.text, 0644);
    unlink(marker.c_str());
    env = {"OPENSSL_CONF=" + config, "KARNOVELT_PROVIDER_MARKER=" + marker};
    expect_success(convert(args()));
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "the provider module ran in the converter";
  }

  // The same configuration does load the module into the openssl command.
  write_file(elsewhere.file("openssl.cnf"), kProviders + "module = " MARKER_PROVIDER "\n", 0644);
  RunRequest request;
  request.program = "/usr/bin/openssl";
  request.argv0 = "openssl";
  request.args = {"version"};
  request.env = {"OPENSSL_CONF=" + elsewhere.file("openssl.cnf"),
                 "KARNOVELT_PROVIDER_MARKER=" + marker};
  run(request);
  EXPECT_EQ(access(marker.c_str(), F_OK), 0) << "the marker provider does not work";
}

TEST_F(Surroundings, LibcryptoReadsNoEnvironmentVariable) {
  // The preload library's log starts once libcrypto, which it depends on, is
  // initialised: what libcrypto reads before main (its CPU capability mask)
  // is not in it.
  std::string lookups = elsewhere.file("lookups");
  env = {"KARNOVELT_GETENV_LOG=" + lookups};
  expect_success(convert_traced(args()));
  EXPECT_EQ(read_lines(lookups), std::vector<std::string>{});
}

TEST_F(Surroundings, NeverDumpable) {
  // Only the core limit and the call that ends dumping itself come before it.
  const std::vector<std::string> kBefore = {"setrlimit", "prctl"};
  std::string dumpable = elsewhere.file("dumpable");
  struct {
    const char *name;
    std::vector<std::string> arguments;
    std::vector<std::string> env;
    int exit_status;
  } cases[] = {
      {"success", args(), {}, 0},
      {"help", {"--help"}, {}, 0},
      {"arguments refused", {"--key"}, {}, 2},
      {"keyset reopen fails", args(), {"LIBCL_TEST_FAIL=cryptGetPrivateKey:1"}, 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    unlink(dumpable.c_str());
    env = c.env;
    env.push_back("KARNOVELT_DUMPABLE_LOG=" + dumpable);
    RunResult result = convert_traced(c.arguments);
    EXPECT_EQ(result.exit_status, c.exit_status) << result.err;
    EXPECT_EQ(read_lines(dumpable), kBefore);
    unlink(dir.file("out.p15").c_str());
  }
}

TEST_F(Surroundings, AFifoWithoutWriterFailsAtOnce) {
  std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct {
    const char *option;
    std::string label;
  } cases[] = {
      {"--password-file", label::kPassword},
      {"--input-password-file", label::kPassword},
      {"--key", label::kKey},
      {"--cert", label::kChain},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.option);
    std::vector<std::string> arguments = args();
    *(std::find(arguments.begin(), arguments.end(), c.option) + 1) = fifo;
    // A watchdog, so that a run that blocks fails instead of hanging.
    RunRequest request;
    request.program = "/usr/bin/timeout";
    request.argv0 = "timeout";
    request.args = {"-s", "KILL", "60", karnovelt_binary()};
    request.args.insert(request.args.end(), arguments.begin(), arguments.end());
    request.cwd = dir.path();
    request.env = {"LIBCL_TEST_ITERATIONS=1000"};
    RunResult result = run(request);
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, failure_line(c.label));
    EXPECT_EQ(outputs(), std::vector<std::string>{"fifo"});
  }
}

}  // namespace
}  // namespace test
