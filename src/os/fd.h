// SPDX-License-Identifier: Apache-2.0
// Holders for descriptors and directory streams: each closes what it holds
// when it goes out of scope or is reset, exactly once, so that no path of a
// function can leak one or close it twice.
#ifndef KARNOVELT_OS_FD_H
#define KARNOVELT_OS_FD_H

#include <dirent.h>
#include <unistd.h>

// UniqueFd owns one descriptor, or none (-1). It is moved, never copied.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
  UniqueFd &operator=(UniqueFd &&other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd &) = delete;
  UniqueFd &operator=(const UniqueFd &) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // release hands the descriptor to the caller, who then owns it.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // reset closes the descriptor held, if any, and holds |fd| instead. A
  // close that reports failure has still released the descriptor (Linux
  // never leaves it open), so it is not retried.
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      (void)close(fd_);
    }
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// UniqueDir owns one directory stream, or none.
class UniqueDir {
 public:
  UniqueDir() = default;
  explicit UniqueDir(DIR *dir) : dir_(dir) {}
  UniqueDir(UniqueDir &&other) noexcept : dir_(other.dir_) { other.dir_ = nullptr; }
  UniqueDir &operator=(UniqueDir &&other) noexcept {
    if (this != &other) {
      reset();
      dir_ = other.dir_;
      other.dir_ = nullptr;
    }
    return *this;
  }
  UniqueDir(const UniqueDir &) = delete;
  UniqueDir &operator=(const UniqueDir &) = delete;
  ~UniqueDir() { reset(); }

  DIR *get() const { return dir_; }
  void reset(DIR *dir = nullptr) {
    if (dir_ != nullptr) {
      (void)closedir(dir_);
    }
    dir_ = dir;
  }

 private:
  DIR *dir_ = nullptr;
};

#endif  // KARNOVELT_OS_FD_H
