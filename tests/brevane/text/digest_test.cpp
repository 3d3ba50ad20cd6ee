/*
 * Pins SHA-256 and SHA-1 to their standard digests of "abc", in lower-case hex.
 */
#include "brevane/text/digest.h"

#include <gtest/gtest.h>

TEST(Digest, KnownVectors) {
  EXPECT_EQ(brevane::text::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(brevane::text::sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
}
