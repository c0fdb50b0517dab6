#include "images/aria.h"

#include <gtest/gtest.h>

#include <cstring>

#include "support/test_support.h"

namespace {

using testsupport::Hex;

// The standard's 256-bit example: key 00..1f, plaintext 00112233..ff.
TEST(Aria, StandardVectorFor256BitKey) {
  uint8_t key[32], plain[16], out[16];
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i);
  for (int i = 0; i < 16; ++i) plain[i] = static_cast<uint8_t>(i * 0x11);
  AriaContext context;
  AriaSetKey(&context, key);
  EXPECT_EQ(context.rounds, 16u);
  AriaEncryptBlock(&context, plain, out);
  EXPECT_EQ(Hex(out, 16), "f92bd7c79fb72e2f2b8f80c1972d24fc");
  // In place gives the same.
  AriaEncryptBlock(&context, plain, plain);
  EXPECT_EQ(Hex(plain, 16), "f92bd7c79fb72e2f2b8f80c1972d24fc");
}

// A change in the key's last byte reaches every round key.
TEST(Aria, EveryRoundKeyDependsOnTheWholeKey) {
  uint8_t key[32] = {};
  AriaContext a, b;
  AriaSetKey(&a, key);
  key[31] = 1;
  AriaSetKey(&b, key);
  for (int k = 0; k < 17; ++k) EXPECT_NE(std::memcmp(a.roundKeys[k], b.roundKeys[k], 16), 0) << k;
}

}  // namespace
