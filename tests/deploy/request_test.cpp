// SPDX-License-Identifier: Apache-2.0
// The forms of the command line and the clients' variables: what each form
// deploys, what it refuses, and what it ignores.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "deploy/deploy_request.h"

namespace {

constexpr const char *kVariables[] = {"RENEWED_LINEAGE",          "RENEWED_DOMAINS",
                                      "LEGO_CERT_DOMAIN",         "LEGO_CERT_KEY_PATH",
                                      "LEGO_CERT_PATH",           "KARNOVELT_DEPLOY_CONFIG_DIR",
                                      "KARNOVELT_DEPLOY_LOCK_DIR"};

struct Read {
  RequestStatus status;
  DeployRequest request;
  std::string err;
};

// read runs read_request on |words| after argv[0] with exactly |env| of the
// variables it reads set.
Read read(std::vector<std::string> words, const std::vector<std::string> &env = {}) {
  for (const char *name : kVariables) {
    unsetenv(name);
  }
  for (const std::string &entry : env) {
    size_t equals = entry.find('=');
    setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
  }
  words.insert(words.begin(), "karnovelt-deploy");
  std::vector<char *> argv;
  argv.reserve(words.size() + 1);
  for (std::string &word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  Read out;
  char err[512] = "";
  out.status =
      read_request(static_cast<int>(words.size()), argv.data(), &out.request, err, sizeof(err));
  out.err = err;
  return out;
}

TEST(DeployRequest, EachFormDeploysTheSameThings) {
  struct Case {
    const char *name;
    std::vector<std::string> words;
    std::vector<std::string> env;
    Client client;
    std::string lineage, domains;
  };
  const std::vector<std::string> dehydrated = {
      "--dehydrated",       "deploy_cert",     "www",
      "/d/www/privkey.pem", "/d/www/cert.pem", "/d/www/fullchain.pem",
      "/d/www/chain.pem",   "1700000000"};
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
    for (bool test : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (test ? ", --test" : ""));
      std::vector<std::string> words = c.words;
      if (test) {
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
      EXPECT_EQ(r.request.config_dir, "/etc/karnovelt/deploy");
      EXPECT_EQ(r.request.lock_dir, "/run/karnovelt");
    }
  }
  Read dirs = read({"--certbot"}, {"RENEWED_LINEAGE=/d/www", "KARNOVELT_DEPLOY_CONFIG_DIR=/c",
                                   "KARNOVELT_DEPLOY_LOCK_DIR=/l"});
  EXPECT_EQ(dirs.request.config_dir, "/c");
  EXPECT_EQ(dirs.request.lock_dir, "/l");
}

TEST(DeployRequest, RefusesAndIgnores) {
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> env;
    RequestStatus status;
    std::string err;
  };
  const std::string bad = "bad arguments; the forms are in karnovelt-deploy --help";
  const std::vector<std::string> explicit_form = {"--name", "www", "--key", "/k", "--cert", "/c"};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> words = explicit_form;
    words.insert(words.end(), more.begin(), more.end());
    return words;
  };
  const Case cases[] = {
      {{}, {}, RequestStatus::refused, bad},
      {{"--test"}, {}, RequestStatus::refused, bad},
      {{"--help"}, {}, RequestStatus::help, ""},
      {{"--frobnicate"}, {}, RequestStatus::refused, bad},
      {with({"--name", "again"}), {}, RequestStatus::refused, bad},
      {with({"--client"}), {}, RequestStatus::refused, bad},
      {with({"--test"}), {}, RequestStatus::refused, bad},
      {{"--name", "www", "--key", "/k"}, {}, RequestStatus::refused, bad},
      {with({"--client", "acme.sh"}),
       {},
       RequestStatus::refused,
       "--client takes certbot, lego, dehydrated or uacme"},
      {{"--name", "www", "--key", "k.pem", "--cert", "/c"},
       {},
       RequestStatus::refused,
       "--key must be an absolute path"},
      {{"--name", "www", "--key", "/k", "--cert", "./c"},
       {},
       RequestStatus::refused,
       "--cert must be an absolute path"},
      {{"--name", "a/b", "--key", "/k", "--cert", "/c"},
       {},
       RequestStatus::refused,
       "'a/b' cannot name a certificate's configuration"},
      {{"--name", "..", "--key", "/k", "--cert", "/c"},
       {},
       RequestStatus::refused,
       "'..' cannot name a certificate's configuration"},
      {{"--certbot"}, {}, RequestStatus::refused, "RENEWED_LINEAGE is not set"},
      {{"--certbot"},
       {"RENEWED_LINEAGE=live/www"},
       RequestStatus::refused,
       "RENEWED_LINEAGE must be an absolute path"},
      {{"--certbot"},
       {"RENEWED_LINEAGE=/"},
       RequestStatus::refused,
       "'' cannot name a certificate's configuration"},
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
      {{"--lego"},
       {"LEGO_CERT_DOMAIN=www", "LEGO_CERT_KEY_PATH=/k"},
       RequestStatus::refused,
       "LEGO_CERT_PATH is not set"},
      {{"--lego"},
       {"LEGO_CERT_DOMAIN=www", "LEGO_CERT_KEY_PATH=.lego/k", "LEGO_CERT_PATH=/c"},
       RequestStatus::refused,
       "LEGO_CERT_KEY_PATH must be an absolute path"},
      {{"--dehydrated"}, {}, RequestStatus::refused, bad},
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
      {{"--dehydrated", "deploy_challenge", "www", "t", "v"}, {}, RequestStatus::ignore, ""},
      {{"--dehydrated", "startup_hook"}, {}, RequestStatus::ignore, ""},
      {{"--dehydrated", "some_future_event", "x"}, {}, RequestStatus::ignore, ""},
      {{"--test", "--dehydrated", "exit_hook"}, {}, RequestStatus::ignore, ""},
  };
  for (const Case &c : cases) {
    std::string words;
    for (const std::string &word : c.words) {
      words += " " + word;
    }
    SCOPED_TRACE(words);
    Read r = read(c.words, c.env);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
