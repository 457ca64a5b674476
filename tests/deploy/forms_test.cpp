// SPDX-License-Identifier: Apache-2.0
// Every form ends in the same deployment: the explicit one, certbot's hook
// and variable, lego's variables, dehydrated's hook and arguments. Unknown
// dehydrated events are ignored, relative paths refused, and the reload gets
// a fixed environment.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "deploy_fixture.h"

namespace test {
namespace {

namespace fs = std::filesystem;

// One way of calling the deployment. RelativePathsAreRefused also uses |name| as the start of the
// expected error, so there it must be spelled exactly as the program prints it.
struct Form {
  const char *name;
  std::string program;  // relative to the prefix
  std::vector<std::string> args;
  std::vector<std::string> env;
};

class FormsTest : public DeployTest {
 protected:
  std::vector<Form> forms() const {
    const Lineage &l = lineage;
    // dehydrated passes these by position: the event, the domain, the key, the certificate alone,
    // the full chain, the chain without the leaf, and a time. The full chain is the fifth, and the
    // one the other forms give as --cert.
    std::vector<std::string> deploy_cert = {"deploy_cert",       l.name,  l.key,
                                            l.dir + "/cert.pem", l.chain, l.dir + "/chain.pem",
                                            "1767225600"};
    std::vector<std::string> dehydrated = deploy_cert;
    // The program itself needs the option to know that an event follows; the hook is given the
    // event directly.
    dehydrated.insert(dehydrated.begin(), "--dehydrated");
    return {
        {"certbot's hook", "libexec/karnovelt/certbot-deploy-hook", {}, {}},
        {"--certbot", "sbin/karnovelt-deploy", {"--certbot"}, {}},
        {"explicit",
         "sbin/karnovelt-deploy",
         {"--name", l.name, "--key", l.key, "--cert", l.chain},
         {}},
        {"explicit for uacme",
         "sbin/karnovelt-deploy",
         {"--client", "uacme", "--name", l.name, "--key", l.key, "--cert", l.chain},
         {}},
        {"--lego",
         "sbin/karnovelt-deploy",
         {"--lego"},
         {"LEGO_CERT_DOMAIN=" + l.name, "LEGO_CERT_KEY_PATH=" + l.key,
          "LEGO_CERT_PATH=" + l.chain}},
        {"--dehydrated", "sbin/karnovelt-deploy", dehydrated, {}},
        {"dehydrated's hook", "libexec/karnovelt/dehydrated-hook", deploy_cert, {}},
    };
  }

  // run_form runs |form| with certbot's variables set as well, which only
  // the certbot forms may read.
  RunResult run_form(const Form &form, bool test = false) const {
    std::vector<std::string> args = form.args;
    if (test) {
      // Goes in front of the form's own arguments, so for the dehydrated forms it comes before the
      // event and does not shift the positions after it.
      args.insert(args.begin(), "--test");
    }
    std::vector<std::string> env = form.env;
    env.push_back("RENEWED_LINEAGE=" + lineage.dir);
    return run(request(form.program, args, env));
  }
};

TEST_F(FormsTest, EveryFormPublishes) {
  size_t runs = 0;
  for (const Form &form : forms()) {
    SCOPED_TRACE(form.name);
    // Zeroed because no keyset exists before the first form: lstat then fails and st_ino stays 0,
    // which still differs from the new file's number.
    struct stat before = {};
    lstat(keyset.c_str(), &before);
    RunResult result = run_form(form);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, kPrefix + "published " + keyset + " for " + lineage.name + "\n");
    EXPECT_TRUE(keyset_holds(keyset, lineage.chain_der));
    struct stat after;
    ASSERT_EQ(lstat(keyset.c_str(), &after), 0);
    // A different inode means the keyset was replaced by another file and not rewritten in place,
    // so a reader with the old one open keeps its old contents.
    EXPECT_NE(after.st_ino, before.st_ino) << "a new file each time";
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so one of those
    // set by mistake fails the test as well.
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(after.st_uid, kOtherUser);
    EXPECT_EQ(after.st_gid, kOtherUser);
    // A single link and, below, a single directory entry show that no temporary name is left
    // beside the keyset.
    EXPECT_EQ(after.st_nlink, 1u);
    EXPECT_EQ(entries(service), std::vector<std::string>{"server.p15"});
    // The list grows over the whole loop, so the count must rise by exactly one for each form:
    // neither a missed reload nor a second one passes.
    EXPECT_EQ(reloads().size(), ++runs);
    EXPECT_EQ(reloads().back(), keyset + " " + lineage.dir);
  }
  // Looked at after all the forms have run: the lock belongs to the keyset, so forms that publish
  // to the same one share one lock file.
  std::vector<std::string> locks = entries(lock_dir);
  ASSERT_EQ(locks.size(), 1u) << "one lock for one keyset";
  struct stat lock;
  ASSERT_EQ(stat((lock_dir + "/" + locks[0]).c_str(), &lock), 0);
  EXPECT_EQ(lock.st_mode & 07777, 0600u);
  struct stat lock_directory;
  ASSERT_EQ(stat(lock_dir.c_str(), &lock_directory), 0);
  EXPECT_EQ(lock_directory.st_mode & 07777, 0700u);
}

TEST_F(FormsTest, OtherDehydratedEventsAreIgnored) {
  // The type is spelled out as std::string so that the == below compares text; with auto it would
  // compare pointers.
  for (const std::string program : {"sbin/karnovelt-deploy", "libexec/karnovelt/dehydrated-hook"}) {
    for (const std::vector<std::string> &event : std::vector<std::vector<std::string>>{
             {"deploy_challenge", lineage.name, "token", "value"},
             {"clean_challenge", lineage.name, "token", "value"},
             {"startup_hook"},
             {"exit_hook"},
             {"invalid_challenge", lineage.name, "response"},
             {"an_event_of_the_future"},
         }) {
      SCOPED_TRACE(program + " " + event[0]);
      std::vector<std::string> args = event;
      if (program == "sbin/karnovelt-deploy") {
        // Same split as in forms(): the program needs the option ahead of the event, the hook does
        // not.
        args.insert(args.begin(), "--dehydrated");
      }
      RunResult result = run(request(program, args));
      EXPECT_EQ(result.exit_status, 0);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, "");
      // An ignored event must leave no trace: exit status 0, no output and, as checked here, no
      // keyset.
      EXPECT_EQ(entries(service), std::vector<std::string>{});
      EXPECT_FALSE(fs::exists(lock_dir)) << "not even the lock directory is made";
    }
  }
}

TEST_F(FormsTest, RelativePathsAreRefused) {
  const Lineage &l = lineage;
  // Each case holds one relative path and keeps its other paths absolute, so the name in the error
  // can only be that of the path at fault. The name is the option, the variable or, for
  // dehydrated, the parameter the path came from.
  const Form cases[] = {
      {"--key",
       "sbin/karnovelt-deploy",
       {"--name", l.name, "--key", "privkey.pem", "--cert", l.chain},
       {}},
      {"--cert",
       "sbin/karnovelt-deploy",
       {"--name", l.name, "--key", l.key, "--cert", "live/x.pem"},
       {}},
      {"RENEWED_LINEAGE",
       "libexec/karnovelt/certbot-deploy-hook",
       {},
       {"RENEWED_LINEAGE=live/" + l.name}},
      {"LEGO_CERT_PATH",
       "sbin/karnovelt-deploy",
       {"--lego"},
       {"LEGO_CERT_DOMAIN=" + l.name, "LEGO_CERT_KEY_PATH=" + l.key,
        "LEGO_CERT_PATH=.lego/certificates/x.crt"}},
      {"KEYFILE",
       "libexec/karnovelt/dehydrated-hook",
       {"deploy_cert", l.name, "certs/privkey.pem", "/c", l.chain, "/ch", "1"},
       {}},
      {"KARNOVELT_DEPLOY_CONFIG_DIR",
       "sbin/karnovelt-deploy",
       {"--name", l.name, "--key", l.key, "--cert", l.chain},
       {"KARNOVELT_DEPLOY_CONFIG_DIR=conf"}},
  };
  for (const Form &c : cases) {
    SCOPED_TRACE(c.name);
    RunResult result = run(request(c.program, c.args, c.env));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "");
    // One line for the first bad path and nothing more; the checks after it show that neither a
    // keyset nor a reload came of it.
    EXPECT_EQ(result.err, kPrefix + c.name + " must be an absolute path\n");
    EXPECT_EQ(entries(service), std::vector<std::string>{});
    EXPECT_EQ(reloads().size(), 0u);
  }
}

// A name or a client's path that would break a line, or be recorded as
// another path, is refused with one line before anything runs, though the
// files it names exist and a configuration for the name is there.
TEST_F(FormsTest, NamesAndPathsThatWouldBreakALineAreRefused) {
  // Printed as it is, the newline would make the rest of the name look like a separate line, "OK
  // www". The expected errors show it as \x0a, so the message stays on one line.
  const std::string forged = "w\nOK www";
  Lineage odd = make_lineage(forged, rsa_key(2048));
  write_config(forged + ".conf", keyset);
  // In UTF-8 the byte 0xe9 opens a sequence of three, and what follows it in the path is a '/', so
  // the path is not valid UTF-8.
  Lineage latin1 = make_lineage("caf\xe9", rsa_key(2048));
  // Valid UTF-8, but it holds the escape character, so the rule against control characters is what
  // refuses it.
  Lineage escape = make_lineage("e\x1b[2Jx", rsa_key(2048));
  const std::string name_rule =
      " cannot name a certificate's configuration: a name is 1 to 200 bytes of UTF-8 without "
      "control characters or '/', and does not begin with '.'\n";
  // |path| is given as the program prints it, with a bad byte already written out as four
  // characters: a backslash, an x and two hex digits.
  auto not_utf8 = [](const std::string &what, const std::string &path) {
    return kPrefix + what + " must be a path of UTF-8 without control characters, not '" + path +
           "'\n";
  };
  const Lineage &l = lineage;
  const struct {
    // The form's name is only a label for the trace here; the whole expected line is in |err|.
    Form form;
    std::string err;
  } cases[] = {
      {{"--name",
        "sbin/karnovelt-deploy",
        {"--name", forged, "--key", l.key, "--cert", l.chain},
        {}},
       kPrefix + "'w\\x0aOK www'" + name_rule},
      {{"certbot's lineage",
        "libexec/karnovelt/certbot-deploy-hook",
        {},
        {"RENEWED_LINEAGE=" + odd.dir}},
       kPrefix + "'w\\x0aOK www'" + name_rule},
      {{"lego's domain",
        "sbin/karnovelt-deploy",
        {"--lego"},
        {"LEGO_CERT_DOMAIN=" + forged, "LEGO_CERT_KEY_PATH=" + l.key, "LEGO_CERT_PATH=" + l.chain}},
       kPrefix + "'w\\x0aOK www'" + name_rule},
      {{"--key not UTF-8",
        "sbin/karnovelt-deploy",
        {"--name", l.name, "--key", latin1.key, "--cert", l.chain},
        {}},
       not_utf8("--key", dir.file("live/caf\\xe9/privkey.pem"))},
      {{"--cert with an escape",
        "sbin/karnovelt-deploy",
        {"--name", l.name, "--key", l.key, "--cert", escape.chain},
        {}},
       not_utf8("--cert", dir.file("live/e\\x1b[2Jx/fullchain.pem"))},
      {{"lego's chain",
        "sbin/karnovelt-deploy",
        {"--lego"},
        {"LEGO_CERT_DOMAIN=" + l.name, "LEGO_CERT_KEY_PATH=" + l.key,
         "LEGO_CERT_PATH=" + latin1.chain}},
       not_utf8("LEGO_CERT_PATH", dir.file("live/caf\\xe9/fullchain.pem"))},
      {{"dehydrated's key",
        "libexec/karnovelt/dehydrated-hook",
        {"deploy_cert", l.name, escape.key, "/c", l.chain, "/ch", "1"},
        {}},
       not_utf8("KEYFILE", dir.file("live/e\\x1b[2Jx/privkey.pem"))},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.form.name);
    RunResult result = run(request(c.form.program, c.form.args, c.form.env));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(entries(service), std::vector<std::string>{});
    // A deployment that gets under way makes the lock directory, as EveryFormPublishes shows, so
    // its absence puts the refusal before that step.
    EXPECT_FALSE(fs::exists(lock_dir)) << "something ran";
    EXPECT_EQ(reloads().size(), 0u);
  }
}

// A FIFO given as the key or the chain, with no writer, fails at once with
// its line: nothing of the deployment waits on it.
TEST_F(FormsTest, AFifoAsTheKeyOrTheChainFailsAtOnce) {
  std::string fifo = dir.file("live/fifo.pem");
  // Opening a FIFO for reading blocks until a writer opens it, unless O_NONBLOCK is given, and no
  // writer ever comes here.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    const char *name;
    std::vector<std::string> args;
    // The two lines differ because the two files fail at different stages: a bad chain is reported
    // with "nothing was run", while a bad key shows up as a failure of the karnovelt step.
    std::string err;
  } cases[] = {
      {"--key",
       {"--name", lineage.name, "--key", fifo, "--cert", lineage.chain},
       karnovelt_failed(lineage.name, keyset, "private key input (RSA only)")},
      {"--cert",
       {"--name", lineage.name, "--key", lineage.key, "--cert", fifo},
       kPrefix + fifo + ": cannot be read (not a regular file); nothing was run\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    RunRequest deploy = request("sbin/karnovelt-deploy", c.args);
    bool hung = false;
    // The callback keeps the address of |hung|, so the variable has to outlive run() and is read
    // only after it returns.
    deploy.alongside = with_deadline(20, &hung);
    RunResult result = run(deploy);
    EXPECT_FALSE(hung) << "the deployment waited on the FIFO";
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
    // Unlike the refusals above, the lock directory is not checked; what must hold for both files
    // is that no keyset appears and no reload happens.
    EXPECT_FALSE(fs::exists(keyset));
    EXPECT_EQ(reloads().size(), 0u);
  }
}

// The reload command gets PATH, the lineage, the domains and the keyset,
// and nothing of the caller's environment.
TEST_F(FormsTest, ReloadGetsAFixedEnvironment) {
  std::string env_file = dir.file("reload.env");
  // Replaces the configuration's reload command with one that writes its own environment to a
  // file, one NAME=value line per variable.
  write_config(lineage.name + ".conf", keyset, {{"reload", "env > " + env_file}});
  RunRequest certbot = certbot_request();
  // Any of these that reached the reload command would appear as an extra line in the file and
  // break the comparison below.
  certbot.env.insert(certbot.env.end(), {"CALLERS_SECRET=1", "LD_LIBRARY_PATH=/tmp", "HOME=/root"});
  RunResult result = run(certbot);
  ASSERT_EQ(result.exit_status, 0) << result.err;
  // A set, because env promises no order. It holds whole NAME=value lines, so a wrong value fails
  // the test just as a wrong name does.
  std::set<std::string> names;
  for (const std::string &line : read_lines(env_file)) {
    names.insert(line);
  }
  // The shell adds PWD of its own.
  names.erase("PWD=" + fs::current_path().string());
  // Equality works both ways: a variable that is missing fails as surely as one too many, so a
  // change to what the reload receives has to be made here too.
  EXPECT_EQ(names, (std::set<std::string>{
                       "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "RENEWED_LINEAGE=" + lineage.dir,
                       "RENEWED_DOMAINS=" + lineage.name, "KARNOVELT_KEYSET=" + keyset}));
}

}  // namespace
}  // namespace test
