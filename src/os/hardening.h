// SPDX-License-Identifier: Apache-2.0
// The hardening every program of the project applies before it does
// anything else: no core dump and no dumping, a closed pipe or the file-size
// limit failing a write instead of ending the process, a umask that gives
// nothing to group or others, and optionally no standard descriptor left
// closed for a file of ours to take its number.
#ifndef KARNOVELT_OS_HARDENING_H
#define KARNOVELT_OS_HARDENING_H

struct Hardening {
  // Runs once the process can no longer be dumped and before any other
  // step: libcrypto's allocator must be set before anything allocates
  // through it. It returns 1 on success and 0 on failure; null: none.
  int (*first_set_up)() = nullptr;
  // Puts /dev/null on each of the three standard descriptors that the
  // caller left closed.
  bool standard_descriptors = true;
};

// harden_process makes, in this order, the core limit 0, the process not
// dumpable, |hardening.first_set_up|, SIGPIPE and SIGXFSZ ignored, the
// umask 077 and, with |hardening.standard_descriptors|, the three standard
// descriptors open. It stops at the first step that fails. It returns 1 on
// success and 0 on failure; it prints nothing.
int harden_process(const Hardening &hardening);

#endif  // KARNOVELT_OS_HARDENING_H
