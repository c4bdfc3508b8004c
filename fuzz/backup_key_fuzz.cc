// What a user types for a backup key. The key derivation, which sees only 31 digits, is left out.

#include "core/exceptions.h"
#include "fuzz/target.h"
#include "keys/backup_key.h"
#include "keys/base31.h"

namespace orvane::test {
namespace {

constexpr size_t kDigits = 31;
constexpr uint8_t kBase = 31;

class BackupKeys : public FuzzTarget {
 public:
  std::vector<Input> Seeds() override {
    return {{0, BackupKeyData::KeyGen(UserID("alice"), 1, /*pq=*/false).key_text},
            {1, "u" + EncodeB31String(GenerateRandomB31WithECC(kDigits))}};
  }

  bool Run(const Input& input) override {
    Bytes digits;
    try {
      digits = ToBytes(BackupKeyData::parse(input.data));
    } catch (const ClientException& error) {
      // A refusal must carry this one code; an exception of another type is not caught here and
      // leaves Run.
      Expect(error.get_error_code() == ErrorCode::kInvalidBackupKey, "the text is blamed");
      return false;
    }
    Expect(digits.size() == kDigits, "a key has all of its digits");

    Bytes mistyped = digits;
    // The variant picks both the position and the error. With 40, digit 40 % 31 = 9 goes up by 40
    // / 31 = 1, and a 30 wraps round to 0. Variants below 31 add nothing, so they test that the
    // unchanged key is read back as it was.
    uint8_t& digit = mistyped[input.variant % kDigits];
    digit = (digit + input.variant / kDigits) % kBase;
    Expect(ToBytes(BackupKeyData::parse("U" + EncodeB31String(mistyped))) == digits,
           "what is accepted is a key, and one wrong digit in it is corrected");
    return true;
  }
};

const bool kRegistered = RegisterTarget<BackupKeys>("backup_keys");

}  // namespace
}  // namespace orvane::test
