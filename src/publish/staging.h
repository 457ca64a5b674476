// SPDX-License-Identifier: Apache-2.0
// The converter's staging directory: a private directory beside the
// destination in which the toolkit builds the keyset, held while the
// termination signals wait, and the publication of the keyset from there.
#ifndef KARNOVELT_PUBLISH_STAGING_H
#define KARNOVELT_PUBLISH_STAGING_H

#include <signal.h>

#include "karnovelt.h"
#include "publish/directory.h"

// StagingDirectory is the private directory ".karnovelt-" and 32 hexadecimal
// digits beside the destination. The driver owns one for the whole run; every
// descriptor in it belongs to it, and one that is not open is -1.
struct StagingDirectory {
  PrivateDirectory directory;         // in the destination directory
  char keyset_path[kPathBufferSize];  // the keyset file, through the directory's descriptor
  bool keyset_path_given;             // handed to the toolkit; cleared once published
  bool keyset_made;                   // the toolkit made the file, and it still has the name
  dev_t keyset_device;                // what the toolkit made
  ino_t keyset_inode;
  int destination_fd;
  bool signals_held;     // the termination signals wait until the clean-up
  sigset_t signal_mask;  // the mask to restore then
};

// The name of the keyset file in the staging directory.
inline constexpr char kStagedKeysetName[] = "keyset.p15";

// is_staging_name returns true for a name that make_staging_directory
// draws: ".karnovelt-" and 32 lowercase hexadecimal digits.
bool is_staging_name(const char *name);

// init_staging_directory puts |*staging| into its initial state without
// calling the system: no name, no descriptors, no signals held.
void init_staging_directory(StagingDirectory *staging);

// make_staging_directory draws the random name, opens the directory of
// |out_path|, makes the termination signals wait, makes the private
// directory there and pins it, and makes the keyset path for the toolkit
// once it is known to lead into the pinned directory (descriptor_path).
// It returns 1 on success and 0 on failure; what it made or opened stays in
// |*staging| for release_staging_directory either way.
int make_staging_directory(const char *out_path, StagingDirectory *staging);

// take_staged_keyset records what the keyset file is that the toolkit has
// just created, so that the clean-up removes that file and no other, and
// makes it owner-only, before any key material goes into it. It returns 1,
// or 0 when the name is not a regular file or its mode cannot be set.
int take_staged_keyset(StagingDirectory *staging);

// publish_keyset writes the staged keyset through to disk and gives it the
// name of |out_path| without replacing any existing name, makes the new name
// durable and removes the staging name. It returns 1 once the keyset is
// published. It returns 0 on failure; a new name that could not be made
// durable is taken back first, while it still names the staged file.
int publish_keyset(const char *out_path, StagingDirectory *staging);

// release_staging_directory removes the staged keyset when this run's
// toolkit made it and the name still refers to it, or, when the toolkit's
// create failed, a regular file of the effective user's with one link under
// the keyset's name: the pinned directory was empty and private, so that is
// what the failed create left. Then it removes the directory when this run
// created and pinned it, while its name still refers to it; closes the
// descriptors; and lets the termination signals through again, so that one
// that arrived meanwhile ends the process then. It ignores every result and
// prints nothing.
void release_staging_directory(StagingDirectory *staging);

#endif  // KARNOVELT_PUBLISH_STAGING_H
