// SPDX-License-Identifier: Apache-2.0
// The failure vocabulary of a run and its one line on standard error; and
// the success line on standard output.
#ifndef KARNOVELT_DRIVER_FAILURE_H
#define KARNOVELT_DRIVER_FAILURE_H

#include "karnovelt.h"

// failure_label returns the label text of |phase|, a static string.
const char *failure_label(FailurePhase phase);

// report_failure writes the failure line naming |phase| to standard error,
// with one formatted write. Only the driver calls it, once per run.
void report_failure(FailurePhase phase);

// report_success writes the success line to standard output and flushes it.
// The driver calls it once the keyset is published; the outcome of the write
// is ignored, since a line that cannot be written changes nothing of that.
void report_success();

#endif  // KARNOVELT_DRIVER_FAILURE_H
