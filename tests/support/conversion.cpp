// SPDX-License-Identifier: Apache-2.0
#include "conversion.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "libcl_support.h"

namespace test {

namespace {

// Prepares a scratch directory for a conversion, runs the program in it and examines what is left
// behind. SetUp writes default inputs, and a test may call write_inputs again to replace them.
// Each request starts with a fresh log, which log and wait_for_line read back. Once the run is
// over, outputs lists the directory without the names in this set, so a new input file must be
// added here or it will be taken for a result.
const std::set<std::string> kInputs = {"key.pem", "chain.pem", "password", "passphrase", "log"};

}  // namespace

// Accepts the 11-character prefix followed by exactly 32 lowercase hex digits, 43 characters in
// all. The length is tested first, so a shorter or longer name is refused before its characters
// are looked at.
bool is_staging_name(const std::string &name) {
  const std::string prefix = ".karnovelt-";
  return name.size() == prefix.size() + 32 && name.compare(0, prefix.size(), prefix) == 0 &&
         name.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos;
}

// Starts at the first line that is exactly "fprintf" and keeps the later library calls and
// unlinkat lines in their order. A crypt line is cut at its first space, while an unlinkat line
// stays whole, so its arguments can be compared. Without an fprintf line the result is empty.
CleanUp clean_up_after_failure_line(const std::vector<std::string> &lines) {
  CleanUp out;
  for (auto it = std::find(lines.begin(), lines.end(), "fprintf"); it != lines.end(); ++it) {
    if (it->rfind("crypt", 0) == 0) {
      out.push_back(it->substr(0, it->find(' ')));
    } else if (it->rfind("unlinkat", 0) == 0) {
      out.push_back(*it);
    }
  }
  return out;
}

void ConversionTest::SetUp() {
  forbid_in_output(password);
  forbid_in_output(passphrase);
  write_inputs(Inputs{});
}

// key and chain are updated along with the files, so secrets describes the inputs now on disk. The
// password files end in a newline that is not part of the password or passphrase members.
void ConversionTest::write_inputs(const Inputs &inputs) {
  key = rsa_key(inputs.bits);
  chain = make_chain(inputs.chain_length, key);
  write_file(dir.file("key.pem"), pem_key(key, inputs.encoding, passphrase), 0600);
  write_file(dir.file("chain.pem"), chain.pem(), 0644);
  write_file(dir.file("password"), password + "\n", 0600);
  write_file(dir.file("passphrase"), passphrase + "\n", 0600);
}

// Reads key.pem back from the directory, so it must still be there and unchanged since
// write_inputs. The key is listed as raw numbers and as lines of PEM text, because either form
// could be left in memory.
std::vector<Secret> ConversionTest::secrets() const {
  std::vector<Secret> out = {{"keyset password", password}, {"passphrase", passphrase}};
  RsaComponents components = rsa_components(key);
  out.push_back({"d", components.d});
  out.push_back({"p", components.p});
  out.push_back({"q", components.q});
  for (const std::string &line : pem_body_lines(pem_key(key, KeyEncoding::pkcs8))) {
    out.push_back({"unencrypted key text", line});
  }
  for (const std::string &line : pem_body_lines(read_file(dir.file("key.pem")))) {
    out.push_back({"key file text", line});
  }
  return out;
}

std::vector<std::string> ConversionTest::args(const std::string &out) const {
  return {"--library",
          library,
          "--key",
          "key.pem",
          "--cert",
          "chain.pem",
          "--out",
          out,
          "--label",
          "Test key",
          "--password-file",
          "password",
          "--input-password-file",
          "passphrase"};
}

RunResult ConversionTest::convert(const std::vector<std::string> &arguments) {
  return run(conversion_request(arguments));
}

RunResult ConversionTest::convert_traced(const std::vector<std::string> &arguments,
                                         const std::string &fault) {
  RunRequest request = conversion_request(arguments);
  // The trace shares its path with the library's log, so system calls and library calls end up in
  // one file.
  request.trace = log_path();
  request.fault = fault;
  return run(request);
}

RunRequest ConversionTest::conversion_request(const std::vector<std::string> &arguments) {
  // Without this, lines from an earlier run could satisfy wait_for_line at once. It fails
  // harmlessly when there is no log yet.
  unlink(log_path().c_str());
  RunRequest request;
  request.args = arguments;
  request.cwd = dir.path();
  request.env = {"LIBCL_TEST_ITERATIONS=" + pbkdf2_iterations, "LIBCL_TEST_LOG=" + log_path()};
  request.env.insert(request.env.end(), env.begin(), env.end());
  return request;
}

// Polls until the line has appeared at least count times. It gives up when the process has exited,
// or after 60000 rounds of 1 ms, a little over a minute once the reading is added.
bool ConversionTest::wait_for_line(const std::string &line, int count, pid_t pid) const {
  for (int waited = 0; waited < 60000; waited++) {
    std::vector<std::string> lines = log();
    if (std::count(lines.begin(), lines.end(), line) >= count) {
      return true;
    }
    // Looked at without reaping: the process stays the caller's to wait for.
    siginfo_t info = {};
    // With WNOHANG, waitid also returns 0 while the process is still running. The zeroed si_pid
    // tells the two apart: it equals pid only after an exit.
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid) {
      return false;
    }
    usleep(1000);
  }
  return false;
}

std::vector<std::string> ConversionTest::log() const { return read_lines(dir.file("log")); }

std::vector<std::string> ConversionTest::outputs() const {
  std::vector<std::string> names = dir.entries();
  names.erase(std::remove_if(names.begin(), names.end(),
                             [](const std::string &n) { return kInputs.count(n) != 0; }),
              names.end());
  return names;
}

void ConversionTest::remove_empty_staging(const std::string &name) {
  EXPECT_TRUE(is_staging_name(name)) << name;
  // rmdir refuses a directory that has entries, so the removal is itself the check for emptiness.
  EXPECT_EQ(rmdir(dir.file(name).c_str()), 0) << "the directory is left empty";
}

void ConversionTest::expect_published(const RunResult &result) {
  EXPECT_EQ(result.out, kSuccessLine);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(outputs(), std::vector<std::string>{"out.p15"});
  EXPECT_EQ(reopen(dir.file("out.p15"), "Test key", password), 0);
  // Removing the keyset lets a test convert again and still expect exactly one output.
  unlink(dir.file("out.p15").c_str());
}

int ConversionTest::reopen(const std::string &path, const std::string &label,
                           const std::string &pw) const {
  Library toolkit(default_library());
  int status = toolkit.api.init();
  if (status == CRYPT_OK) {
    status = read_test_keyset(toolkit.api, path, label, pw);
    // The library is shut down only if its init succeeded; otherwise the init status is returned
    // as it is.
    toolkit.api.end();
  }
  return status;
}

}  // namespace test
