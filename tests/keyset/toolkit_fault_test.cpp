// Each toolkit call failing once, through libcl's test profile: the label,
// what the cryptlib clean-up releases, and that nothing is left behind.
#include "conversion.h"

namespace test {
namespace {

// The clean-up's toolkit calls (without their statuses, which it ignores)
// and file removals, as they follow the failure line.
std::vector<std::string> calls_after_failure_line(const std::vector<std::string> &lines) {
  std::vector<std::string> out;
  auto line = std::find(lines.begin(), lines.end(), "fprintf");
  for (auto it = line; it != lines.end(); ++it) {
    if (it->rfind("crypt", 0) == 0) {
      out.push_back(it->substr(0, it->find(' ')));
    } else if (it->rfind("unlinkat", 0) == 0) {
      out.push_back(*it);
    }
  }
  return out;
}

const std::vector<std::string> kEnd = {"cryptEnd"};
const std::vector<std::string> kContext = {"cryptDestroyContext", "cryptEnd"};
const std::vector<std::string> kCertContext = {"cryptDestroyCert", "cryptDestroyContext",
                                               "cryptEnd", "unlinkat file", "unlinkat directory"};
const std::vector<std::string> kKeysetCertContext = {"cryptKeysetClose",    "cryptDestroyCert",
                                                     "cryptDestroyContext", "cryptEnd",
                                                     "unlinkat file",       "unlinkat directory"};

TEST_F(ConversionTest, EachToolkitCallFailing) {
  const std::string kLoading = failure_line("cryptlib loading/version qualification");
  const std::string kContextImport = failure_line("RSA context import");
  const std::string kCreation = failure_line("keyset creation");
  const std::string kReopen = failure_line("keyset reopen and private-key verification");
  struct {
    const char *fault;
    std::string err;
    std::vector<std::string> clean_up;
  } cases[] = {
      {"cryptInit", kLoading, {}},
      {"cryptGetAttribute:1", kLoading, kEnd},
      {"cryptGetAttribute:2", kLoading, kEnd},
      {"cryptGetAttribute:3", kLoading, kEnd},
      {"cryptCreateContext", kContextImport, kEnd},
      {"cryptSetAttributeString:1", kContextImport, kContext},
      {"cryptSetAttributeString:2", kContextImport, kContext},
      {"cryptImportCert", failure_line("cryptlib certificate import"), kContext},
      {"cryptKeysetOpen:1", kCreation, kCertContext},
      {"cryptAddPrivateKey", kCreation, kKeysetCertContext},
      {"cryptAddPublicKey", kCreation, kKeysetCertContext},
      // A close that fails leaves its handle live; the clean-up closes it again.
      {"cryptKeysetClose:1", kCreation, kKeysetCertContext},
      {"cryptKeysetOpen:2", kReopen, kCertContext},
      {"cryptGetPrivateKey", kReopen, kKeysetCertContext},
      {"cryptDestroyContext:1",
       kReopen,
       {"cryptDestroyContext", "cryptKeysetClose", "cryptDestroyCert", "cryptDestroyContext",
        "cryptEnd", "unlinkat file", "unlinkat directory"}},
      {"cryptKeysetClose:2", kReopen, kKeysetCertContext},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.fault);
    env = {std::string("LIBCL_TEST_FAIL=") + c.fault};
    RunResult result = convert(args(), true);
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(outputs(), std::vector<std::string>{});
    std::vector<std::string> lines = log();
    EXPECT_EQ(calls_after_failure_line(lines), c.clean_up);
    EXPECT_EQ(lines.back(), "dlclose");
  }
}

TEST_F(ConversionTest, AcceptedReleases) {
  struct {
    const char *version;
    bool accepted;
  } cases[] = {
      {"3.4.5", true},  {"3.4.9", true},  {"3.4.4", false},  {"3.4.6", false},
      {"3.4.7", false}, {"3.4.8", false}, {"3.4.13", false}, {"3.4.1", false},
      {"3.5.5", false}, {"4.4.5", false}, {"2.4.9", false},  {"3.3.9", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.version);
    unlink(dir.file("out.p15").c_str());
    env = {std::string("LIBCL_TEST_VERSION=") + c.version};
    RunResult result = convert(args(), true);
    std::vector<std::string> lines = log();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "cryptEnd 0"), 1);
    if (c.accepted) {
      EXPECT_EQ(result.exit_status, 0);
      EXPECT_EQ(result.out, kSuccessLine);
      continue;
    }
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, failure_line("cryptlib loading/version qualification"));
    EXPECT_EQ(calls_after_failure_line(lines), kEnd);
    EXPECT_EQ(outputs(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace test
