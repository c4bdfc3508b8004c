// Opens seed boxes without asking who sealed them: the sender's key is taken from the box, and the
// keys that come out are unverified. Malformed boxes are refused with ClientException, damaged ones
// with wexabox::CryptoException.

#pragma once

#include <cstdint>
#include <gsl/pointers>
#include <map>
#include <memory>
#include <optional>

#include "keys/device_key.h"
#include "keys/entity_key.h"

namespace orvaned::v1 {
class PerGroupKeyBox;
class UserKeyBox;
}  // namespace orvaned::v1

namespace orvane {

using UnverifiedKeyPtr = gsl::not_null<std::shared_ptr<IUnverifiedSigchainEntityKey>>;

// Opens what IVerifiedSigchainEntityKey::Box sealed, and returns the keys by generation. The box
// must hold exactly the generations that it declares.
std::map<uint32_t, UnverifiedKeyPtr> UnboxFrom(const orvaned::v1::MultiSeedBox& box,
                                               const Curve25519KeyPair& receiver,
                                               const wexabox::pqc::KeyPair& receiver_pq);

// Open the single-seed boxes of PUK::BoxForDevice and PGK::BoxForMember.
UnverifiedKeyPtr unboxLegacyUserSeedBox(const orvaned::v1::UserKeyBox& box,
                                        const DeviceKey& device_key);
UnverifiedKeyPtr unboxLegacyGroupSeedBox(const orvaned::v1::PerGroupKeyBox& box,
                                         const Curve25519KeyPair& receiver,
                                         const std::optional<wexabox::pqc::KeyPair>& receiver_pq);

}  // namespace orvane
