#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The Prometheus rule of doc/monitoring.md's "Alerting with Prometheus",
# taken from the page as an operator copies it: promtool accepts it, and its
# own rule tests show it firing on a CRITICAL or UNKNOWN keyset and on a
# certificate that expires within 14 days, and on nothing else.
# Usage: alert_rule_test.sh MONITORING_PAGE
set -uo pipefail
page=$1
command -v promtool >/dev/null || { echo "FAIL: promtool is not installed" >&2; exit 1; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

awk '/^## / { inside = /^## Alerting with Prometheus$/ }
     inside && /^```yaml$/ { block = 1; next } block && /^```$/ { exit } block' "$page" \
  >"$scratch/karnovelt.rules.yml"
[ -s "$scratch/karnovelt.rules.yml" ] || { echo "FAIL: no YAML block in the page's section" >&2; exit 1; }
promtool check rules "$scratch/karnovelt.rules.yml" >"$scratch/check.log" 2>&1 ||
  { echo "FAIL: promtool check rules:" >&2; cat "$scratch/check.log" >&2; exit 1; }

# Five keysets, checked at 3h: OK and far from expiry; WARNING with a
# warn_days of its own, 20 days left; WARNING, 10 days left; CRITICAL;
# UNKNOWN, without a notAfter. Times are seconds since promtool's 0.
day=86400
labels='instance="web1:9100",name="%s",keyset="/srv/%s.p15"'
series() { # NAME STATE DAYS_LEFT: the two series of one keyset, constant over 4h
  printf "      - series: karnovelt_keyset_state{$labels}\n        values: \"%s+0x16\"\n" "$1" "$1" "$2"
  if [ -n "$3" ]; then
    printf "      - series: karnovelt_keyset_not_after_seconds{$labels}\n        values: \"%s+0x16\"\n" \
      "$1" "$1" "$((10800 + $3 * day))"
  fi
}
alert() { # NAME: the alert expected for one keyset, with its annotations
  printf '          - exp_labels: {instance: "web1:9100", name: "%s", keyset: "/srv/%s.p15"}\n' "$1" "$1"
  printf '            exp_annotations:\n'
  printf '              summary: "web1:9100: keyset /srv/%s.p15 (%s) needs attention"\n' "$1" "$1"
  printf '              description: "karnovelt-deploy --check %s on the host says why."\n' "$1"
}
{
  printf 'rule_files: [karnovelt.rules.yml]\nevaluation_interval: 15m\ntests:\n  - interval: 15m\n    input_series:\n'
  series ok 0 60
  series late-warning 1 20
  series soon 1 10
  series critical 2 60
  series unknown 3 ""
  printf '    alert_rule_test:\n      - eval_time: 1h\n        alertname: KarnoveltKeyset\n        exp_alerts: []\n'
  printf '      - eval_time: 3h\n        alertname: KarnoveltKeyset\n        exp_alerts:\n'
  for name in soon critical unknown; do alert "$name"; done
} >"$scratch/karnovelt.test.yml"
if ! (cd "$scratch" && promtool test rules karnovelt.test.yml) >"$scratch/test.log" 2>&1; then
  echo "FAIL: promtool test rules:" >&2
  cat "$scratch/test.log" >&2
  exit 1
fi
