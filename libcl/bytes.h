// SPDX-License-Identifier: Apache-2.0
// Byte buffers, lists and object storage for libcl, on malloc alone: the
// library needs no C++ runtime library, only libc and libcrypto. Every buffer
// is wiped when its storage is given back, the old storage of a grown buffer
// included, so that a secret never outlives the buffer that held it.
//
// Running out of memory is an ordinary failure. A buffer whose growth failed
// is marked failed and ignores later appends, so that code building an
// encoding piece by piece checks ok() once, at the end.
#ifndef KARNOVELT_LIBCL_BYTES_H
#define KARNOVELT_LIBCL_BYTES_H

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <utility>

#include <openssl/crypto.h>

namespace libcl {

class Bytes {
 public:
  Bytes() = default;
  ~Bytes() { release(); }
  Bytes(const Bytes &) = delete;
  Bytes &operator=(const Bytes &) = delete;
  Bytes(Bytes &&other) noexcept { take(&other); }
  Bytes &operator=(Bytes &&other) noexcept {
    if (this != &other) {
      release();
      take(&other);
    }
    return *this;
  }

  unsigned char *data() { return data_; }
  const unsigned char *data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // ok returns false once an allocation for this buffer has failed.
  bool ok() const { return !failed_; }

  // reserve makes room for |capacity| bytes in all, so that appends up to it
  // do not move the contents.
  bool reserve(size_t capacity);
  bool append(const unsigned char *bytes, size_t len);
  bool push_back(unsigned char byte) { return append(&byte, 1); }
  // assign replaces the contents (and a failure mark) by |len| bytes.
  bool assign(const unsigned char *bytes, size_t len) {
    clear();
    return append(bytes, len);
  }
  // resize grows the buffer with zero bytes or cuts it, wiping what is cut.
  bool resize(size_t size);
  // clear wipes the contents and the failure mark; the storage stays.
  void clear() {
    if (data_ != nullptr) {
      OPENSSL_cleanse(data_, size_);
    }
    size_ = 0;
    failed_ = false;
  }
  // mark_failed marks the buffer failed, as when a part of it could not be
  // made.
  void mark_failed() { failed_ = true; }
  bool equals(const Bytes &other) const {
    return size_ == other.size_ && (size_ == 0 || memcmp(data_, other.data_, size_) == 0);
  }

 private:
  void release() {
    if (data_ != nullptr) {
      OPENSSL_cleanse(data_, capacity_);
      free(data_);
    }
    data_ = nullptr;
    size_ = capacity_ = 0;
  }
  void take(Bytes *other) {
    data_ = other->data_;
    size_ = other->size_;
    capacity_ = other->capacity_;
    failed_ = other->failed_;
    other->data_ = nullptr;
    other->size_ = other->capacity_ = 0;
    other->failed_ = false;
  }
  bool fail() {
    failed_ = true;
    return false;
  }

  unsigned char *data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  bool failed_ = false;
};

inline bool Bytes::reserve(size_t capacity) {
  if (failed_) {
    return false;
  }
  if (capacity <= capacity_) {
    return true;
  }
  auto *grown = static_cast<unsigned char *>(malloc(capacity));
  if (grown == nullptr) {
    return fail();
  }
  if (data_ != nullptr) {
    memcpy(grown, data_, size_);
    OPENSSL_cleanse(data_, capacity_);
    free(data_);
  }
  data_ = grown;
  capacity_ = capacity;
  return true;
}

inline bool Bytes::append(const unsigned char *bytes, size_t len) {
  if (failed_) {
    return false;
  }
  if (len == 0) {
    return true;
  }
  if (len > capacity_ - size_) {
    if (len > static_cast<size_t>(-1) / 2 - size_) {
      return fail();
    }
    size_t wanted = size_ + len;
    size_t doubled = capacity_ * 2;
    if (!reserve(wanted > doubled ? wanted : (doubled > 64 ? doubled : 64))) {
      return false;
    }
  }
  memcpy(data_ + size_, bytes, len);
  size_ += len;
  return true;
}

inline bool Bytes::resize(size_t size) {
  if (failed_) {
    return false;
  }
  if (size <= size_) {
    if (data_ != nullptr) {
      OPENSSL_cleanse(data_ + size, size_ - size);
    }
    size_ = size;
    return true;
  }
  if (!reserve(size)) {
    return false;
  }
  memset(data_ + size_, 0, size - size_);
  size_ = size;
  return true;
}

// wipe clears |bytes| in place and empties it.
inline void wipe(Bytes *bytes) { bytes->clear(); }

// new_object makes a T on malloc's storage, or returns null when there is no
// memory. delete_object destroys it, wipes its storage and frees it.
template <typename T>
T *new_object() {
  void *storage = malloc(sizeof(T));
  return storage != nullptr ? new (storage) T : nullptr;
}

template <typename T>
void delete_object(T *object) {
  if (object != nullptr) {
    object->~T();
    OPENSSL_cleanse(object, sizeof(T));
    free(object);
  }
}

// List is a growable array of movable values.
template <typename T>
class List {
 public:
  List() = default;
  ~List() { clear(); }
  List(const List &) = delete;
  List &operator=(const List &) = delete;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T &operator[](size_t i) { return items_[i]; }
  const T &operator[](size_t i) const { return items_[i]; }

  // push moves |value| to the end. It returns false, |value| unchanged, when
  // there is no memory.
  bool push(T &&value) {
    if (size_ == capacity_) {
      size_t capacity = capacity_ == 0 ? 4 : capacity_ * 2;
      if (capacity > static_cast<size_t>(-1) / sizeof(T)) {
        return false;
      }
      T *grown = static_cast<T *>(malloc(capacity * sizeof(T)));
      if (grown == nullptr) {
        return false;
      }
      for (size_t i = 0; i < size_; i++) {
        new (&grown[i]) T(std::move(items_[i]));
        items_[i].~T();
      }
      free(items_);
      items_ = grown;
      capacity_ = capacity;
    }
    new (&items_[size_]) T(std::move(value));
    size_++;
    return true;
  }

  void clear() {
    for (size_t i = 0; i < size_; i++) {
      items_[i].~T();
    }
    free(items_);
    items_ = nullptr;
    size_ = capacity_ = 0;
  }

 private:
  T *items_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace libcl

#endif  // KARNOVELT_LIBCL_BYTES_H
