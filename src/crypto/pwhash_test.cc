#include "crypto/pwhash.h"

#include <gtest/gtest.h>

namespace orvane::wexabox::pwhash {
namespace {

// The cost parameters are pinned by the known answers of the backup keys.
TEST(Pwhash, DependsOnPasswordAndSaltAndTakesAnEmptyPassword) {
  const Secret32 key = argon2id({}, {1});
  EXPECT_EQ(derive_key_with_pwhash("", {1}).bytes(), key);
  EXPECT_NE(argon2id({}, {2}), key);
  EXPECT_NE(argon2id("x", {1}), key);
}

}  // namespace
}  // namespace orvane::wexabox::pwhash
