// SPDX-License-Identifier: Apache-2.0
// karnovelt-deploy --fingerprints: the record's description of a key and
// chain, equal to what a deployment records and to what the openssl command
// prints, and one line for each way the inputs can be refused.
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "deploy_fixture.h"

namespace test {
namespace {

// shell runs |command| with /bin/sh and returns its standard output without
// its last newline.
std::string shell(const std::string &command) {
  // A non-zero exit is recorded with EXPECT_EQ, which does not stop the test, so callers still
  // receive whatever was printed and may have to cope with an empty string.
  RunRequest request;
  request.program = "/bin/sh";
  request.argv0 = "sh";
  request.args = {"-c", command};
  RunResult result = run(request);
  EXPECT_EQ(result.exit_status, 0) << command << "\n" << result.err;
  // The empty check comes first because back() on an empty string is undefined.
  if (!result.out.empty() && result.out.back() == '\n') {
    result.out.pop_back();
  }
  return result.out;
}

// Brings openssl's upper-case hex to the lower case the record uses. The cast to unsigned char is
// needed because tolower is undefined for negative values, which a plain char may hold.
std::string lowercase(std::string text) {
  for (char &c : text) {
    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

// json_string quotes |text|, which holds no control character, as JSON does.
std::string json_string(const std::string &text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
    }
    out += c;
  }
  return out + "\"";
}

// rfc3339 turns openssl's ISO 8601 date ("2026-03-01 12:00:00Z") into ours.
std::string rfc3339(std::string iso) {
  // Index 10 is the blank after the ten characters of the date, so 2026-03-01 12:00:00Z becomes
  // 2026-03-01T12:00:00Z. The size check keeps the write inside a shorter string, such as one from
  // a command that failed.
  if (iso.size() > 10) {
    iso[10] = 'T';
  }
  return iso;
}

// sha256_of_der returns the SHA-256 of the DER that |command| writes.
std::string sha256_of_der(const std::string &command) {
  // sha256sum prints 64 hex digits and then a name for its input, "-" here; cut keeps the digits
  // alone.
  return shell(command + " | sha256sum | cut -c1-64");
}

// Two expectations for the same output come from different sources: published_object cuts it out
// of a deployment's record, from_openssl builds it from what other tools print. Both end in a
// newline, so a test can compare either with the whole of standard output.
class FingerprintsTest : public DeployTest {
 protected:
  // The verb goes first and |args| follow unchanged, which lets a test pass incomplete or repeated
  // options.
  RunResult fingerprints(const std::vector<std::string> &args) const {
    std::vector<std::string> all = {"--fingerprints"};
    all.insert(all.end(), args.begin(), args.end());
    return run(request("sbin/karnovelt-deploy", all));
  }

  // from_openssl returns the line the verb must print for the key at |key|
  // (with |passphrase|, or none) and the chain at |chain|, as the openssl
  // command describes them.
  std::string from_openssl(const std::string &key, const std::string &passphrase,
                           const std::string &chain) const {
    // Single quotes let the shell pass blanks and double quotes through untouched. A passphrase or
    // path with a single quote in it would end the quoting early, so none may be used here.
    std::string pass = passphrase.empty() ? "" : " -passin 'pass:" + passphrase + "'";
    // The digest covers the public half in DER, so the same key gives the same figure whether its
    // file is encrypted or not.
    std::string public_key =
        sha256_of_der("openssl pkey -in '" + key + "'" + pass + " -pubout -outform DER");
    // openssl x509 reads the first certificate of a file and ignores the rest, which is how the
    // leaf is taken out of a chain.
    std::string leaf = dir.file("leaf.pem");
    shell("openssl x509 -in '" + chain + "' -out '" + leaf + "'");
    std::string line = "{\"public_key_sha256\":\"" + public_key + "\",\"chain_sha256\":[";
    // Each certificate of the chain in turn, through a file of its own.
    std::string split = dir.file("split");
    // The directory is made anew because a test calls this several times: after a chain of three,
    // a chain of two would otherwise find an old third piece. With -z the empty piece before the
    // first BEGIN line is dropped, so cert00 is the leaf, cert01 its issuer and so on.
    shell("rm -rf '" + split + "' && mkdir '" + split + "' && cd '" + split +
          "' && csplit -s -z -f cert '" + chain + "' '/-----BEGIN CERTIFICATE-----/' '{*}'");
    std::vector<std::string> certs;
    ScratchDir::list(split, &certs);
    // The expected array follows the order of |certs|, so the list has to be in name order, which
    // is the chain's order.
    for (size_t i = 0; i < certs.size(); i++) {
      std::string printed =
          shell("openssl x509 -in '" + split + "/" + certs[i] + "' -noout -fingerprint -sha256");
      // A printed line such as "sha256 Fingerprint=AB:CD" is cut after its '=', lowered and
      // stripped of colons, giving "abcd". For a full SHA-256, 95 characters become 64.
      std::string hex = lowercase(printed.substr(printed.find('=') + 1));
      hex.erase(std::remove(hex.begin(), hex.end(), ':'), hex.end());
      line += (i == 0 ? "\"" : ",\"") + hex + "\"";
    }
    std::string names = "openssl x509 -in '" + leaf + "' -noout -nameopt RFC2253 -dateopt iso_8601";
    // Only the text up to the first '=' is dropped, so "subject=CN=a" yields "CN=a". Without an
    // '=', find returns npos, adding 1 wraps to 0, and the whole text is kept.
    auto field = [&](const std::string &option) {
      std::string printed = shell(names + " " + option);
      return printed.substr(printed.find('=') + 1);
    };
    // The tests compare text, not parsed JSON, so the order of the members and the lack of blanks
    // matter. Names are escaped twice: a comma inside a name is \, in RFC 2253 form and \\, once
    // quoted as JSON.
    line += "],\"subject\":" + json_string(field("-subject")) +
            ",\"issuer\":" + json_string(field("-issuer")) + ",\"serial\":\"" +
            lowercase(field("-serial")) + "\",\"not_before\":\"" + rfc3339(field("-startdate")) +
            "\",\"not_after\":\"" + rfc3339(field("-enddate")) + "\"}\n";
    return line;
  }

  // published_object returns the record's "published" object without its
  // time, the keyset's SHA-256 and the reload's outcome, and with a newline.
  std::string published_object(const std::string &name) const {
    std::string record = read_file(state_dir + "/" + name + ".json");
    size_t at = record.find(",\"published\":{");
    EXPECT_NE(at, std::string::npos) << record;
    // The searched text is 14 characters long and ends in the object's opening brace; skipping 13
    // keeps that brace.
    std::string published = record.substr(at + 13);
    EXPECT_EQ(published.substr(published.size() - 2), "}\n");
    // These two characters close the record itself, which works only while "published" is its last
    // member.
    published.erase(published.size() - 2);
    size_t reload = published.rfind(",\"reload\":\"");
    EXPECT_NE(reload, std::string::npos) << published;
    // Everything from "reload" on is cut, the object's own closing brace included, so the brace is
    // put back. A member added after "reload" would be lost here too.
    published.erase(reload);
    published += "}";
    // {"time":TIME,"keyset_sha256":HEX, and the rest.
    const std::string kTime = "{\"time\":\"";
    const std::string kKeyset = "\",\"keyset_sha256\":\"";
    size_t keyset_at = published.find(kKeyset);
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(published.rfind(kTime, 0), 0u) << published;
    EXPECT_NE(keyset_at, std::string::npos) << published;
    // Skips the key and the 64 hex digits of its value, which leaves |rest| at the closing quote.
    // Two more characters, the quote and the comma, are dropped below and a new opening brace is
    // put in front.
    size_t rest = keyset_at + kKeyset.size() + 64;
    EXPECT_EQ(published.substr(rest, 2), "\",") << published;
    return "{" + published.substr(rest + 2) + "\n";
  }
};

TEST_F(FingerprintsTest, TheRecordsFiguresAndTheOpensslCommands) {
  // The deployment has to come first, since published_object reads the record it leaves. Without
  // one there is nothing to compare, hence the ASSERT.
  RunResult deployed = run_certbot();
  ASSERT_EQ(deployed.exit_status, 0) << deployed.err;
  RunResult result = fingerprints({"--key", lineage.key, "--cert", lineage.chain});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, published_object(lineage.name));
  EXPECT_EQ(result.out, from_openssl(lineage.key, "", lineage.chain));

  // Names that JSON and RFC 2253 both escape, a key of another type and an
  // encrypted one, in a chain of one and of three.
  struct {
    const char *what;
    EVP_PKEY *key;
    KeyEncoding encoding;
    // Counts the certificates in the chain, the leaf included.
    int length;
  } cases[] = {
      {"an EC key alone", ec_key(), KeyEncoding::pkcs8, 1},
      {"an encrypted RSA key", rsa_key(3072), KeyEncoding::pkcs8_encrypted, 3},
      {"a traditional encrypted RSA key", rsa_key(2048, 1), KeyEncoding::pkcs1_encrypted, 2},
  };
  const std::string passphrase = "input \"pass\" phrase";
  forbid_in_output(passphrase);
  std::string passphrase_file = dir.file("secrets/input.pass");
  // The file ends in a newline that is no part of the passphrase: pem_key and openssl get it
  // without one.
  write_file(passphrase_file, passphrase + "\n", 0600);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Chain chain = make_chain(c.length, c.key);
    CertRequest leaf;
    // Holds characters that RFC 2253 escapes, and a quote and backslashes that JSON then escapes
    // again.
    leaf.common_name = "a, \"quoted\" + <name>; \\ #1";
    leaf.key = c.key;
    // A chain of one has no certs[1], so the index is guarded and both issuer fields stay null.
    // For longer chains the issuer key must be the one that belongs to certs[1].
    leaf.issuer = c.length > 1 ? chain.certs[1].get() : nullptr;
    leaf.issuer_key = c.length > 1 ? rsa_key(2048, 10) : nullptr;
    leaf.not_before = time(nullptr) - 3600;
    leaf.not_after = time(nullptr) + 86400;
    // Replaces the leaf that make_chain produced, keeping the rest of the chain. It uses the same
    // key, as the verb refuses a key that does not match the leaf.
    chain.certs[0] = make_certificate(leaf);
    std::string key = dir.file("key.pem");
    std::string cert = dir.file("chain.pem");
    bool encrypted = c.encoding != KeyEncoding::pkcs8;
    write_file(key, pem_key(c.key, c.encoding, encrypted ? passphrase : ""), 0600);
    write_file(cert, chain.pem(), 0644);
    std::vector<std::string> args = {"--cert", cert, "--key", key};
    if (encrypted) {
      args.insert(args.end(), {"--input-password-file", passphrase_file});
    }
    result = fingerprints(args);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, from_openssl(key, encrypted ? passphrase : "", cert));
  }
}

TEST_F(FingerprintsTest, EachRefusalIsOneLine) {
  std::string other_key = dir.file("other.pem");
  // A readable key that is not the lineage's, so the comparison with the leaf is the step that
  // refuses it.
  write_file(other_key, pem_key(rsa_key(2048, 1), KeyEncoding::pkcs8), 0600);
  std::string encrypted = dir.file("encrypted.pem");
  write_file(encrypted, pem_key(rsa_key(2048, 2), KeyEncoding::pkcs8_encrypted, "right"), 0600);
  std::string right = dir.file("secrets/right.pass");
  write_file(right, "right\n", 0600);
  std::string wrong = dir.file("secrets/wrong.pass");
  write_file(wrong, "wrong\n", 0600);
  std::string shared = dir.file("secrets/shared.pass");
  // The same passphrase as in |right|; the file's mode, 0644 in place of 0600, is the difference
  // that gets it refused.
  write_file(shared, "right\n", 0644);
  std::string garbage = dir.file("garbage.pem");
  write_file(garbage, "no certificate here\n", 0644);
  const std::string &key = lineage.key;
  const std::string &chain = lineage.chain;
  const std::string kSeeHelp = "; the forms are in karnovelt-deploy --help";
  struct {
    std::vector<std::string> args;
    std::string line;  // after the prefix; '*' matches any text
  } cases[] = {
      {{"--key", other_key, "--cert", chain},
       other_key + ": does not match the chain's leaf certificate"},
      {{"--key", encrypted, "--cert", chain}, encrypted + ": cannot be read as a PEM private key"},
      {{"--key", encrypted, "--cert", chain, "--input-password-file", wrong},
       encrypted + ": cannot be read as a PEM private key with the passphrase given"},
      // The passphrase is right, but the key is not the leaf's.
      {{"--key", encrypted, "--cert", chain, "--input-password-file", right},
       encrypted + ": does not match the chain's leaf certificate"},
      {{"--key", encrypted, "--cert", chain, "--input-password-file", shared},
       shared + ": the password file is refused"},
      {{"--key", dir.file("none.pem"), "--cert", chain},
       dir.file("none.pem") + ": cannot be read as a PEM private key"},
      {{"--key", dir.path(), "--cert", chain},
       dir.path() + ": cannot be read as a PEM private key"},
      {{"--key", key, "--cert", dir.file("none.pem")},
       dir.file("none.pem") + ": No such file or directory"},
      {{"--key", key, "--cert", dir.path()}, dir.path() + ": not a regular file"},
      {{"--key", key, "--cert", garbage}, garbage + ": holds no certificate"},
      {{"--key", "privkey.pem", "--cert", chain}, "--key must be an absolute path"},
      {{"--key", key, "--cert", "fullchain.pem"}, "--cert must be an absolute path"},
      {{"--key", key, "--cert", chain, "--input-password-file", "p"},
       "--input-password-file must be an absolute path"},
      {{"--key", key, "--cert", "/d/\x01.pem"},
       "--cert must be a path of UTF-8 without control characters, not '/d/\\x01.pem'"},
      {{"--key", key}, "--cert is missing" + kSeeHelp},
      {{"--cert", chain}, "--key is missing" + kSeeHelp},
      {{"--key", key, "--cert", chain, "--key", key},
       "bad argument '--key': given twice" + kSeeHelp},
      {{"--key", key, "--cert", chain, "--label", "x"}, "bad argument '--label'" + kSeeHelp},
      {{"--key", key, "--cert"}, "bad argument '--cert': it needs a value" + kSeeHelp},
      {{"--key", "", "--cert", chain}, "--key must be an absolute path"},
  };
  for (const auto &c : cases) {
    std::string args;
    for (const std::string &arg : c.args) {
      // The joined text serves the trace only; the program gets the arguments as a list, so an
      // empty one stays an argument of its own.
      args += " " + arg;
    }
    SCOPED_TRACE(args);
    RunResult result = fingerprints(c.args);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, kPrefix + c.line + "\n");
  }

  // Without keyset-proof, the program says where it looked.
  std::string copy = dir.file("copy");
  // The copy gets an sbin directory and no libexec beside it, so keyset-proof is missing from both
  // places the message names.
  ASSERT_EQ(mkdir(copy.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((copy + "/sbin").c_str(), 0755), 0);
  shell("cp '" + installed("sbin/karnovelt-deploy") + "' '" + copy + "/sbin/'");
  RunRequest alone =
      request("sbin/karnovelt-deploy", {"--fingerprints", "--key", key, "--cert", chain});
  // The key and chain are the lineage's own and the rest of the request is the usual one, so the
  // program's new place is the sole reason for the refusal.
  alone.program = copy + "/sbin/karnovelt-deploy";
  RunResult result = run(alone);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out, "");
  // The directory in the message varies, so it is matched as a pattern. With flags 0 a '*' also
  // matches slashes and can stand for a path of any depth; a result of 0 means a match.
  EXPECT_EQ(fnmatch((kPrefix + "keyset-proof is neither at /*/libexec/karnovelt/keyset-proof nor "
                               "beside this program\n")
                        .c_str(),
                    result.err.c_str(), 0),
            0)
      << result.err;
}

}  // namespace
}  // namespace test
