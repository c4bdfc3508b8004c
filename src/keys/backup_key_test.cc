/*
 * Checks backup keys against stored vectors and mistyped texts, then the base31 code beneath them
 * on its own. The vectors pin the public keys for a given text, user and cloud, while the Kyber
 * pair is rebuilt from a stored seed and a hand-encoded owner. Tests that need just the digits
 * call parse, which skips the costly password hashing.
 */
#include "keys/backup_key.h"

#include <cctype>

#include "core/hex.h"
#include "core/str_cat.h"
#include "keys/base31.h"
#include "testing/runtime/errors.h"
#include "testing/support/reference_hash.h"
#include "testing/support/test_data.h"

namespace orvane {
namespace {

using test::ThrowsError;

// Every known key, and one text that tests of parsing vary.
const Json::Value& Vectors() {
  static const Json::Value vectors = test::LoadTestData("formats.json")["backup_keys"];
  return vectors;
}
// Initialized before main by a call that loads the test data; the function-local static in
// Vectors() makes that work at any point of start-up.
const std::string kText = Vectors()[0]["text"].asString();

// The text as a person might type it: in lower case, spaced otherwise, with look-alike letters for
// the digits.
std::string Retyped(const std::string& text) {
  std::string typed;
  for (const char c : text) {
    if (c == ' ') continue;
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    typed += lower == '1' ? (typed.size() % 2 == 0 ? 'I' : 'l') : lower == '0' ? 'O' : lower;
    // The space goes after the U, since parse refuses a text that starts with one.
    if (typed.size() == 1) typed += ' ';
    if (typed.size() == 14) typed += "  ";
  }
  return typed + ' ';
}

TEST(BackupKey, DerivesTheKnownKeys) {
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(Vectors().empty());
  for (const Json::Value& vector : Vectors()) {
    const std::string text = vector["text"].asString();
    const UserID uid(vector["user_id"].asString());
    const uint32_t cloud = vector["cloud_id"].asUInt();

    const BackupKeyData key = BackupKeyData::Parse(text, uid, cloud, /*pq=*/false);
    EXPECT_EQ(key.key_text, text);
    EXPECT_EQ(key.device_name, text.substr(0, 4));
    EXPECT_EQ(key.device_key.PublicSigningKeyHex(), vector["signing_public_key"].asString());
    EXPECT_EQ(hexEncode(key.device_key.PublicEncryptionKey().bytes()),
              vector["encryption_public_key"].asString());
    EXPECT_FALSE(key.device_key.HasPQ());
    EXPECT_EQ(BackupKeyData::ParseSigningKID(text, uid, cloud), key.device_key.PublicSigningKey());
  }
}

TEST(BackupKey, DerivesItsKyberPairFromTheSameSeed) {
  for (const Json::Value& vector : Vectors()) {
    const std::string uid = vector["user_id"].asString();
    // The encoding below writes the cloud as an empty message, which fits id 0 alone.
    if (vector["cloud_id"].asUInt() != 0) continue;
    // The size is added to 0x40 within one byte: a five-letter id gives 0x45, and 31 is the most
    // that stays below 0x60.
    ASSERT_LT(uid.size(), 32u);
    // Version 1, the user id as a short text, and cloud 0 as an empty message.
    const Hash32 owner = test::ReferenceSha256(
        StrCat("a3 0101 02", hexEncode(Bytes{static_cast<uint8_t>(0x40 + uid.size())}),
               hexEncode(uid), "03a0"));
    const SecretKeySeedBase seed(hexDecode(vector["seed"].asString()));
    // The label is spelled out here, so a change of the constant that derive uses fails this test.
    EXPECT_EQ(BackupKeyData::Parse(vector["text"].asString(), UserID(uid), 0, /*pq=*/true)
                  .device_key.GetPQKeyPair(),
              seed.DerivePQCKeyPair("Orvane-1-ClientOnly-KDF-BackupKeyPQC-v0", owner));
  }
}

TEST(BackupKey, ANewKeyIsRecoveredFromAMistypedText) {
  const UserID uid("carol");
  const BackupKeyData made = BackupKeyData::KeyGen(uid, 0, /*pq=*/true);
  std::string typed = made.key_text;
  // Changes digit 0, a check digit. X and Y are both in the alphabet, so the text still decodes
  // and is sure to differ.
  typed[1] = typed[1] == 'X' ? 'Y' : 'X';

  const BackupKeyData recovered = BackupKeyData::Parse(typed, uid, 0, /*pq=*/true);
  EXPECT_EQ(recovered.key_text, made.key_text);
  EXPECT_EQ(recovered.device_key.Serialize(), made.device_key.Serialize());
}

TEST(BackupKey, CorrectsEverySingleWrongDigit) {
  const SecretBytes digits = BackupKeyData::parse(kText);
  // Covers 31 positions by 31 values, check digits included; where the value equals the true
  // digit, nothing may change.
  for (size_t position = 0; position < digits.size(); ++position) {
    for (uint8_t value = 0; value < 31; ++value) {
      SecretBytes typed = digits;
      typed[position] = value;
      ASSERT_EQ(BackupKeyData::parse("U" + EncodeB31String(typed)), digits) << position;
    }
  }
}

TEST(BackupKey, ReadsAnyCaseSpacingAndLookAlikes) {
  for (const Json::Value& vector : Vectors()) {
    const std::string text = vector["text"].asString();
    EXPECT_EQ(BackupKeyData::parse(Retyped(text)), BackupKeyData::parse(text)) << Retyped(text);
  }
  EXPECT_EQ(DecodeB31String("Oo0 IiLl1"), Bytes({0, 0, 0, 1, 1, 1, 1, 1}));
}

std::string Swapped(std::string text, size_t a, size_t b) {
  std::swap(text.at(a), text.at(b));
  return text;
}

TEST(BackupKey, RefusesWhatCannotBeRead) {
  ASSERT_NE(kText[1], kText[2]);
  // The full text has 39 characters, so 38 of them leave 30 digits, and an added 0 makes 32. The
  // 195 shows that bytes are read as unsigned. A swap keeps the plain sum at 0 but not the
  // weighted one, so no single position explains it.
  const std::pair<std::string, const char*> cases[] = {
      {"", "parse: Empty backup key"},
      {"A" + kText.substr(1), "parse: Backup keys must start with U"},
      {kText + "0", "parse: Backup key has bad length"},
      {kText.substr(0, 38), "parse: Backup key has bad length"},
      {"UU" + kText.substr(2), "parse: DecodeB31String: Could not decode base31 char: 85"},
      {"U\xc3\xa9" + kText.substr(3), "parse: DecodeB31String: Could not decode base31 char: 195"},
      // Two digits swapped.
      {Swapped(kText, 1, 2), "parse: CorrectB31WithECC: Not error-correctable"},
  };
  for (const auto& [text, message] : cases) {
    EXPECT_THAT([&] { BackupKeyData::parse(text); },
                ThrowsError(ErrorCode::kInvalidBackupKey, message));
  }
}

TEST(Base31, GeneratesCodewordsThatUseEveryDigit) {
  std::set<uint8_t> seen;
  for (size_t round = 0; round < 300; ++round) {
    const SecretBytes word = GenerateRandomB31WithECC(2 + round % 30);
    SecretBytes checked = word;
    CorrectB31WithECC(checked);
    // Correction leaves a word as it is only when both sums are 0, so equality proves that the
    // word was a codeword.
    ASSERT_EQ(checked, word);
    seen.insert(word.begin() + 2, word.end());
  }
  EXPECT_EQ(seen.size(), 31u);
  EXPECT_EQ(*seen.rbegin(), 30);
}

TEST(Base31, StaysWithinItsBounds) {
  const auto refused = [](const char* text) {
    return ThrowsError(ErrorCode::kGeneric, ExtCode::kInvalidArgument, text);
  };
  for (const size_t length : {1, 32}) {
    Bytes values(length);
    EXPECT_THAT([&] { GenerateRandomB31WithECC(length); }, refused("Invalid size for single ecc"));
    EXPECT_THAT([&] { CorrectB31WithECC(values); }, refused("Bad ecc length"));
  }
  // Two errors that look like one at position 4.
  Bytes values = {0, 0, 30, 2};
  // The sums are 32 and 66, or 1 and 4 modulo 31, which points to position 4, one past the end.
  EXPECT_THAT([&] { CorrectB31WithECC(values); }, refused("Not error-correctable"));
  EXPECT_THAT([] { EncodeB31String(Bytes{31}); }, refused("Could not encode base31 value: 31"));
}

}  // namespace
}  // namespace orvane
