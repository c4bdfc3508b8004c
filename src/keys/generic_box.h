#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "keys/key_entity.h"
#include "proto/orvaned/v1/key_boxes.pb.h"

namespace orvane {

// A seed box of any kind, with the entity whose seeds it holds. An entity that is given is not
// compared with the box's contents.
class GenericBox {
 public:
  GenericBox(orvaned::v1::SigchainEntitySeedBox box, SigchainKeyEntity entity);
  explicit GenericBox(const orvaned::v1::MultiSeedBox& box);
  GenericBox(const orvaned::v1::UserKeyBox& box, SigchainKeyEntity entity);
  // An escrow box, which does not itself say whose per-user key opens it.
  GenericBox(const orvaned::v1::UserKeyBox& box, SigchainKeyEntity entity, const UserID& receiver,
             uint32_t receiver_generation);
  GenericBox(const orvaned::v1::PerGroupKeyBox& box, SigchainKeyEntity entity);

  const orvaned::v1::SigchainEntitySeedBox& GetBox() const { return box_; }
  const SigchainKeyEntity& GetEntity() const { return entity_; }

  // The key that opens the box and the generations inside, as the box claims them. These throw
  // ClientException if there is no box.
  SigchainKeyEntity GetReceiverEntity() const;
  uint32_t GetReceiverGeneration() const;
  std::vector<uint32_t> GetBoxedGenerations() const;

 private:
  orvaned::v1::SigchainEntitySeedBox box_;
  SigchainKeyEntity entity_;
  std::optional<UserID> receiver_user_;
  uint32_t receiver_generation_ = 0;
};

}  // namespace orvane
