// SPDX-License-Identifier: Apache-2.0
// The 13 exported entry points. Each one passes through the profile hooks
// and, except cryptInit, requires an initialised library.
#include "certificates.h"
#include "context.h"
#include "cryptlib_interface.h"
#include "keyset.h"
#include "objects.h"
#include "profile.h"
#include "status.h"

#define LIBCL_EXPORT extern "C" __attribute__((visibility("default")))

namespace libcl {
namespace {

// call_entry_point runs |body| as the call of |entry|: through the profile
// hooks, and only once the library is initialised unless |entry| is
// cryptInit. It returns the call's status.
template <typename Body>
int call_entry_point(EntryPoint entry, Body body) {
  if (profile_enter(entry)) {
    return profile_leave(entry, kStatusFailed);
  }
  if (entry != EntryPoint::init && !library_initialised()) {
    return profile_leave(entry, kStatusNotInitialised);
  }
  return profile_leave(entry, body());
}

int get_version_attribute(CRYPT_HANDLE object, CRYPT_ATTRIBUTE_TYPE attribute, int *out_value) {
  if (object != CRYPT_UNUSED || out_value == nullptr) {
    return kStatusBadArgument;
  }
  Version version = profile_version();
  switch (attribute) {
    case CRYPT_OPTION_INFO_MAJORVERSION:
      *out_value = version.major;
      return CRYPT_OK;
    case CRYPT_OPTION_INFO_MINORVERSION:
      *out_value = version.minor;
      return CRYPT_OK;
    case CRYPT_OPTION_INFO_STEPPING:
      *out_value = version.stepping;
      return CRYPT_OK;
    default:
      return kStatusBadArgument;
  }
}

}  // namespace
}  // namespace libcl

using libcl::call_entry_point;
using libcl::EntryPoint;

LIBCL_EXPORT int cryptInit(void) {
  return call_entry_point(EntryPoint::init, [] { return libcl::start_library(); });
}

LIBCL_EXPORT int cryptEnd(void) {
  return call_entry_point(EntryPoint::end, [] { return libcl::end_library(); });
}

LIBCL_EXPORT int cryptGetAttribute(CRYPT_HANDLE object, CRYPT_ATTRIBUTE_TYPE attribute,
                                   int *out_value) {
  return call_entry_point(EntryPoint::get_attribute, [&] {
    return libcl::get_version_attribute(object, attribute, out_value);
  });
}

LIBCL_EXPORT int cryptCreateContext(CRYPT_CONTEXT *out_context, CRYPT_USER user,
                                    CRYPT_ALGO_TYPE algorithm) {
  return call_entry_point(EntryPoint::create_context, [&] {
    return user != CRYPT_UNUSED ? libcl::kStatusBadArgument
                                : libcl::create_context(out_context, algorithm);
  });
}

LIBCL_EXPORT int cryptSetAttributeString(CRYPT_HANDLE object, CRYPT_ATTRIBUTE_TYPE attribute,
                                         const void *value, int value_len) {
  return call_entry_point(EntryPoint::set_attribute_string, [&] {
    return libcl::set_context_string(object, attribute, value, value_len);
  });
}

LIBCL_EXPORT int cryptImportCert(const void *encoded, int encoded_len, CRYPT_USER user,
                                 CRYPT_CERTIFICATE *out_certificate) {
  return call_entry_point(EntryPoint::import_cert, [&] {
    return user != CRYPT_UNUSED ? libcl::kStatusBadArgument
                                : libcl::import_certificate(encoded, encoded_len, out_certificate);
  });
}

LIBCL_EXPORT int cryptKeysetOpen(CRYPT_KEYSET *out_keyset, CRYPT_USER user,
                                 CRYPT_KEYSET_TYPE keyset_type, const char *name,
                                 CRYPT_KEYOPT_TYPE options) {
  return call_entry_point(EntryPoint::keyset_open, [&] {
    return user != CRYPT_UNUSED ? libcl::kStatusBadArgument
                                : libcl::open_keyset(out_keyset, keyset_type, name, options);
  });
}

LIBCL_EXPORT int cryptAddPrivateKey(CRYPT_KEYSET keyset, CRYPT_HANDLE key, const char *password) {
  return call_entry_point(EntryPoint::add_private_key,
                          [&] { return libcl::add_private_key(keyset, key, password); });
}

LIBCL_EXPORT int cryptAddPublicKey(CRYPT_KEYSET keyset, CRYPT_CERTIFICATE certificate) {
  return call_entry_point(EntryPoint::add_public_key,
                          [&] { return libcl::add_certificates(keyset, certificate); });
}

LIBCL_EXPORT int cryptKeysetClose(CRYPT_KEYSET keyset) {
  return call_entry_point(EntryPoint::keyset_close, [&] { return libcl::close_keyset(keyset); });
}

LIBCL_EXPORT int cryptDestroyContext(CRYPT_CONTEXT context) {
  return call_entry_point(EntryPoint::destroy_context, [&] {
    return libcl::destroy_object(context, libcl::ObjectKind::context);
  });
}

LIBCL_EXPORT int cryptDestroyCert(CRYPT_CERTIFICATE certificate) {
  return call_entry_point(EntryPoint::destroy_cert, [&] {
    return libcl::destroy_object(certificate, libcl::ObjectKind::certificate);
  });
}

LIBCL_EXPORT int cryptGetPrivateKey(CRYPT_KEYSET keyset, CRYPT_CONTEXT *out_context,
                                    CRYPT_KEYID_TYPE key_id_type, const void *key_id,
                                    const char *password) {
  return call_entry_point(EntryPoint::get_private_key, [&] {
    return libcl::get_private_key(keyset, out_context, key_id_type, key_id, password);
  });
}
