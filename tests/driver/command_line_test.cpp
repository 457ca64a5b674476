// SPDX-License-Identifier: Apache-2.0
// The command line, seen from outside: exact output and status for each case.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "labels.h"
#include "run.h"

namespace {

namespace label = test::label;
using test::failure_line;

const std::string kHelp =
    "karnovelt [--library ABSOLUTE_LIBRARY] --key PEM --cert FULLCHAIN_PEM --out NEW_KEYSET "
    "--label NAME --password-file FILE [--input-password-file FILE]\n"
    "Linux: searches beside the executable, then through the system loader. Windows: searches "
    "beside the EXE, then the Windows system directory.\n"
    "RSA 2048-4096; PKCS#1/PKCS#8 input; cryptlib 3.4.5 and 3.4.9 profiles. No existing output is "
    "replaced.\n";
const std::string kRelativeLibrary = "karnovelt: --library requires an absolute path.\n";

// A command line that passes every check; its password file does not exist, so
// a run that gets past the command line stops at the password input.
std::vector<std::string> valid(std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"--key",           "k.pem",           "--cert",  "c.pem",
                                   "--out",           "out.p15",         "--label", "Test key",
                                   "--password-file", "missing-password"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

std::vector<std::string> without(const std::string &option) {
  std::vector<std::string> args = valid();
  for (size_t i = 0; i < args.size(); i += 2) {
    if (args[i] == option) {
      args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
      break;
    }
  }
  return args;
}

std::vector<std::string> with(const std::string &option, const std::string &value) {
  std::vector<std::string> args = without(option);
  args.push_back(option);
  args.push_back(value);
  return args;
}

struct Case {
  const char *name;
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;
};

const std::string kArguments = failure_line(label::kArguments);
// What a run whose command line passes prints: valid()'s password file is
// missing.
const std::string kPasswordFileFailure = failure_line(label::kPassword);

std::string utf8_repeat(const std::string &piece, int count) {
  std::string out;
  for (int i = 0; i < count; i++) {
    out += piece;
  }
  return out;
}

// Cases on the shape of the command line: help, pairs, option names.
std::vector<Case> shape_cases() {
  std::vector<std::string> seven =
      valid({"--library", "/lib/libcl.so", "--input-password-file", "pass"});
  std::vector<std::string> seven_and_help = seven;
  seven_and_help.push_back("--help");
  std::vector<std::string> twice_key = valid({"--key", "k.pem"});
  std::vector<std::string> value_like_option = with("--key", "--cert");
  std::vector<std::string> key_is_cert = {"--key",   "--cert", "--out",           "o",
                                          "--label", "l",      "--password-file", "p"};
  return {
      {"no words", {}, 2, "", kArguments},
      {"help", {"--help"}, 0, kHelp, ""},
      {"help in another case", {"--HELP"}, 2, "", kArguments},
      {"short help", {"-h"}, 2, "", kArguments},
      {"help twice", {"--help", "--help"}, 2, "", kArguments},
      {"a lone option name", {"--key"}, 2, "", kArguments},
      {"three words", {"--key", "k.pem", "--cert"}, 2, "", kArguments},
      {"all options valid", valid(), 2, "", kPasswordFileFailure},
      {"all seven options", seven, 2, "", kPasswordFileFailure},
      {"seven pairs and a last word", seven_and_help, 2, "", kArguments},
      {"help among options", valid({"--help", "x"}), 2, "", kArguments},
      {"unknown option", valid({"--verbose", "1"}), 2, "", kArguments},
      {"equals form",
       {"--key=k.pem", "--cert", "c", "--out", "o", "--label", "l", "--password-file", "p"},
       2,
       "",
       kArguments},
      {"option given twice with the same value", twice_key, 2, "", kArguments},
      {"value that looks like an option", value_like_option, 2, "", kPasswordFileFailure},
      {"--cert as a value does not count as --cert", key_is_cert, 2, "", kArguments},
  };
}

// Cases on which options must be given and on the limits of their values.
std::vector<Case> value_cases() {
  return {
      {"no --key", without("--key"), 2, "", kArguments},
      {"no --cert", without("--cert"), 2, "", kArguments},
      {"no --out", without("--out"), 2, "", kArguments},
      {"no --label", without("--label"), 2, "", kArguments},
      {"no --password-file", without("--password-file"), 2, "", kArguments},
      {"empty key path counts as given", with("--key", ""), 2, "", kPasswordFileFailure},
      {"empty label", with("--label", ""), 2, "", kArguments},
      {"64-byte label", with("--label", std::string(64, 'a')), 2, "", kPasswordFileFailure},
      {"65-byte label", with("--label", std::string(65, 'a')), 2, "", kArguments},
      {"33 two-byte characters", with("--label", utf8_repeat("\xc3\xa9", 33)), 2, "", kArguments},
      {"32 two-byte characters", with("--label", utf8_repeat("\xc3\xa9", 32)), 2, "",
       kPasswordFileFailure},
      {"3800-byte output path", with("--out", std::string(3800, 'o')), 2, "", kPasswordFileFailure},
      {"3801-byte output path", with("--out", std::string(3801, 'o')), 2, "", kArguments},
      {"empty output path", with("--out", ""), 2, "", kPasswordFileFailure},
  };
}

// Cases on --library, whose own line comes only where the rest passes.
std::vector<Case> library_cases() {
  return {
      {"absolute library", with("--library", "/nowhere/libcl.so"), 2, "", kPasswordFileFailure},
      {"relative library", with("--library", "libcl.so"), 2, "", kRelativeLibrary + kArguments},
      {"empty library", with("--library", ""), 2, "", kRelativeLibrary + kArguments},
      {"relative library after an earlier failure",
       {"--library", "libcl.so", "--cert", "c", "--out", "o", "--label", "l", "--password-file",
        "p"},
       2,
       "",
       kArguments},
      {"relative library with an empty label",
       {"--library", "./libcl.so", "--key", "k", "--cert", "c", "--out", "o", "--label", "",
        "--password-file", "p"},
       2,
       "",
       kArguments},
  };
}

std::vector<Case> cases() {
  std::vector<Case> all = shape_cases();
  for (const std::vector<Case> &group : {value_cases(), library_cases()}) {
    all.insert(all.end(), group.begin(), group.end());
  }
  return all;
}

TEST(CommandLine, ExactOutputAndStatus) {
  test::ScratchDir dir;
  for (const Case &c : cases()) {
    SCOPED_TRACE(c.name);
    test::RunResult result = test::run_karnovelt(c.args, dir.path());
    EXPECT_EQ(result.exit_status, c.status);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{});
  }
}

TEST(CommandLine, EmptyArgumentVector) {
  test::RunRequest request;
  request.no_argv0 = true;
  test::RunResult result = test::run(request);
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, kArguments);
}

TEST(CommandLine, ExistingOutputRefused) {
  test::ScratchDir dir;
  test::write_file(dir.file("file"), "keep", 0644);
  ASSERT_EQ(mkdir(dir.file("directory").c_str(), 0700), 0);
  ASSERT_EQ(symlink("file", dir.file("link-to-file").c_str()), 0);
  ASSERT_EQ(symlink("directory", dir.file("link-to-directory").c_str()), 0);
  ASSERT_EQ(symlink("nothing-here", dir.file("dangling").c_str()), 0);

  struct Output {
    const char *name;
    std::string err;
  } outputs[] = {
      {"file", failure_line(label::kExistingOutput)},
      {"directory", failure_line(label::kExistingOutput)},
      {"link-to-file", failure_line(label::kExistingOutput)},
      {"link-to-directory", failure_line(label::kExistingOutput)},
      {"/dev/null", failure_line(label::kExistingOutput)},
      {"dangling", kPasswordFileFailure},
      {"file/below-a-file", kPasswordFileFailure},
  };
  for (const Output &output : outputs) {
    SCOPED_TRACE(output.name);
    test::RunResult result = test::run_karnovelt(with("--out", output.name), dir.path());
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, output.err);
  }
  EXPECT_EQ(test::read_file(dir.file("file")), "keep");
  char target[64] = {};
  ASSERT_GT(readlink(dir.file("dangling").c_str(), target, sizeof(target) - 1), 0);
  EXPECT_STREQ(target, "nothing-here");
}

}  // namespace
