// SPDX-License-Identifier: Apache-2.0
#include "check/metrics.h"

#include <stdio.h>

#include "publish/replace.h"
#include "records/json.h"

namespace {

// Renders check results as Prometheus text and hands it to an atomic file replacement. A fixed
// table lists the families; for each one the text builder walks all results, asks for that series'
// value and writes a sample line only where there is one. Absent data therefore shows as a missing
// sample, not as a zero.
enum class Series { not_after, state, last_success, last_attempt_failed };

struct Family {
  Series series;
  const char *name;
  const char *help;
};

// The help texts are written out unescaped, so they must hold no backslash or line feed. The order
// here is the order of the families in the textfile.
constexpr Family kFamilies[] = {
    {Series::not_after, "karnovelt_keyset_not_after_seconds",
     "The notAfter of the leaf certificate in the keyset last published, as a Unix time."},
    {Series::state, "karnovelt_keyset_state",
     "The keyset's check state: 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN."},
    {Series::last_success, "karnovelt_deploy_last_success_timestamp_seconds",
     "When karnovelt-deploy last published the keyset, as a Unix time."},
    {Series::last_attempt_failed, "karnovelt_deploy_last_attempt_failed",
     "1 when the last attempt to deploy the keyset failed, else 0."},
};

// sample_value gives the value of |series| for |result|; false when it has
// none.
bool sample_value(Series series, const CheckResult &result, long long *out) {
  const DeployRecord &record = result.record;
  time_t when = 0;
  switch (series) {
    case Series::state:
      *out = static_cast<int>(result.state);
      return true;
    // Without a record the value is set but not reported, so a keyset with no known attempt does
    // not appear as a success.
    case Series::last_attempt_failed:
      *out = last_attempt_failed(record) ? 1 : 0;
      return result.has_record;
    case Series::not_after:
      // A time that does not parse drops the sample; a 0 would read as 1970, long expired.
      if (!result.has_record || !record.has_published ||
          parse_time(record.published.chain.not_after, &when) != 1) {
        return false;
      }
      *out = when;
      return true;
    case Series::last_success:
      if (!result.has_record || !record.has_published ||
          parse_time(record.published.time, &when) != 1) {
        return false;
      }
      *out = when;
      return true;
  }
  return false;
}

}  // namespace

void append_label_value(std::string *out, const std::string &value) {
  out->push_back('"');
  // Invalid bytes are replaced first, so the escaping below works on valid UTF-8, where a quote,
  // backslash or line feed byte is always that character itself.
  for (char c : utf8_replaced(value)) {
    if (c == '\\' || c == '"') {
      out->push_back('\\');
      out->push_back(c);
    } else if (c == '\n') {
      out->append("\\n");
    } else {
      out->push_back(c);
    }
  }
  out->push_back('"');
}

std::string metrics_text(const std::vector<CheckResult> &results) {
  std::string out;
  // Families form the outer loop because the text format wants all samples of one metric together
  // under its HELP and TYPE lines.
  for (const Family &family : kFamilies) {
    out += std::string("# HELP ") + family.name + " " + family.help + "\n";
    out += std::string("# TYPE ") + family.name + " gauge\n";
    for (const CheckResult &result : results) {
      long long value = 0;
      if (!sample_value(family.series, result, &value)) {
        continue;
      }
      // A sample reads, for instance, karnovelt_keyset_state{name="web",keyset="/k/a"} 2.
      out += family.name;
      out += "{name=";
      append_label_value(&out, result.name);
      out += ",keyset=";
      append_label_value(&out, result.keyset);
      // The longest long long takes 20 characters; with the brace, space, line feed and terminator
      // that makes 24, so it always fits.
      char number[32];
      snprintf(number, sizeof(number), "} %lld\n", value);
      out += number;
    }
  }
  return out;
}

int write_metrics(const char *path, const std::vector<CheckResult> &results, char *err,
                  size_t err_len) {
  return replace_file_at(path, metrics_text(results), 0644, err, err_len);
}
