// SPDX-License-Identifier: Apache-2.0
// The allocator that init_libcrypto gives libcrypto: every block that goes
// back to the C library reaches free cleared over its whole usable size, the
// old block of a realloc included, and realloc keeps the contents. This
// program is linked with -Wl,--wrap=free, so that the allocator's calls of
// free pass through __wrap_free below, which looks at a watched block before
// it is freed.
#include <malloc.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include "driver/libcrypto_setup.h"

// The names that --wrap=free gives the C library's free and its stand-in.
// NOLINTNEXTLINE(readability-identifier-naming)
extern "C" void __real_free(void *block);

namespace {

// The block being watched, and what free found in it.
struct Watch {
  const unsigned char *block = nullptr;
  size_t size = 0;
  bool freed = false;
  std::vector<unsigned char> bytes_at_free;
};

Watch watch;

}  // namespace

// NOLINTNEXTLINE(readability-identifier-naming)
extern "C" void __wrap_free(void *block) {
  if (block != nullptr && block == watch.block) {
    watch.bytes_at_free.assign(watch.block, watch.block + watch.size);
    watch.freed = true;
    watch.block = nullptr;
  }
  __real_free(block);
}

namespace {

constexpr unsigned char kMark = 0xa5;

struct ReleaseCase {
  const char *name;
  size_t size;
  // Gives the marked block back through libcrypto; returns what replaced
  // it, if anything, for the caller to free.
  void *(*release)(void *block);
  size_t new_size;  // of what replaced it
};

const ReleaseCase kReleaseCases[] = {
    {"freed", 48,
     [](void *block) -> void * {
       OPENSSL_free(block);
       return nullptr;
     },
     0},
    {"grown by realloc", 48, [](void *block) { return OPENSSL_realloc(block, 4096); }, 4096},
    {"shrunk by realloc", 4096, [](void *block) { return OPENSSL_realloc(block, 16); }, 16},
    {"realloc to size 0", 48, [](void *block) { return OPENSSL_realloc(block, 0); }, 0},
};

class LibcryptoSetup : public ::testing::Test {
 protected:
  // The allocator is accepted only before libcrypto's first allocation.
  static void SetUpTestSuite() { ASSERT_EQ(init_libcrypto(), 1); }
};

TEST_F(LibcryptoSetup, EveryBlockGivenBackIsClearedBeforeFreeAndReallocKeepsTheContents) {
  for (const ReleaseCase &c : kReleaseCases) {
    SCOPED_TRACE(c.name);
    auto *block = static_cast<unsigned char *>(OPENSSL_malloc(c.size));
    ASSERT_NE(block, nullptr);
    memset(block, kMark, c.size);
    watch = Watch{block, malloc_usable_size(block), false, {}};
    auto *replaced = static_cast<unsigned char *>(c.release(block));

    EXPECT_TRUE(watch.freed) << "the old block never reached free";
    EXPECT_EQ(watch.bytes_at_free.size(), watch.size);
    EXPECT_TRUE(std::all_of(watch.bytes_at_free.begin(), watch.bytes_at_free.end(),
                            [](unsigned char b) { return b == 0; }))
        << "the old block reached free with its contents";
    watch = Watch{};
    if (c.new_size == 0) {
      EXPECT_EQ(replaced, nullptr);
      continue;
    }
    ASSERT_NE(replaced, nullptr);
    size_t kept = std::min(c.size, c.new_size);
    EXPECT_TRUE(std::all_of(replaced, replaced + kept, [](unsigned char b) { return b == kMark; }))
        << "the contents did not move with the block";
    OPENSSL_free(replaced);
  }
}

}  // namespace
