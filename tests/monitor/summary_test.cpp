// SPDX-License-Identifier: Apache-2.0
// The keyset's description against the openssl command as the oracle: the
// fingerprints, names, serial and dates it prints for the same chain.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "fixtures.h"
#include "monitor_support.h"
#include "records/summary.h"
#include "run.h"

namespace {

// shell runs |command| with /bin/sh and returns its standard output.
std::string shell(const std::string &command) {
  test::RunRequest request;
  request.program = "/bin/sh";
  request.argv0 = "sh";
  request.args = {"-c", command};
  test::RunResult result = test::run(request);
  // EXPECT rather than ASSERT, since gtest's ASSERT macros work only in functions that return
  // void: a failing command is reported with its standard error, and the caller still gets what it
  // printed.
  EXPECT_EQ(result.exit_status, 0) << command << "\n" << result.err;
  return result.out;
}

// Brings openssl's upper-case hex serial to the lower case the summary uses.
std::string lowercase(std::string text) {
  for (char &c : text) {
    // The cast to unsigned char keeps bytes of 0x80 and above from reaching tolower as negative
    // values, for which its behaviour is undefined.
    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

// field returns what follows "NAME=" on its line of |text|.
std::string field(const std::string &text, const std::string &name) {
  // Takes the first "NAME=" found anywhere, not just at a line's start, so no earlier line of the
  // text may contain it.
  size_t at = text.find(name + "=");
  EXPECT_NE(at, std::string::npos) << name << " in " << text;
  size_t start = at + name.size() + 1;
  // On a last line without a newline, find gives npos; the length is then larger than what is
  // left, and substr stops at the end of the text.
  return text.substr(start, text.find('\n', start) - start);
}

// rfc3339 turns openssl's ISO 8601 date ("2026-03-01 12:00:00Z") into ours.
std::string rfc3339(std::string iso) {
  // Index 10 is the space after the ten characters of "2026-03-01". A shorter text is returned
  // unchanged instead of being written past its end, and the caller's comparison then shows it.
  if (iso.size() > 10) {
    iso[10] = 'T';
  }
  return iso;
}

// Builds an ordinary chain, then puts a new leaf with |common_name| in its first place. With a
// length above 1 the leaf is issued by certs[1]; with a length of 1 there is no issuer to pass.
test::Chain chain_with_names(int length, const std::string &common_name) {
  test::Chain chain = test::make_chain(length, test::rsa_key(2048));
  test::CertRequest request;
  request.common_name = common_name;
  request.key = test::rsa_key(2048);
  request.issuer = length > 1 ? chain.certs[1].get() : nullptr;
  // This must be the key of certs[1], or the leaf's signature would not match the issuer it names.
  request.issuer_key = length > 1 ? test::rsa_key(2048, 10) : nullptr;
  request.not_before = 1772366400;
  // Ninety days and 17 seconds after 2026-03-01T12:00:00Z, which gives 2026-05-30T12:00:17Z. The
  // odd seconds show up a date that is rounded or cut to the minute.
  request.not_after = 1772366400 + 90 * 86400 + 17;
  chain.certs[0] = test::make_certificate(request);
  return chain;
}

TEST(Summary, AgreesWithTheOpensslCommand) {
  // A plain name, one full of characters that RFC 2253 escapes, and one with two-byte and
  // three-byte UTF-8 characters.
  const std::string kNames[] = {"www.example.org", "a, \"quoted\" + <name>; \\ #1",
                                "caf\xc3\xa9 \xe2\x82\xac"};
  for (int length : {1, 3}) {
    for (const std::string &name : kNames) {
      SCOPED_TRACE(name + " in a chain of " + std::to_string(length));
      test::ScratchDir dir;
      test::Chain chain = chain_with_names(length, name);
      std::string path = dir.file("fullchain.pem");
      test::write_file(path, chain.pem(), 0644);
      CertificateSummary summary;
      // Starts as true so that the check after the call proves summarise_chain_file cleared it.
      bool missing = true;
      char err[256] = "";
      ASSERT_EQ(summarise_chain_file(path.c_str(), &summary, &missing, err, sizeof(err)), 1) << err;
      EXPECT_FALSE(missing);

      // The leaf goes into a file of its own, so that openssl describes this certificate whatever
      // the chain's length.
      std::string leaf = dir.file("leaf.pem");
      test::write_file(leaf, test::pem_certificate(chain.certs[0].get()), 0644);
      std::string printed = shell("openssl x509 -in '" + leaf +
                                  "' -noout -subject -issuer -serial -startdate -enddate"
                                  " -nameopt RFC2253 -dateopt iso_8601");
      EXPECT_EQ(summary.subject, field(printed, "subject"));
      EXPECT_EQ(summary.issuer, field(printed, "issuer"));
      EXPECT_EQ(summary.serial, lowercase(field(printed, "serial")));
      EXPECT_EQ(summary.not_before, rfc3339(field(printed, "notBefore")));
      EXPECT_EQ(summary.not_after, rfc3339(field(printed, "notAfter")));
      // A literal date, so that the check does not rest on openssl and rfc3339 alone.
      EXPECT_EQ(summary.not_after, "2026-05-30T12:00:17Z");
      // The digest is over the public key's DER form, not its PEM text, hence the second openssl
      // command. cut drops the file name that sha256sum adds, and substr the final newline,
      // leaving the 64 hex digits.
      EXPECT_EQ(
          summary.public_key_sha256,
          shell("openssl x509 -in '" + leaf +
                "' -noout -pubkey | openssl pkey -pubin -outform DER | sha256sum | cut -c1-64")
              .substr(0, 64));
      // ASSERT, because the loop below indexes chain_sha256 up to |length|.
      ASSERT_EQ(summary.chain_sha256.size(), static_cast<size_t>(length));
      // The digests stand in the chain's order, leaf first, each over one whole certificate in
      // DER.
      for (int i = 0; i < length; i++) {
        std::string one = dir.file("cert" + std::to_string(i) + ".pem");
        test::write_file(one, test::pem_certificate(chain.certs[static_cast<size_t>(i)].get()));
        EXPECT_EQ(summary.chain_sha256[static_cast<size_t>(i)],
                  shell("openssl x509 -in '" + one + "' -outform DER | sha256sum | cut -c1-64")
                      .substr(0, 64));
      }
    }
  }
}

// NameEntry is one attribute of a name, its bytes set as they are, with no
// check of their type's alphabet or length.
struct NameEntry {
  int nid;
  // The ASN.1 string type, a V_ASN1_ constant, under which the bytes are encoded.
  int type;
  std::string bytes;
};

// leaf_with_names returns a PEM certificate signed by |key| with the
// |subject| and |issuer| names.
std::string leaf_with_names(EVP_PKEY *key, const std::vector<NameEntry> &subject,
                            const std::vector<NameEntry> &issuer) {
  test::CertRequest request;
  // A placeholder: both names are overwritten below.
  request.common_name = "replaced";
  request.key = key;
  request.not_before = 1772366400;
  request.not_after = 1772366400 + 90 * 86400;
  test::X509Ptr leaf = test::make_certificate(request);
  using Setter = int (*)(X509 *, const X509_NAME *);
  // The same steps serve both names, each list paired with its setter. The setters copy the name
  // into the certificate, so the local one is still freed here on each turn.
  for (const auto &[entries, set] :
       {std::pair<const std::vector<NameEntry> *, Setter>{&subject, X509_set_subject_name},
        std::pair<const std::vector<NameEntry> *, Setter>{&issuer, X509_set_issuer_name}}) {
    std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)> name(X509_NAME_new(), X509_NAME_free);
    for (const NameEntry &entry : *entries) {
      // The explicit size keeps a NUL inside the bytes. The final -1 and 0 append the entry as a
      // new component of its own, so the printed name holds the entries of the list separately.
      EXPECT_EQ(
          X509_NAME_add_entry_by_NID(name.get(), entry.nid, entry.type,
                                     reinterpret_cast<const unsigned char *>(entry.bytes.data()),
                                     static_cast<int>(entry.bytes.size()), -1, 0),
          1);
    }
    EXPECT_EQ(set(leaf.get(), name.get()), 1);
  }
  // The names changed after make_certificate had signed, so the certificate is signed again, as
  // the last step. X509_sign returns the signature's size, hence the comparison with 0.
  EXPECT_GT(X509_sign(leaf.get(), key, EVP_sha256()), 0);
  return test::pem_certificate(leaf.get());
}

TEST(Summary, HostileNamesStayValidJsonInTheRecord) {
  // A leaf whose names hold bytes that are not UTF-8 (in a T61String: a
  // UTF8String that is not UTF-8 does not even decode), quotes, backslashes,
  // a newline, a NUL and a terminal's escape.
  const std::vector<NameEntry> kHostile = {
      {NID_commonName, V_ASN1_UTF8STRING, "a\xc3\xa9\"\\\n\x1b[31m"},
      {NID_organizationName, V_ASN1_T61STRING, std::string("\xff\xfe\x01\x00z", 5)},
      {NID_organizationalUnitName, V_ASN1_IA5STRING, "q\"u,o+t;e<>#=\x7f"},
  };
  test::ScratchDir dir;
  std::string path = dir.file("fullchain.pem");
  test::write_file(path, leaf_with_names(test::rsa_key(2048), kHostile, kHostile), 0644);
  CertificateSummary summary;
  bool missing = false;
  char err[256] = "";
  ASSERT_EQ(summarise_chain_file(path.c_str(), &summary, &missing, err, sizeof(err)), 1) << err;
  std::string printed = shell("openssl x509 -in '" + path + "' -noout -subject -nameopt RFC2253");
  EXPECT_EQ(summary.subject, field(printed, "subject"));
  // Both names were built from the same list, so openssl's subject line serves as the oracle for
  // the issuer too.
  EXPECT_EQ(summary.issuer, summary.subject);

  // Python's strict reader, which takes only valid UTF-8, reads the record
  // and finds the names as they were printed; the program's reads it back.
  DeployRecord record = test::sample_record();
  record.published.chain = summary;
  std::string text = record_json(record);
  test::write_file(dir.file("record.json"), text, 0644);
  // A newline can separate the two names because a newline within a name is printed escaped. The
  // script stands in single quotes for the shell, so it uses only double quotes itself.
  EXPECT_EQ(shell("python3 -c 'import json, sys; r = json.loads(open(sys.argv[1], \"rb\").read()"
                  ".decode(\"utf-8\")); sys.stdout.buffer.write((r[\"published\"][\"subject\"] + "
                  "\"\\n\" + r[\"published\"][\"issuer\"]).encode())' " +
                  dir.file("record.json")),
            summary.subject + "\n" + summary.issuer);
  DeployRecord read;
  ASSERT_EQ(parse_record(text.data(), text.size(), &read, err, sizeof(err)), 1) << err;
  // Writing the parsed record again must give the same bytes, which covers the fields without
  // comparing them one by one.
  EXPECT_EQ(record_json(read), text);
}

// A record must stay within what its reader takes: the leaf's names are
// bounded as the record holds them, printed, not as the certificate encodes
// them (a control character prints as three bytes).
TEST(Summary, RefusesNamesThatPrintPastTheirBound) {
  const size_t kBound = 16384;
  // The printed form includes "CN=", so the longest common name that fits is 16384 - 3 = 16381
  // bytes.
  const size_t kCn = strlen("CN=");
  struct Case {
    const char *what;
    std::string subject;  // the common name of each name
    std::string issuer;
    const char *fault;  // null: accepted
  };
  // In the control character case, 16384 / 3 gives 5461 characters. They take 5461 bytes in the
  // certificate but print as 16383, and "CN=" makes that 16386, past the bound.
  const Case kCases[] = {
      {"a subject at the bound", std::string(kBound - kCn, 's'), "ca", nullptr},
      {"a subject a byte past it", std::string(kBound - kCn + 1, 's'), "ca",
       "the leaf's subject is more than 16384 bytes in its RFC 2253 form"},
      {"control characters that print past it", std::string(kBound / 3, '\x01'), "ca",
       "the leaf's subject is more than 16384 bytes in its RFC 2253 form"},
      {"an issuer at the bound", "leaf", std::string(kBound - kCn, 'i'), nullptr},
      {"an issuer a byte past it", "leaf", std::string(kBound - kCn + 1, 'i'),
       "the leaf's issuer is more than 16384 bytes in its RFC 2253 form"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    std::string pem =
        leaf_with_names(test::rsa_key(2048), {{NID_commonName, V_ASN1_UTF8STRING, c.subject}},
                        {{NID_commonName, V_ASN1_UTF8STRING, c.issuer}});
    CertificateSummary summary;
    char err[256] = "";
    int summarised = summarise_chain(pem.data(), pem.size(), &summary, err, sizeof(err));
    if (c.fault == nullptr) {
      EXPECT_EQ(summarised, 1) << err;
      // Only one of the two names is long in each accepted case, so the larger size is the one
      // under test; it must reach the bound exactly, with nothing cut.
      EXPECT_EQ(std::max(summary.subject.size(), summary.issuer.size()), kBound);
    } else {
      EXPECT_EQ(summarised, 0);
      EXPECT_STREQ(err, c.fault);
    }
  }
}

TEST(Summary, RefusesWhatIsNotAChainOfCertificates) {
  test::Chain chain = test::make_chain(2, test::rsa_key(2048));
  std::string good = chain.pem();
  // Removes the END line, 26 characters with its newline, and the 54 before it, then puts an END
  // line back. The block is still framed as PEM, but its contents stop short.
  std::string cut = good.substr(0, good.size() - 80) + "\n-----END CERTIFICATE-----\n";
  std::string many;
  // One copy more than the limit. The 32 certificate case drops the first copy by searching for
  // the next BEGIN from index 1. The copies are identical, so that case also shows that repeats
  // are accepted.
  for (int i = 0; i < kMaxChainCertificates + 1; i++) {
    many += test::pem_certificate(chain.certs[0].get());
  }
  struct Case {
    const char *what;
    std::string text;
    const char *fault;  // null: accepted
  };
  const Case kCases[] = {
      {"empty", "", "holds no certificate"},
      {"text only", "not a certificate\n", "holds no certificate"},
      {"a key alone", test::pem_key(test::rsa_key(2048), test::KeyEncoding::pkcs8),
       "holds no certificate"},
      {"a damaged second certificate", test::pem_certificate(chain.certs[0].get()) + cut,
       "a certificate does not decode"},
      {"33 certificates", many, "more than 32 certificates"},
      {"32 certificates", many.substr(many.find("-----BEGIN", 1)), nullptr},
      {"text around the certificates", "before\n" + good + "after\n", nullptr},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    CertificateSummary summary;
    char err[256] = "";
    int summarised = summarise_chain(c.text.data(), c.text.size(), &summary, err, sizeof(err));
    if (c.fault == nullptr) {
      EXPECT_EQ(summarised, 1) << err;
    } else {
      EXPECT_EQ(summarised, 0);
      // The whole message is compared, so a change to its wording, or to the limit of 32 it names,
      // has to be made here too.
      EXPECT_STREQ(err, c.fault);
    }
  }
}

TEST(Summary, ReadsOnlyRegularFilesThroughOneDescriptor) {
  test::ScratchDir dir;
  // Opening a FIFO to read normally waits for a writer, and there is none here: a reader that
  // waited would hang the test instead of failing it.
  ASSERT_EQ(mkfifo(dir.file("fifo.p15").c_str(), 0600), 0);
  CertificateSummary summary;
  bool missing = false;
  char err[512] = "";
  EXPECT_EQ(
      summarise_chain_file(dir.file("missing.pem").c_str(), &summary, &missing, err, sizeof(err)),
      0);
  EXPECT_TRUE(missing);
  EXPECT_EQ(
      summarise_chain_file(dir.file("fifo.p15").c_str(), &summary, &missing, err, sizeof(err)), 0);
  // |missing| is still true from the call before, so this proves that it is reset for a file that
  // exists but is refused.
  EXPECT_FALSE(missing);
  EXPECT_EQ(std::string(err), dir.file("fifo.p15") + ": not a regular file");
  // A client's chain behind a link, as certbot keeps it, is read.
  test::write_file(dir.file("archive.pem"), test::make_chain(1, test::rsa_key(2048)).pem(), 0644);
  ASSERT_EQ(symlink(dir.file("archive.pem").c_str(), dir.file("live.pem").c_str()), 0);
  EXPECT_EQ(
      summarise_chain_file(dir.file("live.pem").c_str(), &summary, &missing, err, sizeof(err)), 1)
      << err;
}

}  // namespace
