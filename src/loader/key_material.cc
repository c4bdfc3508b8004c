#include "loader/key_material.h"

#include <algorithm>
#include <optional>

#include <gsl/util>

#include "core/exceptions.h"
#include "core/hex.h"
#include "core/pipeliner.h"
#include "crypto/woof_hasher.h"
#include "host/global_context.h"
#include "keys/escrow_box.h"
#include "keys/pqc_key_hash.h"
#include "net/telemetry.h"
#include "proto/orvaned/v1/events.pb.h"
#include "sigchain/link_types.h"
#include "storage/user_loader.h"
#include "user/user.h"

namespace orvane {
namespace {

using user_sigchain::DeviceEntry;
using user_sigchain::State;

constexpr size_t kMaxConcurrentUnboxings = 10;
constexpr char kLogLabel[] = "UserLoader";

// Tries every item, so that the log shows all that are wrong, and then throws the first failure.
template <typename Item, typename Add, typename OnError>
void AddAllOrThrow(const Repeated<Item>& items, Add add, OnError on_error) {
  std::optional<ErrorDesc> first_error;
  for (const Item& item : items) {
    const Status added = add(item);
    if (!added.IsError()) continue;
    on_error(item, added.GetError());
    if (!first_error) first_error = added.GetError();
  }
  if (first_error) RethrowErrorDesc(*first_error);
}

// Hands each key to `add`, which adds it to a state or weighs it against one.
template <typename Add>
void try_add_device_pq_pub_keys(const ContextPtr& ctx, const LabelingLogger& logger,
                                const Repeated<v1::Kyber768PublicKey>& keys, Add add) {
  AddAllOrThrow(keys, add, [&, operation = __func__](const auto& key, const ErrorDesc& error) {
    OV_LOG_AS(logger, operation, ctx, kError,
              "failed to add device PQ public key with hash: ", hexEncode(pqc_public_key_hash(key)),
              ": ", error.get_error_msg());
  });
}

template <typename Add>
void try_add_pq_parts(const ContextPtr& ctx, const LabelingLogger& logger,
                      const Repeated<v1::PerUserKeyPQPart>& parts, Add add) {
  AddAllOrThrow(parts, add, [&, operation = __func__](const auto& part, const ErrorDesc& error) {
    OV_LOG_AS(logger, operation, ctx, kError,
              "failed to add PQ part with hash: ", hexEncode(woofSha256(part)), ": ",
              error.printf());
  });
}

// The signed-in user's own per-user key. This load is nested in that of the user in escrow, so it
// must neither wait for a cache entry nor post links.
std::optional<PUK> LoadOwnPUK(const ContextPtr& ctx, const GlobalContext& gctx,
                              uint32_t generation) {
  const LoadUserArg arg = LoadUserArg(gctx.GetUID())
                              .SetNeedSeedGeneration(generation)
                              .SetSoftKeyGenerationFailures(true)
                              .SetAllowNonExclusiveLock(true)
                              .SetNoMutationDuringLoad(true)
                              .AddNeedPQKeyType(v1::PUK_PQ_ENCRYPTION);
  return gctx.GetUserLoader()->LoadUser(ctx, arg)->GetPUKWithSeed(generation);
}

// The signed-in administrator's own per-user key of one generation, looked up at most once a load:
// the server may send the escrow device's box many times in one answer, and every copy needs the
// same key, so a key that is missing, or a look-up that failed, is not asked for again.
class OwnKeyLookup {
 public:
  // Throws where the key could not be had.
  const PUK& Get(const ContextPtr& ctx, const GlobalContext& gctx, uint32_t generation) {
    if (!found_ || found_->first != generation) {
      found_.emplace(generation,
                     invokeWithErrorCapture("LoadOwnPUK", LoadOwnPUK, ctx, gctx, generation));
    }
    const std::optional<PUK>& puk = found_->second.GetResultOrRethrow();
    if (!puk) {
      OV_THROW(kGeneric, kUserLoader,
               StrCat("Failed to get PUK needed to unbox escrow device (gen=", generation, ")"));
    }
    return *puk;
  }

 private:
  std::optional<std::pair<uint32_t, ErrorOrResult<std::optional<PUK>>>> found_;
};

// The encryption key of the device that gave the escrow device its keys, as it was then: the signer
// may have rotated its own keys since.
wexabox::encryption::asymmetric::PublicKey SenderKey(const State& state,
                                                     const DeviceEntry& escrow_device) {
  const v1::KID& signed_by = escrow_device.latest_keys_signed_by();
  const DeviceEntry& signer = state.find_device_by_signing_kid(
      signed_by, user_sigchain::ShouldAllowRevoked::kYes, user_sigchain::ShouldAllowRotated::kYes);
  const client::SigchainDevicePublicKeys* keys = &signer.keys();
  for (const auto& previous : signer.previous_keys()) {
    if (previous.signing().kid() == signed_by.kid()) keys = &previous;
  }
  return wexabox::encryption::asymmetric::PublicKey::from_string(keys->encryption().kid());
}

// The key of the escrow device of `device_seqno` that `box` holds, opened against `state`, which is
// left as it is, with the administrator's own key that `own_keys` finds. Throws where it does not
// open, or does not fit the device's keys.
client::EscrowDeviceKeySeed UnboxEscrowDevice(const ContextPtr& ctx, const GlobalContext& gctx,
                                              const State& state, const v1::UserKeyBox& box,
                                              uint64_t device_seqno, OwnKeyLookup& own_keys) {
  const DeviceEntry& device =
      ProtoAt(state.Record().devices(), device_seqno, "device of escrow box");
  const PUK& puk = own_keys.Get(ctx, gctx, device.escrow_admin_puk_generation().value());
  client::EscrowDeviceKeySeed seed = UnboxDeviceKeyForEscrow(box, SenderKey(state, device), puk);
  try {
    DeviceKey::Parse(seed.device_key()).VerifyConsistencyWithSigchain(device.keys());
  } catch (...) {
    Wipe(*seed.mutable_device_key());
    throw;
  }
  return seed;
}

// An escrow device's key that a box brought, until the state takes it.
struct OpenedEscrowKey {
  OpenedEscrowKey(uint64_t device, client::EscrowDeviceKeySeed opened)
      : device_seqno(device), seed(std::move(opened)) {}
  OpenedEscrowKey(const OpenedEscrowKey&) = delete;
  OpenedEscrowKey& operator=(const OpenedEscrowKey&) = delete;
  ~OpenedEscrowKey() { Wipe(*seed.mutable_device_key()); }

  uint64_t device_seqno;
  client::EscrowDeviceKeySeed seed;
};

// The seqno of the link that gave the device of `device_seqno` the keys it has now.
uint64_t current_key_seqno(const client::UserChainState& record, uint64_t device_seqno) {
  uint64_t latest = 0;
  for (const auto& [key_seqno, device] : record.device_key_to_device()) {
    if (device == device_seqno) latest = std::max(latest, key_seqno);
  }
  return latest;
}

// The seqno of the escrow device whose key `box` would give the state, none where it would bring
// nothing, or why it is refused. `box` holds the key of an escrow device of another user, whose
// administrator is signed in. The server sends the box again with each answer, and chooses the
// seqno that it is addressed to. `current_key` holds, once it is first needed, the seqno of the key
// that the active escrow device has now, for the next box.
ErrorOrResult<std::optional<uint64_t>> escrowBoxBringsKey(const GlobalContext& gctx,
                                                          const State& state,
                                                          const v1::UserKeyBox& box,
                                                          std::optional<uint64_t>& current_key) {
  if (box.has_ad()) {
    return ErrorDesc(ErrorCode::kGeneric, "Got box that claims to be both escrow box and PUK box");
  }
  if (state.GetChainIden() == gctx.GetUID().str()) {
    return ErrorDesc(ErrorCode::kGeneric, "Got escrow box when loading self");
  }
  if (const uint32_t version = box.escrow_ad().v().version(); version != 1 && version != 2) {
    return ErrorDesc(ErrorCode::kGeneric, StrCat("Unsupported escrow box version: ", version));
  }
  bool for_escrow_device = false;
  ErrorOrResult<std::optional<uint64_t>> brings = invokeWithErrorCapture(__func__, [&] {
    const client::UserChainState& record = state.Record();
    const uint64_t box_seqno = box.escrow_ad().escrowed_user_seqno().seqno();
    const uint64_t device_seqno =
        ProtoAt(record.device_key_to_device(), box_seqno, "device seqno for box seqno");
    const DeviceEntry& device = ProtoAt(record.devices(), device_seqno, "device of escrow box");
    for_escrow_device =
        sigchain_utils::to_device_type(device.device_type()) == DeviceType::ESCROW_DEVICE;
    // Only the key that the active escrow device has now would open: that of a device it replaced,
    // or one that it rotated away from, brings nothing. A rotation forgets the key held before.
    if (device_seqno != record.escrow_device_seqno().seqno()) return std::optional<uint64_t>();
    const auto known = record.escrow_device_keys().find(device_seqno);
    if (known != record.escrow_device_keys().end() && known->second.seqno().seqno() >= box_seqno) {
      return std::optional<uint64_t>();
    }
    if (!current_key) current_key = current_key_seqno(record, device_seqno);
    if (*current_key != box_seqno) return std::optional<uint64_t>();
    return std::optional(device_seqno);
  });
  // A box for one of the user's other devices would never open.
  if (!brings.IsError() && !for_escrow_device) {
    return ErrorDesc(ErrorCode::kGeneric, "Got escrow box for a device that is no escrow device");
  }
  return brings;
}

void reportEscrowBox(const ContextPtr& ctx, const LabelingLogger& logger, const Status& unboxed) {
  if (!unboxed.IsError()) return;
  OV_LOG_TO(logger, ctx, kError,
            "unable to unbox escrow device box: ", unboxed.GetError().printf());
}

// The key of the active escrow device that one of `boxes` brings, opened against `state`, which is
// left as it is: so a box that does not open copies nothing. Each box that is refused or does not
// open is reported; one that does opens the only key that any could bring.
std::optional<OpenedEscrowKey> open_escrow_key(const ContextPtr& ctx, const GlobalContext& gctx,
                                               const LabelingLogger& logger, const State& state,
                                               const Repeated<v1::UserKeyBox>& boxes) {
  std::optional<uint64_t> current_key;
  OwnKeyLookup own_keys;
  for (const v1::UserKeyBox& box : boxes) {
    if (!box.has_escrow_ad()) continue;
    const ErrorOrResult<std::optional<uint64_t>> brings =
        escrowBoxBringsKey(gctx, state, box, current_key);
    if (brings.IsError()) {
      reportEscrowBox(ctx, logger, brings.GetError());
      continue;
    }
    const std::optional<uint64_t> device_seqno = brings.GetResult();
    if (!device_seqno) continue;
    auto opened = invokeWithErrorCapture("UnboxEscrowDevice", UnboxEscrowDevice, ctx, gctx, state,
                                         box, *device_seqno, own_keys);
    if (opened.IsError()) {
      reportEscrowBox(ctx, logger, opened.GetError());
      continue;
    }
    return std::optional<OpenedEscrowKey>(std::in_place, *device_seqno,
                                          std::move(opened).GetResult());
  }
  return std::nullopt;
}

// The keys of every device that this client can act as.
std::vector<DeviceKey> KnownDeviceKeys(const ContextPtr& ctx, const State& state) {
  std::vector<DeviceKey> keys;
  if (const DeviceKeyPtr own = ctx->GetDeviceKeyAllowNone()) keys.push_back(*own);
  for (const auto& [seqno, escrowed] : state.Record().escrow_device_keys()) {
    auto key = invokeWithErrorCapture("", DeviceKey::Parse, escrowed.device_key());
    if (!key.IsError()) keys.push_back(std::move(key).GetResult());
  }
  return keys;
}

// Whether the state holds the seed of `generation` already, with its post-quantum part where it has
// one: a box for it would bring nothing, as its seed was checked against the chain when it was
// saved. The server sends every box again with each answer, so such a box is not opened.
bool holds_generation(const client::UserChainState& record, uint32_t generation) {
  if (generation == 0 || std::cmp_greater(generation, record.puks_size()) ||
      !record.puk_secrets().contains(generation)) {
    return false;
  }
  const client::PerUserKeyEntry& entry = record.puks(static_cast<int>(generation) - 1);
  return entry.pq_part_hash().empty() || entry.has_pq_part();
}

// The seeds that opened, each in the slot of its box.
using OpenedSeeds = std::vector<std::optional<user_sigchain::unboxedSeed>>;

// Opens, on the worker pool, those of `boxes` that hold a seed for one of `keys`; a box that does
// not open is reported, and leaves its slot empty.
OpenedSeeds open_puk_seeds(const ContextPtr& ctx, const GlobalContext* gctx,
                           const std::vector<DeviceKey>& keys, const State& state,
                           const Repeated<v1::UserKeyBox>& boxes) {
  const LabelingLogger logger(gctx->GetLog(), kLogLabel);
  const auto report = [&](const ContextPtr& reporter, const ErrorDesc& error) {
    gctx->GetTelemetry()->QueueUnexpectedError(reporter, "", v1::UE_PUK_UNBOX, error);
  };

  // Each job reads the state and fills a slot of its own. The slots outlive the pipeline.
  OpenedSeeds opened(static_cast<size_t>(boxes.size()));
  // Read whole here, before the jobs share the state.
  const client::UserChainState& record = state.Record();
  Pipeliner pipeline(ctx, gctx->GetWorkerPool(ctx), kMaxConcurrentUnboxings);
  auto next_slot = opened.begin();
  for (const v1::UserKeyBox& box : boxes) {
    if (!box.has_ad() || holds_generation(record, box.ad().g().value())) continue;
    pipeline.Run([&, &slot = *next_slot++](const ContextPtr& job_ctx) {
      auto seed = state.unbox_puk_seed(keys, box);
      if (!seed.IsError()) {
        slot = std::move(seed).GetResult();
        return;
      }
      report(job_ctx, seed.GetError());
      OV_LOG_TO(logger, job_ctx, kInfo,
                "Failed to decrypt PUK seed box generation: ", box.ad().g().value(),
                ", version: ", box.ad().v().version(), ", from ", hexEncode(box.sender_key().kid()),
                "; ", seed.GetError().printf());
    });
  }
  pipeline.Wait();
  return opened;
}

// Whether saving `unboxed` would leave `state` as it is.
bool holds_puk_seed(const State& state, const user_sigchain::unboxedSeed& unboxed) {
  const client::UserChainState& record = state.Record();
  const uint32_t generation = unboxed.seed.ad().g().value();
  const auto held = record.puk_secrets().find(generation);
  if (held == record.puk_secrets().end()) return false;
  if (unboxed.pq_part) {
    const int index = static_cast<int>(generation) - 1;
    if (index < 0 || index >= record.puks_size() || !record.puks(index).has_pq_part() ||
        record.puks(index).pq_part().SerializeAsString() != unboxed.pq_part->SerializeAsString()) {
      return false;
    }
  }
  std::string stored = held->second.SerializeAsString();
  std::string opened;
  const auto wipe = gsl::finally([&] {
    Wipe(stored);
    Wipe(opened);
  });
  opened = unboxed.seed.SerializeAsString();
  return stored == opened;
}

// Saves the seeds that opened into `state`, a copy of the one that they were opened against.
void save_puk_seeds(const ContextPtr& ctx, const GlobalContext* gctx, State& state,
                    const OpenedSeeds& opened) {
  const LabelingLogger logger(gctx->GetLog(), kLogLabel);
  for (const auto& slot : opened) {
    if (!slot) continue;
    const Status saved = state.save_puk_seed(*slot);
    if (!saved.IsError()) continue;
    gctx->GetTelemetry()->QueueUnexpectedError(ctx, "", v1::UE_PUK_UNBOX, saved.GetError());
    OV_LOG_TO(logger, ctx, kInfo,
              "Failed to save PUK seed box generation: ", slot->seed.ad().g().value(),
              ", version: ", slot->seed.ad().v().version(), saved.GetError().printf());
  }
}

}  // namespace

void KeyMaterial::Collect(const v1::SigchainBatchResponse& page) {
  pq_keys_.MergeFrom(page.pq_keys());
  puk_pq_parts_.MergeFrom(page.puk_pq_parts());
  puk_seeds_.MergeFrom(page.puk_seeds());
}

void KeyMaterial::unboxAndAddPUKs(const ContextPtr& ctx, GlobalContext* gctx,
                                  const LabelingLogger& logger, const State& current,
                                  const std::function<State&()>& to_change) const {
  // The escrow device's key is opened against the state as it is, after what would fail the load:
  // only a key that opened copies the state.
  const bool adds = addsBesideSeeds(ctx, gctx, current);
  const std::optional<OpenedEscrowKey> escrow_key =
      open_escrow_key(ctx, *gctx, logger, current, puk_seeds_);
  if (adds || escrow_key) {
    State& state = to_change();
    // It comes first, because it opens seed boxes.
    if (escrow_key) state.SetEscrowDeviceKey(escrow_key->device_seqno, escrow_key->seed);
    addAll(ctx, gctx, state);
    return;
  }
  // The seeds are opened against the state as it is: a state that holds each already is left
  // alone, and so is not copied.
  if (puk_seeds_.empty()) return;
  OpenedSeeds opened =
      open_puk_seeds(ctx, gctx, KnownDeviceKeys(ctx, current), current, puk_seeds_);
  for (auto& slot : opened) {
    if (slot && holds_puk_seed(current, *slot)) slot.reset();
  }
  if (std::ranges::any_of(opened, [](const auto& slot) { return slot.has_value(); })) {
    save_puk_seeds(ctx, gctx, to_change(), opened);
  }
}

bool KeyMaterial::addsBesideSeeds(const ContextPtr& ctx, GlobalContext* gctx,
                                  const State& current) const {
  bool adds = false;
  const auto tally = [&adds](const ErrorOrResult<bool>& weighed) -> Status {
    if (weighed.IsError()) return weighed.GetError();
    adds = adds || weighed.GetResult();
    return kSuccess;
  };
  // A key or part that the chain does not commit to fails the load here, as it would when added.
  const LabelingLogger loader_logger(gctx->GetLog(), kLogLabel);
  try_add_device_pq_pub_keys(ctx, loader_logger, pq_keys_, [&](const auto& key) {
    return tally(current.adds_device_pq_pub_key(key));
  });
  try_add_pq_parts(ctx, loader_logger, puk_pq_parts_,
                   [&](const auto& part) { return tally(current.adds_pq_part(part)); });
  return adds;
}

void KeyMaterial::addAll(const ContextPtr& ctx, GlobalContext* gctx, State& state) const {
  const LabelingLogger loader_logger(gctx->GetLog(), kLogLabel);
  try_add_device_pq_pub_keys(ctx, loader_logger, pq_keys_,
                             [&](const auto& key) { return state.add_device_pq_pub_key(key); });
  try_add_pq_parts(ctx, loader_logger, puk_pq_parts_,
                   [&](const auto& part) { return state.add_pq_part(part); });
  if (!puk_seeds_.empty()) {
    try_add_puk_seeds(ctx, gctx, KnownDeviceKeys(ctx, state), state, puk_seeds_);
  }
}

void try_add_puk_seeds(const ContextPtr& ctx, const GlobalContext* gctx,
                       const std::vector<DeviceKey>& keys, State& state,
                       const Repeated<v1::UserKeyBox>& boxes) {
  save_puk_seeds(ctx, gctx, state, open_puk_seeds(ctx, gctx, keys, state, boxes));
}

}  // namespace orvane
