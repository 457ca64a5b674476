// SPDX-License-Identifier: Apache-2.0
#include "objects.h"

#include <stdint.h>

#include "status.h"

namespace libcl {

namespace {

struct Slot {
  CRYPT_HANDLE handle;
  Object *object;
};

// A run holds four objects at most; the table leaves room for tests that
// hold many more.
constexpr size_t kMaxObjects = 1024;

Slot slots[kMaxObjects];
CRYPT_HANDLE last_handle = 0;
bool initialised = false;

Slot *find_slot(CRYPT_HANDLE handle) {
  if (handle <= 0) {
    return nullptr;
  }
  for (Slot &slot : slots) {
    if (slot.object != nullptr && slot.handle == handle) {
      return &slot;
    }
  }
  return nullptr;
}

}  // namespace

bool library_initialised() { return initialised; }

int start_library() {
  if (initialised) {
    return kStatusState;
  }
  initialised = true;
  return CRYPT_OK;
}

int end_library() {
  if (!initialised) {
    return kStatusNotInitialised;
  }
  for (Slot &slot : slots) {
    if (slot.object != nullptr) {
      slot.object->destroy(slot.object);
      slot.object = nullptr;
    }
  }
  initialised = false;
  return CRYPT_OK;
}

int add_object(Object *object, CRYPT_HANDLE *out_handle) {
  Slot *free_slot = nullptr;
  for (Slot &slot : slots) {
    if (slot.object == nullptr) {
      free_slot = &slot;
      break;
    }
  }
  if (free_slot == nullptr || last_handle == INT32_MAX) {
    object->destroy(object);
    return kStatusFull;
  }
  last_handle++;
  free_slot->handle = last_handle;
  free_slot->object = object;
  *out_handle = last_handle;
  return CRYPT_OK;
}

Object *find_object(CRYPT_HANDLE handle, ObjectKind kind) {
  Slot *slot = find_slot(handle);
  if (slot == nullptr || slot->object->kind != kind) {
    return nullptr;
  }
  return slot->object;
}

int destroy_object(CRYPT_HANDLE handle, ObjectKind kind) {
  Slot *slot = find_slot(handle);
  if (slot == nullptr || slot->object->kind != kind) {
    return kStatusBadHandle;
  }
  slot->object->destroy(slot->object);
  slot->object = nullptr;
  return CRYPT_OK;
}

}  // namespace libcl
