// SPDX-License-Identifier: Apache-2.0
#include "monitor_support.h"

#include <gtest/gtest.h>

#include "os/digest.h"
#include "records/summary.h"
#include "run.h"

namespace test {

// Builds the records and publication summaries that the monitor's tests compare or alter. A
// published keyset is described by hashing its file and summarising its chain file, and its time
// and reload outcome are left for the caller. The checks on the way do not stop the test, so a
// failed read still returns a partly filled result.
PublishedKeyset published_files(const std::string &keyset_path, const std::string &chain_path) {
  PublishedKeyset out;
  std::string keyset = read_file(keyset_path);
  char digest[kSha256HexSize];
  EXPECT_EQ(sha256_hex(keyset.data(), keyset.size(), digest), 1);
  out.keyset_sha256 = digest;
  bool missing = false;
  char err[512] = "";
  EXPECT_EQ(summarise_chain_file(chain_path.c_str(), &out.chain, &missing, err, sizeof(err)), 1)
      << err;
  return out;
}

std::string earlier_release_file(const std::string &name) {
  return read_file(std::string(KARNOVELT_OLD_RECORDS) + "/" + name);
}

std::string hex64(char digit) { return std::string(64, digit); }

DeployRecord sample_record() {
  DeployRecord record;
  record.name = "www";
  record.keyset = "/srv/www/keyset.p15";
  record.label = "service key";
  record.key = "/etc/letsencrypt/live/www/privkey.pem";
  record.cert = "/etc/letsencrypt/live/www/fullchain.pem";
  record.attempt = {"2026-03-01T12:00:00Z", true,
                    "karnovelt-deploy: published /srv/www/keyset.p15 for www"};
  record.has_published = true;
  // Equal to the attempt's time, since parse_record refuses a published attempt whose two times
  // differ.
  record.published.time = "2026-03-01T12:00:00Z";
  record.published.keyset_sha256 = hex64('a');
  record.published.chain = {{hex64('b'), hex64('c')},      hex64('d'), "CN=www.example.org",
                            "CN=Example Issuer,O=Example", "0a1b",     "2026-03-01T11:00:00Z",
                            "2026-05-30T11:00:00Z"};
  return record;
}

}  // namespace test
