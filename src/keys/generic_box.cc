#include "keys/generic_box.h"

#include "core/exceptions.h"
#include "crypto/asymmetric.h"

namespace orvane {
namespace {

ClientException UnknownBoxType(const std::string& operation) {
  return ClientException(ErrorCode::kGeneric, operation + ": Unknown box type");
}

SigchainKeyEntity DeviceEntity(const orvaned::v1::KID& key) {
  return {KeyEntityType::DEVICE,
          wexabox::encryption::asymmetric::PublicKey::from_string(key.kid()).to_string()};
}

}  // namespace

GenericBox::GenericBox(orvaned::v1::SigchainEntitySeedBox box, SigchainKeyEntity entity)
    : box_(std::move(box)), entity_(std::move(entity)) {}

GenericBox::GenericBox(const orvaned::v1::MultiSeedBox& box) : entity_(box.ad().seed_owner()) {
  *box_.mutable_seed_box() = box;
}

GenericBox::GenericBox(const orvaned::v1::UserKeyBox& box, SigchainKeyEntity entity)
    : entity_(std::move(entity)) {
  *box_.mutable_user_key_box() = box;
}

GenericBox::GenericBox(const orvaned::v1::UserKeyBox& box, SigchainKeyEntity entity,
                       const UserID& receiver, uint32_t receiver_generation)
    : GenericBox(box, std::move(entity)) {
  receiver_user_ = receiver;
  receiver_generation_ = receiver_generation;
}

GenericBox::GenericBox(const orvaned::v1::PerGroupKeyBox& box, SigchainKeyEntity entity)
    : entity_(std::move(entity)) {
  *box_.mutable_per_group_key_box() = box;
}

SigchainKeyEntity GenericBox::GetReceiverEntity() const {
  if (box_.has_seed_box()) return SigchainKeyEntity(box_.seed_box().ad().recipient());
  if (box_.has_user_key_box()) {
    return receiver_user_ ? SigchainKeyEntity(*receiver_user_)
                          : DeviceEntity(box_.user_key_box().receiver_key());
  }
  if (box_.has_per_group_key_box()) {
    return SigchainKeyEntity(GroupMemberFromProto(box_.per_group_key_box().receiver_member()));
  }
  throw UnknownBoxType("GetReceiverEntity");
}

uint32_t GenericBox::GetReceiverGeneration() const {
  if (box_.has_seed_box()) return box_.seed_box().ad().recipient_key_generation().value();
  if (box_.has_user_key_box()) return receiver_generation_;
  if (box_.has_per_group_key_box()) return box_.per_group_key_box().receiver_key_generation();
  throw UnknownBoxType("GetReceiverGeneration");
}

std::vector<uint32_t> GenericBox::GetBoxedGenerations() const {
  if (box_.has_user_key_box()) return {box_.user_key_box().ad().g().value()};
  if (box_.has_per_group_key_box()) return {box_.per_group_key_box().ad().g().value()};
  if (!box_.has_seed_box()) throw UnknownBoxType("GetBoxedGenerations");

  std::vector<uint32_t> generations;
  for (const orvaned::v1::SeedInfo& info : box_.seed_box().ad().seed_infos()) {
    generations.push_back(info.generation().value());
  }
  return generations;
}

}  // namespace orvane
