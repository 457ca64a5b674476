// SPDX-License-Identifier: Apache-2.0
// The library variants: what each exports, the default library's fixed
// settings, and the environment interface of the test profile.
#include <dlfcn.h>
#include <sys/stat.h>

#include <sstream>

#include <gtest/gtest.h>

#include "libcl_fixture.h"
#include "status.h"

namespace test {
namespace {

const char *const kEntryPoints[] = {
#define TEST_ENTRY_POINT_NAME(name, member) #name,
    TEST_ENTRY_POINTS(TEST_ENTRY_POINT_NAME)
#undef TEST_ENTRY_POINT_NAME
};

// dynamic_symbols lists what `nm -D` reports of |path|: defined or undefined.
std::vector<std::string> dynamic_symbols(const std::string &path, bool defined) {
  RunRequest request;
  request.program = "/usr/bin/nm";
  request.args = {"-D", defined ? "--defined-only" : "--undefined-only", path};
  RunResult result = run(request);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  std::vector<std::string> names;
  std::istringstream lines(result.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::string name = line.substr(line.find_last_of(' ') + 1);
    names.push_back(name.substr(0, name.find('@')));
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<int> version(const Api &api) {
  std::vector<int> out;
  for (int attribute : {CRYPT_OPTION_INFO_MAJORVERSION, CRYPT_OPTION_INFO_MINORVERSION,
                        CRYPT_OPTION_INFO_STEPPING}) {
    int value = -1;
    EXPECT_EQ(api.get_attribute(CRYPT_UNUSED, attribute, &value), CRYPT_OK);
    out.push_back(value);
  }
  return out;
}

std::string log_of(const std::string &path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 ? read_file(path) : "";
}

TEST(VariantsTest, EachExportsItsEntryPointsAndNothingElse) {
  std::vector<std::string> all(std::begin(kEntryPoints), std::end(kEntryPoints));
  std::sort(all.begin(), all.end());
  struct Case {
    std::string path;
    const char *missing;
  };
  const Case kCases[] = {
      {default_library(), nullptr},
      {test_profile_library(), nullptr},
      {missing_get_private_key_library(), "cryptGetPrivateKey"},
      {missing_init_library(), "cryptInit"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.path);
    std::vector<std::string> expected = all;
    if (c.missing != nullptr) {
      expected.erase(std::find(expected.begin(), expected.end(), c.missing));
    }
    EXPECT_EQ(dynamic_symbols(c.path, true), expected);
  }
  // Only the test profile looks at its environment.
  for (const std::string &path : {default_library(), missing_init_library()}) {
    std::vector<std::string> imports = dynamic_symbols(path, false);
    for (const char *name : {"getenv", "secure_getenv", "environ", "__environ"}) {
      EXPECT_EQ(std::count(imports.begin(), imports.end(), name), 0) << path << " " << name;
    }
  }
}

TEST(VariantsTest, MissingEntryPointVariantsStillWork) {
  Library missing_read(missing_get_private_key_library());
  EXPECT_EQ(missing_read.api.get_private_key, nullptr);
  ASSERT_EQ(missing_read.api.init(), CRYPT_OK);
  EXPECT_EQ(version(missing_read.api), (std::vector<int>{3, 4, 9}));
  EXPECT_EQ(missing_read.api.end(), CRYPT_OK);

  Library missing_init(missing_init_library());
  EXPECT_EQ(missing_init.api.init, nullptr);
  ASSERT_NE(missing_init.api.end, nullptr);
}

TEST(DefaultLibraryTest, ReportsReleaseAndIgnoresTheProfileVariables) {
  ScratchDir dir;
  Library library(default_library(), {{"LIBCL_TEST_VERSION", "3.4.7"},
                                      {"LIBCL_TEST_FAIL", "cryptInit,cryptGetAttribute"},
                                      {"LIBCL_TEST_LOG", dir.file("log")}});
  ASSERT_EQ(library.api.init(), CRYPT_OK);
  EXPECT_EQ(version(library.api), (std::vector<int>{3, 4, 9}));
  int value = -1;
  EXPECT_EQ(library.api.get_attribute(CRYPT_UNUSED, 106, &value), libcl::kStatusBadArgument);
  EXPECT_EQ(library.api.get_attribute(1, CRYPT_OPTION_INFO_MAJORVERSION, &value),
            libcl::kStatusBadArgument);
  EXPECT_EQ(library.api.get_attribute(CRYPT_UNUSED, CRYPT_OPTION_INFO_MAJORVERSION, nullptr),
            libcl::kStatusBadArgument);
  EXPECT_EQ(value, -1);
  EXPECT_EQ(library.api.end(), CRYPT_OK);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{});
}

TEST(TestProfileTest, ReportsTheConfiguredVersion) {
  const std::pair<const char *, std::vector<int>> kCases[] = {
      {nullptr, {3, 4, 9}}, {"3.4.7", {3, 4, 7}},       {"3.4.5", {3, 4, 5}},
      {"4.4.5", {4, 4, 5}}, {"10.0.123", {10, 0, 123}},
  };
  for (const auto &[setting, expected] : kCases) {
    SCOPED_TRACE(setting != nullptr ? setting : "unset");
    Environment env;
    if (setting != nullptr) {
      env.push_back({"LIBCL_TEST_VERSION", setting});
    }
    Library library(test_profile_library(), env);
    ASSERT_EQ(library.api.init(), CRYPT_OK);
    EXPECT_EQ(version(library.api), expected);
    EXPECT_EQ(library.api.end(), CRYPT_OK);
  }
}

TEST(TestProfileTest, FailsTheChosenCallsAndDoesNothingInThem) {
  ScratchDir dir;
  Library library(test_profile_library(), {{"LIBCL_TEST_FAIL",
                                            "cryptInit,cryptGetAttribute:2,cryptKeysetClose:1,"
                                            "cryptDestroyContext:2,cryptKeysetClose:3"},
                                           {"LIBCL_TEST_ITERATIONS", "1"}});
  const Api &api = library.api;
  EXPECT_EQ(api.init(), libcl::kStatusFailed);
  ASSERT_EQ(api.init(), CRYPT_OK);

  int value = -1;
  EXPECT_EQ(api.get_attribute(CRYPT_UNUSED, CRYPT_OPTION_INFO_MAJORVERSION, &value), CRYPT_OK);
  value = -1;
  EXPECT_EQ(api.get_attribute(CRYPT_UNUSED, CRYPT_OPTION_INFO_MINORVERSION, &value),
            libcl::kStatusFailed);
  EXPECT_EQ(value, -1);
  EXPECT_EQ(api.get_attribute(CRYPT_UNUSED, CRYPT_OPTION_INFO_MINORVERSION, &value), CRYPT_OK);
  EXPECT_EQ(value, 4);

  // A failed close leaves the keyset open and unwritten, and the next close
  // writes it; a failed destroy leaves the context live.
  KeysetInput input;
  input.key = rsa_key(2048, 0);
  input.certificates = der_certificate(make_chain(1, input.key).certs[0].get());
  EXPECT_EQ(store_test_keyset(api, dir.file("k.p15"), input), libcl::kStatusFailed);
  CRYPT_KEYSET keyset = CRYPT_UNUSED;
  CRYPT_CONTEXT context = CRYPT_UNUSED;
  ASSERT_EQ(api.keyset_open(&keyset, CRYPT_UNUSED, CRYPT_KEYSET_FILE, dir.file("k.p15").c_str(),
                            CRYPT_KEYOPT_READONLY),
            CRYPT_OK);
  ASSERT_EQ(api.get_private_key(keyset, &context, CRYPT_KEYID_NAME, input.label.c_str(),
                                input.password.c_str()),
            CRYPT_OK);
  EXPECT_EQ(api.destroy_context(context), libcl::kStatusFailed);
  EXPECT_EQ(api.destroy_context(context), CRYPT_OK);
  EXPECT_EQ(api.destroy_context(context), libcl::kStatusBadHandle);
  EXPECT_EQ(api.keyset_close(keyset), libcl::kStatusFailed);
  EXPECT_EQ(api.keyset_close(keyset), CRYPT_OK);
  EXPECT_EQ(api.keyset_close(keyset), libcl::kStatusBadHandle);
  EXPECT_EQ(api.end(), CRYPT_OK);
}

TEST(TestProfileTest, WritesWithTheConfiguredIterationCount) {
  ScratchDir dir;
  Library library(test_profile_library(), {{"LIBCL_TEST_ITERATIONS", "1234"}});
  ASSERT_EQ(library.api.init(), CRYPT_OK);
  KeysetInput input;
  input.key = rsa_key(2048, 0);
  input.certificates = der_certificate(make_chain(1, input.key).certs[0].get());
  ASSERT_EQ(store_test_keyset(library.api, dir.file("k.p15"), input), CRYPT_OK);
  std::vector<Asn1Node> tree = asn1parse(dir.file("k.p15"));
  ASSERT_GT(tree.size(), static_cast<size_t>(kNodeIterations));
  EXPECT_EQ(tree[kNodeIterations].value, ":04D2");
  EXPECT_EQ(read_test_keyset(library.api, dir.file("k.p15"), input.label, input.password),
            CRYPT_OK);
  EXPECT_EQ(library.api.end(), CRYPT_OK);
}

TEST(TestProfileTest, CreatesTheFileWhenTheChosenCallBegins) {
  ScratchDir dir;
  std::string taken = dir.file("out.p15");
  Library library(test_profile_library(), {{"LIBCL_TEST_CREATE_PATH", taken},
                                           {"LIBCL_TEST_CREATE_AT", "cryptKeysetClose:2"},
                                           {"LIBCL_TEST_FAIL", "cryptKeysetClose:2"},
                                           {"LIBCL_TEST_LOG", dir.file("log")}});
  const Api &api = library.api;
  ASSERT_EQ(api.init(), CRYPT_OK);
  EXPECT_EQ(api.keyset_close(12345), libcl::kStatusBadHandle);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"log"});
  // Made before the call is failed on purpose.
  EXPECT_EQ(api.keyset_close(12345), libcl::kStatusFailed);
  EXPECT_EQ(read_file(taken), "taken\n");
  EXPECT_EQ(api.keyset_close(12345), libcl::kStatusBadHandle);
  EXPECT_EQ(api.end(), CRYPT_OK);
}

TEST(TestProfileTest, LogsEveryCallWithItsStatus) {
  ScratchDir dir;
  std::string log = dir.file("calls.log");
  write_file(log, "earlier line\n");
  Library library(test_profile_library(), {{"LIBCL_TEST_LOG", log},
                                           {"LIBCL_TEST_FAIL", "cryptGetAttribute"},
                                           {"LIBCL_TEST_ITERATIONS", "1"}});
  const Api &api = library.api;
  EXPECT_EQ(log_of(log), "earlier line\n");
  ASSERT_EQ(api.init(), CRYPT_OK);
  int value = 0;
  api.get_attribute(CRYPT_UNUSED, CRYPT_OPTION_INFO_MAJORVERSION, &value);
  api.destroy_cert(77);
  KeysetInput input;
  input.key = rsa_key(2048, 0);
  input.certificates = der_certificate(make_chain(1, input.key).certs[0].get());
  ASSERT_EQ(store_test_keyset(api, dir.file("k.p15"), input), CRYPT_OK);
  ASSERT_EQ(read_test_keyset(api, dir.file("k.p15"), input.label, input.password), CRYPT_OK);
  api.end();
  EXPECT_EQ(log_of(log),
            "earlier line\n"
            "cryptInit 0\n"
            "cryptGetAttribute -1\n"
            "cryptDestroyCert -4\n"
            "cryptCreateContext 0\n"
            "cryptSetAttributeString 0\n"
            "cryptSetAttributeString 0\n"
            "cryptImportCert 0\n"
            "cryptKeysetOpen 0\n"
            "cryptAddPrivateKey 0\n"
            "cryptAddPublicKey 0\n"
            "cryptKeysetClose 0\n"
            "cryptDestroyCert 0\n"
            "cryptDestroyContext 0\n"
            "cryptKeysetOpen 0\n"
            "cryptGetPrivateKey 0\n"
            "cryptDestroyContext 0\n"
            "cryptKeysetClose 0\n"
            "cryptEnd 0\n");
}

TEST(TestProfileTest, MalformedSettingsStopTheProcess) {
  const std::pair<const char *, const char *> kCases[] = {
      {"LIBCL_TEST_VERSION", "3.4"},         {"LIBCL_TEST_VERSION", "3.4.x"},
      {"LIBCL_TEST_FAIL", "cryptNothing"},   {"LIBCL_TEST_FAIL", "cryptInit:0"},
      {"LIBCL_TEST_FAIL", "cryptInit,"},     {"LIBCL_TEST_ITERATIONS", "0"},
      {"LIBCL_TEST_ITERATIONS", "10000001"}, {"LIBCL_TEST_CREATE_AT", "cryptEnd"},
      {"LIBCL_TEST_NO_SYNC", "yes"},
  };
  for (const auto &[name, value] : kCases) {
    SCOPED_TRACE(std::string(name) + "=" + value);
    EXPECT_DEATH(Library(test_profile_library(), {{name, value}}),
                 std::string("libcl test profile: ") + name + " is malformed");
  }
}

}  // namespace
}  // namespace test
