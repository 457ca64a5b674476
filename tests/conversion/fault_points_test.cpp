// SPDX-License-Identifier: Apache-2.0
// Every call on a successful run's path whose failure the program must
// handle is made to fail once, in turn: the calls of the program through the
// preload library, the toolkit's entry points through libcl's test profile.
// The fault points are enumerated from the trace of a successful run, not
// listed by hand; the table below only says what each failure must lead to.
// A traced call that no rule covers, and a rule that names a call the run
// does not make, fail the test.
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include "conversion.h"

namespace test {
namespace {

// What a fault leads to: a failure line with its label, or one of the outcomes below.
const std::string kSuccess = "success";
const std::string kSilent = "silent";
const std::string kStagingLeft = "success, staging directory left";
const std::string kNotLoaded = "not loaded";

// What the clean-ups release after a failure line, as
// clean_up_after_failure_line lists it.
const CleanUp kNothing = {};
const CleanUp kEnd = {"cryptEnd"};
const CleanUp kContext = {"cryptDestroyContext", "cryptEnd"};
const CleanUp kCertContext = {"cryptDestroyCert", "cryptDestroyContext", "cryptEnd"};
const CleanUp kCertContextStaging = {"cryptDestroyCert", "cryptDestroyContext", "cryptEnd",
                                     "unlinkat file", "unlinkat directory"};
// Before the toolkit has made the keyset file there is none to remove.
const CleanUp kCertContextDirectory = {"cryptDestroyCert", "cryptDestroyContext", "cryptEnd",
                                       "unlinkat directory"};
const CleanUp kKeysetCertContextStaging = {"cryptKeysetClose",    "cryptDestroyCert",
                                           "cryptDestroyContext", "cryptEnd",
                                           "unlinkat file",       "unlinkat directory"};
// A destroy that fails leaves its handle live; the clean-up destroys it again.
const CleanUp kReadBackKeysetCertContextStaging = {
    "cryptDestroyContext", "cryptKeysetClose", "cryptDestroyCert",
    "cryptDestroyContext", "cryptEnd",         "unlinkat file",
    "unlinkat directory"};

struct Rule {
  const char *name;
  int first;  // the ordinals of the call that the rule covers
  int last;
  std::string outcome;
  CleanUp clean_up;  // after the failure line; successes and silent failures have none
};

// For the run below: an encrypted key with its passphrase file, a chain of
// three certificates, a named library.
const std::vector<Rule> kRules = {
    {"setrlimit", 1, 1, kSilent, kNothing},
    {"prctl", 1, 1, kSilent, kNothing},
    {"CRYPTO_set_mem_functions", 1, 1, kSilent, kNothing},
    {"OPENSSL_init_crypto", 1, 1, kSilent, kNothing},
    {"signal", 1, 2, kSilent, kNothing},
    // A failed look at the output name means nothing is there.
    {"stat", 1, 1, kSuccess, kNothing},
    // The two password files, then the key, then the chain.
    {"open", 1, 2, label::kPassword, kNothing},
    {"fstat", 1, 2, label::kPassword, kNothing},
    {"fcntl", 1, 2, label::kPassword, kNothing},
    {"fdopen", 1, 2, label::kPassword, kNothing},
    {"fread", 1, 2, label::kPassword, kNothing},
    {"ferror", 1, 2, label::kPassword, kNothing},
    // The stack's room is looked at before the key file is opened.
    {"getrlimit", 1, 1, label::kKey, kNothing},
    {"open", 3, 3, label::kKey, kNothing},
    {"fstat", 3, 3, label::kKey, kNothing},
    {"fcntl", 3, 3, label::kKey, kNothing},
    {"fdopen", 3, 3, label::kKey, kNothing},
    {"open", 4, 4, label::kChain, kNothing},
    {"fstat", 4, 4, label::kChain, kNothing},
    {"fcntl", 4, 4, label::kChain, kNothing},
    {"fdopen", 4, 4, label::kChain, kNothing},
    {"ferror", 3, 3, label::kChain, kNothing},
    // Closing a file that has been read changes nothing.
    {"fclose", 1, 4, kSuccess, kNothing},
    {"PEM_read_PrivateKey", 1, 1, label::kKey, kNothing},
    {"EVP_PKEY_get_base_id", 1, 1, label::kKey, kNothing},
    {"EVP_PKEY_get0_RSA", 1, 1, label::kKey, kNothing},
    {"EVP_PKEY_get_bits", 1, 1, label::kKey, kNothing},
    {"RSA_get_multi_prime_extra_count", 1, 1, label::kKey, kNothing},
    {"BN_is_negative", 1, 8, label::kKey, kNothing},
    {"BN_num_bits", 1, 8, label::kKey, kNothing},
    {"BN_bn2bin", 1, 8, label::kKey, kNothing},
    {"OPENSSL_sk_new_null", 1, 1, label::kChain, kNothing},
    {"PEM_read_X509", 1, 4, label::kChain, kNothing},
    {"OPENSSL_sk_push", 1, 3, label::kChain, kNothing},
    {"X509_check_private_key", 1, 1, label::kChain, kNothing},
    {"X509_cmp_current_time", 1, 6, label::kChain, kNothing},
    {"X509_check_issued", 1, 2, label::kChain, kNothing},
    {"X509_get_pubkey", 1, 2, label::kChain, kNothing},
    {"X509_verify", 1, 2, label::kChain, kNothing},
    {"PKCS7_new", 1, 1, label::kChain, kNothing},
    {"PKCS7_set_type", 1, 1, label::kChain, kNothing},
    {"PKCS7_content_new", 1, 1, label::kChain, kNothing},
    {"PKCS7_ctrl", 1, 1, label::kChain, kNothing},
    {"PKCS7_add_certificate", 1, 3, label::kChain, kNothing},
    {"i2d_PKCS7", 1, 2, label::kChain, kNothing},
    {"CRYPTO_malloc", 1, 1, label::kChain, kNothing},
    {"dlopen", 1, 1, kNotLoaded, kNothing},
    // A failed initialisation is not ended.
    {"cryptInit", 1, 1, label::kLoading, kNothing},
    {"cryptGetAttribute", 1, 3, label::kLoading, kEnd},
    {"cryptCreateContext", 1, 1, label::kContext, kEnd},
    {"cryptSetAttributeString", 1, 2, label::kContext, kContext},
    {"cryptImportCert", 1, 1, label::kCertificate, kContext},
    {"RAND_bytes", 1, 1, label::kStaging, kCertContext},
    // The destination directory, the signal mask, the new directory and its
    // descriptor with the check of what it is and that it is empty.
    {"openat", 1, 2, label::kStaging, kCertContext},
    {"sigprocmask", 1, 1, label::kStaging, kCertContext},
    {"mkdirat", 1, 1, label::kStaging, kCertContext},
    {"fstat", 5, 5, label::kStaging, kCertContext},
    {"getdents64", 1, 2, label::kStaging, kCertContext},
    // The toolkit's path: /proc opened, told to be procfs, and the path's
    // directory told to be the pinned one.
    {"openat", 3, 3, label::kStaging, kCertContextDirectory},
    {"fstatfs", 1, 1, label::kStaging, kCertContextDirectory},
    {"fstatat", 1, 1, label::kStaging, kCertContextDirectory},
    {"cryptKeysetOpen", 1, 1, label::kCreation, kCertContextDirectory},
    // What the toolkit made, taken before its mode is set; when it cannot be
    // taken, the file under the name in the private directory is still this
    // run's, and is removed.
    {"fstatat", 2, 2, label::kCreation, kKeysetCertContextStaging},
    {"fchmodat", 1, 1, label::kCreation, kKeysetCertContextStaging},
    {"cryptAddPrivateKey", 1, 1, label::kCreation, kKeysetCertContextStaging},
    {"cryptAddPublicKey", 1, 1, label::kCreation, kKeysetCertContextStaging},
    // A close that fails leaves its handle live; the clean-up closes it again.
    {"cryptKeysetClose", 1, 1, label::kCreation, kKeysetCertContextStaging},
    {"cryptKeysetOpen", 2, 2, label::kReopen, kCertContextStaging},
    {"cryptGetPrivateKey", 1, 1, label::kReopen, kKeysetCertContextStaging},
    {"cryptDestroyContext", 1, 1, label::kReopen, kReadBackKeysetCertContextStaging},
    {"cryptKeysetClose", 2, 2, label::kReopen, kKeysetCertContextStaging},
    // The staged file synced through a descriptor of its own, the link, the
    // destination directory synced.
    {"openat", 4, 4, label::kPublish, kCertContextStaging},
    {"fstat", 6, 6, label::kPublish, kCertContextStaging},
    {"fsync", 1, 2, label::kPublish, kCertContextStaging},
    // The descriptors of /proc and of the synced file, then the two
    // directories' in the clean-up: a descriptor is released even when its
    // close reports failure.
    {"close", 1, 4, kSuccess, kNothing},
    {"linkat", 1, 1, label::kPublish, kCertContextStaging},
    // After publication nothing can fail the run: the clean-up's results are
    // ignored. A staging name that publication could not remove is removed by
    // the clean-up; a directory that cannot be removed, or not be told to be
    // ours, stays.
    {"unlinkat", 1, 1, kSuccess, kNothing},
    {"cryptDestroyCert", 1, 1, kSuccess, kNothing},
    {"cryptDestroyContext", 2, 2, kSuccess, kNothing},
    {"cryptEnd", 1, 1, kSuccess, kNothing},
    {"fstatat", 3, 3, kStagingLeft, kNothing},
    {"unlinkat", 2, 2, kStagingLeft, kNothing},
    {"sigprocmask", 2, 2, kSuccess, kNothing},
};

// Failures after which the new directory stays, empty: it was never pinned,
// so it may not be this run's any more.
const std::set<std::string> kUnpinned = {"openat:2", "fstat:5", "getdents64:1", "getdents64:2"};

// Calls that are traced for their order only and cannot fail.
const std::set<std::string> kTraceOnly = {"umask",         "OPENSSL_cleanse", "CRYPTO_free",
                                          "EVP_PKEY_free", "dlclose",         "puts",
                                          "fflush",        "fwrite",          "fprintf"};

// The rules that cover call |ordinal| of |name|.
std::vector<const Rule *> rules_for(const std::string &name, int ordinal) {
  std::vector<const Rule *> out;
  for (const Rule &rule : kRules) {
    if (name == rule.name && ordinal >= rule.first && ordinal <= rule.last) {
      out.push_back(&rule);
    }
  }
  return out;
}

struct FaultPoint {
  std::string name;
  int ordinal;
  bool toolkit;  // a libcl entry point, failed through its test profile
};

TEST_F(ConversionTest, EveryFaultPoint) {
  write_inputs({2048, KeyEncoding::pkcs8_encrypted, 3});
  RunResult reference = convert_traced(args());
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

  // A call that the program no longer makes must not leave its rule behind
  // unnoticed: every call a rule names is in the run.
  for (const Rule &rule : kRules) {
    int made = seen[rule.name];
    if (made < rule.first) {
      ADD_FAILURE() << "a rule that matches no call of the run: " << rule.name << ":" << rule.first
                    << "-" << rule.last;
    } else if (made < rule.last) {
      ADD_FAILURE() << "a rule that names calls the run does not make: " << rule.name << ":"
                    << made + 1 << "-" << rule.last;
    }
  }

  for (const FaultPoint &point : points) {
    std::string fault = point.name + ":" + std::to_string(point.ordinal);
    SCOPED_TRACE(fault);
    std::vector<const Rule *> rules = rules_for(point.name, point.ordinal);
    if (rules.size() != 1) {
      ADD_FAILURE() << (rules.empty() ? "a fault point without an expected outcome: "
                                      : "a fault point with more than one rule: ")
                    << fault;
      continue;
    }
    const Rule &rule = *rules[0];
    env = point.toolkit ? std::vector<std::string>{"LIBCL_TEST_FAIL=" + fault}
                        : std::vector<std::string>{};
    RunResult result = convert_traced(args(), point.toolkit ? "" : fault);
    std::vector<std::string> lines = log();
    bool loaded = std::any_of(lines.begin(), lines.end(),
                              [](const std::string &l) { return l.rfind("cryptInit ", 0) == 0; });
    if (loaded) {
      EXPECT_EQ(lines.back(), "dlclose") << "the library is unloaded last";
    }

    std::vector<std::string> left = outputs();
    if (rule.outcome == kSuccess || rule.outcome == kStagingLeft) {
      EXPECT_EQ(result.exit_status, 0);
      if (rule.outcome == kStagingLeft) {
        ASSERT_EQ(left.size(), 2u);
        remove_empty_staging(left[0]);
      }
      expect_published(result);
      continue;
    }
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.out, "");
    if (kUnpinned.count(fault) != 0) {
      ASSERT_EQ(left.size(), 1u);
      remove_empty_staging(left[0]);
      left.clear();
    }
    if (rule.outcome == kSilent) {
      EXPECT_EQ(result.err, "");
    } else if (rule.outcome == kNotLoaded) {
      EXPECT_EQ(result.err, label::kNotLoadedLine + failure_line(label::kLoading));
    } else {
      EXPECT_EQ(result.err, failure_line(rule.outcome));
    }
    EXPECT_EQ(left, std::vector<std::string>{});
    EXPECT_EQ(clean_up_after_failure_line(lines), rule.clean_up);
  }
}

}  // namespace
}  // namespace test
