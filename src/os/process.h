// SPDX-License-Identifier: Apache-2.0
// Process services both programs need: where the running executable lives,
// and holding the signals that would end the process while it has files to
// clean up.
#ifndef KARNOVELT_OS_PROCESS_H
#define KARNOVELT_OS_PROCESS_H

#include <signal.h>
#include <stddef.h>

// executable_directory writes the directory of the running executable, with
// its trailing '/', into |out| of |out_len| bytes. It returns 1, or 0 when the
// directory cannot be told for certain (a link that fills the buffer may have
// been cut, and is not used).
int executable_directory(char *out, size_t out_len);

// termination_signals fills |*out_set| with the signals that hold_signals
// makes wait: every signal whose default action ends the process and that
// can be blocked, the real-time signals included. Stop, continue, child and
// the other signals that are ignored by default pass.
void termination_signals(sigset_t *out_set);

// hold_signals makes the termination signals wait and stores the mask to
// restore in |*out_previous|. It returns 1, or 0 when the mask is unchanged.
int hold_signals(sigset_t *out_previous);

// stack_room stores in |*out_room| how many more bytes the stack may grow
// below the caller's frame before it meets the stack limit: the limit less
// what lies between the top of the stack, where the kernel put the
// executable's name, and the caller. Without a limit it stores SIZE_MAX. It
// returns 1, or 0 when the limit or the top of the stack cannot be told.
int stack_room(size_t *out_room);

// restore_signals sets the signal mask back to |*previous|; a held signal
// that arrived meanwhile is delivered then. It returns 1, or 0.
int restore_signals(const sigset_t *previous);

#endif  // KARNOVELT_OS_PROCESS_H
