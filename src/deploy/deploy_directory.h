// SPDX-License-Identifier: Apache-2.0
// The deploy program's own directory inside the keyset's directory, where
// the fresh keyset is made and sealed out of every other account's reach: a
// private directory of the publish room, with a name of its own and a way to
// empty it that allocates nothing.
#ifndef KARNOVELT_DEPLOY_DEPLOY_DIRECTORY_H
#define KARNOVELT_DEPLOY_DEPLOY_DIRECTORY_H

#include <stddef.h>

#include "publish/directory.h"

// The names a run gives files in its private directory: karnovelt's output,
// and a second link to the keyset being replaced, kept until the new one is
// durable. Besides them, karnovelt's staging directory may be left there.
inline constexpr char kFreshKeysetName[] = "new.p15";
inline constexpr char kPreviousKeysetName[] = "previous.p15";

// make_deploy_directory draws a fresh name (".karnovelt-deploy-" and 32
// hexadecimal digits), makes and pins the private directory of that name in
// |parent_fd|, with mode 0700, and holds a lock on it (flock) for as long as
// its descriptor is open, so that no other run takes it for one left over;
// a directory removed before it was locked is made again under another name.
// It returns 1 with |*out_dir| filled, or 0 with one line in |err| of
// |err_len| bytes; a directory that could not be pinned is left alone, for it
// may no longer be the one made.
int make_deploy_directory(int parent_fd, PrivateDirectory *out_dir, char *err, size_t err_len);

// remove_leftover_directories removes from |parent_fd| the private
// directories that runs ended by SIGKILL or a crash left there: names of
// make_deploy_directory's form that are directories of the effective user
// with mode 0700, that no running deployment holds locked, and that hold
// nothing but the names a run makes there (a staging directory with nothing
// but its keyset in it). Anything else is left alone. It allocates nothing
// and ignores every result.
void remove_leftover_directories(int parent_fd);

// remove_deploy_directory removes everything in the pinned |*dir| (a
// directory in it is emptied first: the converter's staging directory with
// a keyset in it is the one thing of depth two a run can leave there), then
// the directory itself while its name still refers to it, and closes its
// descriptor. It allocates nothing and ignores every result.
void remove_deploy_directory(int parent_fd, PrivateDirectory *dir);

#endif  // KARNOVELT_DEPLOY_DEPLOY_DIRECTORY_H
