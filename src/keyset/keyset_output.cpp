#include "keyset/keyset_output.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include "keyset/library.h"
#include "os/files.h"
#include "os/process.h"

namespace {

constexpr char kStagingPrefix[] = ".karnovelt-";
constexpr int kStagingRandomBytes = 16;
constexpr char kKeysetName[] = "keyset.p15";
static_assert(sizeof(kStagingPrefix) + size_t{2} * kStagingRandomBytes == kStagingNameSize);

// output_name returns the name part of |out_path|: what follows its last
// '/', or the whole path when it has none.
const char *output_name(const char *out_path) {
  const char *last_slash = strrchr(out_path, '/');
  return last_slash != nullptr ? last_slash + 1 : out_path;
}

// open_destination opens the directory part of |out_path|, up to and
// including its last '/', or the working directory when it has none. The
// output path's bound keeps the directory part well inside the buffer.
int open_destination(const char *out_path) {
  char directory[kPathBufferSize] = ".";
  size_t directory_len = static_cast<size_t>(output_name(out_path) - out_path);
  if (directory_len != 0) {
    memcpy(directory, out_path, directory_len);
    directory[directory_len] = '\0';
  }
  return openat(AT_FDCWD, directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// pin_staging opens the new directory without following a link and keeps
// the descriptor only if it is a directory of the effective user's with mode
// 0700: a directory that another account renamed in under our name fails.
int pin_staging(StagingDirectory *staging) {
  int fd = openat(staging->destination_fd, staging->name,
                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return 0;
  }
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != geteuid() ||
      (status.st_mode & 0777) != 0700) {
    close(fd);
    return 0;
  }
  staging->staging_fd = fd;
  staging->staging_device = status.st_dev;
  staging->staging_inode = status.st_ino;
  return 1;
}

// sync_staged_keyset writes the staged keyset through to its disk by a
// descriptor of its own, whatever the toolkit did, and puts what the file is
// into |*out_status|.
int sync_staged_keyset(int staging_fd, struct stat *out_status) {
  int fd = openat(staging_fd, kKeysetName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return 0;
  }
  int ok = fstat(fd, out_status) == 0 && S_ISREG(out_status->st_mode) && fsync(fd) == 0 ? 1 : 0;
  close(fd);
  return ok;
}

// remove_if_same removes |name| in |dir_fd| only while it still refers to the
// object |device| and |inode|; |flags| is unlinkat's.
void remove_if_same(int dir_fd, const char *name, dev_t device, ino_t inode, int flags) {
  struct stat status;
  if (fstatat(dir_fd, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && status.st_dev == device &&
      status.st_ino == inode) {
    unlinkat(dir_fd, name, flags);
  }
}

}  // namespace

int import_rsa_context(const char *label, CRYPT_PKCINFO_RSA *record, CryptHandles *handles) {
  // The label goes in before the key components.
  if (api.cryptCreateContext(&handles->rsa_context, CRYPT_UNUSED, CRYPT_ALGO_RSA) != CRYPT_OK ||
      api.cryptSetAttributeString(handles->rsa_context, CRYPT_CTXINFO_LABEL, label,
                                  static_cast<int>(strlen(label))) != CRYPT_OK ||
      api.cryptSetAttributeString(handles->rsa_context, CRYPT_CTXINFO_KEY_COMPONENTS, record,
                                  static_cast<int>(sizeof(*record))) != CRYPT_OK) {
    return 0;
  }
  // cryptlib holds its own copy now.
  OPENSSL_cleanse(record, sizeof(*record));
  return 1;
}

int import_certificate(CertificateBlob *blob, CryptHandles *handles) {
  if (api.cryptImportCert(blob->der, blob->der_len, CRYPT_UNUSED, &handles->certificate_object) !=
      CRYPT_OK) {
    return 0;
  }
  // cryptlib holds its own copy of the chain now.
  OPENSSL_free(blob->der);
  blob->der = nullptr;
  blob->der_len = 0;
  return 1;
}

int make_staging_directory(const char *out_path, StagingDirectory *staging) {
  if (random_name(kStagingPrefix, kStagingRandomBytes, staging->name, sizeof(staging->name)) != 1) {
    return 0;
  }
  staging->destination_fd = open_destination(out_path);
  // The termination signals wait from here until the clean-up has removed
  // the directory. An existing name fails mkdirat too: the directory must be
  // this run's own.
  if (staging->destination_fd < 0 || hold_signals(&staging->signal_mask) != 1) {
    return 0;
  }
  staging->signals_held = true;
  if (mkdirat(staging->destination_fd, staging->name, 0700) != 0) {
    return 0;
  }
  staging->staging_created = true;
  if (pin_staging(staging) != 1) {
    return 0;
  }
  snprintf(staging->keyset_path, sizeof(staging->keyset_path), "/proc/self/fd/%d/%s",
           staging->staging_fd, kKeysetName);
  return 1;
}

int create_keyset(const SecretBuffer *keyset_password, CryptHandles *handles,
                  const StagingDirectory *staging) {
  const char *password = reinterpret_cast<const char *>(keyset_password->bytes);
  // The file is owner-only before any key material goes into it.
  if (api.cryptKeysetOpen(&handles->keyset, CRYPT_UNUSED, CRYPT_KEYSET_FILE, staging->keyset_path,
                          CRYPT_KEYOPT_CREATE) != CRYPT_OK ||
      fchmodat(staging->staging_fd, kKeysetName, 0600, 0) != 0 ||
      api.cryptAddPrivateKey(handles->keyset, handles->rsa_context, password) != CRYPT_OK ||
      api.cryptAddPublicKey(handles->keyset, handles->certificate_object) != CRYPT_OK ||
      api.cryptKeysetClose(handles->keyset) != CRYPT_OK) {
    return 0;
  }
  handles->keyset = CRYPT_UNUSED;
  return 1;
}

int reopen_keyset(const char *label, const SecretBuffer *keyset_password, CryptHandles *handles,
                  const StagingDirectory *staging) {
  const char *password = reinterpret_cast<const char *>(keyset_password->bytes);
  // The proof: the new file opens read-only and gives the key back by its
  // label with the password.
  if (api.cryptKeysetOpen(&handles->keyset, CRYPT_UNUSED, CRYPT_KEYSET_FILE, staging->keyset_path,
                          CRYPT_KEYOPT_READONLY) != CRYPT_OK ||
      api.cryptGetPrivateKey(handles->keyset, &handles->read_back_context, CRYPT_KEYID_NAME, label,
                             password) != CRYPT_OK ||
      api.cryptDestroyContext(handles->read_back_context) != CRYPT_OK) {
    return 0;
  }
  handles->read_back_context = CRYPT_UNUSED;
  if (api.cryptKeysetClose(handles->keyset) != CRYPT_OK) {
    return 0;
  }
  handles->keyset = CRYPT_UNUSED;
  return 1;
}

int publish_keyset(const char *out_path, const StagingDirectory *staging) {
  const char *out_name = output_name(out_path);
  // The file's data is on disk before it gets the output name. A hard link
  // never replaces a name: a file that appeared under the output path since
  // the start of the run stays as it is.
  struct stat staged;
  if (sync_staged_keyset(staging->staging_fd, &staged) != 1 ||
      linkat(staging->staging_fd, kKeysetName, staging->destination_fd, out_name, 0) != 0) {
    return 0;
  }
  // The new name is on disk before the success line; without that it is
  // taken back, if it still names the new file.
  if (fsync(staging->destination_fd) != 0) {
    remove_if_same(staging->destination_fd, out_name, staged.st_dev, staged.st_ino, 0);
    return 0;
  }
  // The published file keeps the output name as its only one.
  unlinkat(staging->staging_fd, kKeysetName, 0);
  return 1;
}

void cryptlib_cleanup(CryptHandles *handles, const StagingDirectory *staging) {
  // Reverse order of creation. Results are ignored: nothing here is reported
  // or changes the run's status.
  if (handles->read_back_context != CRYPT_UNUSED) {
    api.cryptDestroyContext(handles->read_back_context);
  }
  if (handles->keyset != CRYPT_UNUSED) {
    api.cryptKeysetClose(handles->keyset);
  }
  if (handles->certificate_object != CRYPT_UNUSED) {
    api.cryptDestroyCert(handles->certificate_object);
  }
  if (handles->rsa_context != CRYPT_UNUSED) {
    api.cryptDestroyContext(handles->rsa_context);
  }
  api.cryptEnd();
  // A directory that was made but never pinned may not be this run's any
  // more, and is left alone; a pinned one is removed only while its name
  // still refers to it.
  if (staging->staging_created && staging->staging_fd >= 0) {
    unlinkat(staging->staging_fd, kKeysetName, 0);
    remove_if_same(staging->destination_fd, staging->name, staging->staging_device,
                   staging->staging_inode, AT_REMOVEDIR);
    close(staging->staging_fd);
  }
  if (staging->destination_fd >= 0) {
    close(staging->destination_fd);
  }
  // A termination signal that arrived meanwhile ends the process here.
  if (staging->signals_held) {
    restore_signals(&staging->signal_mask);
  }
}
