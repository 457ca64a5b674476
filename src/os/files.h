// SPDX-License-Identifier: Apache-2.0
// File services both programs need: fresh random names, opening a regular
// file without following a link or waiting, and opening a path only when it
// is beyond the reach of every other account.
#ifndef KARNOVELT_OS_FILES_H
#define KARNOVELT_OS_FILES_H

#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>

// random_name writes |prefix| followed by the hexadecimal digits of
// |random_len| random bytes from the OpenSSL generator into |out| of
// |out_len| bytes. It returns 1, or 0 when no random bytes could be had or
// the name does not fit.
int random_name(const char *prefix, size_t random_len, char *out, size_t out_len);

// is_random_name returns true when |name| is one that random_name could
// have made from |prefix| and |random_len| bytes.
bool is_random_name(const char *name, const char *prefix, size_t random_len);

// open_regular opens |name| in |dir_fd| (a path when |dir_fd| is AT_FDCWD)
// with |flags| plus O_NOFOLLOW, O_NONBLOCK, O_NOCTTY and O_CLOEXEC, so that
// neither a link nor a FIFO or device can redirect or stall it, and keeps the
// descriptor only when fstat shows a regular file, which it stores in
// |*out_status|. It returns the descriptor, or -1 with errno set (EINVAL for
// an open object that is not a regular file).
int open_regular(int dir_fd, const char *name, int flags, struct stat *out_status);

// open_trusted resolves the absolute |path| one component at a time from "/",
// through descriptors, and holds every directory it passes through, every
// symbolic link it follows and the object it ends at to one rule: owned by
// root or |uid|, and writable by neither group nor others, except a directory
// with the sticky bit, in which others can neither rename nor remove what is
// not theirs. A link is followed only when it, too, belongs to
// root or |uid|, so that no other account can redirect any step; what the
// walk ends at is then the object that path names for as long as only root
// and |uid| change it. It returns an O_PATH descriptor of that object, or -1
// with one line naming the path and the rule, without a newline, in |err| of
// |err_len| bytes.
int open_trusted(const char *path, uid_t uid, char *err, size_t err_len);

// open_trusted_directory is open_trusted of the directory |path|, opened for
// reading, so that the caller can list it, create, rename and remove in it,
// and sync it. It returns the descriptor, or -1 with one line, without a
// newline, in |err| of |err_len| bytes: open_trusted's refusal, or that
// |path| is not a directory.
int open_trusted_directory(const char *path, uid_t uid, char *err, size_t err_len);

// open_trusted_regular is open_trusted of the regular file |path| (a program
// to run, a library to load), so that no FIFO or device can stall whoever
// opens it. It returns the O_PATH descriptor, or -1 with one line, without a
// newline, in |err| of |err_len| bytes: open_trusted's refusal, or that
// |path| is not a regular file.
int open_trusted_regular(const char *path, uid_t uid, char *err, size_t err_len);

// make_missing_directories makes the directories of the absolute |path| that
// do not exist yet, each with |mode| whatever the umask, and each inside the
// one above it once that one has passed open_trusted_directory for |uid|, so
// that nothing is made where another account could steer the path. It
// returns 1, also when nothing was missing, or 0 with one line, without a
// newline, in |err| of |err_len| bytes. What it made before a failure stays.
// A path that cannot be examined for a reason other than a missing name is
// not its to refuse: it returns 1, and the open that follows says why.
int make_missing_directories(const char *path, mode_t mode, uid_t uid, char *err, size_t err_len);

// owned_alone returns true when |status| is of a regular file of one link,
// owned by |uid|, that neither group nor others may write: no other account
// can have written it, nor keep another name for it.
bool owned_alone(const struct stat &status, uid_t uid);

// owned_alone_directory returns true when |status| is of a directory owned
// by |uid| that neither group nor others may write, sticky or not: no other
// account can add, rename or remove a name in it.
bool owned_alone_directory(const struct stat &status, uid_t uid);

// open_regular_path opens |path|, following links, with |flags| plus
// O_NONBLOCK, O_NOCTTY and O_CLOEXEC, and keeps the descriptor only when
// fstat shows a regular file, which it stores in |*out_status|. It returns
// the descriptor, or -1 with errno set (EINVAL for an open object that is not
// a regular file).
int open_regular_path(const char *path, int flags, struct stat *out_status);

#endif  // KARNOVELT_OS_FILES_H
