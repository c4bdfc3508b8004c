/*
 * Opens a set of boxes in which the key from one box may open the next, starting from keys that
 * the caller's getter vouches for. UnboxingTracker decides when to try a box; TryBox finds the
 * receiver's key, and Open picks the opener for the kind of box. The opened keys gather in one map
 * that later tries read again. An exception from an opener becomes an error status, so the box
 * merely stays closed and the rest go on.
 */
#include "keys/unboxing.h"

#include "core/exceptions.h"
#include "keys/device_key_wrapper.h"
#include "keys/escrow_box.h"
#include "proto/client/user_state.pb.h"

namespace orvane {
namespace {

using KeyIdentifier = UnboxingTracker::SigchainKeyIdentifier;
using KeysByGeneration = std::map<uint32_t, UnverifiedKeyPtr>;

ClientException CannotOpen(const std::string& text, ExtCode extended_code = ExtCode::kNone) {
  return ClientException(ErrorCode::kGeneric, "operator(): " + text, extended_code);
}

// Gives a box with a single key the same shape as a MultiSeedBox, so that TryBox can add both in
// one loop.
KeysByGeneration OnlyKey(const UnverifiedKeyPtr& key) { return {{key->Generation(), key}}; }

KeysByGeneration OpenMultiSeedBox(const orvaned::v1::MultiSeedBox& box,
                                  const ISigchainEntityKeyForUnboxing& receiver) {
  const std::optional<wexabox::pqc::KeyPair> kyber768 = receiver.Kyber768();
  if (!kyber768) {
    throw CannotOpen("MultiSeedBox requires PQ receiver key", ExtCode::kSeedBoxContents);
  }
  return UnboxFrom(box, receiver.X25519(), *kyber768);
}

UnverifiedKeyPtr OpenEscrowBox(const orvaned::v1::UserKeyBox& box,
                               const ISigchainEntityKeyForUnboxing& receiver) {
  // Only a PUK passes. Keys from boxes are held as unverified types, so the receiver has to come
  // from the getter.
  const auto* puk = dynamic_cast<const PUK*>(&receiver);
  if (!puk) throw CannotOpen("Programming error, receiver key for escrow device box is not a PUK");
  client::EscrowDeviceKeySeed opened = UnboxDeviceKeyForEscrow(box, std::nullopt, *puk);
  // Wipes the serialized device key on return, after Parse has read it. It refers into `opened`,
  // so it must be declared after it.
  const ScopedWipe wipe(*opened.mutable_device_key());
  return UnverifiedKeyPtr(
      std::make_shared<UnverifiedDeviceKey>(DeviceKey::Parse(opened.device_key())));
}

UnverifiedKeyPtr OpenDeviceBox(const orvaned::v1::UserKeyBox& box,
                               const ISigchainEntityKeyForUnboxing& receiver) {
  // The wrapper base covers a trusted device from the getter as well as a device key just taken
  // out of an escrow box.
  const auto* device = dynamic_cast<const DeviceKeyWrapperBase*>(&receiver);
  if (!device) throw CannotOpen("Programming error, receiver key for user box is not a device key");
  return unboxLegacyUserSeedBox(box, device->GetDeviceKey());
}

KeysByGeneration Open(const orvaned::v1::SigchainEntitySeedBox& box,
                      const ISigchainEntityKeyForUnboxing& receiver) {
  if (box.has_seed_box()) return OpenMultiSeedBox(box.seed_box(), receiver);
  if (box.has_user_key_box()) {
    const orvaned::v1::UserKeyBox& user_box = box.user_key_box();
    // Escrow and device boxes share one message type, and the presence of escrow_ad tells them
    // apart.
    return OnlyKey(user_box.has_escrow_ad() ? OpenEscrowBox(user_box, receiver)
                                            : OpenDeviceBox(user_box, receiver));
  }
  if (box.has_per_group_key_box()) {
    return OnlyKey(
        unboxLegacyGroupSeedBox(box.per_group_key_box(), receiver.X25519(), receiver.Kyber768()));
  }
  throw CannotOpen("Unknown box type");
}

// Opens `box` with a key unboxed before or else with a trusted one, and adds what is inside.
Status TryBox(const GenericBox& box, const KeyGetterForUnbox& key_getter, UnboxedKeys& unboxed) {
  const KeyIdentifier receiver_id = KeyIdentifier::ReceiverOf(box);
  std::shared_ptr<const ISigchainEntityKeyForUnboxing> receiver;
  // The getter is asked only when no key has been unboxed under this identifier.
  if (const auto earlier = unboxed.find(receiver_id); earlier != unboxed.end()) {
    receiver = earlier->second.get();
  } else {
    const ErrorOrResult<VerifiedKeyPtr> trusted = key_getter(receiver_id);
    // This is not final: the tracker keeps the box and tries it again if its receiver turns up.
    if (trusted.IsError()) return trusted.GetError();
    receiver = trusted.GetResult().get();
  }
  for (const auto& [generation, key] : Open(box.GetBox(), *receiver)) {
    // emplace leaves an existing key in place, so the first one unboxed stays.
    unboxed.emplace(KeyIdentifier{box.GetEntity(), generation}, key);
  }
  return kSuccess;
}

}  // namespace

UnboxedKeys Unbox(const std::vector<GenericBox>& boxes, const KeyGetterForUnbox& key_getter) {
  UnboxedKeys unboxed;
  // The callback fills `unboxed` by reference, so the map is declared before the tracker. If a
  // group's box comes before the user key it needs, it fails in AddBox, and Unbox tries it again
  // once that key is in the map.
  UnboxingTracker tracker([&](const GenericBox& box) {
    return invokeWithErrorCapture("operator()", TryBox, box, key_getter, unboxed);
  });
  for (const GenericBox& box : boxes) tracker.AddBox(box.GetEntity(), box);
  tracker.Unbox();
  return unboxed;
}

KeyGetterForUnbox MakeDeviceKeyGetterForUnbox(std::vector<DeviceKey> device_keys) {
  return [keys = std::move(device_keys)](const KeyIdentifier& id) -> ErrorOrResult<VerifiedKeyPtr> {
    if (id.entity.type != KeyEntityType::DEVICE) {
      return ErrorDesc(ErrorCode::kGeneric,
                       "Non-device key requested: type is " + to_string(id.entity.type));
    }
    // A device is known by its public encryption key, and the generation in the identifier is not
    // looked at.
    for (const DeviceKey& key : keys) {
      if (key.PublicEncryptionKey().to_string() == id.entity.id) {
        return VerifiedKeyPtr(std::make_shared<VerifiedDeviceKey>(key));
      }
    }
    return ErrorDesc(ErrorCode::kGeneric, "Receiver device key not found");
  };
}

}  // namespace orvane
