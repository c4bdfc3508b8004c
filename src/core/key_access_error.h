#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/exceptions.h"
#include "platform/bytes.h"

namespace orvane {

enum class KeyAccessErrorType : int32_t {
  NEEDS_DEVICE_APPROVAL = 0,
  ALL_DEVICES_REVOKED = 1,
  NEEDS_DEVICE_OR_MEMBER_APPROVAL = 2,
  NEEDS_ESCROW_ACCESS = 3,
  NOT_DECRYPTABLE = 4,
};

// This device cannot read a key that it needs. The message is written for the end user. Public keys
// are X25519 keys in their 34-byte serialised form.
class KeyAccessError : public InternalError {
 public:
  using Approvers = std::vector<BasicUserDeviceInfo>;

  // The type chooses the code and the message.
  KeyAccessError(KeyAccessErrorType type, uint32_t generation, ByteView public_key,
                 const Approvers& approvers);
  KeyAccessError(int code, std::string message, Approvers approvers = {});
  KeyAccessError(uint32_t generation, ByteView public_key, int code, std::string message,
                 Approvers approvers);

  uint32_t get_key_generation() const { return details().get_key_generation(); }
  std::optional<Bytes> get_public_key() const { return details().get_public_key(); }
  Approvers get_approvers() const { return details().get_approvers(); }

  static int convertToInternalCode(KeyAccessErrorType type);

  // Throws ClientException for a type without a name.
  static std::string get_message(KeyAccessErrorType type, uint32_t generation, ByteView public_key,
                                 const Approvers& approvers);

 private:
  const KeyAccessErrorExceptionInfo& details() const { return info<KeyAccessErrorExceptionInfo>(); }
};

}  // namespace orvane
