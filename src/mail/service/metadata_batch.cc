#include "mail/service/metadata_batch.h"

#include <algorithm>

#include "core/exceptions.h"
#include "core/proto_util.h"
#include "host/global_context.h"
#include "mail/service/lookups.h"
#include "orvane/settings.h"

namespace orvane::wmail {
namespace {

using Envelope = email_crypto::AsymmetricSigncryptSigmatTransport;

// The operation that errors are attributed to.
constexpr char kLabel[] = "decryptMetadataInWorkerBatch";

ErrorDesc ItemError(int code, const std::string& text) {
  return ClientException(code, StrCat(kLabel, ": ", text)).ToErrorDesc();
}

bool IsServer(const MetadataSigner& signer) {
  return signer.address == NormalizedWmailAddress(GetSettings()->server_dh_entity_email);
}

const Envelope* FirstEnvelope(const email_crypto::AsymmetricSigncryptCiphertextTransport& transport,
                              const auto& matches) {
  const auto& envelopes = transport.sigmat_transport();
  const auto found = std::find_if(envelopes.begin(), envelopes.end(), matches);
  return found == envelopes.end() ? nullptr : &*found;
}

auto ForId(const std::string& key) {
  return [key](const Envelope& e) { return EncodeForExternal(e.encryption_id()) == key; };
}

auto ForAddress(const NormalizedWmailAddress& address) {
  return [address](const Envelope& e) {
    return NormalizedWmailAddress(e.encryption_email().email()) == address;
  };
}

void RequireGeneration(KeyFindOptions& options, const Envelope& envelope) {
  options.SetNeedKeyGeneration(
      std::max(options.NeedKeyGeneration(), envelope.encryption_kid().key_generation()));
}

}  // namespace

MetadataBatch::MetadataBatch(const ContextPtr& ctx, const GlobalContext& gctx,
                             const LabelingLogger& logger, NormalizedWmailAddress owner,
                             const std::vector<std::string>& ciphertexts)
    : ctx_(ctx),
      logger_(logger),
      finder_(*gctx.GetEmailKeyFinder()),
      owner_(std::move(owner)),
      own_id_(own_entity_id(gctx)) {
  items_.reserve(ciphertexts.size());
  // The mail server stores each item and can spoil any one: an item that does not parse fails in
  // its own place, as one whose signer does not.
  for (const std::string& ciphertext : ciphertexts) {
    auto parsed =
        invokeWithErrorCapture(kLabel, [&] { return ParseProtoOrThrow<Transport>(ciphertext); });
    if (parsed.IsError()) {
      items_.push_back({Transport(), parsed.GetError()});
      continue;
    }
    Transport& transport = parsed.GetResult();
    auto signer =
        invokeWithErrorCapture("error parsing signer", extract_metadata_signer, transport);
    items_.push_back({std::move(transport), std::move(signer)});
  }
}

Status MetadataBatch::LookUpKeys(const char* caller) {
  const std::vector<MetadataSigner> signers = clientSigners();
  IEmailKeyFinder::AddressRequests requests{{owner_, KeyFindOptions()}};
  for (const MetadataSigner& signer : signers) {
    requests[signer.address].AddNeedSigningID(signer.device_id);
  }
  auto by_address = finder_.GetEntityFromEmailBatch(ctx_, requests);
  // The owner is required whatever the items say, so the owner is found again alone, without the
  // devices of the items that name them, if the first load failed: an item can name any device of
  // the owner's, and the server can lead an address of its choosing to the owner's user, whose load
  // then demands it too. The first load has fetched the owner's latest chain, so the items of their
  // real devices still verify.
  const bool asked_more = requests.size() > 1 || !requests.at(owner_).NeedSigningIDs().empty();
  if (asked_more && require_answer(by_address, owner_).IsError()) {
    const IEmailKeyFinder::AddressRequests alone{{owner_, KeyFindOptions()}};
    by_address.insert_or_assign(
        owner_, require_answer(finder_.GetEntityFromEmailBatch(ctx_, alone), owner_));
  }
  requests.erase(owner_);
  look_up_again_without_devices(ctx_, logger_, requests, by_address, [&](const auto& again) {
    return finder_.GetEntityFromEmailBatch(ctx_, again);
  });
  resolveSigners(signers, by_address);
  ctx_->ThrowOnCanceled();

  const auto& owner = require_answer(by_address, owner_);
  if (owner.IsError()) {
    return ErrorDesc(ErrorCode::kGeneric,
                     "error resolving owner email: " + owner.GetError().printf());
  }
  owner_entity_ = find_entity_by_email(owner_, owner.GetResult());
  owner_id_ = owner_entity_->get_entity_id();

  const Status outcome = invokeWithErrorCapture(
      caller, [&] { readers_ = look_up_reader_keys(ctx_, finder_, readerRequests()); });
  ctx_->ThrowOnCanceled();
  if (outcome.IsError()) {
    OV_LOG_AS(logger_, kLabel, ctx_, kError,
              "fatal: unable to resolve recipients: ", outcome.GetError().printf());
  }
  return outcome;
}

std::vector<MetadataSigner> MetadataBatch::clientSigners() const {
  std::vector<MetadataSigner> signers;
  for (const Item& item : items_) {
    if (!item.signer.IsError() && !IsServer(item.signer.GetResult())) {
      signers.push_back(item.signer.GetResult());
    }
  }
  return signers;
}

// An entity is filed under its own id, never under the one that an item claims for it. A signer who
// has given up their address is still found by id.
void MetadataBatch::resolveSigners(const std::vector<MetadataSigner>& signers,
                                   const IEmailKeyFinder::EntitiesByAddress& by_address) {
  const auto add = [this](const EmailEntity& entity) {
    signers_.try_emplace(EncodeForExternal(entity.get_entity_id()), entity);
  };
  // An address that now leads to someone else is no answer for the signer, who is found by id.
  IEmailKeyFinder::IdRequests by_id;
  for (const MetadataSigner& signer : signers) {
    // The server may leave an address out of its answer.
    const auto* entities = find_answer(by_address, signer.address);
    const EmailEntity* found = entities == nullptr || entities->IsError()
                                   ? nullptr
                                   : &find_entity_by_email(signer.address, entities->GetResult());
    if (found != nullptr) add(*found);
    if (found == nullptr ||
        EncodeForExternal(found->get_entity_id()) != EncodeForExternal(signer.id)) {
      by_id[EncodeForExternal(signer.id)].AddNeedSigningID(signer.device_id);
    }
  }
  if (by_id.empty()) return;
  auto by_key = finder_.GetEntityFromIdBatch(ctx_, by_id);
  look_up_again_without_devices(ctx_, logger_, by_id, by_key, [&](const auto& again) {
    return finder_.GetEntityFromIdBatch(ctx_, again);
  });
  for (const auto& [key, entity] : by_key) {
    if (entity.IsError()) {
      signers_.try_emplace(key, entity);
    } else {
      add(entity.GetResult());
    }
  }
}

IEmailKeyFinder::IdRequests MetadataBatch::readerRequests() const {
  const std::string own_key = EncodeForExternal(own_id_);
  const std::string owner_key = EncodeForExternal(owner_id_);
  IEmailKeyFinder::IdRequests as_self;
  IEmailKeyFinder::IdRequests as_owner;
  for (const Item& item : items_) {
    if (const Envelope* own = FirstEnvelope(item.transport, ForId(own_key))) {
      RequireGeneration(as_self[own_key], *own);
    } else if (const Envelope* owners = FirstEnvelope(item.transport, ForAddress(owner_))) {
      RequireGeneration(as_owner[owner_key], *owners);
    }
  }
  // In the user's own mailbox, an envelope for a former holder of the address demands nothing.
  as_self.merge(as_owner);
  return as_self;
}

std::optional<std::string> MetadataBatch::readerKeyOf(const Transport& transport) const {
  for (const std::string& key : {EncodeForExternal(own_id_), EncodeForExternal(owner_id_)}) {
    if (FirstEnvelope(transport, ForId(key))) return key;
  }
  return std::nullopt;
}

ErrorOrResult<MetadataDecryptionResponse> MetadataBatch::Decrypt(
    size_t index, const UserSettingConfigs& configs) const {
  const Item& item = items_.at(index);
  if (item.signer.IsError()) return item.signer.GetError();
  if (!owner_entity_) return ItemError(ErrorCode::kGeneric, "the batch's keys were not looked up");

  const std::optional<std::string> reader_key = readerKeyOf(item.transport);
  if (!reader_key) {
    return ItemError(ErrorCode::kNoRecipientBox, "no ciphertext found for " +
                                                     orvane::to_string(own_id_) + " or " +
                                                     orvane::to_string(owner_id_));
  }
  const auto& reader = require_answer(readers_.readers, *reader_key);

  const bool by_server = IsServer(item.signer.GetResult());
  const auto& config = by_server ? configs.server : configs.client;
  if (!config) {
    return ItemError(ErrorCode::kGeneric,
                     StrCat("Cannot decrypt, this kind of metadata shouldn't have been ",
                            by_server ? "server-encrypted" : "client-encrypted"));
  }
  const EmailEntity* signer = by_server ? nullptr : &requireSigner(item.signer.GetResult());
  if (reader.IsError()) return reader.GetError();
  const uint32_t generation =
      FirstEnvelope(item.transport, ForId(*reader_key))->encryption_kid().key_generation();
  if (auto error = readers_.generationError(*reader_key, generation)) return *std::move(error);
  return MetadataDecryptionResponse{
      asymmetric_decrypt_metadata(*owner_entity_, signer, reader.GetResult().get(), item.transport,
                                  *config, /*reject_insecure=*/false)};
}

const EmailEntity& MetadataBatch::requireSigner(const MetadataSigner& signer) const {
  const auto* entity = find_answer(signers_, EncodeForExternal(signer.id));
  if (entity == nullptr) {
    OV_LOG_AS(logger_, kLabel, ctx_, kError, "signer not loaded: ", orvane::to_string(signer.id),
              " (email: ", signer.address.str(), ")");
  } else if (entity->IsError()) {
    OV_LOG_AS(logger_, kLabel, ctx_, kError,
              "unable to load signer: ", entity->GetError().printf());
  } else {
    return entity->GetResult();
  }
  OV_THROW_AS(kLabel, kGeneric, kNone, "unable load signer");
}

}  // namespace orvane::wmail
