// SPDX-License-Identifier: Apache-2.0
// The Prometheus textfile, exactly, for keysets in each situation a check
// can find them in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "check/metrics.h"
#include "monitor_support.h"

namespace {

// Compares the Prometheus text made from hand-built check results with literal expected output, so
// a change of wording, order or spacing in that text fails here. The results are copied from one
// another and altered step by step, starting from one sample record. The second test feeds strings
// straight to the label writer, since the results in the first have only plain names and paths.
TEST(Metrics, TextfileHasFourFamiliesWithTheirSamples) {
  CheckResult published;
  published.name = "www";
  published.keyset = "/srv/www.p15";
  published.state = KeysetState::ok;
  published.has_record = true;
  published.record = test::sample_record();
  CheckResult failed = published;
  failed.name = "www.d/backup";
  failed.keyset = "/srv/backup.p15";
  failed.state = KeysetState::critical;
  failed.record.attempt.published = false;
  // Its record still holds the copied publication time and notAfter, so their absence from the
  // output shows that has_published decides, not whether the fields are filled. It keeps a state
  // sample and counts as a failed attempt with 1.
  CheckResult never = failed;
  never.name = "new";
  never.keyset = "/srv/new.p15";
  never.record.has_published = false;
  // has_record is left as constructed, so only the state family has a sample for this keyset, with
  // the value 3.
  CheckResult unrecorded;
  unrecorded.name = "fresh";
  unrecorded.keyset = "/srv/fresh.p15";
  unrecorded.state = KeysetState::unknown;
  CheckResult refused;
  // Fills in the result of a configuration that was refused: the expected text has an empty keyset
  // label and state 3 for it, and the words of the fault do not appear there.
  refused_configuration("bad", "bad.conf: line 1: not a key=value line", &refused);

  EXPECT_EQ(
      metrics_text({published, failed, never, unrecorded, refused}),
      "# HELP karnovelt_keyset_not_after_seconds The notAfter of the leaf certificate in the "
      "keyset last published, as a Unix time.\n"
      "# TYPE karnovelt_keyset_not_after_seconds gauge\n"
      "karnovelt_keyset_not_after_seconds{name=\"www\",keyset=\"/srv/www.p15\"} 1780138800\n"
      "karnovelt_keyset_not_after_seconds{name=\"www.d/backup\",keyset=\"/srv/backup.p15\"} "
      "1780138800\n"
      "# HELP karnovelt_keyset_state The keyset's check state: 0 OK, 1 WARNING, 2 CRITICAL, 3 "
      "UNKNOWN.\n"
      "# TYPE karnovelt_keyset_state gauge\n"
      "karnovelt_keyset_state{name=\"www\",keyset=\"/srv/www.p15\"} 0\n"
      "karnovelt_keyset_state{name=\"www.d/backup\",keyset=\"/srv/backup.p15\"} 2\n"
      "karnovelt_keyset_state{name=\"new\",keyset=\"/srv/new.p15\"} 2\n"
      "karnovelt_keyset_state{name=\"fresh\",keyset=\"/srv/fresh.p15\"} 3\n"
      "karnovelt_keyset_state{name=\"bad\",keyset=\"\"} 3\n"
      "# HELP karnovelt_deploy_last_success_timestamp_seconds When karnovelt-deploy last "
      "published the keyset, as a Unix time.\n"
      "# TYPE karnovelt_deploy_last_success_timestamp_seconds gauge\n"
      "karnovelt_deploy_last_success_timestamp_seconds{name=\"www\",keyset=\"/srv/www.p15\"} "
      "1772366400\n"
      "karnovelt_deploy_last_success_timestamp_seconds{name=\"www.d/backup\",keyset=\"/srv/"
      "backup.p15\"} 1772366400\n"
      "# HELP karnovelt_deploy_last_attempt_failed 1 when the last attempt to deploy the keyset "
      "failed, else 0.\n"
      "# TYPE karnovelt_deploy_last_attempt_failed gauge\n"
      "karnovelt_deploy_last_attempt_failed{name=\"www\",keyset=\"/srv/www.p15\"} 0\n"
      "karnovelt_deploy_last_attempt_failed{name=\"www.d/backup\",keyset=\"/srv/backup.p15\"} 1\n"
      "karnovelt_deploy_last_attempt_failed{name=\"new\",keyset=\"/srv/new.p15\"} 1\n");
  // Each sample has its labels in braces, so no brace means no sample when there are no keysets.
  EXPECT_EQ(metrics_text({}).find('{'), std::string::npos);

  // An attempt that published, but whose reload failed or did not finish,
  // failed all the same; one whose record does not tell the reload did not.
  for (auto [reload, failed_value] :
       {std::pair{ReloadOutcome::failed, "1"}, std::pair{ReloadOutcome::pending, "1"},
        std::pair{ReloadOutcome::done, "0"}, std::pair{ReloadOutcome::none, "0"},
        std::pair{ReloadOutcome::unknown, "0"}}) {
    CheckResult reloaded = published;
    reloaded.record.published.reload = reload;
    std::string text = metrics_text({reloaded});
    std::string sample =
        std::string("karnovelt_deploy_last_attempt_failed{name=\"www\",keyset=\"") +
        "/srv/www.p15\"} " + failed_value + "\n";
    // The newline closes the value, so a longer number that starts with the same digit does not
    // match.
    EXPECT_NE(text.find(sample), std::string::npos) << text;
  }
}

TEST(Metrics, LabelValuesAreEscaped) {
  struct Case {
    std::string value;
    const char *written;
  };
  // Of these characters only the backslash, the double quote and the line feed get a backslash
  // escape; tab and carriage return pass through raw. Well-formed UTF-8 is kept, and the stray
  // byte 0xff becomes U+FFFD, the bytes ef bf bd.
  const Case kCases[] = {
      {"/srv/plain.p15", R"("/srv/plain.p15")"},    {"back\\slash", R"("back\\slash")"},
      {"a \"quote\"", R"("a \"quote\"")"},          {"line\nfeed", R"("line\nfeed")"},
      {"tab\tand\rreturn", "\"tab\tand\rreturn\""}, {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad \xff", "\"bad \xef\xbf\xbd\""},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.written);
    std::string out;
    append_label_value(&out, c.value);
    EXPECT_EQ(out, c.written);
  }
}

}  // namespace
