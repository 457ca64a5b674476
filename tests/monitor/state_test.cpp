// SPDX-License-Identifier: Apache-2.0
// Records on disk: the state directory's making and its refusals, where each
// record goes, what a failed attempt keeps, and replacement that no reader
// ever sees half done.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "check/metrics.h"
#include "fixtures.h"
#include "monitor_support.h"
#include "publish/replace.h"
#include "records/state_directory.h"
#include "run.h"

namespace {

using test::sample_record;

// UmaskGuard sets a umask for one test and restores the old one.
class UmaskGuard {
 public:
  // umask() sets the new mask and returns the old one in a single call. The mask belongs to the
  // whole process, so without the restore later tests would create their files under it.
  explicit UmaskGuard(mode_t value) : previous_(umask(value)) {}
  ~UmaskGuard() { umask(previous_); }
  UmaskGuard(const UmaskGuard &) = delete;
  UmaskGuard &operator=(const UmaskGuard &) = delete;

 private:
  mode_t previous_;
};

// lstat looks at the name itself, so a symbolic link there would be seen as a link. After a
// failure the status is all zeros, and checks of type and mode fail as well.
struct stat status_of(const std::string &path) {
  struct stat status = {};
  EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
  return status;
}

// A mask of 077 would cut a plain mkdir of 0755 to 0700 and a record of 0644 to 0600, and monitors
// that are not root could not read them. The owner checks expect uid 0, so the test has to run as
// root.
TEST(StateDirectory, IsMadeReadableByMonitorsWhateverTheUmask) {
  UmaskGuard guard(077);
  test::ScratchDir dir;
  std::string state = dir.file("var/lib/karnovelt/deploy");
  int fd = -1;
  char err[512] = "";
  EXPECT_EQ(open_state_directory(state.c_str(), false, &fd, err, sizeof(err)), FileStatus::missing);
  // Creates the four missing levels, each with mode 0755, and hands back a descriptor that the
  // test closes.
  ASSERT_EQ(open_state_directory(state.c_str(), true, &fd, err, sizeof(err)), FileStatus::ok)
      << err;
  for (const char *made : {"var", "var/lib", "var/lib/karnovelt", "var/lib/karnovelt/deploy"}) {
    SCOPED_TRACE(made);
    struct stat status = status_of(dir.file(made));
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0755u);
    EXPECT_EQ(status.st_uid, 0u);
  }
  DeployRecord record = sample_record();
  record.name = "www.d/backup";
  ASSERT_EQ(write_record(fd, record, err, sizeof(err)), 1) << err;
  record.name = "www";
  ASSERT_EQ(write_record(fd, record, err, sizeof(err)), 1) << err;
  close(fd);
  EXPECT_EQ(status_of(state + "/www.d").st_mode & 07777, 0755u);
  for (const char *file : {"www.json", "www.d/backup.json"}) {
    SCOPED_TRACE(file);
    struct stat status = status_of(state + "/" + file);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    EXPECT_EQ(status.st_uid, 0u);
    EXPECT_EQ(status.st_nlink, 1u);
  }
  // The listing would show a temporary name left over from writing, so each directory must hold
  // its records alone.
  std::vector<std::string> names;
  test::ScratchDir::list(state, &names);
  EXPECT_EQ(names, (std::vector<std::string>{"www.d", "www.json"}));
  test::ScratchDir::list(state + "/www.d", &names);
  EXPECT_EQ(names, (std::vector<std::string>{"backup.json"}));
}

// Each case starts from a sound lib/deploy, spoils one property and expects refusal, not repair,
// with create false and true alike. Whoever can write a directory on the path, or owns one, can
// put something else in its place, so the levels above count as much as the last. Giving files to
// uid 65534 takes root's privileges.
TEST(StateDirectory, RefusesWhatAnotherAccountCouldChange) {
  struct Case {
    const char *what;
    void (*spoil)(const std::string &state);
    const char *fault;
  };
  // The sticky bit stops others from removing files they do not own, but not from creating new
  // ones, so mode 01777 is refused too.
  const Case kCases[] = {
      {"a group-writable state directory",
       [](const std::string &state) { ASSERT_EQ(chmod(state.c_str(), 0775), 0); },
       "lets group or others write it"},
      {"a state directory of another account",
       [](const std::string &state) { ASSERT_EQ(chown(state.c_str(), 65534, 65534), 0); },
       "owned by uid 65534"},
      {"a directory above that others may write",
       [](const std::string &state) {
         ASSERT_EQ(chmod((state.substr(0, state.rfind('/'))).c_str(), 0777), 0);
       },
       "lets group or others write it"},
      {"a sticky directory that all may write",
       [](const std::string &state) { ASSERT_EQ(chmod(state.c_str(), 01777), 0); },
       "writable by no other"},
      // The link resolves to a directory of root's alone, but whoever owns
      // the link can point it elsewhere at any time.
      {"a link above that another account made",
       [](const std::string &state) {
         // Turns lib into a link to a directory beside it: .../lib becomes .../real and lib points
         // there, so the state path still resolves. lchown changes the owner of the link, where
         // chown would follow it and change the target.
         std::string lib = state.substr(0, state.rfind('/'));
         std::string real = lib.substr(0, lib.rfind('/')) + "/real";
         ASSERT_EQ(rename(lib.c_str(), real.c_str()), 0);
         ASSERT_EQ(symlink(real.c_str(), lib.c_str()), 0);
         ASSERT_EQ(lchown(lib.c_str(), 65534, 65534), 0);
       },
       "lib: refused: owned by uid 65534; it must be owned by root"},
      {"a relative path", [](const std::string &) {}, "must be an absolute path"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    test::ScratchDir dir;
    ASSERT_EQ(mkdir(dir.file("lib").c_str(), 0755), 0);
    std::string state = dir.file("lib/deploy");
    ASSERT_EQ(mkdir(state.c_str(), 0755), 0);
    c.spoil(state);
    // The label picks the path here, so this text must stay the same as the one in the table.
    std::string path = std::string(c.what) == "a relative path" ? "lib/deploy" : state;
    for (bool create : {false, true}) {
      int fd = -1;
      char err[512] = "";
      EXPECT_EQ(open_state_directory(path.c_str(), create, &fd, err, sizeof(err)),
                FileStatus::refused);
      EXPECT_NE(std::string(err).find(c.fault), std::string::npos) << err;
    }
  }
  // A NAME.d that another account owns is refused too.
  test::ScratchDir dir;
  int fd = -1;
  char err[512] = "";
  ASSERT_EQ(open_state_directory(dir.path().c_str(), false, &fd, err, sizeof(err)), FileStatus::ok);
  ASSERT_EQ(mkdir(dir.file("www.d").c_str(), 0755), 0);
  ASSERT_EQ(chown(dir.file("www.d").c_str(), 65534, 65534), 0);
  DeployRecord record = sample_record();
  record.name = "www.d/backup";
  EXPECT_EQ(write_record(fd, record, err, sizeof(err)), 0);
  EXPECT_STREQ(err, "www.d: refused: it must be owned by uid 0 and writable by no other");
  EXPECT_EQ(read_record(fd, record.name, &record, err, sizeof(err)), FileStatus::refused);
  close(fd);
}

TEST(StateDirectory, ReadsBackWhatItWroteAndNothingElse) {
  test::ScratchDir dir;
  int fd = -1;
  char err[512] = "";
  ASSERT_EQ(open_state_directory(dir.path().c_str(), false, &fd, err, sizeof(err)), FileStatus::ok);
  DeployRecord read;
  EXPECT_EQ(read_record(fd, "www", &read, err, sizeof(err)), FileStatus::missing);
  EXPECT_EQ(read_record(fd, "www.d/x", &read, err, sizeof(err)), FileStatus::missing);
  EXPECT_EQ(read_record(fd, "../www", &read, err, sizeof(err)), FileStatus::refused);
  ASSERT_EQ(write_record(fd, sample_record(), err, sizeof(err)), 1) << err;
  ASSERT_EQ(read_record(fd, "www", &read, err, sizeof(err)), FileStatus::ok) << err;
  EXPECT_EQ(record_json(read), record_json(sample_record()));

  // The text has 8 bytes, 0 to 7, so the parser meets the end of input at byte 8.
  test::write_file(dir.file("broken.json"), "{\"name\":", 0644);
  EXPECT_EQ(read_record(fd, "broken", &read, err, sizeof(err)), FileStatus::refused);
  EXPECT_STREQ(err,
               "broken.json: byte 8: syntax error while parsing value - unexpected end of input; "
               "expected '[', '{', or a literal");
  ASSERT_EQ(symlink("www.json", dir.file("linked.json").c_str()), 0);
  EXPECT_EQ(read_record(fd, "linked", &read, err, sizeof(err)), FileStatus::refused);
  // One byte over the limit. The message is about size and not syntax, so the length is judged
  // before the spaces are parsed.
  test::write_file(dir.file("huge.json"), std::string(kMaxRecordLen + 1, ' '), 0644);
  EXPECT_EQ(read_record(fd, "huge", &read, err, sizeof(err)), FileStatus::refused);
  EXPECT_STREQ(err, "huge.json: too large");
  close(fd);
}

// The directory stays sound and only the record file is altered after it was written, so the
// refusal comes from the file's own checks. A second link counts because the same file can then
// also be reached by a name elsewhere.
TEST(StateDirectory, ReadsOnlyRecordsThatNoOtherAccountCouldHaveWritten) {
  struct Case {
    const char *what;
    void (*spoil)(const std::string &record);
  };
  const Case kCases[] = {
      {"another account's",
       [](const std::string &record) { ASSERT_EQ(chown(record.c_str(), 65534, 65534), 0); }},
      {"writable by all",
       [](const std::string &record) { ASSERT_EQ(chmod(record.c_str(), 0666), 0); }},
      {"writable by its group",
       [](const std::string &record) { ASSERT_EQ(chmod(record.c_str(), 0664), 0); }},
      {"a second link elsewhere",
       [](const std::string &record) {
         ASSERT_EQ(link(record.c_str(), (record + ".kept").c_str()), 0);
       }},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    test::ScratchDir dir;
    int fd = -1;
    char err[512] = "";
    ASSERT_EQ(open_state_directory(dir.path().c_str(), false, &fd, err, sizeof(err)),
              FileStatus::ok)
        << err;
    for (const char *name : {"www", "www.d/backup"}) {
      SCOPED_TRACE(name);
      DeployRecord record = sample_record();
      record.name = name;
      ASSERT_EQ(write_record(fd, record, err, sizeof(err)), 1) << err;
      std::string file = std::string(name) + ".json";
      c.spoil(dir.file(file));
      DeployRecord read;
      EXPECT_EQ(read_record(fd, name, &read, err, sizeof(err)), FileStatus::refused);
      EXPECT_EQ(std::string(err), file.substr(file.find('/') + 1) +
                                      ": refused: not a file of one link, owned by uid 0, that "
                                      "only its owner may write");
    }
    close(fd);
  }
}

// RecordAttempt has a lineage's files in a scratch directory.
class RecordAttempt : public ::testing::Test {
 protected:
  // The keyset is plain text, as it is only hashed; the chain must be real certificates, as it is
  // summarised. No file is made for the key, so a test that passes shows that recording needs its
  // path alone.
  void SetUp() override {
    test::write_file(dir.file("keyset.p15"), "first keyset", 0600);
    test::write_file(dir.file("fullchain.pem"), test::make_chain(2, test::rsa_key(2048)).pem(),
                     0644);
    attempt.name = "www";
    attempt.keyset = dir.file("keyset.p15");
    attempt.label = "service key";
    attempt.key = dir.file("privkey.pem");
    attempt.cert = dir.file("fullchain.pem");
    attempt.time = 1772366400;
    attempt.published = true;
    attempt.line = "karnovelt-deploy: published";
  }
  // write records the attempt, a published one with what the files hold
  // now, as a deployment would have held it.
  int write(char *err, size_t err_len) {
    if (attempt.published) {
      attempt.keyset_published = test::published_files(attempt.keyset, attempt.cert);
    }
    return record_attempt(state.c_str(), attempt, err, err_len);
  }
  DeployRecord record() {
    DeployRecord read;
    int fd = -1;
    char err[512] = "";
    EXPECT_EQ(open_state_directory(state.c_str(), false, &fd, err, sizeof(err)), FileStatus::ok);
    EXPECT_EQ(read_record(fd, attempt.name, &read, err, sizeof(err)), FileStatus::ok) << err;
    close(fd);
    return read;
  }

  test::ScratchDir dir;
  // Initialised from dir, so dir has to be declared first: members are constructed in declaration
  // order.
  std::string state = dir.file("state");
  Attempt attempt;
};

TEST_F(RecordAttempt, AFailedAttemptKeepsTheKeysetLastPublished) {
  char err[512] = "";
  ASSERT_EQ(write(err, sizeof(err)), 1) << err;
  DeployRecord first = record();
  EXPECT_TRUE(first.attempt.published);
  EXPECT_EQ(first.attempt.time, "2026-03-01T12:00:00Z");
  ASSERT_TRUE(first.has_published);
  EXPECT_EQ(first.published.time, "2026-03-01T12:00:00Z");

  // The failed renewal: a new chain at the source, the keyset as it was.
  test::write_file(dir.file("fullchain.pem"), test::make_chain(2, test::rsa_key(2048, 1)).pem(),
                   0644);
  attempt.time += 3600;
  attempt.published = false;
  attempt.line = "karnovelt: failed during protected password input; no private data is printed.";
  ASSERT_EQ(write(err, sizeof(err)), 1) << err;
  DeployRecord failed = record();
  EXPECT_FALSE(failed.attempt.published);
  EXPECT_EQ(failed.attempt.time, "2026-03-01T13:00:00Z");
  EXPECT_EQ(failed.attempt.line, attempt.line);
  ASSERT_TRUE(failed.has_published);
  // The other members are blanked so that the written text differs only if the publication does,
  // its time included. Such a record is only written here, not parsed.
  EXPECT_EQ(record_json(DeployRecord{"", "", "", "", "", {}, true, failed.published}),
            record_json(DeployRecord{"", "", "", "", "", {}, true, first.published}));

  // The next publication describes the new keyset and chain.
  test::write_file(dir.file("keyset.p15"), "second keyset", 0600);
  // Two steps of 3600 seconds from 12:00 give 14:00, and write() now describes the new keyset and
  // the chain of the second key, so both hashes change.
  attempt.time += 3600;
  attempt.published = true;
  ASSERT_EQ(write(err, sizeof(err)), 1) << err;
  DeployRecord second = record();
  EXPECT_EQ(second.published.time, "2026-03-01T14:00:00Z");
  EXPECT_NE(second.published.keyset_sha256, first.published.keyset_sha256);
  EXPECT_NE(second.published.chain.public_key_sha256, first.published.chain.public_key_sha256);
}

// The record is found by its name, www, and describes one keyset. Once the attempt points
// elsewhere, the old notAfter and hash would be taken for the new path's, so the failed attempt
// drops them, although attempt still carries keyset_published from the first write.
TEST_F(RecordAttempt, ForgetsWhatItKnewOfAnotherKeyset) {
  char err[512] = "";
  ASSERT_EQ(write(err, sizeof(err)), 1) << err;
  attempt.keyset = dir.file("elsewhere.p15");
  attempt.published = false;
  ASSERT_EQ(write(err, sizeof(err)), 1) << err;
  EXPECT_FALSE(record().has_published);
  EXPECT_EQ(record().keyset, attempt.keyset);
}

// What a publication records is what the deployment held, whatever the
// files at the recorded paths hold by the time the record is written.
TEST_F(RecordAttempt, RecordsWhatTheDeploymentHeldNotWhatThePathsHoldNow) {
  PublishedKeyset held = test::published_files(attempt.keyset, attempt.cert);
  attempt.keyset_published = held;
  test::write_file(attempt.keyset, "another keyset", 0600);
  test::write_file(attempt.cert, test::make_chain(1, test::rsa_key(2048, 1)).pem(), 0644);
  char err[512] = "";
  // Calls record_attempt directly, as write() would read the files again and describe their new
  // content.
  ASSERT_EQ(record_attempt(state.c_str(), attempt, err, sizeof(err)), 1) << err;
  DeployRecord written = record();
  // published_files leaves the time empty; the record takes it from the attempt's.
  held.time = "2026-03-01T12:00:00Z";
  EXPECT_EQ(record_json(DeployRecord{"", "", "", "", "", {}, true, written.published}),
            record_json(DeployRecord{"", "", "", "", "", {}, true, held}));
}

TEST(Replace, LeavesTheOldFileAndNoFreshNameWhenItCannotRename) {
  test::ScratchDir dir;
  ASSERT_EQ(mkdir(dir.file("taken").c_str(), 0755), 0);
  test::write_file(dir.file("taken/inside"), "x");
  char err[512] = "";
  // A file cannot be renamed over a directory, so the last step fails after the new content has
  // been written under a fresh name. The entries checked next show that this name was removed.
  EXPECT_EQ(replace_file_at(dir.file("taken").c_str(), "content", 0644, err, sizeof(err)), 0);
  EXPECT_EQ(std::string(err), dir.path() + "/taken: cannot rename over it (Is a directory)");
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"taken"}));
  EXPECT_EQ(replace_file_at(dir.file("missing/file").c_str(), "content", 0644, err, sizeof(err)),
            0);
  EXPECT_EQ(std::string(err),
            dir.file("missing") + ": cannot be opened (No such file or directory)");
  EXPECT_EQ(replace_file_at("relative/file", "content", 0644, err, sizeof(err)), 0);
  EXPECT_STREQ(err, "relative/file: refused: not the absolute path of a file");
}

// replace_while_read replaces |path| 100 times with each of |versions| in
// turn, with |replace|, while two readers open and read it in a loop; each
// read must be one whole version. It returns the number of reads.
long replace_while_read(const std::string &path, const std::vector<std::string> &versions,
                        const std::function<void(const std::string &)> &replace) {
  const std::set<std::string> whole(versions.begin(), versions.end());
  std::atomic<bool> done{false};
  std::atomic<long> reads{0};
  std::atomic<long> torn{0};
  // A reader that opened the file before a rename goes on reading the old one to its end, so it
  // still gets a whole version. Writing in place would instead show it a cut or mixed text, which
  // is not in the set.
  auto reader = [&] {
    while (!done) {
      int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        torn++;  // the name must never be missing once it exists
        continue;
      }
      std::string content;
      char buffer[4096];
      ssize_t n = 0;
      while ((n = read(fd, buffer, sizeof(buffer))) > 0) {
        content.append(buffer, static_cast<size_t>(n));
      }
      close(fd);
      if (whole.count(content) == 0) {
        torn++;
      }
      reads++;
    }
  };
  // The name has to exist before the readers start, or their first open would count as torn.
  replace(versions[0]);
  std::thread first(reader);
  std::thread second(reader);
  for (int i = 1; i <= 100; i++) {
    replace(versions[static_cast<size_t>(i) % versions.size()]);
  }
  done = true;
  first.join();
  second.join();
  EXPECT_EQ(torn.load(), 0) << "reads that saw no whole version";
  // Callers check that this is above 0, since no torn reads among no reads would prove nothing.
  return reads.load();
}

TEST(Replace, ReadersNeverSeeAHalfWrittenRecordOrTextfile) {
  test::ScratchDir dir;
  int fd = -1;
  char err[512] = "";
  ASSERT_EQ(open_state_directory(dir.path().c_str(), false, &fd, err, sizeof(err)), FileStatus::ok);
  // Records large enough to take several writes, each version distinct.
  std::vector<DeployRecord> records;
  std::vector<std::string> record_texts;
  for (char c : {'1', '2', '3'}) {
    DeployRecord record = sample_record();
    // About fifty reads of the reader's 4096-byte buffer, which leaves room for a replacement to
    // fall between two of them.
    record.attempt.line = std::string(200000, c);
    records.push_back(record);
    record_texts.push_back(record_json(record));
  }
  // The callback leaves its argument unused and counts for itself: it is called once per
  // replacement, beginning with the first version, so next stays in step with the order of
  // record_texts.
  size_t next = 0;
  long reads = replace_while_read(dir.file("www.json"), record_texts, [&](const std::string &) {
    char why[512] = "";
    ASSERT_EQ(write_record(fd, records[next++ % records.size()], why, sizeof(why)), 1) << why;
  });
  EXPECT_GT(reads, 0);
  close(fd);

  std::vector<std::vector<CheckResult>> result_sets;
  std::vector<std::string> textfiles;
  for (int i = 0; i < 3; i++) {
    std::vector<CheckResult> results(2000);
    for (size_t k = 0; k < results.size(); k++) {
      results[k].name = "keyset-" + std::to_string(k);
      // The set's number is in the path, so the three texts differ in every line with a sample.
      results[k].keyset = "/srv/" + std::to_string(i) + "/" + std::to_string(k) + ".p15";
      results[k].state = static_cast<KeysetState>(i);
    }
    result_sets.push_back(results);
    textfiles.push_back(metrics_text(results));
  }
  std::string prom = dir.file("karnovelt.prom");
  next = 0;
  reads = replace_while_read(prom, textfiles, [&](const std::string &) {
    char why[512] = "";
    ASSERT_EQ(
        write_metrics(prom.c_str(), result_sets[next++ % result_sets.size()], why, sizeof(why)), 1)
        << why;
  });
  EXPECT_GT(reads, 0);
  EXPECT_EQ(status_of(prom).st_mode & 07777, 0644u);
  // After 101 replacements of each file no temporary name is left beside them.
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"karnovelt.prom", "www.json"}));
}

}  // namespace
