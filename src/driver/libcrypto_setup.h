// SPDX-License-Identifier: Apache-2.0
// libcrypto's set-up for the run, made before any other call into it.
#ifndef KARNOVELT_DRIVER_LIBCRYPTO_SETUP_H
#define KARNOVELT_DRIVER_LIBCRYPTO_SETUP_H

// init_libcrypto gives libcrypto an allocator that clears every block it
// releases, then initialises it without any configuration. It must be the
// run's first call into libcrypto. It returns 1 on success and 0 on failure.
int init_libcrypto();

#endif  // KARNOVELT_DRIVER_LIBCRYPTO_SETUP_H
