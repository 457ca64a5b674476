// SPDX-License-Identifier: Apache-2.0
// Which karnovelt the deploy programs run: the one of the install tree they
// sit in (an install under another prefix than the configured one, a tree
// moved whole), else the one where the build was configured to install it,
// as a copy of the hook in certbot's renewal-hooks/deploy does; and only a
// regular file that no other account can change, never another in its place.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "deploy_fixture.h"
#include "install_places.h"

namespace test {
namespace {

namespace fs = std::filesystem;

class InstalledProgramTest : public DeployTest {
 protected:
  std::string marks = dir.file("marks");
  std::string configured = std::string(kInstallBin.absolute) + "/karnovelt";
  // The runs that see a karnovelt at the configured place see it through a
  // tree shown over this directory of the machine's.
  std::string machine_dir = existing_directory(kInstallBin.absolute);
  std::string layer = dir.file("machine");

  void SetUp() override {
    DeployTest::SetUp();
    place_karnovelt((fs::path(layer) / fs::path(configured).lexically_relative(machine_dir)),
                    "configured");
  }

  // place_karnovelt writes at |path| a karnovelt that notes |mark| in the
  // marks file and then runs the installed one.
  void place_karnovelt(const fs::path &path, const std::string &mark) const {
    fs::create_directories(path.parent_path());
    write_file(path,
               "#!/bin/sh\necho " + mark + " >>" + marks + "\nexec " + installed("bin/karnovelt") +
                   " \"$@\"\n",
               0755);
  }

  // make_tree copies the installed deploy programs into the tree |root|, as
  // an install moved whole, with a karnovelt that notes |mark| in its bin.
  std::string make_tree(const std::string &root, const std::string &mark) const {
    for (const char *program : {"sbin/karnovelt-deploy", "libexec/karnovelt/certbot-deploy-hook"}) {
      fs::create_directories((fs::path(root) / program).parent_path());
      fs::copy_file(installed(program), fs::path(root) / program);
    }
    place_karnovelt(fs::path(root) / "bin/karnovelt", mark);
    return root;
  }
};

TEST_F(InstalledProgramTest, RunsTheKarnoveltOfItsInstall) {
  std::string moved = make_tree(dir.file("moved"), "moved");
  std::string untrusted = make_tree(dir.file("untrusted"), "untrusted");
  ASSERT_EQ(chmod((untrusted + "/bin").c_str(), 0775), 0);
  std::string not_regular = make_tree(dir.file("not-regular"), "not-regular");
  fs::remove(not_regular + "/bin/karnovelt");
  ASSERT_EQ(mkdir((not_regular + "/bin/karnovelt").c_str(), 0755), 0);
  // A copy of the hook as certbot runs it from its own directory, with a
  // karnovelt where a sibling of the copy would be.
  std::string hooks = dir.file("letsencrypt/renewal-hooks/deploy");
  fs::create_directories(hooks);
  std::string copy = hooks + "/karnovelt";
  fs::copy_file(certbot_hook(prefix), copy);
  place_karnovelt(dir.file("letsencrypt/bin/karnovelt"), "beside the copy");
  place_karnovelt(dir.file("letsencrypt/renewal-hooks/bin/karnovelt"), "beside the copy");
  const std::string hook = "/libexec/karnovelt/certbot-deploy-hook";
  const std::string published = line({"published ", keyset, " for ", lineage.name});
  struct Row {
    const char *name;
    std::string program;
    std::vector<std::string> args;
    bool configured;       // the run sees a karnovelt at the configured place
    std::string fake_exe;  // what the program is told its own path is
    std::string ran;       // the noting karnovelt that ran; "" when none did
    std::string refusal;   // the line when the run is refused
  } rows[] = {
      {"an install under another prefix", prefix + hook, {}, true, "", "", ""},
      {"its karnovelt-deploy", prefix + "/sbin/karnovelt-deploy", {"--certbot"}, true, "", "", ""},
      {"a tree moved whole", moved + hook, {}, true, "", "moved", ""},
      {"its karnovelt-deploy",
       moved + "/sbin/karnovelt-deploy",
       {"--certbot"},
       true,
       "",
       "moved",
       ""},
      {"a copy of the hook", copy, {}, true, "", "configured", ""},
      {"a moved tree whose directory cannot be told for certain",
       moved + hook,
       {},
       true,
       moved + "/libexec/karnovelt/" + std::string(5000, 'x'),
       "configured",
       ""},
      {"a copy of the hook with no karnovelt installed",
       copy,
       {},
       false,
       "",
       "",
       line({"karnovelt is neither at ", configured, " nor beside this program; nothing was run"})},
      {"a tree whose bin others can write",
       untrusted + hook,
       {},
       true,
       "",
       "",
       line({untrusted,
             "/bin: refused: mode 0775 lets group or others write it; nothing was "
             "run"})},
      {"a tree whose karnovelt is a directory",
       not_regular + hook,
       {},
       true,
       "",
       "",
       line({not_regular, "/bin/karnovelt: refused: not a regular file; nothing was run"})},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    std::string before = fs::exists(keyset) ? read_file(keyset) : "";
    write_file(marks, "", 0644);
    RunRequest run_row = certbot_request();
    run_row.program = row.program;
    run_row.argv0 = row.program;
    run_row.args = row.args;
    // Without the configured one, whatever the machine holds there is hidden.
    if (row.configured) {
      run_row.in_child = over_machine(layer, machine_dir);
    } else if (machine_dir == kInstallBin.absolute) {
      run_row.in_child = over_machine("", machine_dir);
    }
    if (!row.fake_exe.empty()) {
      run_row.trace = dir.file("trace");
      run_row.env.push_back("KARNOVELT_FAKE_EXE=" + row.fake_exe);
    }
    RunResult result = run(run_row);
    EXPECT_EQ(read_file(marks), row.ran.empty() ? "" : row.ran + "\n");
    if (row.refusal.empty()) {
      EXPECT_EQ(result.exit_status, 0) << result.err;
      EXPECT_EQ(result.out, published);
      EXPECT_TRUE(keyset_holds(keyset, lineage.chain_der));
    } else {
      EXPECT_EQ(result.exit_status, 1);
      EXPECT_EQ(result.err, row.refusal);
      EXPECT_TRUE((fs::exists(keyset) ? read_file(keyset) : "") == before) << "the keyset changed";
    }
  }
}

}  // namespace
}  // namespace test
