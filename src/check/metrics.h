// SPDX-License-Identifier: Apache-2.0
// The check's figures as a Prometheus textfile, for node-exporter's textfile
// collector. Four series, each labelled with the configuration's name and
// the keyset's path:
//   karnovelt_keyset_not_after_seconds              the deployed leaf's notAfter
//   karnovelt_keyset_state                          the check's state, 0 to 3
//   karnovelt_deploy_last_success_timestamp_seconds when it was last published
//   karnovelt_deploy_last_attempt_failed            1 when the last attempt failed,
//                                                   or published and its reload failed
// A keyset without a record has only its state; one never published has no
// notAfter and no last success.
#ifndef KARNOVELT_CHECK_METRICS_H
#define KARNOVELT_CHECK_METRICS_H

#include <stddef.h>

#include <string>
#include <vector>

#include "check/check.h"

// metrics_text returns the textfile for |results|: each family's HELP and
// TYPE lines, then its samples in the order of |results|.
std::string metrics_text(const std::vector<CheckResult> &results);

// append_label_value appends |value| as a label value with its quotes:
// backslash, double quote and line feed escaped, the bytes of an invalid
// UTF-8 sequence written as U+FFFD.
void append_label_value(std::string *out, const std::string &value);

// write_metrics replaces the file at the absolute |path| with
// metrics_text(|results|), mode 0644, written beside it and renamed over it,
// in a directory that passes open_trusted. It returns 1, or 0 with one line,
// without a newline, in |err| of |err_len| bytes.
int write_metrics(const char *path, const std::vector<CheckResult> &results, char *err,
                  size_t err_len);

#endif  // KARNOVELT_CHECK_METRICS_H
