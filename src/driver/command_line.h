// SPDX-License-Identifier: Apache-2.0
// The command line: the program's only source of settings.
#ifndef KARNOVELT_DRIVER_COMMAND_LINE_H
#define KARNOVELT_DRIVER_COMMAND_LINE_H

#include "karnovelt.h"

enum class CommandLineOutcome {
  help,     // the help text has been written; the run ends with status 0
  options,  // |*out_options| is complete and checked, and the output path is free
  failure,  // |*out_failure| names the phase that failed
};

// read_command_line reads the |argc| words of |argv| into |*out_options|,
// which the caller has set to all null, checks them, and refuses an output
// path that exists. The stored strings are borrowed from |argv|. It writes
// the help text to standard output, and one fixed line to standard error
// before a failure for a relative --library; nothing else.
CommandLineOutcome read_command_line(int argc, char **argv, ConversionOptions *out_options,
                                     FailurePhase *out_failure);

#endif  // KARNOVELT_DRIVER_COMMAND_LINE_H
