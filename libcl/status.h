// SPDX-License-Identifier: Apache-2.0
// The statuses that libcl's entry points return. CRYPT_OK is success; every
// failure is negative. The converter never tells them apart; tests use them
// to see which check refused a call.
#ifndef KARNOVELT_LIBCL_STATUS_H
#define KARNOVELT_LIBCL_STATUS_H

namespace libcl {

enum Status : int {
  kStatusFailed = -1,          // a failure made on purpose by the test profile
  kStatusBadArgument = -2,     // a null pointer, a size or a constant out of range
  kStatusNotInitialised = -3,  // cryptInit has not succeeded, or cryptEnd came since
  kStatusBadHandle = -4,       // the handle names no live object of the kind expected
  kStatusBadData = -5,         // a key record, certificate or keyset file that is not valid
  kStatusWrongKey = -6,        // the password does not open the stored key
  kStatusNotFound = -7,        // no key under the requested label
  kStatusIo = -8,              // the file system refused an open, read or write
  kStatusState = -9,           // the object is not in a state for this call
  kStatusFull = -10,           // no handle left
  kStatusNoMemory = -11,       // an allocation failed
  kStatusCrypto = -12,         // a digest, cipher or the random generator of libcrypto failed
};

}  // namespace libcl

#endif  // KARNOVELT_LIBCL_STATUS_H
