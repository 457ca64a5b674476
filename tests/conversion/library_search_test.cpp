// SPDX-License-Identifier: Apache-2.0
// Where the binary looks for cryptlib: a named library alone, else beside the
// executable, then through the system loader; observed through the dlopen
// calls that the preload library traces. And which releases it accepts.
#include <sys/stat.h>
#include <unistd.h>

#include "conversion.h"

namespace test {
namespace {

// The tests fill two scratch directories with test libraries, run a copy of the binary, and
// compare the exact list of names it passed to dlopen, so a changed order or an extra attempt
// fails as surely as a wrong result. SetUp makes the directories and the copy, search and
// search_with run it and extract the dlopen lines from the log, and beside and kBareNames build
// the expected list. Both expectations rest on the order of these names, which is the order in
// which the binary must try them. The last test uses the plain conversion fixture and varies only
// the release the library reports.
const char *const kNames[] = {"libcl.so", "libcl.so.3", "libcl.so.3.4.5", "libcl.so.3.4.9"};
// Two lines are expected when no library could be used; a library that loads but is refused for
// its release gives only the second, as AcceptedReleases checks.
const std::string kNotLoaded = label::kNotLoadedLine + failure_line(label::kLoading);

void copy_file(const std::string &from, const std::string &to, mode_t mode) {
  write_file(to, read_file(from), mode);
}

class LibrarySearch : public ConversionTest {
 protected:
  std::string bin;   // a directory holding a copy of the binary
  std::string libs;  // a directory for the system loader, through LD_LIBRARY_PATH

  void SetUp() override {
    ConversionTest::SetUp();
    bin = dir.file("bin");
    libs = dir.file("libs");
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(libs.c_str(), 0755), 0);
    copy_file(karnovelt_binary(), bin + "/karnovelt", 0755);
  }

  // Runs the copy without --library; returns the dlopen lines of the trace.
  RunResult search(std::vector<std::string> *dlopens,
                   const std::vector<std::string> &extra_env = {}, const std::string &fault = "") {
    std::vector<std::string> a = args();
    // The option and its value must be the first two arguments that args() returns;
    // ANamedLibraryIsTheOnlyCandidate relies on the same order when it sets a[1].
    a.erase(a.begin(), a.begin() + 2);
    return search_with(a, dlopens, extra_env, fault);
  }

  RunResult search_with(const std::vector<std::string> &a, std::vector<std::string> *dlopens,
                        const std::vector<std::string> &extra_env = {},
                        const std::string &fault = "") {
    RunRequest request = conversion_request(a);
    // Running the copy makes bin the executable's directory, so a test decides what lies beside
    // it.
    request.program = bin + "/karnovelt";
    request.trace = log_path();
    request.fault = fault;
    request.env.push_back("LD_LIBRARY_PATH=" + libs);
    request.env.insert(request.env.end(), extra_env.begin(), extra_env.end());
    RunResult result = run(request);
    dlopens->clear();
    for (const std::string &line : log()) {
      // rfind with position 0 matches only at the start of the line. The prefix is 7 characters
      // long, so "dlopen libcl.so" yields "libcl.so".
      if (line.rfind("dlopen ", 0) == 0) {
        dlopens->push_back(line.substr(7));
      }
    }
    return result;
  }

  // The first count names with bin in front, in search order: beside(2) is bin/libcl.so, then
  // bin/libcl.so.3. The count must not exceed the four entries of kNames.
  std::vector<std::string> beside(size_t count) const {
    std::vector<std::string> out;
    for (size_t i = 0; i < count; i++) {
      out.push_back(bin + "/" + kNames[i]);
    }
    return out;
  }
};

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::vector<std::string> kBareNames(std::begin(kNames), std::end(kNames));

TEST_F(LibrarySearch, TheFirstLibraryThatLoadsIsTaken) {
  const std::string kNotLoadable = "not a shared object";
  struct Placed {
    std::string path;    // below the scratch directory
    std::string source;  // a library to copy, or kNotLoadable
  };
  struct {
    const char *name;
    std::vector<Placed> placed;
    // The list ends with the name that loaded, since the search stops there. With only
    // bin/libcl.so.3.4.5 in place, two attempts fail and the third succeeds, hence beside(3).
    std::vector<std::string> dlopens;
  } cases[] = {
      {"libcl.so beside the executable", {{"bin/libcl.so", LIBCL_TEST_PROFILE_LIBRARY}}, beside(1)},
      {"libcl.so.3 beside the executable",
       {{"bin/libcl.so.3", LIBCL_TEST_PROFILE_LIBRARY}},
       beside(2)},
      {"libcl.so.3.4.5 beside the executable",
       {{"bin/libcl.so.3.4.5", LIBCL_TEST_PROFILE_LIBRARY}},
       beside(3)},
      {"libcl.so.3.4.9 beside the executable",
       {{"bin/libcl.so.3.4.9", LIBCL_TEST_PROFILE_LIBRARY}},
       beside(4)},
      {"the system loader after the executable's directory",
       {{"libs/libcl.so.3.4.9", LIBCL_TEST_PROFILE_LIBRARY}},
       concat(beside(4), kBareNames)},
      {"the copy beside the executable wins",
       {{"bin/libcl.so.3", LIBCL_TEST_PROFILE_LIBRARY},
        {"libs/libcl.so", LIBCL_TEST_PROFILE_LIBRARY}},
       beside(2)},
      // A file that does not load is passed over silently.
      {"a file that does not load",
       {{"bin/libcl.so", kNotLoadable}, {"bin/libcl.so.3", LIBCL_TEST_PROFILE_LIBRARY}},
       beside(2)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    for (const Placed &placed : c.placed) {
      if (placed.source == kNotLoadable) {
        write_file(dir.file(placed.path), kNotLoadable + "\n", 0644);
      } else {
        copy_file(placed.source, dir.file(placed.path), 0644);
      }
    }
    std::vector<std::string> dlopens;
    RunResult result = search(&dlopens);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(dlopens, c.dlopens);
    // The rows share one scratch directory, so a library left behind would be found by the next
    // row.
    for (const Placed &placed : c.placed) {
      unlink(dir.file(placed.path).c_str());
    }
    // An output file that already exists makes a run fail, so it has to go before the next row.
    unlink(dir.file("out.p15").c_str());
  }
}

TEST_F(LibrarySearch, AnIncompleteLibraryEndsTheSearch) {
  copy_file(LIBCL_MISSING_GET_PRIVATE_KEY_LIBRARY, bin + "/libcl.so", 0644);
  // A complete library waits where the system loader would find it. Reaching it would take more
  // dlopen calls than the single one expected below.
  copy_file(LIBCL_TEST_PROFILE_LIBRARY, libs + "/libcl.so", 0644);
  std::vector<std::string> dlopens;
  RunResult result = search(&dlopens);
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, kNotLoaded);
  EXPECT_EQ(dlopens, beside(1));
  std::vector<std::string> lines = log();
  // The missing function is noticed before the toolkit is started.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "cryptInit 0"), 0);
  EXPECT_EQ(lines.back(), "dlclose") << "the incomplete library is closed at the end";
}

TEST_F(LibrarySearch, NothingFound) {
  std::vector<std::string> dlopens;
  RunResult result = search(&dlopens);
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_EQ(result.err, kNotLoaded);
  EXPECT_EQ(dlopens, concat(beside(4), kBareNames));
  // Only the two directories from SetUp remain, so the failed run left no output.
  EXPECT_EQ(outputs(), (std::vector<std::string>{"bin", "libs"}));
}

TEST_F(LibrarySearch, ANamedLibraryIsTheOnlyCandidate) {
  // Both usual places hold a working library, so a run that fell back to the search would succeed
  // instead of failing.
  copy_file(LIBCL_TEST_PROFILE_LIBRARY, bin + "/libcl.so", 0644);
  copy_file(LIBCL_TEST_PROFILE_LIBRARY, libs + "/libcl.so", 0644);
  for (const std::string &named :
       {dir.file("missing.so"), std::string(LIBCL_MISSING_INIT_LIBRARY)}) {
    SCOPED_TRACE(named);
    std::vector<std::string> a = args();
    a[1] = named;
    std::vector<std::string> dlopens;
    RunResult result = search_with(a, &dlopens);
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.err, kNotLoaded);
    EXPECT_EQ(dlopens, std::vector<std::string>{named});
  }
}

TEST_F(LibrarySearch, ExecutablePathLimits) {
  // With this directory, libcl.so makes a path of 4092 bytes and libcl.so.3 one of 4094, which are
  // tried. The two longer names would make 4098, so they are skipped without a dlopen call.
  std::string long_directory = "/" + std::string(4082, 'd') + "/";  // 4084 bytes
  struct {
    const char *name;
    // The two paths of x's begin with a slash, yet no /libcl.so is expected: at 4095 bytes the
    // path already counts as unusable, and only the bare names are tried.
    std::vector<std::string> env;
    std::string fault;
    std::vector<std::string> dlopens;
  } cases[] = {
      {"path of 4095 bytes", {"KARNOVELT_FAKE_EXE=/" + std::string(4094, 'x')}, "", kBareNames},
      {"path of 4096 bytes", {"KARNOVELT_FAKE_EXE=/" + std::string(4095, 'x')}, "", kBareNames},
      {"no slash", {"KARNOVELT_FAKE_EXE=karnovelt"}, "", kBareNames},
      {"unreadable link", {}, "readlink", kBareNames},
      {"only the short names fit",
       {"KARNOVELT_FAKE_EXE=" + long_directory + "k"},
       "",
       concat({long_directory + "libcl.so", long_directory + "libcl.so.3"}, kBareNames)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> dlopens;
    RunResult result = search(&dlopens, c.env, c.fault);
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.err, kNotLoaded);
    EXPECT_EQ(dlopens, c.dlopens);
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
    env = {std::string("LIBCL_TEST_VERSION=") + c.version};
    RunResult result = convert_traced(args());
    std::vector<std::string> lines = log();
    // The toolkit is shut down exactly once whether the release is accepted or refused.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "cryptEnd 0"), 1);
    if (c.accepted) {
      EXPECT_EQ(result.exit_status, 0);
      expect_published(result);
      continue;
    }
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, failure_line(label::kLoading));
    EXPECT_EQ(clean_up_after_failure_line(lines), CleanUp{"cryptEnd"});
    EXPECT_EQ(outputs(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace test
