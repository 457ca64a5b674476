// SPDX-License-Identifier: Apache-2.0
// The two secrets of a run come from small owner-only files; the passphrase
// reaches OpenSSL's PEM decoder only through pem_password.
#ifndef KARNOVELT_INPUT_SECRET_FILE_H
#define KARNOVELT_INPUT_SECRET_FILE_H

#include "karnovelt.h"

// password_file reads the one-line password in the file at |path| into
// |buffer|, which the caller has zero-filled. It returns 1 when the file was
// accepted and |buffer| holds the password and its NUL, 0 when it was refused.
// After a refusal |buffer| may hold bytes that were read; the caller wipes it.
// It prints nothing.
int password_file(const char *path, SecretBuffer *buffer);

// pem_password has the form of OpenSSL's pem_password_cb. |user_data| is the
// bytes of a filled SecretBuffer, or null. It copies the passphrase, without a NUL, into
// |buf| and returns its length, or returns 0 when there is no passphrase or it
// does not leave one byte of |size| free.
extern "C" int pem_password(char *buf, int size, int rwflag, void *user_data);

#endif  // KARNOVELT_INPUT_SECRET_FILE_H
