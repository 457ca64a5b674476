// SPDX-License-Identifier: Apache-2.0
// A termination signal at every step of a deployment, from the keyset's lock
// to the end of the run, delivered by strace as each of the program's own
// system calls is entered: before the rename the keyset is as it was and
// the record says the attempt failed; from the rename on the keyset is the
// new one, the record describes that very file and the line says published,
// and the check calls it OK once its reload is done and says the reload
// failed otherwise. Each row ends by the signal, after the keyset's line.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "deploy_fixture.h"
#include "keyset_reader.h"
#include "os/digest.h"

namespace test {
namespace {

// Call is one system call of the traced program: its name and how many calls
// of that name it had made by then, counting it.
struct Call {
  std::string name;
  int ordinal;
  std::string text;  // strace's line, for messages
};

// calls_from reads strace's output (one process, no timestamps) and returns
// every call from the first one whose line begins with |first| on.
std::vector<Call> calls_from(const std::vector<std::string> &lines, const std::string &first) {
  std::map<std::string, int> counts;
  std::vector<Call> out;
  bool started = false;
  for (const std::string &text : lines) {
    size_t paren = text.find('(');
    if (paren == std::string::npos || paren == 0 || text[0] == '+' || text[0] == '-') {
      continue;
    }
    std::string name = text.substr(0, paren);
    int ordinal = ++counts[name];
    started = started || text.rfind(first, 0) == 0;
    if (started && name != "exit_group") {
      out.push_back({name, ordinal, text});
    }
  }
  return out;
}

std::string sha256_of(const std::string &bytes) {
  char digest[kSha256HexSize];
  return sha256_hex(bytes.data(), bytes.size(), digest) == 1 ? digest : "";
}

std::vector<std::string> sha256_each(const std::vector<std::string> &items) {
  std::vector<std::string> out(items.size());
  for (size_t i = 0; i < items.size(); i++) {
    out[i] = sha256_of(items[i]);
  }
  return out;
}

class SignalTableTest : public DeployTest {
 protected:
  std::string before;

  void SetUp() override {
    DeployTest::SetUp();
    write_config(lineage.name + ".conf", keyset, {{"warn_days", "0"}});
    before = publish_first();
  }
};

TEST_F(SignalTableTest, ASignalAtEachStepFromTheLockToTheEnd) {
  std::string trace = dir.file("trace");
  RunResult whole = run(under_strace(certbot_request(), trace, {}));
  ASSERT_EQ(whole.exit_status, 0) << whole.err;
  before = read_file(keyset);
  std::vector<Call> calls = calls_from(read_lines(trace), "flock(");
  ASSERT_FALSE(calls.empty()) << "no lock taken";
  // strace delivers the signal as the call is entered. The last look for a
  // signal before the rename decides: a signal that comes after it counts as
  // one after the rename.
  size_t rename_at = 0;
  size_t decided_at = 0;
  while (rename_at < calls.size() && calls[rename_at].name != "renameat") {
    if (calls[rename_at].name == "rt_sigtimedwait") {
      decided_at = rename_at;
    }
    rename_at++;
  }
  ASSERT_LT(rename_at, calls.size()) << "no rename";
  ASSERT_GT(decided_at, 0u) << "no look for a signal before the rename";

  const std::string published_line = line({"published ", keyset, " for ", lineage.name});
  const std::string stopped_before =
      line({"stopped by SIGTERM before ", keyset, " was replaced; it is unchanged"});
  const std::string not_run =
      line({"published ", keyset, " for ", lineage.name, "; reload not run: stopped by SIGTERM"});
  const std::string not_finished = line(
      {"published ", keyset, " for ", lineage.name, "; reload not finished: stopped by SIGTERM"});
  // How many rows ended each way: stopped before the rename, published with
  // the reload not run, not finished, or done.
  std::map<std::string, int> seen;
  for (size_t i = 0; i < calls.size(); i++) {
    const Call &call = calls[i];
    SCOPED_TRACE(std::to_string(i) + ": " + call.text);
    std::string old_keyset = read_file(keyset);
    size_t reloads_before = reloads().size();
    std::string row_trace = dir.file("trace-" + std::to_string(i));
    RunResult result = run(under_strace(
        certbot_request(), row_trace,
        {"-e", "inject=" + call.name + ":signal=SIGTERM:when=" + std::to_string(call.ordinal)}));
    // The reload's output is watched by poll, whose calls vary in number
    // from run to run: a row whose call did not come is a whole deployment.
    std::vector<std::string> row_lines = read_lines(row_trace);
    bool injected = std::any_of(row_lines.begin(), row_lines.end(), [](const std::string &text) {
      return text.rfind("--- SIGTERM", 0) == 0;
    });
    if (!injected) {
      EXPECT_EQ(call.name, "poll");
      EXPECT_EQ(result.exit_status, 0) << result.err;
      EXPECT_EQ(result.out, published_line);
      seen["not delivered"]++;
      continue;
    }
    EXPECT_EQ(result.signal, SIGTERM) << result.err;
    EXPECT_EQ(entries(service), std::vector<std::string>{"server.p15"});
    std::string now = read_file(keyset);
    bool published = now != old_keyset;
    // After the last look, the keyset is replaced; before it, never.
    EXPECT_EQ(published, i > decided_at);
    DeployRecord recorded = record();
    // The record describes the file that is there, whichever it is.
    EXPECT_EQ(recorded.published.keyset_sha256, sha256_of(now));
    EXPECT_EQ(recorded.published.chain.chain_sha256, sha256_each(stored_certificates(now)));
    EXPECT_EQ(recorded.attempt.published, published);
    RunResult checked = check({lineage.name});
    if (published) {
      // The line says published, and that the reload did not run or finish
      // when it did not.
      bool reloaded = reloads().size() > reloads_before;
      if (result.out == published_line) {
        EXPECT_EQ(result.err, "");
        EXPECT_TRUE(reloaded);
        seen["reloaded"]++;
      } else if (result.err == not_run) {
        EXPECT_FALSE(reloaded);
        seen["not run"]++;
      } else {
        EXPECT_EQ(result.err, not_finished) << result.out;
        seen["not finished"]++;
      }
      EXPECT_EQ(recorded.attempt.line + "\n", result.out + result.err);
      // The check calls it OK once it is reloaded, else says the reload
      // failed, with the line.
      const std::string check_prefix = "CRITICAL " + lineage.name + " " + keyset + ": ";
      if (result.out == published_line) {
        EXPECT_EQ(recorded.published.reload, ReloadOutcome::done);
        EXPECT_EQ(checked.exit_status, 0) << checked.out;
      } else {
        EXPECT_EQ(recorded.published.reload, ReloadOutcome::failed);
        EXPECT_EQ(checked.out,
                  check_prefix + "published, reload failed: " + recorded.attempt.line + "\n");
      }
    } else {
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, stopped_before);
      EXPECT_EQ(recorded.attempt.line + "\n", result.err);
      EXPECT_EQ(reloads().size(), reloads_before);
      EXPECT_EQ(checked.exit_status, 2) << checked.out;
      EXPECT_EQ(checked.out.find("changed outside"), std::string::npos) << checked.out;
      seen["stopped"]++;
    }
  }
  for (const char *kind : {"stopped", "not run", "not finished", "reloaded"}) {
    EXPECT_GT(seen[kind], 0) << kind;
  }
}

}  // namespace
}  // namespace test
