// Every call on a successful run's path whose failure the program must
// handle is made to fail once, in turn. The fault points are enumerated from
// the trace of a successful run, not listed by hand; the table below only
// says what each failure must lead to, and a traced call that it does not
// cover fails the test.
#include <stdio.h>
#include <unistd.h>

#include <map>
#include <set>

#include "conversion.h"

namespace test {
namespace {

// What a fault leads to: a failure line, or one of the outcomes below.
const std::string kSuccess = "success";
const std::string kSilent = "silent";
const std::string kStagingLeft = "success, staging directory left";
const std::string kNotLoaded = "not loaded";

struct Rule {
  const char *name;
  int first;  // the ordinals of the call that the rule covers
  int last;
  std::string outcome;
};

const std::string kPassword = "protected password input";
const std::string kKey = "private key input (RSA only)";
const std::string kChain = "certificate/key match, dates and chain";
const std::string kLoading = "cryptlib loading/version qualification";
const std::string kContext = "RSA context import";
const std::string kCreation = "keyset creation";
const std::string kReopen = "keyset reopen and private-key verification";
const std::string kStaging = "private staging directory";
const std::string kPublish = "publish new output without replacement";

// For the run below: an encrypted key with its passphrase file, a chain of
// three certificates, a named library.
const std::vector<Rule> kRules = {
    {"setrlimit", 1, 1, kSilent},
    {"prctl", 1, 1, kSilent},
    {"CRYPTO_set_mem_functions", 1, 1, kSilent},
    {"OPENSSL_init_crypto", 1, 1, kSilent},
    {"signal", 1, 2, kSilent},
    // A failed look at the output name means nothing is there.
    {"stat", 1, 1, kSuccess},
    // The two password files, then the key, then the chain.
    {"open", 1, 2, kPassword},
    {"fstat", 1, 2, kPassword},
    {"fcntl", 1, 2, kPassword},
    {"fdopen", 1, 2, kPassword},
    {"fread", 1, 2, kPassword},
    {"ferror", 1, 2, kPassword},
    {"open", 3, 3, kKey},
    {"fstat", 3, 3, kKey},
    {"fcntl", 3, 3, kKey},
    {"fdopen", 3, 3, kKey},
    {"open", 4, 4, kChain},
    {"fstat", 4, 4, kChain},
    {"fcntl", 4, 4, kChain},
    {"fdopen", 4, 4, kChain},
    {"ferror", 3, 3, kChain},
    // Closing a file that has been read changes nothing.
    {"fclose", 1, 4, kSuccess},
    {"PEM_read_PrivateKey", 1, 1, kKey},
    {"EVP_PKEY_get_base_id", 1, 1, kKey},
    {"EVP_PKEY_get0_RSA", 1, 1, kKey},
    {"EVP_PKEY_get_bits", 1, 1, kKey},
    {"RSA_get_multi_prime_extra_count", 1, 1, kKey},
    {"BN_is_negative", 1, 8, kKey},
    {"BN_num_bits", 1, 8, kKey},
    {"BN_bn2bin", 1, 8, kKey},
    {"OPENSSL_sk_new_null", 1, 1, kChain},
    {"PEM_read_X509", 1, 4, kChain},
    {"OPENSSL_sk_push", 1, 3, kChain},
    {"X509_check_private_key", 1, 1, kChain},
    {"X509_cmp_current_time", 1, 6, kChain},
    {"X509_check_issued", 1, 2, kChain},
    {"X509_get_pubkey", 1, 2, kChain},
    {"X509_verify", 1, 2, kChain},
    {"PKCS7_new", 1, 1, kChain},
    {"PKCS7_set_type", 1, 1, kChain},
    {"PKCS7_content_new", 1, 1, kChain},
    {"PKCS7_ctrl", 1, 1, kChain},
    {"PKCS7_add_certificate", 1, 3, kChain},
    {"i2d_PKCS7", 1, 2, kChain},
    {"CRYPTO_malloc", 1, 1, kChain},
    {"dlopen", 1, 1, kNotLoaded},
    {"cryptInit", 1, 1, kLoading},
    {"cryptGetAttribute", 1, 3, kLoading},
    {"cryptCreateContext", 1, 1, kContext},
    {"cryptSetAttributeString", 1, 2, kContext},
    {"cryptImportCert", 1, 1, "cryptlib certificate import"},
    {"RAND_bytes", 1, 1, kStaging},
    // The destination directory, the signal mask, the new directory and its
    // descriptor with the check of what it is.
    {"openat", 1, 2, kStaging},
    {"sigprocmask", 1, 1, kStaging},
    {"mkdirat", 1, 1, kStaging},
    {"fstat", 5, 5, kStaging},
    {"cryptKeysetOpen", 1, 1, kCreation},
    {"fchmodat", 1, 1, kCreation},
    {"cryptAddPrivateKey", 1, 1, kCreation},
    {"cryptAddPublicKey", 1, 1, kCreation},
    {"cryptKeysetClose", 1, 1, kCreation},
    {"cryptKeysetOpen", 2, 2, kReopen},
    {"cryptGetPrivateKey", 1, 1, kReopen},
    {"cryptDestroyContext", 1, 1, kReopen},
    {"cryptKeysetClose", 2, 2, kReopen},
    // The staged file synced through a descriptor of its own, the link, the
    // destination directory synced.
    {"openat", 3, 3, kPublish},
    {"fstat", 6, 6, kPublish},
    {"fsync", 1, 2, kPublish},
    // The synced file's descriptor, then the two directories' in the
    // clean-up: a descriptor is released even when its close reports failure.
    {"close", 1, 3, kSuccess},
    {"linkat", 1, 1, kPublish},
    // After publication nothing can fail the run: the clean-up's results are
    // ignored, and a directory that cannot be removed, or not be told to be
    // ours, stays.
    {"unlinkat", 1, 2, kSuccess},
    {"cryptDestroyCert", 1, 1, kSuccess},
    {"cryptDestroyContext", 2, 2, kSuccess},
    {"cryptEnd", 1, 1, kSuccess},
    {"fstatat", 1, 1, kStagingLeft},
    {"unlinkat", 3, 3, kStagingLeft},
    {"sigprocmask", 2, 2, kSuccess},
};

// Failures after which the new directory stays, empty: it was never pinned,
// so it may not be this run's any more.
const std::set<std::string> kUnpinned = {"openat:2", "fstat:5"};

// Calls that are traced for their order only and cannot fail.
const std::set<std::string> kTraceOnly = {"umask",         "OPENSSL_cleanse", "CRYPTO_free",
                                          "EVP_PKEY_free", "dlclose",         "puts",
                                          "fflush",        "fwrite",          "fprintf"};

const std::string kNotLoadedLine =
    "karnovelt: cryptlib could not be loaded; specify --library with the absolute path to a "
    "compatible library.\n";

struct FaultPoint {
  std::string name;
  int ordinal;
  bool toolkit;  // a libcl entry point, failed through its test profile
};

TEST_F(ConversionTest, EveryFaultPoint) {
  write_inputs({2048, KeyEncoding::pkcs8_encrypted, 3});
  RunResult reference = convert(args(), true);
  ASSERT_EQ(reference.exit_status, 0) << reference.err;
  ASSERT_EQ(unlink(dir.file("out.p15").c_str()), 0);

  std::vector<FaultPoint> points;
  std::map<std::string, int> seen;
  for (const std::string &line : log()) {
    // libcl logs "<entry point> <status>"; the preload library "<call> [detail]".
    std::string name = line.substr(0, line.find(' '));
    bool toolkit = name.rfind("crypt", 0) == 0;
    if (kTraceOnly.count(name) != 0) {
      continue;
    }
    points.push_back({name, ++seen[name], toolkit});
  }

  int covered = 0;
  for (const FaultPoint &point : points) {
    std::string fault = point.name + ":" + std::to_string(point.ordinal);
    SCOPED_TRACE(fault);
    const Rule *rule = nullptr;
    for (const Rule &r : kRules) {
      if (point.name == r.name && point.ordinal >= r.first && point.ordinal <= r.last) {
        rule = &r;
      }
    }
    if (rule == nullptr) {
      ADD_FAILURE() << "a fault point without an expected outcome: " << fault;
      continue;
    }
    env = point.toolkit ? std::vector<std::string>{"LIBCL_TEST_FAIL=" + fault}
                        : std::vector<std::string>{};
    RunResult result = convert(args(), true, point.toolkit ? "" : fault);
    covered++;

    std::vector<std::string> left = outputs();
    if (rule->outcome == kSuccess || rule->outcome == kStagingLeft) {
      EXPECT_EQ(result.exit_status, 0);
      EXPECT_EQ(result.out, kSuccessLine);
      EXPECT_EQ(result.err, "");
      if (rule->outcome == kStagingLeft) {
        ASSERT_EQ(left.size(), 2u);
        EXPECT_TRUE(is_staging_name(left[0])) << left[0];
        EXPECT_EQ(rmdir(dir.file(left[0]).c_str()), 0) << "the directory is left empty";
        left.erase(left.begin());
      }
      EXPECT_EQ(left, std::vector<std::string>{"out.p15"});
      EXPECT_EQ(reopen(dir.file("out.p15"), "Test key", password), 0);
      unlink(dir.file("out.p15").c_str());
      continue;
    }
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.out, "");
    if (kUnpinned.count(fault) != 0) {
      ASSERT_EQ(left.size(), 1u);
      EXPECT_TRUE(is_staging_name(left[0])) << left[0];
      EXPECT_EQ(rmdir(dir.file(left[0]).c_str()), 0) << "the directory is left empty";
      left.clear();
    }
    if (rule->outcome == kSilent) {
      EXPECT_EQ(result.err, "");
    } else if (rule->outcome == kNotLoaded) {
      EXPECT_EQ(result.err, kNotLoadedLine + failure_line(kLoading));
    } else {
      EXPECT_EQ(result.err, failure_line(rule->outcome));
    }
    EXPECT_EQ(left, std::vector<std::string>{});
  }
  printf("fault points covered: %d\n", covered);
  for (const FaultPoint &point : points) {
    printf("  %s:%d\n", point.name.c_str(), point.ordinal);
  }
  EXPECT_EQ(covered, static_cast<int>(points.size()));
}

}  // namespace
}  // namespace test
