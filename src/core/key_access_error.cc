/*
 * Turns the reason why a key cannot be read into an error code and a sentence for the user, and
 * stores the approvers, with the generation and key where given, in a shared info object that the
 * accessors read. The constructor that takes a type derives code and message from it and delegates
 * to the one that takes both ready-made. The two switches need to be kept in step: the code
 * mapping has a fallback, while the message builder throws for a type it does not list.
 */
#include "core/key_access_error.h"

#include "core/hex.h"
#include "platform/ovtls/str.h"

namespace orvane {
namespace {

// Entries are joined by a bare comma, as in "[desktop] office,[mobile] spare".
std::string ListApprovers(const KeyAccessError::Approvers& approvers) {
  std::vector<std::string> entries;
  for (const BasicUserDeviceInfo& device : approvers) {
    entries.push_back(StrCat("[", device.device_type, "] ", device.name));
  }
  return ovtls::str::join(entries, ",");
}

}  // namespace

// The message is built before the base class, so a type without a message surfaces as the
// ClientException from get_message and no KeyAccessError comes into being.
KeyAccessError::KeyAccessError(KeyAccessErrorType type, uint32_t generation, ByteView public_key,
                               const Approvers& approvers)
    : KeyAccessError(generation, public_key, convertToInternalCode(type),
                     get_message(type, generation, public_key, approvers), approvers) {}

// Only the approvers go into the info here; no generation or key is passed on.
KeyAccessError::KeyAccessError(int code, std::string message, Approvers approvers)
    : InternalError(code, std::move(message),
                    std::make_shared<KeyAccessErrorExceptionInfo>(std::move(approvers))) {}

// public_key is only a view, so it is turned into Bytes for the info, which lives on after this
// call.
KeyAccessError::KeyAccessError(uint32_t generation, ByteView public_key, int code,
                               std::string message, Approvers approvers)
    : InternalError(code, std::move(message),
                    std::make_shared<KeyAccessErrorExceptionInfo>(generation, ToBytes(public_key),
                                                                  std::move(approvers))) {}

int KeyAccessError::convertToInternalCode(KeyAccessErrorType type) {
  switch (type) {
    case KeyAccessErrorType::NEEDS_DEVICE_APPROVAL:
      return ErrorCode::kNeedsDeviceApproval;
    case KeyAccessErrorType::ALL_DEVICES_REVOKED:
      return ErrorCode::kAllDevicesRevoked;
    case KeyAccessErrorType::NEEDS_DEVICE_OR_MEMBER_APPROVAL:
      return ErrorCode::kNeedsDeviceOrMemberApproval;
    case KeyAccessErrorType::NEEDS_ESCROW_ACCESS:
      return ErrorCode::kNeedsEscrowAccess;
    // Takes NOT_DECRYPTABLE as well as a number cast from outside the enum.
    default:
      return ErrorCode::kNotDecryptable;
  }
}

std::string KeyAccessError::get_message(KeyAccessErrorType type, uint32_t generation,
                                        ByteView public_key, const Approvers& approvers) {
  // Kept apart from the sentence because the throw at the end reports it alone.
  const std::string key = StrCat("gen=", generation, " key=", hexEncode(public_key));
  // Each case closes the parenthesis opened here: generation 3 and key bytes 01 02 begin "The
  // required key (gen=3 key=0102) is".
  const std::string start = "The required key (" + key;
  switch (type) {
    case KeyAccessErrorType::NEEDS_DEVICE_APPROVAL:
      return start +
             ") is not accessible. Approve this device from one of the following devices to "
             "decrypt this message: " +
             ListApprovers(approvers);
    case KeyAccessErrorType::ALL_DEVICES_REVOKED:
      return start +
             ") is permanently inaccessible because all devices have been revoked, and the message "
             "has been permanently lost.";
    case KeyAccessErrorType::NEEDS_DEVICE_OR_MEMBER_APPROVAL:
      return start +
             ") is not accessible. It requires either an approval from the user's approved device "
             "or an approval from another group member";
    case KeyAccessErrorType::NEEDS_ESCROW_ACCESS:
      return start + ") is not accessible. It requires historical access granted through the EA";
    case KeyAccessErrorType::NOT_DECRYPTABLE:
      return start + ") is not accessible and the message could not be decrypted.";
  }
  // With no default in the switch, a compiler can warn about an enumerator that lacks a case. A
  // value outside the enum ends up here.
  OV_THROW(kGeneric, kNone, key, "unhandled KeyAccessErrorType case: ", type);
}

}  // namespace orvane
