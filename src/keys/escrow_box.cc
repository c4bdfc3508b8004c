/*
 * Adapts device keys and user keys to the sealing and opening functions of single_seed_box. The
 * secret put in the box is the serialized DeviceKey, and opening returns those bytes unparsed.
 */
#include "keys/escrow_box.h"

#include "keys/single_seed_box.h"
#include "proto/client/user_state.pb.h"

namespace orvane {

using single_seed_box::OrNull;

orvaned::v1::UserKeyBox BoxDeviceKeyForEscrow(const DeviceKey& sender,
                                              const PUKPublicHalf& admin_key,
                                              const DeviceKey& escrow_device_key, uint64_t seqno) {
  // With the chain at 7 the box names 8. A classical administrator key is passed as a null
  // Kyber768 pointer, next to the flag that says whether the secret is post-quantum.
  return single_seed_box::SealForEscrowAdmin(
      {escrow_device_key.Serialize(), escrow_device_key.HasPQ()}, seqno + 1,
      sender.GetEncryptionKeyPair(),
      {admin_key.EncryptionKey(), admin_key.IsPQ() ? &admin_key.PQEncryptionKey() : nullptr});
}

client::EscrowDeviceKeySeed UnboxDeviceKeyForEscrow(
    const orvaned::v1::UserKeyBox& box,
    const std::optional<wexabox::encryption::asymmetric::PublicKey>& expected_sender_key,
    const PUK& admin_key) {
  const SecretBytes device_key = single_seed_box::OpenAsEscrowAdmin(
      box, {admin_key.X25519(), OrNull(admin_key.Kyber768()), admin_key.Generation()},
      OrNull(expected_sender_key));
  // Filled only once the box has opened, so a failure there yields no partial result.
  client::EscrowDeviceKeySeed opened;
  opened.set_device_key(ToString(device_key));
  *opened.mutable_seqno() = box.escrow_ad().escrowed_user_seqno();
  return opened;
}

}  // namespace orvane
