// Byte buffers for libcl. Every buffer is wiped when its storage is given
// back, including the old storage that a growing vector leaves behind, so
// that a secret never outlives the buffer that held it.
#ifndef KARNOVELT_LIBCL_BYTES_H
#define KARNOVELT_LIBCL_BYTES_H

#include <stddef.h>
#include <stdlib.h>

#include <new>
#include <vector>

#include <openssl/crypto.h>

namespace libcl {

template <typename T>
struct WipingAllocator {
  using value_type = T;

  WipingAllocator() = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U> &) {}

  T *allocate(size_t count) {
    void *storage = ::operator new(count * sizeof(T), std::nothrow);
    if (storage == nullptr) {
      // Built without exceptions: running out of memory cannot be reported.
      abort();
    }
    return static_cast<T *>(storage);
  }
  void deallocate(T *storage, size_t count) {
    OPENSSL_cleanse(storage, count * sizeof(T));
    ::operator delete(storage);
  }

  template <typename U>
  bool operator==(const WipingAllocator<U> &) const {
    return true;
  }
};

using Bytes = std::vector<unsigned char, WipingAllocator<unsigned char>>;

// wipe clears |bytes| in place and empties it.
inline void wipe(Bytes *bytes) {
  OPENSSL_cleanse(bytes->data(), bytes->size());
  bytes->clear();
}

}  // namespace libcl

#endif  // KARNOVELT_LIBCL_BYTES_H
