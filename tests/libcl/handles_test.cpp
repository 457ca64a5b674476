// SPDX-License-Identifier: Apache-2.0
// Handles that name no live object of the right kind are refused and change
// nothing, so that a repeated release is harmless.
#include <gtest/gtest.h>

#include "libcl_fixture.h"
#include "status.h"

namespace test {
namespace {

// Builds a context with label and key, an imported certificate and a newly created keyset, then
// misuses their handles. The tests pass handles that are unknown, of the wrong kind, already
// released or left over from before the library was ended, and expect a specific status each time.
// To show that refused calls had no effect, a test can finish the normal sequence with the same
// three objects: add the keys, close the keyset, release the rest and read the file back. That
// sequence uses the handles up, so it can succeed only once per setup.
class HandlesTest : public LibclTest {
 protected:
  void SetUp() override {
    LibclTest::SetUp();
    input = single_certificate_input();
    CRYPT_PKCINFO_RSA record = rsa_record(input.key);
    ASSERT_EQ(api.create_context(&context, CRYPT_UNUSED, CRYPT_ALGO_RSA), CRYPT_OK);
    ASSERT_EQ(api.set_attribute_string(context, CRYPT_CTXINFO_LABEL, input.label.data(),
                                       static_cast<int>(input.label.size())),
              CRYPT_OK);
    ASSERT_EQ(
        api.set_attribute_string(context, CRYPT_CTXINFO_KEY_COMPONENTS, &record, sizeof(record)),
        CRYPT_OK);
    ASSERT_EQ(
        api.import_cert(input.certificates.data(), static_cast<int>(input.certificates.size()),
                        CRYPT_UNUSED, &certificate),
        CRYPT_OK);
    ASSERT_EQ(api.keyset_open(&keyset, CRYPT_UNUSED, CRYPT_KEYSET_FILE, keyset_path().c_str(),
                              CRYPT_KEYOPT_CREATE),
              CRYPT_OK);
  }

  // finish_and_check uses the three objects as the converter does; it
  // succeeds only if none of them was changed by the refused calls.
  void finish_and_check() {
    ASSERT_EQ(api.add_private_key(keyset, context, input.password.c_str()), CRYPT_OK);
    ASSERT_EQ(api.add_public_key(keyset, certificate), CRYPT_OK);
    // The close comes before the file is read back, and its status is checked because a failure to
    // finish the keyset would otherwise show up only as a failed read.
    ASSERT_EQ(api.keyset_close(keyset), CRYPT_OK);
    ASSERT_EQ(api.destroy_cert(certificate), CRYPT_OK);
    ASSERT_EQ(api.destroy_context(context), CRYPT_OK);
    EXPECT_EQ(read_test_keyset(api, keyset_path(), input.label, input.password), CRYPT_OK);
  }

  KeysetInput input;
  // The handles start at a value that the calls refuse, so one that was never filled in can't name
  // an object by accident.
  CRYPT_CONTEXT context = CRYPT_UNUSED;
  CRYPT_CERTIFICATE certificate = CRYPT_UNUSED;
  CRYPT_KEYSET keyset = CRYPT_UNUSED;
};

TEST_F(HandlesTest, HandlesArePositiveAndDistinct) {
  EXPECT_GT(context, 0);
  EXPECT_GT(certificate, 0);
  EXPECT_GT(keyset, 0);
  // Handles must differ across kinds too; if a context and a certificate shared a number, the
  // wrong-kind checks could not tell them apart.
  EXPECT_NE(context, certificate);
  EXPECT_NE(certificate, keyset);
  EXPECT_NE(context, keyset);
}

TEST_F(HandlesTest, UnknownAndWrongKindHandlesAreRefusedWithoutEffect) {
  using libcl::kStatusBadHandle;
  // Covers zero, negative numbers, the placeholder constant, both ends of the 32-bit range and a
  // positive number well above the handle created last.
  const CRYPT_HANDLE kUnknown[] = {0, -1, CRYPT_UNUSED, keyset + 1000, INT32_MAX, INT32_MIN};
  for (CRYPT_HANDLE handle : kUnknown) {
    SCOPED_TRACE(handle);
    EXPECT_EQ(api.destroy_context(handle), kStatusBadHandle);
    EXPECT_EQ(api.destroy_cert(handle), kStatusBadHandle);
    EXPECT_EQ(api.keyset_close(handle), kStatusBadHandle);
    EXPECT_EQ(api.set_attribute_string(handle, CRYPT_CTXINFO_LABEL, "x", 1), kStatusBadHandle);
    EXPECT_EQ(api.add_private_key(handle, context, "pw"), kStatusBadHandle);
    // Where a call takes two handles, one of them stays valid, so the refusal must be due to the
    // other.
    EXPECT_EQ(api.add_private_key(keyset, handle, "pw"), kStatusBadHandle);
    EXPECT_EQ(api.add_public_key(handle, certificate), kStatusBadHandle);
    EXPECT_EQ(api.add_public_key(keyset, handle), kStatusBadHandle);
    CRYPT_CONTEXT out = CRYPT_UNUSED;
    EXPECT_EQ(api.get_private_key(handle, &out, CRYPT_KEYID_NAME, "Test key", "pw"),
              kStatusBadHandle);
    // A refused call leaves the output handle untouched.
    EXPECT_EQ(out, CRYPT_UNUSED);
  }
  // Every handle given to a call for another kind of object.
  EXPECT_EQ(api.destroy_context(certificate), kStatusBadHandle);
  EXPECT_EQ(api.destroy_context(keyset), kStatusBadHandle);
  EXPECT_EQ(api.destroy_cert(context), kStatusBadHandle);
  EXPECT_EQ(api.destroy_cert(keyset), kStatusBadHandle);
  EXPECT_EQ(api.keyset_close(context), kStatusBadHandle);
  EXPECT_EQ(api.keyset_close(certificate), kStatusBadHandle);
  EXPECT_EQ(api.set_attribute_string(certificate, CRYPT_CTXINFO_LABEL, "x", 1), kStatusBadHandle);
  EXPECT_EQ(api.set_attribute_string(keyset, CRYPT_CTXINFO_LABEL, "x", 1), kStatusBadHandle);
  // The second argument is a proper context, so only the context in the keyset's place is wrong;
  // the next two lines turn this round.
  EXPECT_EQ(api.add_private_key(context, context, "pw"), kStatusBadHandle);
  EXPECT_EQ(api.add_private_key(keyset, certificate, "pw"), kStatusBadHandle);
  EXPECT_EQ(api.add_private_key(keyset, keyset, "pw"), kStatusBadHandle);
  EXPECT_EQ(api.add_public_key(certificate, certificate), kStatusBadHandle);
  EXPECT_EQ(api.add_public_key(keyset, context), kStatusBadHandle);
  EXPECT_EQ(api.add_public_key(keyset, keyset), kStatusBadHandle);
  CRYPT_CONTEXT out = CRYPT_UNUSED;
  EXPECT_EQ(api.get_private_key(context, &out, CRYPT_KEYID_NAME, "Test key", "pw"),
            kStatusBadHandle);
  // Had a refused call released or altered one of the three objects, a step in here would fail.
  finish_and_check();
}

TEST_F(HandlesTest, ReleasedHandlesStayDeadAndAreNotReused) {
  finish_and_check();
  EXPECT_EQ(api.destroy_context(context), libcl::kStatusBadHandle);
  EXPECT_EQ(api.destroy_cert(certificate), libcl::kStatusBadHandle);
  EXPECT_EQ(api.keyset_close(keyset), libcl::kStatusBadHandle);
  EXPECT_EQ(api.add_public_key(keyset, certificate), libcl::kStatusBadHandle);

  CRYPT_CONTEXT fresh = CRYPT_UNUSED;
  ASSERT_EQ(api.create_context(&fresh, CRYPT_UNUSED, CRYPT_ALGO_RSA), CRYPT_OK);
  for (CRYPT_HANDLE released : {context, certificate, keyset}) {
    // The new context is made after all three releases, when a freed number could be handed out
    // again. Reuse would let a stale handle act on an object it was never given for.
    EXPECT_NE(fresh, released);
  }
  // The repeated release of an old handle leaves the new context alone.
  EXPECT_EQ(api.destroy_context(context), libcl::kStatusBadHandle);
  // Setting the label succeeds only if the context is still live after the stale release above.
  EXPECT_EQ(api.set_attribute_string(fresh, CRYPT_CTXINFO_LABEL, "new", 3), CRYPT_OK);
  EXPECT_EQ(api.destroy_context(fresh), CRYPT_OK);
}

TEST_F(HandlesTest, EndReleasesEverythingAndOnlyInitReopens) {
  // Ends the library while the context, the certificate and the keyset are all still open.
  ASSERT_EQ(api.end(), CRYPT_OK);
  EXPECT_EQ(api.end(), libcl::kStatusNotInitialised);
  EXPECT_EQ(api.destroy_context(context), libcl::kStatusNotInitialised);
  CRYPT_CONTEXT fresh = CRYPT_UNUSED;
  EXPECT_EQ(api.create_context(&fresh, CRYPT_UNUSED, CRYPT_ALGO_RSA), libcl::kStatusNotInitialised);
  // An arbitrary value that the call must leave in place when it is refused, as checked below.
  int value = -5;
  EXPECT_EQ(api.get_attribute(CRYPT_UNUSED, CRYPT_OPTION_INFO_MAJORVERSION, &value),
            libcl::kStatusNotInitialised);
  EXPECT_EQ(value, -5);

  ASSERT_EQ(api.init(), CRYPT_OK);
  // A second start without an end in between is an error and not a silent success.
  EXPECT_EQ(api.init(), libcl::kStatusState);
  // The objects of before cryptEnd are gone; the keyset left its file empty.
  EXPECT_EQ(api.destroy_context(context), libcl::kStatusBadHandle);
  EXPECT_EQ(api.destroy_cert(certificate), libcl::kStatusBadHandle);
  EXPECT_EQ(api.keyset_close(keyset), libcl::kStatusBadHandle);
  EXPECT_EQ(read_file(keyset_path()), "");
}

}  // namespace
}  // namespace test
