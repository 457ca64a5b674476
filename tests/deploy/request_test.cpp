// SPDX-License-Identifier: Apache-2.0
// The forms of the command line and the clients' variables: what each form
// deploys, what it refuses, and what it ignores.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <utility>
#include <vector>

#include "deploy/deploy_request.h"

namespace {

// CommandLine unsets each of these before it applies a case's own entries. The environment belongs
// to the whole process, so a variable that the readers consult but that is not listed here would
// carry over from the caller's shell, or from an earlier case, into later ones.
constexpr const char *kVariables[] = {
    "RENEWED_LINEAGE",           "RENEWED_DOMAINS",    "LEGO_CERT_DOMAIN",
    "LEGO_CERT_KEY_PATH",        "LEGO_CERT_PATH",     "KARNOVELT_DEPLOY_CONFIG_DIR",
    "KARNOVELT_DEPLOY_LOCK_DIR", "KARNOVELT_STATE_DIR"};

// What one call of read_request gave back: the status decides how to take the rest. The request is
// compared only where the status is deploy; err is expected to be empty for help and ignore.
struct Read {
  RequestStatus status;
  DeployRequest request;
  std::string err;
};

// CommandLine is an argument vector of "karnovelt-deploy" and |words|, read
// with exactly |env| of the variables the readers read set.
struct CommandLine {
  // Owns the bytes that argv points into, so it must not change once argv is filled. A copy of a
  // CommandLine would still point into the strings of the one it was copied from.
  std::vector<std::string> words;
  std::vector<char *> argv;

  // Puts the variables into the process's environment and builds the vector from the words. Each
  // entry of env is split at its first '=': "RENEWED_LINEAGE=/d/www//" sets that variable to
  // "/d/www//", and "KARNOVELT_STATE_DIR=" sets an empty value, which is not the same as unset. An
  // entry must contain '=', as one without it would set a variable to its own name.
  CommandLine(std::vector<std::string> given, const std::vector<std::string> &env)
      : words(std::move(given)) {
    // All are cleared first, so that a case which leaves one out tests it as unset, whatever the
    // case before it had set.
    for (const char *name : kVariables) {
      unsetenv(name);
    }
    for (const std::string &entry : env) {
      size_t equals = entry.find('=');
      setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
    }
    // The program's name goes in before any pointer is taken: inserting at the front moves the
    // strings, and pointers taken earlier would no longer be good.
    words.insert(words.begin(), "karnovelt-deploy");
    for (std::string &word : words) {
      argv.push_back(word.data());
    }
    // A null pointer ends the vector, as it ends the one main is given; argc does not count it.
    argv.push_back(nullptr);
  }
  // Counts the program's name but not the closing null, which is why it asks words and not argv:
  // no words at all give 1.
  int argc() const { return static_cast<int>(words.size()); }
};

// Runs read_request on a command line of its own. That command line is gone when the result is
// compared, so the request must hold copies and no pointers into argv.
Read read(const std::vector<std::string> &words, const std::vector<std::string> &env = {}) {
  CommandLine line(words, env);
  Read out;
  // Starts as an empty string, so that a reader which writes no message yields "". The longest
  // message expected below, the one for a name of 201 bytes, takes 343 bytes and fits whole; a
  // shorter buffer could cut it and fail the comparison.
  char err[512] = "";
  out.status = read_request(line.argc(), line.argv.data(), &out.request, err, sizeof(err));
  out.err = err;
  return out;
}

// Each case states the same certificate in another form, so name, key and chain are compared with
// constants, and only the client, the lineage and the domains come from the table.
TEST(DeployRequest, EachFormDeploysTheSameThings) {
  struct Case {
    const char *name;
    std::vector<std::string> words;
    std::vector<std::string> env;
    Client client;
    // The lineage expected is the directory that holds the key and the chain. The domains come
    // from the client: RENEWED_DOMAINS as it stands for certbot, LEGO_CERT_DOMAIN for lego, the
    // DOMAIN argument for dehydrated, and nothing for the explicit form.
    std::string lineage, domains;
  };
  // After the event come DOMAIN, KEYFILE, CERTFILE, FULLCHAINFILE, CHAINFILE and TIMESTAMP. The
  // path expected as cert_path is the fourth, fullchain.pem, so a reader that took CERTFILE
  // instead would fail here.
  const std::vector<std::string> dehydrated = {
      "--dehydrated",       "deploy_cert",     "www",
      "/d/www/privkey.pem", "/d/www/cert.pem", "/d/www/fullchain.pem",
      "/d/www/chain.pem",   "1700000000"};
  // The certbot case ends its lineage in two slashes: "/d/www//" must become "/d/www", from which
  // follow the name "www", its last component, and the paths "/d/www/privkey.pem" and
  // "/d/www/fullchain.pem".
  const Case cases[] = {
      {"explicit",
       {"--name", "www", "--key", "/d/www/privkey.pem", "--cert", "/d/www/fullchain.pem"},
       {},
       Client::none,
       "/d/www",
       ""},
      {"explicit in another order, with a client",
       {"--client", "uacme", "--cert", "/d/www/fullchain.pem", "--key", "/d/www/privkey.pem",
        "--name", "www"},
       {},
       Client::uacme,
       "/d/www",
       ""},
      {"certbot",
       {"--certbot"},
       {"RENEWED_LINEAGE=/d/www//", "RENEWED_DOMAINS=www www2"},
       Client::certbot,
       "/d/www",
       "www www2"},
      {"lego",
       {"--lego"},
       {"LEGO_CERT_DOMAIN=www", "LEGO_CERT_KEY_PATH=/d/www/privkey.pem",
        "LEGO_CERT_PATH=/d/www/fullchain.pem"},
       Client::lego,
       "/d/www",
       "www"},
      {"dehydrated", dehydrated, {}, Client::dehydrated, "/d/www", "www"},
  };
  for (const Case &c : cases) {
    // A test run must read the same request as a real one, differing only in its test flag.
    for (bool test : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (test ? ", --test" : ""));
      std::vector<std::string> words = c.words;
      if (test) {
        // The option goes before the form, the one place where it is taken: RefusesAndIgnores
        // expects it to be a bad argument after the explicit form's options.
        words.insert(words.begin(), "--test");
      }
      Read r = read(words, c.env);
      ASSERT_EQ(r.status, RequestStatus::deploy) << r.err;
      EXPECT_EQ(r.request.test, test);
      EXPECT_EQ(r.request.client, c.client);
      EXPECT_EQ(r.request.name, "www");
      EXPECT_EQ(r.request.key_path, "/d/www/privkey.pem");
      EXPECT_EQ(r.request.cert_path, "/d/www/fullchain.pem");
      EXPECT_EQ(r.request.lineage, c.lineage);
      EXPECT_EQ(r.request.domains, c.domains);
      // The defaults hold here because CommandLine has unset the three directory variables and no
      // case sets them.
      EXPECT_EQ(r.request.config_dir, "/etc/karnovelt/deploy");
      EXPECT_EQ(r.request.lock_dir, "/run/karnovelt");
      EXPECT_EQ(r.request.state_dir, "/var/lib/karnovelt/deploy");
    }
  }
  Read dirs = read({"--certbot"}, {"RENEWED_LINEAGE=/d/www", "KARNOVELT_DEPLOY_CONFIG_DIR=/c",
                                   "KARNOVELT_DEPLOY_LOCK_DIR=/l", "KARNOVELT_STATE_DIR=/s"});
  EXPECT_EQ(dirs.request.config_dir, "/c");
  EXPECT_EQ(dirs.request.lock_dir, "/l");
  EXPECT_EQ(dirs.request.state_dir, "/s");
  // Set but empty is the default.
  Read empty = read({"--certbot"}, {"RENEWED_LINEAGE=/d/www", "KARNOVELT_DEPLOY_CONFIG_DIR=",
                                    "KARNOVELT_DEPLOY_LOCK_DIR=", "KARNOVELT_STATE_DIR="});
  EXPECT_EQ(empty.request.config_dir, "/etc/karnovelt/deploy");
  EXPECT_EQ(empty.request.lock_dir, "/run/karnovelt");
  EXPECT_EQ(empty.request.state_dir, "/var/lib/karnovelt/deploy");
}

// Compares the whole message, not a part of it, so any change of wording in the reader must be
// made here too.
TEST(DeployRequest, RefusesAndIgnores) {
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> env;
    RequestStatus status;
    std::string err;
  };
  // Ends the messages about arguments that are unknown, repeated, missing or without their value.
  // Messages about a bad path, name or variable end without it.
  const std::string help = "; the forms are in karnovelt-deploy --help";
  // Follows the refused name in quotes, in which control characters and bytes that are not UTF-8
  // are written as \x and two hex digits: a newline in "w\nOK www" shows as 'w\x0aOK www', so the
  // message stays one line.
  const std::string bad_name =
      " cannot name a certificate's configuration: a name is 1 to 200 bytes of UTF-8 without "
      "control characters or '/', and does not begin with '.'";
  const std::vector<std::string> explicit_form = {"--name", "www", "--key", "/k", "--cert", "/c"};
  // Adds words to an explicit form that is complete, so that the addition is the only thing to
  // refuse: with "--name again" the form has eight words and the second --name is the fault.
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> words = explicit_form;
    words.insert(words.end(), more.begin(), more.end());
    return words;
  };
  auto named = [](const std::string &name) {
    return std::vector<std::string>{"--name", name, "--key", "/k", "--cert", "/c"};
  };
  // Varies only the two paths; the cases spoil one at a time, so the message must name the option
  // at fault.
  auto explicit_paths = [](const std::string &key, const std::string &cert) {
    return std::vector<std::string>{"--name", "www", "--key", key, "--cert", cert};
  };
  // The certbot cases show what is checked, and when. The lineage "/" leaves an empty name, hence
  // the ''. One that ends in "w\nOK" spoils both the name and the paths made from it, and the name
  // is what is reported. Where only a parent directory is bad, the message quotes the derived key
  // path, with /privkey.pem at its end. The dehydrated events other than deploy_cert are ignored,
  // unknown ones included, so that a hook called for them does not fail.
  const Case cases[] = {
      {{}, {}, RequestStatus::refused, "no arguments" + help},
      {{"--test"}, {}, RequestStatus::refused, "--test needs a form" + help},
      {{"--help"}, {}, RequestStatus::help, ""},
      {{"--frobnicate"}, {}, RequestStatus::refused, "bad argument '--frobnicate'" + help},
      {{"--frob\nnicate"}, {}, RequestStatus::refused, "bad argument '--frob\\x0anicate'" + help},
      {with({"--name", "again"}),
       {},
       RequestStatus::refused,
       "bad argument '--name': given twice" + help},
      {with({"--client"}),
       {},
       RequestStatus::refused,
       "bad argument '--client': it needs a value" + help},
      {with({"--test"}), {}, RequestStatus::refused, "bad argument '--test'" + help},
      {{"--name", "www", "--key", "/k"}, {}, RequestStatus::refused, "--cert is missing" + help},
      {{"--key", "/k", "--cert", "/c"}, {}, RequestStatus::refused, "--name is missing" + help},
      {with({"--client", "acme.sh"}),
       {},
       RequestStatus::refused,
       "--client takes certbot, lego, dehydrated or uacme"},
      {explicit_paths("k.pem", "/c"), {}, RequestStatus::refused, "--key must be an absolute path"},
      {explicit_paths("/k", "./c"), {}, RequestStatus::refused, "--cert must be an absolute path"},
      // Control characters, and bytes that are not UTF-8, in a client's path.
      {explicit_paths("/d/www/\nkey", "/c"),
       {},
       RequestStatus::refused,
       "--key must be a path of UTF-8 without control characters, not '/d/www/\\x0akey'"},
      {explicit_paths("/k", "/d/caf\xe9/fullchain.pem"),
       {},
       RequestStatus::refused,
       "--cert must be a path of UTF-8 without control characters, not "
       "'/d/caf\\xe9/fullchain.pem'"},
      {explicit_paths("/k", "/d/\x1b[2J/c"),
       {},
       RequestStatus::refused,
       "--cert must be a path of UTF-8 without control characters, not '/d/\\x1b[2J/c'"},
      {explicit_paths("/k",
                      "/d/\xc2\x9b"
                      "2J/c"),
       {},
       RequestStatus::refused,
       "--cert must be a path of UTF-8 without control characters, not '/d/\\xc2\\x9b2J/c'"},
      {named("a/b"), {}, RequestStatus::refused, "'a/b'" + bad_name},
      {named(".."), {}, RequestStatus::refused, "'..'" + bad_name},
      {named(".www"), {}, RequestStatus::refused, "'.www'" + bad_name},
      {named("w\nOK www"), {}, RequestStatus::refused, "'w\\x0aOK www'" + bad_name},
      {named("w\tx"), {}, RequestStatus::refused, "'w\\x09x'" + bad_name},
      {named("w\x7f"), {}, RequestStatus::refused, "'w\\x7f'" + bad_name},
      {named("caf\xc3"), {}, RequestStatus::refused, "'caf\\xc3'" + bad_name},
      {named(std::string(201, 'n')),
       {},
       RequestStatus::refused,
       "'" + std::string(201, 'n') + "'" + bad_name},
      {{"--certbot"}, {}, RequestStatus::refused, "RENEWED_LINEAGE is not set"},
      {{"--certbot"},
       {"RENEWED_LINEAGE=live/www"},
       RequestStatus::refused,
       "RENEWED_LINEAGE must be an absolute path"},
      {{"--certbot"}, {"RENEWED_LINEAGE=/"}, RequestStatus::refused, "''" + bad_name},
      {{"--certbot"},
       {"RENEWED_LINEAGE=/etc/letsencrypt/live/w\nOK"},
       RequestStatus::refused,
       "'w\\x0aOK'" + bad_name},
      {{"--certbot"},
       {"RENEWED_LINEAGE=/etc/letsencrypt/l\xffve/www"},
       RequestStatus::refused,
       "RENEWED_LINEAGE must be a path of UTF-8 without control characters, not "
       "'/etc/letsencrypt/l\\xffve/www/privkey.pem'"},
      {{"--certbot", "extra"},
       {"RENEWED_LINEAGE=/d/www"},
       RequestStatus::refused,
       "--certbot takes no arguments"},
      {{"--certbot"},
       {"RENEWED_LINEAGE=/d/www", "KARNOVELT_DEPLOY_LOCK_DIR=run/k"},
       RequestStatus::refused,
       "KARNOVELT_DEPLOY_LOCK_DIR must be an absolute path"},
      {{"--certbot"},
       {"RENEWED_LINEAGE=/d/www", "KARNOVELT_DEPLOY_CONFIG_DIR=conf"},
       RequestStatus::refused,
       "KARNOVELT_DEPLOY_CONFIG_DIR must be an absolute path"},
      {{"--certbot"},
       {"RENEWED_LINEAGE=/d/www", "KARNOVELT_STATE_DIR=state"},
       RequestStatus::refused,
       "KARNOVELT_STATE_DIR must be an absolute path"},
      {{"--lego"},
       {"LEGO_CERT_DOMAIN=www", "LEGO_CERT_KEY_PATH=/k"},
       RequestStatus::refused,
       "LEGO_CERT_PATH is not set"},
      {{"--lego"},
       {"LEGO_CERT_DOMAIN=www", "LEGO_CERT_KEY_PATH=.lego/k", "LEGO_CERT_PATH=/c"},
       RequestStatus::refused,
       "LEGO_CERT_KEY_PATH must be an absolute path"},
      {{"--lego"},
       {"LEGO_CERT_DOMAIN=www", "LEGO_CERT_KEY_PATH=/k", "LEGO_CERT_PATH=/c\r"},
       RequestStatus::refused,
       "LEGO_CERT_PATH must be a path of UTF-8 without control characters, not '/c\\x0d'"},
      {{"--lego"},
       {"LEGO_CERT_DOMAIN=w\nOK", "LEGO_CERT_KEY_PATH=/k", "LEGO_CERT_PATH=/c"},
       RequestStatus::refused,
       "'w\\x0aOK'" + bad_name},
      {{"--dehydrated"}, {}, RequestStatus::refused, "--dehydrated needs an EVENT" + help},
      {{"--dehydrated", "deploy_cert", "www", "/k", "/c", "/f", "/ch"},
       {},
       RequestStatus::refused,
       "deploy_cert takes DOMAIN KEYFILE CERTFILE FULLCHAINFILE CHAINFILE TIMESTAMP"},
      {{"--dehydrated", "deploy_cert", "www", "k", "/c", "/f", "/ch", "1"},
       {},
       RequestStatus::refused,
       "KEYFILE must be an absolute path"},
      {{"--dehydrated", "deploy_cert", "www", "/k", "/c", "f", "/ch", "1"},
       {},
       RequestStatus::refused,
       "FULLCHAINFILE must be an absolute path"},
      {{"--dehydrated", "deploy_cert", "www", "/k\n", "/c", "/f", "/ch", "1"},
       {},
       RequestStatus::refused,
       "KEYFILE must be a path of UTF-8 without control characters, not '/k\\x0a'"},
      {{"--dehydrated", "deploy_cert", "www", "/k", "/c", "/f\x80", "/ch", "1"},
       {},
       RequestStatus::refused,
       "FULLCHAINFILE must be a path of UTF-8 without control characters, not '/f\\x80'"},
      {{"--dehydrated", "deploy_challenge", "www", "t", "v"}, {}, RequestStatus::ignore, ""},
      {{"--dehydrated", "startup_hook"}, {}, RequestStatus::ignore, ""},
      {{"--dehydrated", "some_future_event", "x"}, {}, RequestStatus::ignore, ""},
      {{"--test", "--dehydrated", "exit_hook"}, {}, RequestStatus::ignore, ""},
  };
  for (const Case &c : cases) {
    // The variables are part of the label because many cases share their words, such as
    // "--certbot", and differ only in what is set.
    SCOPED_TRACE(testing::PrintToString(c.words) + testing::PrintToString(c.env));
    Read r = read(c.words, c.env);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
  }
}

// The rule refuses only what it must: UTF-8 beyond ASCII, blanks and names
// of the longest length are taken.
TEST(DeployRequest, TakesUTF8NamesAndPathsUpToTheBound) {
  // Exactly the bound: 200 bytes are taken, and the 201 of the test above are refused.
  const std::string longest(200, 'n');
  // The bound counts bytes, and the accented letter here is two of them. "-x" shows that the word
  // after --name is its value even when it looks like an option.
  for (const std::string &name : {longest, std::string("caf\xc3\xa9 www"), std::string("-x")}) {
    SCOPED_TRACE(name);
    Read r = read({"--name", name, "--key", "/d/caf\xc3\xa9/k ey.pem", "--cert",
                   "/d/\xe2\x82\xac/fullchain.pem"});
    ASSERT_EQ(r.status, RequestStatus::deploy) << r.err;
    EXPECT_EQ(r.request.name, name);
    EXPECT_EQ(r.request.key_path, "/d/caf\xc3\xa9/k ey.pem");
  }
}

// ok is what read_check_request returned: 1 for a request that was read, 0 for a refusal, with the
// reason in err.
struct CheckRead {
  int ok;
  CheckRequest request;
  std::string err;
};

// The counterpart of read for the check's form. It puts "--check" in front, so the words given are
// only those that follow it.
CheckRead read_check(const std::vector<std::string> &words,
                     const std::vector<std::string> &env = {}) {
  std::vector<std::string> all = {"--check"};
  all.insert(all.end(), words.begin(), words.end());
  CommandLine line(all, env);
  CheckRead out;
  char err[512] = "";
  out.ok = read_check_request(line.argc(), line.argv.data(), &out.request, err, sizeof(err));
  out.err = err;
  return out;
}

// The check takes its options before, between and after names.
TEST(CheckRequest, TakesOptionsAnywhereAndNamesEveryBadArgument) {
  // The same words in three orders must give one request, and the names must keep the order in
  // which they were given.
  for (const std::vector<std::string> &words :
       std::vector<std::vector<std::string>>{{"--json", "--metrics", "/m/k.prom", "www", "mail"},
                                             {"www", "--metrics", "/m/k.prom", "mail", "--json"},
                                             {"www", "mail", "--json", "--metrics", "/m/k.prom"}}) {
    SCOPED_TRACE(testing::PrintToString(words));
    CheckRead r = read_check(words, {"KARNOVELT_DEPLOY_CONFIG_DIR=/c", "KARNOVELT_STATE_DIR=/s"});
    ASSERT_EQ(r.ok, 1) << r.err;
    EXPECT_TRUE(r.request.json);
    EXPECT_EQ(r.request.metrics, "/m/k.prom");
    EXPECT_EQ(r.request.names, (std::vector<std::string>{"www", "mail"}));
    EXPECT_EQ(r.request.config_dir, "/c");
    EXPECT_EQ(r.request.state_dir, "/s");
  }
  // No words at all is a good request: its list of names is empty, and the reader does not refuse
  // it.
  CheckRead plain = read_check({});
  ASSERT_EQ(plain.ok, 1) << plain.err;
  EXPECT_FALSE(plain.request.json);
  EXPECT_EQ(plain.request.metrics, "");
  EXPECT_EQ(plain.request.names, std::vector<std::string>{});
  EXPECT_EQ(plain.request.config_dir, "/etc/karnovelt/deploy");
  EXPECT_EQ(plain.request.state_dir, "/var/lib/karnovelt/deploy");

  const std::string help = "; the forms are in karnovelt-deploy --help";
  // An empty value for --metrics is not a missing one: "--metrics" at the end needs a value, while
  // "--metrics" followed by "" has one that is no absolute path. A repeated option is refused
  // whether or not names stand between the two.
  const struct {
    std::vector<std::string> words;
    std::vector<std::string> env;
    std::string err;
  } refused[] = {
      {{"--json", "--json"}, {}, "bad argument '--json': given twice" + help},
      {{"www", "--json", "mail", "--json"}, {}, "bad argument '--json': given twice" + help},
      {{"--metrics", "/a", "--metrics", "/b"}, {}, "bad argument '--metrics': given twice" + help},
      {{"--metrics"}, {}, "bad argument '--metrics': it needs a value" + help},
      {{"www", "--metrics"}, {}, "bad argument '--metrics': it needs a value" + help},
      {{"--metrics", ""}, {}, "--metrics must be an absolute path"},
      {{"www", "--metrics", "karnovelt.prom"}, {}, "--metrics must be an absolute path"},
      {{"--metrics", "/m/\nk.prom"},
       {},
       "--metrics must be a path of UTF-8 without control characters, not '/m/\\x0ak.prom'"},
      {{"--colour"}, {}, "bad argument '--colour'" + help},
      {{"www", "--colour\x1b"}, {}, "bad argument '--colour\\x1b'" + help},
      {{},
       {"KARNOVELT_DEPLOY_CONFIG_DIR=conf"},
       "KARNOVELT_DEPLOY_CONFIG_DIR must be an absolute path"},
      {{}, {"KARNOVELT_STATE_DIR=state"}, "KARNOVELT_STATE_DIR must be an absolute path"},
  };
  for (const auto &c : refused) {
    // The last two cases have no words, so only their variables tell them apart in a failure's
    // trace.
    SCOPED_TRACE(testing::PrintToString(c.words) + testing::PrintToString(c.env));
    CheckRead r = read_check(c.words, c.env);
    EXPECT_EQ(r.ok, 0);
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
