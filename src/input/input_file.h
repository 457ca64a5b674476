// SPDX-License-Identifier: Apache-2.0
// Opening the run's input files: the open itself never blocks, and a file
// becomes a stream only once its status has been accepted.
#ifndef KARNOVELT_INPUT_INPUT_FILE_H
#define KARNOVELT_INPUT_INPUT_FILE_H

#include <stddef.h>
#include <stdio.h>

#include "os/fd.h"

// open_input opens |path| for reading without waiting (a FIFO without a
// writer opens at once), without making a terminal the controlling one, and
// closed on exec. It returns the descriptor, or none.
UniqueFd open_input(const char *path);

// input_stream makes reads of |fd|, a descriptor from open_input whose status
// the caller has accepted, wait again, and returns a stream that reads it,
// through |buffer| of |buffer_len| bytes when |buffer| is not null; the
// stream then owns the descriptor, and the caller the stream. On failure it
// closes |fd| and returns null.
FILE *input_stream(UniqueFd fd, unsigned char *buffer, size_t buffer_len);

#endif  // KARNOVELT_INPUT_INPUT_FILE_H
