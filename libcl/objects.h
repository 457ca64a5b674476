// SPDX-License-Identifier: Apache-2.0
// libcl's objects and the handles that name them. A handle is a positive
// 32-bit integer that is never issued twice in a process, so a handle that was
// released names no object from then on.
#ifndef KARNOVELT_LIBCL_OBJECTS_H
#define KARNOVELT_LIBCL_OBJECTS_H

#include <stddef.h>

#include "bytes.h"
#include "cryptlib_interface.h"

namespace libcl {

enum class ObjectKind { context, certificate, keyset };

// Object is the base of every object that a handle names. Each kind wipes
// the secrets it holds in its destructor, and names the function that
// destroys an object of its kind (the library has no C++ runtime, so no
// virtual destructor).
struct Object {
  using Destroy = void (*)(Object *);
  Object(ObjectKind object_kind, Destroy destroy_object)
      : kind(object_kind), destroy(destroy_object) {}
  Object(const Object &) = delete;
  Object &operator=(const Object &) = delete;

  const ObjectKind kind;
  const Destroy destroy;
};

// destroy_as is the Destroy function of a kind T made with new_object.
template <typename T>
void destroy_as(Object *object) {
  delete_object(static_cast<T *>(object));
}

// library_initialised returns whether cryptInit has succeeded and cryptEnd
// has not been called since.
bool library_initialised();

// start_library marks the library initialised. It returns CRYPT_OK, or a
// failure when the library is initialised already.
int start_library();

// end_library destroys every live object and marks the library ended. It
// returns CRYPT_OK, or a failure when the library is not initialised.
int end_library();

// add_object takes ownership of |object| and writes its new handle to
// |out_handle|. It returns CRYPT_OK, or a failure (|object| destroyed) when
// no handle is left.
int add_object(Object *object, CRYPT_HANDLE *out_handle);

// find_object returns the live object of |kind| named by |handle|, or null.
// The table keeps ownership.
Object *find_object(CRYPT_HANDLE handle, ObjectKind kind);

// destroy_object destroys the object named by |handle|, which must be live
// and of |kind|. It returns CRYPT_OK, or kStatusBadHandle and changes nothing.
int destroy_object(CRYPT_HANDLE handle, ObjectKind kind);

}  // namespace libcl

#endif  // KARNOVELT_LIBCL_OBJECTS_H
