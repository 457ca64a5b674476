// SPDX-License-Identifier: Apache-2.0
// The check of one keyset, from real keysets that karnovelt made with libcl:
// each change that a service's operator could meet, the state and the reason
// it gets, and that the check changes nothing.
#include <fcntl.h>
#include <fnmatch.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "check/check.h"
#include "fixtures.h"
#include "monitor_support.h"
#include "os/digest.h"
#include "os/fd.h"
#include "records/state_directory.h"
#include "records/unrecorded.h"
#include "run.h"

namespace {

// Exercises the keyset check against a throwaway service whose files, keyset and publication
// record are real. Lineage builds the service, a case alters something in it, and check runs
// check_keyset at a chosen time, so expiry can be tested without waiting. The reason is compared
// with a pattern whose {words} are filled in from that same Lineage. Further tests compare the
// directory before and after a check, and feed hand-made results to the ordering, text and JSON
// functions. Changing a Lineage helper therefore affects many cases at once.
constexpr time_t kDay = 86400;
// Ends in a full stop. Where another reason follows this line, the expected text has it without
// the stop, so those cases spell the sentence out and only cases that end with it use {failure}.
const char kFailureLine[] =
    "karnovelt: failed during protected password input; no private data is printed.";
const char kPublishedLine[] = "karnovelt-deploy: published";
const char kReloadFailedLine[] = "karnovelt-deploy: replaced, but reload exited with status 3";

// Lineage is one service's files in a scratch directory: a key, its chain,
// a password file, the keyset karnovelt made of them and the record of its
// publication.
class Lineage {
 public:
  // The order of steps matters. The certificates take their dates from issued, chain_pem signs
  // with ca, convert reads the three files from the directory, and attempt reads target and the
  // finished keyset. The last step records the publication, so a new Lineage checks as ok until
  // something is changed.
  Lineage() {
    issued = time(nullptr);
    not_after = issued + 30 * kDay;
    ca = make_ca();
    test::write_file(dir.file("privkey.pem"),
                     test::pem_key(test::rsa_key(2048), test::KeyEncoding::pkcs8));
    test::write_file(dir.file("fullchain.pem"), chain_pem(issued - 3600, not_after), 0644);
    test::write_file(dir.file("password"), "check password\n");
    test::forbid_in_output("check password");
    EXPECT_TRUE(convert("keyset.p15"));
    target.name = "svc";
    target.keyset = dir.file("keyset.p15");
    target.label = "service key";
    target.password_file = dir.file("password");
    target.library = LIBCL_DEFAULT_LIBRARY;
    attempt("karnovelt-deploy: published", true);
  }
  Lineage(const Lineage &) = delete;
  Lineage &operator=(const Lineage &) = delete;

  // The CA is valid from a day before issued to 400 days after, which covers the leaves made here,
  // the longest of which ends 90 days after issued. Its key comes from rsa_key(2048, 10), and
  // chain_pem asks for the signing key with the same arguments, so the two calls must yield the
  // same key.
  test::X509Ptr make_ca() {
    test::CertRequest request;
    request.common_name = "check ca";
    request.key = test::rsa_key(2048, 10);
    request.not_before = issued - kDay;
    request.not_after = issued + 400 * kDay;
    request.ca = true;
    return test::make_certificate(request);
  }
  // Returns the leaf first and then the CA, or the leaf alone when with_ca is false. The leaf's
  // key is requested as for privkey.pem, so a chain made later with other dates still belongs to
  // the key already on disk, and convert can use both.
  std::string chain_pem(time_t from, time_t to, bool with_ca = true) {
    test::CertRequest request;
    request.common_name = "svc.example.org";
    request.key = test::rsa_key(2048);
    request.issuer = ca.get();
    request.issuer_key = test::rsa_key(2048, 10);
    request.not_before = from;
    request.not_after = to;
    test::X509Ptr leaf = test::make_certificate(request);
    return test::pem_certificate(leaf.get()) + (with_ca ? test::pem_certificate(ca.get()) : "");
  }
  // convert makes |out| in the directory from the lineage's files.
  bool convert(const std::string &out) const {
    // The file names are relative and resolve against the scratch directory through cwd. The label
    // and password file match those the constructor puts in target; if they drifted apart, the
    // proof would fail in cases that expect ok.
    test::RunRequest request;
    request.args = {"--key",           "privkey.pem", "--cert",    "fullchain.pem",
                    "--out",           out,           "--label",   "service key",
                    "--password-file", "password",    "--library", LIBCL_TEST_PROFILE_LIBRARY};
    request.cwd = dir.path();
    request.env = {"LIBCL_TEST_ITERATIONS=1000"};
    test::RunResult result = test::run(request);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    // The failure is already reported above. The result is returned as well so that a caller can
    // stop, as republish_unrecorded does before it reads the keyset.
    return result.exit_status == 0;
  }
  // attempt records an attempt of the target's keyset now; a published one
  // with |reload|'s outcome.
  void attempt(const std::string &line, bool published,
               ReloadOutcome reload = ReloadOutcome::unknown) {
    Attempt made;
    made.name = target.name;
    made.keyset = target.keyset;
    made.label = target.label;
    made.key = dir.file("privkey.pem");
    made.cert = dir.file("fullchain.pem");
    // Incremented before use, so the constructor's publication gets 1772366401, which is
    // first_attempt, and the next attempt gets 1772366402. {published} thus keeps naming the first
    // publication while {attempt} names the latest attempt or mark.
    made.time = ++attempt_time;
    made.published = published;
    // A failed attempt carries no published files. The cases that fail after a publication rely on
    // the record still knowing the earlier one, for instance its expiry or its failed reload.
    if (published) {
      made.keyset_published = test::published_files(made.keyset, made.cert);
      made.keyset_published.reload = reload;
    }
    made.line = line;
    char err[512] = "";
    // ASSERT leaves only this function, which has to return void for it. The calling test goes on,
    // with the failure recorded.
    ASSERT_EQ(record_attempt(state.c_str(), made, err, sizeof(err)), 1) << err;
  }
  // The state directory is opened anew for each check, after the case has made its changes. The
  // caller passes now, so a check 30 days after issuance needs no waiting. Failing to open is an
  // EXPECT, because ASSERT cannot be used in a function that returns a value.
  CheckResult check(time_t now) {
    StateSource source;
    char err[512] = "";
    EXPECT_EQ(open_state_directory(state.c_str(), false, &source.dir_fd, err, sizeof(err)),
              FileStatus::ok)
        << err;
    CheckResult result;
    check_keyset(source, proof, target, now, &result);
    return result;
  }
  static std::string text(time_t when) {
    char out[kTimeTextSize];
    EXPECT_EQ(format_time(when, out), 1);
    return out;
  }
  // expand replaces each {word} of |reason| with what it stands for here.
  std::string expand(std::string reason) const {
    // Built at each call, because {attempt} follows attempt_time as attempts are added.
    // {renewed_from} must stay equal to the start date that renew_source gives its leaf, issued -
    // 600, and {not_after} is the expiry of the chain first deployed, not of a renewed one.
    const std::map<std::string, std::string> kWords = {{"{dir}", dir.path()},
                                                       {"{password}", dir.file("password")},
                                                       {"{cert}", dir.file("fullchain.pem")},
                                                       {"{not_after}", text(not_after)},
                                                       {"{published}", text(first_attempt)},
                                                       {"{attempt}", text(attempt_time)},
                                                       {"{renewed_from}", text(issued - 600)},
                                                       {"{failure}", kFailureLine},
                                                       {"{reload_failed}", kReloadFailedLine}};
    for (const auto &[word, value] : kWords) {
      // The search restarts at the beginning after a replacement, so a word may occur several
      // times. A value that contained its own word would never let this loop end.
      for (size_t at = reason.find(word); at != std::string::npos; at = reason.find(word)) {
        reason.replace(at, word.size(), value);
      }
    }
    return reason;
  }
  // republish_unrecorded converts the source's chain into the keyset again,
  // as a deployment that then could not write its record, and marks the
  // keyset so: with its own SHA-256 when |same|, else with another.
  void republish_unrecorded(bool same) {
    // The new keyset is built from whatever chain is at the source now, so a case that wants a
    // renewed keyset calls renew_source first. The record is left alone and still describes the
    // earlier keyset.
    unlink(target.keyset.c_str());
    ASSERT_TRUE(convert("keyset.p15"));
    std::string bytes = test::read_file(target.keyset);
    char digest[kSha256HexSize];
    ASSERT_EQ(sha256_hex(bytes.data(), bytes.size(), digest), 1);
    UniqueFd fd(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    char err[512] = "";
    // The mark lies beside the keyset, as .keyset.p15.unrecorded, and not in the state directory.
    // It takes the next attempt time, so {attempt} in an expected reason is the time of the mark.
    ASSERT_EQ(mark_unrecorded(
                  fd.get(), "keyset.p15",
                  {text(++attempt_time), same ? digest : test::hex64('0'), "svc.json: no room"},
                  err, sizeof(err)),
              1)
        << err;
  }
  // move_keyset makes the keyset's directory |sub|, of root's alone, and
  // publishes the keyset there.
  void move_keyset(const std::string &sub) {
    // The new directory belongs to the account that runs the test, so it is root's only when the
    // tests run as root. The cases that give files to uid 65534 need that privilege too.
    ASSERT_EQ(mkdir(dir.file(sub).c_str(), 0755), 0);
    std::string moved = dir.file(sub + "/keyset.p15");
    ASSERT_EQ(rename(target.keyset.c_str(), moved.c_str()), 0);
    // Set before attempt, which copies target.keyset into the record. With the old path recorded,
    // the check would answer that there is no record yet of this keyset.
    target.keyset = moved;
    attempt("karnovelt-deploy: published", true);
  }
  // The lineage's source chain renewed, with a leaf valid from 10 minutes ago.
  void renew_source() {
    // Only the source file changes: the keyset and its record still hold the old chain. The leaf
    // starts at issued - 600, later than the deployed leaf's issued - 3600, and that later start
    // is what makes it a renewal.
    test::write_file(dir.file("fullchain.pem"), chain_pem(issued - 600, issued + 90 * kDay), 0644);
  }

  // Declared first because state is initialized from it, and members are initialized in the order
  // of their declaration. It is also destroyed last, after everything that refers to paths inside
  // it.
  test::ScratchDir dir;
  std::string state = dir.file("state");
  time_t issued = 0;
  time_t not_after = 0;
  // Attempts are recorded a second apart from a fixed time on.
  time_t first_attempt = 1772366401;
  // One second before first_attempt, since attempt increments it before use. The two must be
  // changed together, or {published} would no longer match the constructor's record.
  time_t attempt_time = 1772366400;
  test::X509Ptr ca;
  CheckTarget target;
  // The path of the helper, then the message to report when there is no path to run. The case of a
  // helper that is not found sets them the other way round.
  ProofProgram proof{KEYSET_PROOF, ""};
};

// Stand-ins for keyset-proof, each a shell script in the lineage's
// directory that ends in |body|; KEYSET_PROOF runs the built helper with the
// arguments the check gave.
void stand_in_proof(Lineage *t, const std::string &body) {
  // The check runs whatever path is named here, so the script receives exactly the arguments meant
  // for the helper. Mode 0755 makes it executable.
  t->proof.path = t->dir.file("keyset-proof");
  test::write_file(t->proof.path, "#!/bin/sh\n" + body + "\n", 0755);
}
// Written to be extended on both sides: a case can put a variable setting or another command
// before it, or append further arguments, which then follow those the check passed.
const std::string kRealProof = std::string("exec ") + KEYSET_PROOF + " \"$@\"";

TEST(Check, StateAndReasonOfEachChange) {
  struct Case {
    const char *what;
    std::function<void(Lineage *)> change;
    time_t later;  // seconds after issuance that the check runs
    KeysetState state;
    const char *reason;  // with {words}; '*' matches any text
  };
  // The first rows fix the edges of the expiry rule. Days left are rounded down: at 16 * kDay - 1,
  // 14 days and a second remain and the state is still ok; a second later exactly 14 days remain
  // and it is a warning. At 20 * kDay + 1 there are 9 days and 86399 seconds left, printed as 9.
  // At 30 * kDay nothing is left, which already counts as expired.
  const Case kCases[] = {
      {"as published", [](Lineage *) {}, 0, KeysetState::ok,
       "published at {published}; expires at {not_after}, in 30 days"},
      {"a second short of warn_days", [](Lineage *) {}, 16 * kDay - 1, KeysetState::ok,
       "published at {published}; expires at {not_after}, in 14 days"},
      {"warn_days from expiry", [](Lineage *) {}, 16 * kDay, KeysetState::warning,
       "expires at {not_after}, in 14 days (warn_days 14)"},
      {"within warn_days", [](Lineage *) {}, 20 * kDay + 1, KeysetState::warning,
       "expires at {not_after}, in 9 days (warn_days 14)"},
      {"a warn_days of its own", [](Lineage *t) { t->target.warn_days = 31; }, 0,
       KeysetState::warning, "expires at {not_after}, in 30 days (warn_days 31)"},
      {"expired", [](Lineage *) {}, 30 * kDay, KeysetState::critical, "expired at {not_after}"},
      {"keyset removed", [](Lineage *t) { unlink(t->target.keyset.c_str()); }, 0,
       KeysetState::critical, "keyset missing"},
      {"keyset made a link",
       [](Lineage *t) {
         // The link leads to the intact keyset, so its bytes are still those recorded. Only the
         // kind of file at the name can cause the refusal.
         rename(t->target.keyset.c_str(), t->dir.file("real.p15").c_str());
         symlink(t->dir.file("real.p15").c_str(), t->target.keyset.c_str());
       },
       0, KeysetState::critical, "keyset is not a regular file"},
      {"keyset rebuilt by hand from the same files",
       [](Lineage *t) {
         // The rebuilt keyset opens with the same label and password, so the reason stops after
         // the change. When the keyset is overwritten with text instead, the failure to open is
         // added to it.
         unlink(t->target.keyset.c_str());
         t->convert("keyset.p15");
       },
       0, KeysetState::critical, "changed outside karnovelt-deploy"},
      {"keyset overwritten", [](Lineage *t) { test::write_file(t->target.keyset, "not a keyset"); },
       0, KeysetState::critical, "changed outside karnovelt-deploy; does not open: *"},
      {"password file readable by others",
       [](Lineage *t) { chmod(t->dir.file("password").c_str(), 0644); }, 0, KeysetState::critical,
       "does not open: {password}: the password file is refused"},
      {"another password",
       [](Lineage *t) { test::write_file(t->dir.file("password"), "another password\n"); }, 0,
       KeysetState::critical,
       "does not open: no private key under its label opens with its password"},
      {"another label", [](Lineage *t) { t->target.label = "other key"; }, 0, KeysetState::critical,
       "does not open: no private key under its label opens with its password"},
      // The library is held to the deployment's rule, in the deployment's words.
      {"a library that is not there",
       [](Lineage *t) { t->target.library = t->dir.file("libcl.so"); }, 0, KeysetState::critical,
       "does not open: {dir}/libcl.so: cannot be opened (No such file or directory)"},
      {"a library that is a FIFO, never waited for",
       [](Lineage *t) {
         // Opening a FIFO for reading normally blocks until a writer comes, and none does here. A
         // check that opened it that way would hang the test instead of failing it.
         ASSERT_EQ(mkfifo(t->dir.file("libcl.so").c_str(), 0755), 0);
         t->target.library = t->dir.file("libcl.so");
       },
       0, KeysetState::critical, "does not open: {dir}/libcl.so: refused: not a regular file"},
      {"a library behind another account's link",
       [](Lineage *t) {
         ASSERT_EQ(symlink(LIBCL_DEFAULT_LIBRARY, t->dir.file("libcl.so").c_str()), 0);
         // lchown changes the link itself. chown would follow it and give away the installed
         // library that it points to.
         ASSERT_EQ(lchown(t->dir.file("libcl.so").c_str(), 65534, 65534), 0);
         t->target.library = t->dir.file("libcl.so");
       },
       0, KeysetState::critical,
       "does not open: {dir}/libcl.so: refused: owned by uid 65534; it must be owned by root"},
      {"a library that is no shared object",
       [](Lineage *t) {
         // A regular file with mode 0755 meets the rules on ownership and mode when root runs the
         // test, so the refusal has to come from loading it.
         test::write_file(t->dir.file("libcl.so"), "not a library", 0755);
         t->target.library = t->dir.file("libcl.so");
       },
       0, KeysetState::critical, "does not open: cryptlib cannot be loaded"},
      {"a library that others may write",
       [](Lineage *t) {
         // The content is a copy of the real library, which leaves the group's write permission in
         // 0775 as the only ground for refusal.
         test::write_file(t->dir.file("libcl.so"), test::read_file(LIBCL_DEFAULT_LIBRARY), 0775);
         t->target.library = t->dir.file("libcl.so");
       },
       0, KeysetState::critical, "does not open: *libcl.so: refused: mode 0775 *"},
      {"a library of another release",
       [](Lineage *t) {
         // keyset-proof gets an empty environment: the setting reaches the
         // library through a stand-in that runs it.
         stand_in_proof(t, "LIBCL_TEST_VERSION=3.4.7 " + kRealProof);
         t->target.library = LIBCL_TEST_PROFILE_LIBRARY;
       },
       0, KeysetState::critical, "does not open: cryptlib is not release 3.4.5 or 3.4.9"},
      {"the keyset replaced while it is proved",
       [](Lineage *t) {
         // The file proved is the file hashed, not what its name holds later.
         t->convert("good.p15");
         test::write_file(t->target.keyset, "not a keyset");
         stand_in_proof(t, "/bin/mv '" + t->dir.file("good.p15") + "' '" + t->target.keyset +
                               "' && " + kRealProof);
       },
       0, KeysetState::critical,
       "changed outside karnovelt-deploy; does not open: cryptlib cannot open it"},
      {"keyset-proof not found",
       [](Lineage *t) {
         // From here to the helper that fails with another line, the proof itself could not be
         // carried out. That says nothing about the keyset, so the state is unknown and not
         // critical, and the wording is "cannot be proved to open" instead of "does not open".
         // Output that is not the helper's own line is left out of the reason, which then gives
         // just the exit status.
         t->proof = {"",
                     "keyset-proof is neither at /nowhere/keyset-proof nor beside this program"};
       },
       0, KeysetState::unknown,
       "cannot be proved to open: keyset-proof is neither at /nowhere/keyset-proof nor beside "
       "this program"},
      {"keyset-proof that cannot be run", [](Lineage *t) { t->proof.path = t->dir.file("none"); },
       0, KeysetState::unknown,
       "cannot be proved to open: cannot run {dir}/none (No such file or directory)"},
      {"keyset-proof that could not try",
       [](Lineage *t) { stand_in_proof(t, kRealProof + " --extra word"); }, 0, KeysetState::unknown,
       "cannot be proved to open: bad arguments; the forms are keyset-proof --keyset FILE *"},
      {"keyset-proof ended by a signal", [](Lineage *t) { stand_in_proof(t, "kill -SEGV $$"); }, 0,
       KeysetState::unknown, "cannot be proved to open: keyset-proof was ended by SIGSEGV"},
      {"keyset-proof failing without a word", [](Lineage *t) { stand_in_proof(t, "exit 1"); }, 0,
       KeysetState::unknown,
       "cannot be proved to open: keyset-proof exited with status 1 without a word"},
      {"keyset-proof failing with another line",
       [](Lineage *t) { stand_in_proof(t, "echo 'not its line' >&2; exit 1"); }, 0,
       KeysetState::unknown, "cannot be proved to open: keyset-proof exited with status 1"},
      {"renewed at the source", [](Lineage *t) { t->renew_source(); }, 0, KeysetState::critical,
       "renewed but not deployed: the source holds a certificate valid from {renewed_from}"},
      {"another chain at the source",
       [](Lineage *t) {
         // This leaf starts at issued - 7200, before the deployed leaf's issued - 3600. The chain
         // is different but not newer, so the reason speaks of a difference and not of a renewal.
         test::write_file(t->dir.file("fullchain.pem"),
                          t->chain_pem(t->issued - 7200, t->not_after, false), 0644);
       },
       0, KeysetState::critical, "the source chain differs from the deployed chain"},
      {"the source gone", [](Lineage *t) { unlink(t->dir.file("fullchain.pem").c_str()); }, 0,
       KeysetState::ok, "published at {published}; expires at {not_after}, in 30 days"},
      {"the source unreadable",
       [](Lineage *t) { test::write_file(t->dir.file("fullchain.pem"), "garbage\n"); }, 0,
       KeysetState::unknown, "the source chain cannot be read: {cert}: holds no certificate"},
      {"a failed renewal",
       [](Lineage *t) {
         t->renew_source();
         t->attempt(kFailureLine, false);
       },
       0, KeysetState::critical,
       "renewed but not deployed: the source holds a certificate valid from {renewed_from}; "
       "last attempt failed at {attempt}: {failure}"},
      {"a renewal that failed on a password file others may read",
       [](Lineage *t) {
         // Three findings hold at once and all are reported, joined by "; ": the renewal first,
         // then the failed attempt, then the keyset that does not open. The pattern fixes this
         // order.
         t->renew_source();
         t->attempt(kFailureLine, false);
         chmod(t->dir.file("password").c_str(), 0644);
       },
       0, KeysetState::critical,
       "renewed but not deployed: the source holds a certificate valid from {renewed_from}; "
       "last attempt failed at {attempt}: karnovelt: failed during protected password input; no "
       "private data is printed; does not open: {password}: the password file is refused"},
      {"a failed attempt close to expiry", [](Lineage *t) { t->attempt(kFailureLine, false); },
       20 * kDay + 1, KeysetState::critical,
       "last attempt failed at {attempt}: karnovelt: failed during protected password input; no "
       "private data is printed; expires at {not_after}, in 9 days (warn_days 14)"},
      {"a reload done", [](Lineage *t) { t->attempt(kPublishedLine, true, ReloadOutcome::done); },
       0, KeysetState::ok, "published at {attempt}; expires at {not_after}, in 30 days"},
      {"a reload that failed",
       [](Lineage *t) { t->attempt(kReloadFailedLine, true, ReloadOutcome::failed); }, 0,
       KeysetState::critical, "published, reload failed: {reload_failed}"},
      {"a reload that did not finish",
       [](Lineage *t) { t->attempt(kPublishedLine, true, ReloadOutcome::pending); }, 0,
       KeysetState::critical, "published, reload not finished"},
      {"a failed attempt after a failed reload",
       [](Lineage *t) {
         // A later failed attempt must not hide that the service never reloaded the published
         // keyset. The reload is then reported without its line, unlike in the case where the
         // failed reload is itself the last attempt.
         t->attempt(kReloadFailedLine, true, ReloadOutcome::failed);
         t->attempt(kFailureLine, false);
       },
       0, KeysetState::critical,
       "last attempt failed at {attempt}: karnovelt: failed during protected password input; no "
       "private data is printed; published, reload failed"},
      {"a renewal published without its record",
       [](Lineage *t) {
         // The keyset no longer matches its record, but the mark carries its SHA-256 and so
         // accounts for it. Neither a change from outside nor an undeployed renewal is reported,
         // only the record that could not be written.
         t->renew_source();
         t->republish_unrecorded(true);
       },
       0, KeysetState::critical,
       "published at {attempt}, but its record could not be written: svc.json: no room"},
      {"a mark that others may write",
       [](Lineage *t) {
         t->renew_source();
         t->republish_unrecorded(true);
         // The mark's digest is still right, but with mode 0666 anyone could have written it. It
         // is disregarded, and the keyset is judged by its old record alone.
         chmod(t->dir.file(".keyset.p15.unrecorded").c_str(), 0666);
       },
       0, KeysetState::critical, "changed outside karnovelt-deploy; renewed but not deployed: *"},
      {"a keyset so marked that changed after",
       [](Lineage *t) {
         // The mark names another digest, so it does not vouch for the bytes now in place. The
         // outcome is the same as with a mark that is disregarded for its mode.
         t->renew_source();
         t->republish_unrecorded(false);
       },
       0, KeysetState::critical, "changed outside karnovelt-deploy; renewed but not deployed: *"},
      // Every later deployment refuses such a directory, and any account
      // could replace the keyset in it.
      {"the keyset's directory made writable by all",
       [](Lineage *t) {
         // The move and its publication come first, so the record names the new path and the
         // directory's mode is the only thing wrong when the check runs.
         t->move_keyset("svc");
         ASSERT_EQ(chmod(t->dir.file("svc").c_str(), 0777), 0);
       },
       0, KeysetState::critical,
       "its directory is refused: {dir}/svc: refused: mode 0777 lets group or others write it"},
      {"the keyset's directory given to another account",
       [](Lineage *t) {
         t->move_keyset("svc");
         ASSERT_EQ(chown(t->dir.file("svc").c_str(), 65534, 65534), 0);
       },
       0, KeysetState::critical,
       "its directory is refused: {dir}/svc: refused: owned by uid 65534; it must be owned by "
       "root"},
      {"the keyset's directory behind another account's link",
       [](Lineage *t) {
         t->move_keyset("real");
         ASSERT_EQ(symlink(t->dir.file("real").c_str(), t->dir.file("svc").c_str()), 0);
         ASSERT_EQ(lchown(t->dir.file("svc").c_str(), 65534, 65534), 0);
         // The path now runs through the link, so it has to be published again under that name for
         // the record to match. The directory behind the link is in order; the refusal is for the
         // link's owner.
         t->target.keyset = t->dir.file("svc/keyset.p15");
         t->attempt("karnovelt-deploy: published", true);
       },
       0, KeysetState::critical,
       "its directory is refused: {dir}/svc: refused: owned by uid 65534; it must be owned by "
       "root"},
      {"no record", [](Lineage *t) { unlink((t->state + "/svc.json").c_str()); }, 0,
       KeysetState::unknown, "no record yet"},
      {"a damaged record", [](Lineage *t) { test::write_file(t->state + "/svc.json", ""); }, 0,
       KeysetState::unknown,
       "the record cannot be read: svc.json: byte 0: syntax error while parsing value - unexpected "
       "end of input; expected '[', '{', or a literal"},
      {"a record of another keyset",
       [](Lineage *t) { t->target.keyset = t->dir.file("moved.p15"); }, 0, KeysetState::unknown,
       "no record yet of this keyset (the record is of {dir}/keyset.p15)"},
      {"never published",
       [](Lineage *t) {
         // The record is removed before the failed attempt is written. Otherwise the constructor's
         // publication would still be known and the keyset would not count as never published.
         unlink((t->state + "/svc.json").c_str());
         t->attempt(kFailureLine, false);
       },
       0, KeysetState::critical, "never published; last attempt failed at {attempt}: {failure}"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    // A new Lineage for each case keeps one case's changes from reaching the next. ASSERT inside a
    // change ends only that function, so the check below still runs after a failed set-up.
    Lineage lineage;
    c.change(&lineage);
    CheckResult result = lineage.check(lineage.issued + c.later);
    EXPECT_EQ(result.state, c.state) << state_name(result.state) << ": " << result.reason;
    std::string expected = lineage.expand(c.reason);
    // The expected text is the pattern, and 0 means that it matches. The whole reason must match,
    // so an additional finding fails the case unless a '*' covers it; with no flags set, '*' also
    // matches slashes. The lone '[' in the damaged record's text has no closing bracket and stands
    // for itself.
    EXPECT_EQ(fnmatch(expected.c_str(), result.reason.c_str(), 0), 0)
        << result.reason << "\nexpected " << expected;
    EXPECT_EQ(result.name, "svc");
    EXPECT_EQ(result.keyset, lineage.target.keyset);
  }
}

// tree returns every file under |root| with its content, mode and times of
// change.
std::map<std::string, std::string> tree(const std::string &root) {
  std::map<std::string, std::string> files;
  std::vector<std::string> names;
  test::ScratchDir::list(root, &names);
  for (const std::string &name : names) {
    std::string path = root;
    path += "/";
    path += name;
    struct stat status = {};
    // lstat describes a link itself and does not follow it, so links are neither descended into
    // nor read below.
    lstat(path.c_str(), &status);
    std::string meta = std::to_string(status.st_mode);
    // Access times are left out, because reading a file may change them and the check has to read.
    // The change time also reveals a chmod, or a write whose modification time was set back
    // afterwards. Nanoseconds are kept so that a change within the same second shows.
    for (const struct timespec &when : {status.st_mtim, status.st_ctim}) {
      meta += " " + std::to_string(when.tv_sec);
      meta += "." + std::to_string(when.tv_nsec);
    }
    if (S_ISDIR(status.st_mode)) {
      for (const auto &[inner, value] : tree(path)) {
        // The inner name is appended to the directory's, so svc.json inside state gets the key
        // state/svc.json and equal names in different directories stay apart.
        files[name + "/" += inner] = value;
      }
    } else if (S_ISREG(status.st_mode)) {
      meta += " " + test::read_file(path);
    }
    // Directories get an entry of their own. A file created and removed again during the check is
    // absent from both listings, but it alters its directory's times.
    files[name] = meta;
  }
  return files;
}

// Runs once where the check finds nothing wrong and once where it reports a renewal and a failed
// attempt. The snapshot is taken after the set-up and covers the state directory too, which lies
// inside the scratch directory.
TEST(Check, ChangesNothing) {
  for (bool failed : {false, true}) {
    SCOPED_TRACE(failed ? "after a failed attempt" : "after a publication");
    Lineage lineage;
    if (failed) {
      lineage.renew_source();
      lineage.attempt(kFailureLine, false);
    }
    auto before = tree(lineage.dir.path());
    CheckResult result = lineage.check(lineage.issued);
    EXPECT_EQ(result.state, failed ? KeysetState::critical : KeysetState::ok) << result.reason;
    EXPECT_EQ(tree(lineage.dir.path()), before);
  }
}

// Leaves has_record as CheckResult sets it; a test that needs a record adds one itself.
CheckResult result_of(const std::string &name, KeysetState state) {
  CheckResult result;
  result.name = name;
  result.keyset = "/srv/" + name + ".p15";
  result.state = state;
  result.reason = "reason of " + name;
  return result;
}

// The order of severity is critical, unknown, warning, ok, which is not the order of the enum's
// numbers. Unknown is 3 and critical 2, yet critical wins, so taking the largest number would be
// wrong. Equal states are sorted by name: b critical, c unknown and a critical give "a b c". With
// no results the worst state is ok.
TEST(Check, TheWorstKeysetDecidesAndComesFirst) {
  using S = KeysetState;
  struct Case {
    std::vector<std::pair<const char *, S>> results;
    S worst;
    const char *order;
  };
  const Case kCases[] = {
      {{}, S::ok, ""},
      {{{"b", S::ok}, {"a", S::ok}}, S::ok, "a b"},
      {{{"ok", S::ok}, {"warn", S::warning}}, S::warning, "warn ok"},
      {{{"warn", S::warning}, {"unknown", S::unknown}, {"ok", S::ok}},
       S::unknown,
       "unknown warn ok"},
      {{{"unknown", S::unknown}, {"critical", S::critical}, {"warn", S::warning}},
       S::critical,
       "critical unknown warn"},
      {{{"b", S::critical}, {"c", S::unknown}, {"a", S::critical}}, S::critical, "a b c"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.order);
    std::vector<CheckResult> results;
    for (const auto &[name, state] : c.results) {
      results.push_back(result_of(name, state));
    }
    EXPECT_EQ(worst_state(results), c.worst);
    sort_worst_first(&results);
    std::string order;
    for (const CheckResult &result : results) {
      order += (order.empty() ? "" : " ") + result.name;
    }
    EXPECT_EQ(order, c.order);
  }
  // These values appear as the state number in the JSON, so renumbering the enum would change the
  // output.
  EXPECT_EQ(static_cast<int>(S::warning), 1);
  EXPECT_EQ(static_cast<int>(S::critical), 2);
  EXPECT_EQ(static_cast<int>(S::unknown), 3);
}

TEST(Check, PrintsOneLineOrOneJsonElementEach) {
  CheckResult published = result_of("www", KeysetState::critical);
  published.has_record = true;
  published.record = test::sample_record();
  published.reason = "renewed but not deployed";
  CheckResult refused;
  // A refused configuration has no keyset or record to show. Its text line leaves the keyset out,
  // and its JSON element keeps the same members with null in them, so readers find the same names
  // in both kinds of element.
  refused_configuration("bad.d/x", "bad.d/x.conf: line 2: keyset must be an absolute path",
                        &refused);
  EXPECT_EQ(check_line(published), "CRITICAL www /srv/www.p15: renewed but not deployed\n");
  EXPECT_EQ(check_line(refused),
            "UNKNOWN bad.d/x: configuration refused: bad.d/x.conf: line 2: keyset must be an "
            "absolute path\n");
  // record_json ends in a closing brace and a newline. Dropping those two characters leaves the
  // object open, so that the state and the reason can follow as further members of it.
  std::string record = record_json(published.record);
  EXPECT_EQ(check_json({published, refused}),
            "[\n" + record.substr(0, record.size() - 2) +
                ",\"state\":2,\"reason\":\"renewed but not deployed\"},\n"
                "{\"name\":\"bad.d/x\",\"keyset\":null,\"label\":null,\"key\":null,"
                "\"cert\":null,\"attempt\":null,\"published\":null,\"state\":3,"
                "\"reason\":\"configuration refused: bad.d/x.conf: line 2: keyset must be an "
                "absolute path\"}\n]\n");
  // An empty list still prints as a valid, empty JSON array.
  EXPECT_EQ(check_json({}), "[\n]\n");
}

// Takes the stored report apart into results and prints them again; the output must equal the
// stored text exactly. This catches a changed order of members, spacing or line break that a
// comparison of parsed JSON would miss.
TEST(Check, WritesTheEarlierReleasesJsonByteForByte) {
  // Each element of that release's report is a record's members, then the
  // state and the reason it gave.
  std::string expected = test::earlier_release_file("check.json");
  std::vector<CheckResult> results;
  for (size_t element = expected.find("\n{"); element != std::string::npos;
       element = expected.find("\n{", element + 1)) {
    size_t state = expected.find(",\"state\":", element);
    // Keeps the text from the opening brace up to the comma before the state, then closes the
    // object again. That gives parse_record a record in the form that record_json writes.
    std::string text = expected.substr(element + 1, state - element - 1) + "}\n";
    CheckResult result;
    result.has_record = true;
    char err[256] = "";
    ASSERT_EQ(parse_record(text.data(), text.size(), &result.record, err, sizeof(err)), 1) << err;
    result.name = result.record.name;
    result.keyset = result.record.keyset;
    state += strlen(",\"state\":");
    // The state is a single digit at this position, so '2' - '0' gives 2, which is critical.
    result.state = static_cast<KeysetState>(expected[state] - '0');
    // The N stands for the state's digit. The sum skips that digit and the text up to the reason's
    // opening quote, 12 characters in all.
    size_t reason = state + strlen("N,\"reason\":\"");
    // The reason is copied as it stands in the file, up to the first quote followed by a brace,
    // without undoing JSON escapes.
    result.reason = expected.substr(reason, expected.find("\"}", reason) - reason);
    results.push_back(result);
  }
  // Stops here if the elements were not found, because the lines below index the vector and an
  // empty one would make them read out of bounds.
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].state, KeysetState::critical);
  EXPECT_EQ(results[1].state, KeysetState::ok);
  EXPECT_EQ(check_json(results), expected);
}

}  // namespace
