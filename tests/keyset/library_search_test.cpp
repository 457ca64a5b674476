// Where the binary looks for cryptlib: a named library alone, else beside the
// executable, then through the system loader; observed through the dlopen
// calls that the preload library traces.
#include <sys/stat.h>
#include <unistd.h>

#include "conversion.h"

namespace test {
namespace {

// Runs a private copy of the binary with test libraries planted in two directories, one holding
// that copy and one on LD_LIBRARY_PATH, then compares the exact ordered list of dlopen arguments
// with the expected one. Each run clears the shared log, starts the copy and filters the log for
// its dlopen lines, so a test plants its files before it searches. The order of these names is the
// order in which they are tried, and the expected lists are built from it.
const char *const kNames[] = {"libcl.so", "libcl.so.3", "libcl.so.3.4.5", "libcl.so.3.4.9"};
const std::string kNotLoaded =
    "karnovelt: cryptlib could not be loaded; specify --library with the absolute path to a "
    "compatible library.\n";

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
    // The search depends on where the executable lies, so a copy in a directory of the test's own
    // lets libraries be put beside it.
    copy_file(karnovelt_binary(), bin + "/karnovelt", 0755);
  }

  // Runs the copy without --library; returns the dlopen lines of the trace.
  RunResult search(std::vector<std::string> *dlopens, std::vector<std::string> extra_env = {}) {
    std::vector<std::string> a = args();
    // The first two arguments are --library and its value; ANamedLibraryIsTheOnlyCandidate keeps
    // them and replaces the value at index 1.
    a.erase(a.begin(), a.begin() + 2);
    return search_with(a, dlopens, extra_env);
  }

  RunResult search_with(const std::vector<std::string> &a, std::vector<std::string> *dlopens,
                        std::vector<std::string> extra_env) {
    std::string log_path = dir.file("log");
    // Lines left from an earlier run in the same test would be counted among this run's dlopen
    // calls.
    unlink(log_path.c_str());
    RunRequest request;
    request.program = bin + "/karnovelt";
    request.args = a;
    request.cwd = dir.path();
    request.preload = fault_preload_library();
    // The toolkit's log and the preload library's trace go to one file, which keeps their calls in
    // a common order.
    request.env = {"LIBCL_TEST_ITERATIONS=1000", "LIBCL_TEST_LOG=" + log_path,
                   "KARNOVELT_FAULT_TRACE=" + log_path, "LD_LIBRARY_PATH=" + libs};
    request.env.insert(request.env.end(), extra_env.begin(), extra_env.end());
    RunResult result = run(request);
    dlopens->clear();
    for (const std::string &line : log()) {
      if (line.rfind("dlopen ", 0) == 0) {
        // Seven is the length of "dlopen " with its space, so what remains is the argument as it
        // was passed.
        dlopens->push_back(line.substr(7));
      }
    }
    return result;
  }

  // The first |count| candidates in the executable's directory: beside(2) ends with libcl.so.3,
  // which is the list expected when the second name loads.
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

// Without a slash, a name makes dlopen search the loader's own paths, LD_LIBRARY_PATH included.
const std::vector<std::string> kBareNames(std::begin(kNames), std::end(kNames));

TEST_F(LibrarySearch, EachNameBesideTheExecutable) {
  for (size_t i = 0; i < 4; i++) {
    SCOPED_TRACE(kNames[i]);
    std::string path = bin + "/" + kNames[i];
    copy_file(LIBCL_PROFILE, path, 0644);
    std::vector<std::string> dlopens;
    RunResult result = search(&dlopens);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(dlopens, beside(i + 1));
    // The next round must get past this name to its own, and needs the output name free again.
    unlink(path.c_str());
    unlink(dir.file("out.p15").c_str());
  }
}

TEST_F(LibrarySearch, SystemLoaderAfterTheExecutableDirectory) {
  // Only the last name exists, and only here, so all eight attempts are made.
  copy_file(LIBCL_PROFILE, libs + "/libcl.so.3.4.9", 0644);
  std::vector<std::string> dlopens;
  RunResult result = search(&dlopens);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(dlopens, concat(beside(4), kBareNames));
}

TEST_F(LibrarySearch, TheCopyBesideTheExecutableWins) {
  copy_file(LIBCL_PROFILE, bin + "/libcl.so.3", 0644);
  copy_file(LIBCL_PROFILE, libs + "/libcl.so", 0644);
  std::vector<std::string> dlopens;
  RunResult result = search(&dlopens);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(dlopens, beside(2));
}

TEST_F(LibrarySearch, AnIncompleteLibraryEndsTheSearch) {
  copy_file(LIBCL_MISSING_GET_PRIVATE_KEY, bin + "/libcl.so", 0644);
  // A usable copy further along the search shows that it really stops: falling through would give
  // exit status 0.
  copy_file(LIBCL_PROFILE, libs + "/libcl.so", 0644);
  std::vector<std::string> dlopens;
  RunResult result = search(&dlopens);
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, kNotLoaded + failure_line("cryptlib loading/version qualification"));
  EXPECT_EQ(dlopens, beside(1));
  std::vector<std::string> lines = log();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "cryptInit 0"), 0);
  EXPECT_EQ(lines.back(), "dlclose") << "the incomplete library is closed at the end";
}

TEST_F(LibrarySearch, AFileThatDoesNotLoadIsPassedOverSilently) {
  write_file(bin + "/libcl.so", "not a shared object\n", 0644);
  copy_file(LIBCL_PROFILE, bin + "/libcl.so.3", 0644);
  std::vector<std::string> dlopens;
  RunResult result = search(&dlopens);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(dlopens, beside(2));
}

TEST_F(LibrarySearch, NothingFound) {
  std::vector<std::string> dlopens;
  RunResult result = search(&dlopens);
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_EQ(result.err, kNotLoaded + failure_line("cryptlib loading/version qualification"));
  EXPECT_EQ(dlopens, concat(beside(4), kBareNames));
  // Only the directories made in SetUp remain, so the failed run leaves neither an output nor a
  // staging directory.
  EXPECT_EQ(outputs(), (std::vector<std::string>{"bin", "libs"}));
}

TEST_F(LibrarySearch, ANamedLibraryIsTheOnlyCandidate) {
  // Usable copies in both searched places would turn any fallback into a success.
  copy_file(LIBCL_PROFILE, bin + "/libcl.so", 0644);
  copy_file(LIBCL_PROFILE, libs + "/libcl.so", 0644);
  for (const std::string &named : {dir.file("missing.so"), std::string(LIBCL_MISSING_INIT)}) {
    SCOPED_TRACE(named);
    std::vector<std::string> a = args();
    a[1] = named;
    std::vector<std::string> dlopens;
    RunResult result = search_with(a, &dlopens, {});
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.err, kNotLoaded + failure_line("cryptlib loading/version qualification"));
    EXPECT_EQ(dlopens, std::vector<std::string>{named});
  }
}

TEST_F(LibrarySearch, ExecutablePathLimits) {
  // With this directory libcl.so makes 4092 bytes and libcl.so.3 makes 4094, while libcl.so.3.4.5
  // would make 4098; the two longer names are skipped, not cut short.
  std::string long_directory = "/" + std::string(4082, 'd') + "/";  // 4084 bytes
  struct {
    const char *name;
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
    std::vector<std::string> env_with_fault = c.env;
    if (!c.fault.empty()) {
      env_with_fault.push_back("KARNOVELT_FAULT=" + c.fault);
    }
    std::vector<std::string> dlopens;
    RunResult result = search(&dlopens, env_with_fault);
    // No library is planted for any case, so each run fails alike and only the list of attempts
    // tells the cases apart.
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.err, kNotLoaded + failure_line("cryptlib loading/version qualification"));
    EXPECT_EQ(dlopens, c.dlopens);
  }
}

}  // namespace
}  // namespace test
