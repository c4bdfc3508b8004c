// What the key server answers to the device about itself and its own: the link-post answers with
// their proofs, the contact information, the boxes that an executive made for a delegate, and the
// key-wrapping key with which a device opens its stored key.

#include "core/proto_util.h"
#include "device/key_wrapping.h"
#include "device/phase2_device_key_poster.h"
#include "fuzz/target.h"
#include "keys/pgk.h"
#include "loader/reloading_user_loader.h"
#include "proto/orvaned/v1/account_admin.pb.h"
#include "proto/orvaned/v1/device_key_post.pb.h"
#include "proto/orvaned/v1/link_post.pb.h"
#include "testing/client/client.h"
#include "testing/device/correspondents.h"
#include "user/user.h"
#include "user/user_actor.h"

namespace orvane::test {
namespace {

// A write proof with every kind of part, so that mutations land in each. The server in process
// sends none, and the client reads none of it: it only has to survive the parse.
v1::WTTSigchainWriteProof FilledProof() {
  v1::WTTSigchainWriteProof proof;
  v1::WTTFastForwardProofWithRoot& forward = *proof.mutable_fast_forward_proof();
  forward.mutable_most_recent_root()->mutable_sig()->set_sig(std::string(64, 's'));
  v1::EpochRecord& epoch = *forward.mutable_most_recent_proof()->mutable_epoch_record();
  epoch.set_name("epoch");
  epoch.mutable_wtt_root_hash()->set_hash(std::string(32, 'r'));
  epoch.mutable_pub_key()->set_key(std::string(32, 'k'));
  forward.mutable_proof()->add_history_hashes()->set_hash(std::string(32, 'h'));
  for (const bool exists : {true, false}) {
    v1::WTTQueryProof& query = *proof.add_query_proofs();
    query.mutable_hidden_label()->set_label(std::string(32, 'l'));
    query.mutable_label_proof()->set_vrf_proof(std::string(80, 'v'));
    v1::WTTNodeProofInfo node;
    node.mutable_parent_prefix()->set_bits("\x80");
    node.mutable_parent_prefix()->set_length(1);
    node.mutable_sibling_hash()->set_hash(std::string(32, 'n'));
    if (exists) {
      *query.mutable_existing_link_info()->add_nodes() = node;
    } else {
      query.mutable_missing_link_info()->mutable_leaf_hash()->set_hash(std::string(32, 'f'));
      *query.mutable_missing_link_info()->add_nodes() = node;
    }
  }
  return proof;
}

// The answer to a link that Alice posts: a rename of her laptop (even variant) or a rotation of
// her per-user key (odd). The server writes the link; its answer is the data. A refusal is taken
// for success only when the chain shows the link, and whatever the answer, Alice's next load
// follows the chain as it stands.
class LinkPostAnswers : public FuzzTarget, Colleagues {
 public:
  LinkPostAnswers() : Colleagues(FakeClock::Mode::kFrozen) {}

  std::vector<Input> Seeds() override {
    std::vector<Input> seeds;
    for (uint8_t variant = 0; variant < 2; ++variant) {
      v1::PostDeviceRenameResponse answer;  // All link-post answers have this one shape.
      seeds.push_back({variant, answer.SerializeAsString()});
      *answer.mutable_proof() = FilledProof();
      seeds.push_back({variant, answer.SerializeAsString()});
      answer.mutable_error()->set_code(static_cast<uint32_t>(OrvanedErrorCode::kSigchainRefused));
      answer.mutable_error()->set_message("refused");
      seeds.push_back({variant, answer.SerializeAsString()});
    }
    return seeds;
  }

  bool Run(const Input& input) override {
    const bool rename = input.variant % 2 == 0;
    const std::string name = "Laptop " + std::to_string(++posts_);
    const uint32_t generations = server.ChainState(alice).GetNumPUKs();
    server.ReplaceNextAnswer(rename ? "device/rename" : "puk/rotate", {.body = input.data});
    const Status posted = rename ? laptop.actor().RenameDevice(laptop.Ctx(), name)
                                 : laptop.actor().RotatePUK(laptop.Ctx(), {});
    server.Behave();
    const bool accepted = Accepted(posted);

    v1::PostDeviceRenameResponse answer;
    const bool readable = answer.ParseFromString(input.data);
    const bool refusal = readable && answer.has_error();
    const UserPtr user = laptop.LoadLatest();
    Expect(user->GetSeqno() == server.Seqno(alice), "the client follows the chain as written");
    const User::Device* device = user->FindDeviceEntryByID(laptop.id(), ShouldAllowRevoked::kNo);
    const bool shown = rename ? device && User::FormatDeviceName(device->name()).starts_with(name)
                              : server.ChainState(alice).GetNumPUKs() > generations;
    Expect(!accepted || shown, "an action that succeeded is on the chain");
    if (!readable || refusal) {
      Expect(!accepted || shown,
             "a refused or unreadable answer is taken for success only when the chain shows it");
    }
    laptop.app().log.Clear();
    laptop.notices.Take();
    // A refusal that reaches the caller as the server's is an answer read too.
    return accepted || (refusal && posted.GetError().get_error_msg().find(
                                       answer.error().message()) != std::string::npos);
  }

 private:
  int posts_ = 0;
};

// The contact information that the server holds for Alice, as her device shows her identity: with
// a chain (even variant), where only the telephone numbers come from it, or before she has one
// (Carol, odd), where all of it does and none may be shown as on a chain.
class ContactInfo : public FuzzTarget, Colleagues {
 public:
  ContactInfo() : Colleagues(FakeClock::Mode::kFrozen) {}

  std::vector<Input> Seeds() override {
    std::vector<Input> seeds;
    for (uint8_t variant = 0; variant < 2; ++variant) {
      server.Tamper<v1::GetUserContactInfoResponse>(kEndpoint, [&](auto& answer) {
        answer.add_phone_numbers()->set_number("+15551234567");
        answer.mutable_extension_id()->set_id("ext-7");
        answer.mutable_extension_number()->set_number(7);
        seeds.push_back({variant, answer.SerializeAsString()});
      });
      identityOf(variant);
    }
    server.Behave();
    return seeds;
  }

  bool Run(const Input& input) override {
    server.AnswerNext(kEndpoint, {.body = input.data});
    const auto shown = identityOf(input.variant);
    server.Behave();
    laptop.app().log.Clear();
    carol_.app().log.Clear();
    if (!Accepted(shown)) return false;
    const IdentityAndDevices& identity = shown.GetResult();
    if (input.variant % 2 == 0) {
      Expect(addresses(identity) == genuine_, "the server's word changes no address on the chain");
    } else {
      for (const IdentityItem& address : identity.emails) {
        Expect(!address.in_sigchain, "an address from the server alone is not shown as signed");
      }
    }
    return true;
  }

 private:
  static constexpr char kEndpoint[] = "userContactInfo";

  ErrorOrResult<IdentityAndDevices> identityOf(uint8_t variant) {
    TestDevice& device = variant % 2 == 0 ? laptop : carol_;
    return device.actor().GetIdentityAndDevices(device.Ctx(), std::nullopt);
  }

  static std::vector<std::string> addresses(const IdentityAndDevices& identity) {
    std::vector<std::string> found;
    found.reserve(identity.emails.size());
    for (const IdentityItem& address : identity.emails) {
      found.push_back(address.value + (address.in_sigchain ? " (signed)" : ""));
    }
    return found;
  }

  TestDevice carol_{server, Enroll("carol"), {.name = "Phone", .clock = &clock}};
  const std::vector<std::string> genuine_ = addresses(identityOf(0).GetResultOrRethrow());
};

// The boxes in which Alice, an executive, gave her assistant Dana the seeds of her past keys, as
// the server hands them to Dana. The data is the whole answer (even variant), or a generation and a
// seed that the harness boxes for Dana in place of that generation's genuine box (odd): anyone can
// make such a box. A seed that Dana takes must be the one that Alice's chain shows.
class DelegateBoxes : public FuzzTarget, Correspondents {
 public:
  DelegateBoxes() : Correspondents(FakeClock::Mode::kFrozen) {
    desktop_.Provision();
    laptop.actor().RotatePUK(laptop.Ctx(), /*divulge=*/{1}).GetResultOrRethrow();
    const std::string fingerprint = Find("dana").at(0).get_fingerprint();
    laptop.actor()
        .GrantDelegateHistoricalAccess(laptop.Ctx(), At("dana").str(), fingerprint, std::nullopt)
        .GetResultOrRethrow();
    owner_ = laptop.LoadLatest();
    desktop_.Load(LoadUserArg(alice).SetForceLatest());
    dana_key_ = desktop_.LoadLatest()->GetLatestPUKPublicHalf(/*allow_stranded=*/false);
    server.Tamper<v1::GetDelegateKeyBoxesResponse>(kEndpoint,
                                                   [&](const auto& answer) { genuine_ = answer; });
    secrets();
    server.Behave();
  }

  std::vector<Input> Seeds() override {
    std::vector<Input> seeds = {{0, genuine_.SerializeAsString()}};
    const UserPtr dana = desktop_.LoadLatest();
    for (const v1::PerGroupKeyBox& box : genuine_.boxes().boxes()) {
      const PGK seed =
          PGK::UnboxFromMember(box, Present(dana->GetPUKWithSeed(box.receiver_key_generation()),
                                            "Dana holds every generation boxed for her"));
      seeds.push_back(
          {1, static_cast<char>(box.ad().g().value()) + ToString(seed.Seed().SeedBytes())});
    }
    Expect(seeds.size() > 1, "the grant has boxes");
    return seeds;
  }

  bool Run(const Input& input) override {
    v1::GetDelegateKeyBoxesResponse answer;
    if (input.variant % 2 == 0) {
      if (!answer.ParseFromString(input.data)) return false;
    } else {
      if (input.data.empty()) return false;
      answer = withBox(static_cast<uint8_t>(input.data[0]), input.data.substr(1));
    }
    server.AnswerNext(kEndpoint, {.body = answer.SerializeAsString()});
    std::optional<wmail::EmailEntityWithSecrets> delegated;
    const bool answered = Accepts([&] { delegated = secrets(); });
    server.Behave();
    desktop_.app().log.Clear();
    if (!answered) return false;

    bool any = false;
    for (uint32_t generation = 1; generation <= owner_->GetCurrentPUKGeneration(); ++generation) {
      std::optional<wmail::EmailSeed> seed;
      // NOLINTNEXTLINE(bugprone-unchecked-optional-access): set when answered
      Accepts([&] { seed = delegated->get_seed_by_kid(make_kid(kSeedType, generation)); });
      if (!seed) continue;
      Expect(seed->X25519().PublicKey() ==
                 Present(owner_->GetPUKPublicHalf(generation), "the executive's chain has the key")
                     .EmailEncryptionKey(),
             "a delegated seed is the one that the executive's chain shows");
      any = true;
    }
    return any;
  }

 private:
  static constexpr char kEndpoint[] = "getDelegateKeyBoxes";
  static constexpr wmail::KeyType kSeedType = wmail::KeyType::PER_USER_EMAIL_SEED;

  wmail::EmailEntityWithSecrets secrets() {
    danas_finder_.ClearDelegateBoxCache();
    const std::string id = EncodeForExternal(owner_->ToEmailEntityID());
    return *danas_finder_.GetEntityWithSecretsFromIdBatch(desktop_.Ctx(), {{id, {}}})
                .at(id)
                .GetResultOrRethrow();
  }

  // The genuine answer, with the box of `generation` replaced by one of `seed` (cut or filled to
  // the size of a seed) for Dana's latest key.
  v1::GetDelegateKeyBoxesResponse withBox(uint32_t generation, std::string seed) const {
    seed.resize(32);
    const v1::PerGroupKeyBox box =
        PGK(SecretKeySeedBase(seed), generation, /*is_pq=*/false)
            .BoxForMember(sender_, Present(dana_key_, "Dana has a key"), UserID("dana"),
                          /*classical_only=*/true);
    v1::GetDelegateKeyBoxesResponse answer = genuine_;
    auto& boxes = *answer.mutable_boxes()->mutable_boxes();
    const auto same = std::ranges::find_if(
        boxes, [&](const auto& genuine) { return genuine.ad().g().value() == generation; });
    *(same == boxes.end() ? boxes.Add() : &*same) = box;
    return answer;
  }

  const UserID dana_ = Enroll("dana");
  TestDevice desktop_{server, dana_, {.name = "Desktop", .clock = &clock}};
  wmail::SigchainEmailKeyFinder& danas_finder_ = InstallFinder(desktop_);
  const Curve25519KeyPair sender_ = Curve25519KeyPair::KeyGen();
  std::shared_ptr<const User> owner_;
  std::optional<PUKPublicHalf> dana_key_;
  v1::GetDelegateKeyBoxesResponse genuine_;
};

// One start of the application on Alice's machine: its client and the poster of its device key.
struct Start {
  Start(KeyServer& server, Machine& machine, const ClientOptions& options)
      : client(server, machine, options),
        poster(std::make_shared<Phase2LocalDeviceKeyPoster>(&client.gctx, cache,
                                                            machine.data_dir.path())) {
    client.gctx.setDeviceKeyPoster(poster);
  }

  // What a device with a chain needs to load it.
  // Before a key is loaded nothing can open the stored database: memory stands in for it.
  void SetUpLoading(const std::filesystem::path& data_dir) {
    client.gctx.setDB(&keys, keys.HasDeviceKey() ? data_dir.string() : std::string());
    InstallLoaders(&client.gctx);
    client.gctx.setUserActor(std::make_shared<UserActor>(&client.gctx));
    client.gctx.setInitUserPersistentAuth();
  }

  Phase2LocalDeviceKeyPoster::EnsureDeviceKeyResult Ensure() {
    return poster->EnsureDeviceKeyImpl(
        keys.WorkerCtxAllowNoDeviceKey(SourceApplication::OV_SERVICE), keys,
        client.gctx.GetInitAuthOptions());
  }

  LocalDeviceSecretStorageCache cache;
  DeviceKeyProvider keys;
  Client client;
  const std::shared_ptr<Phase2LocalDeviceKeyPoster> poster;
};

// The key server's answers about the device key, from one state of the machine and the server: the
// key-wrapping key with which a device that restarts opens its stored key (even variant), or the
// answer to the post of a new device's key (odd; the first byte picks the status). Alice's device
// is on her chain. A restart may find its record as a rotation leaves it (kAfterRotation), with
// the box of the key before beside the key's own, both under the key-wrapping key that the server
// holds; or with a rotation in flight (kInFlight), whose link the chain does not show yet and
// whose next key has its own key-wrapping key. A key that is loaded must be one that was stored,
// never the one before; a new key is taken only if the server said it holds it.
class DeviceKeyAnswers : public FuzzTarget {
 public:
  DeviceKeyAnswers() {
    Start first(server_, machine_, options_);
    first.Ensure();
    first.SetUpLoading(machine_.data_dir.path());
    const UserPtr alice =
        first.client.gctx.GetUserActor()
            ->EnsureDeviceIsProvisioned(first.keys.WorkerCtx(SourceApplication::OV_SERVICE),
                                        first.keys, /*allow_root=*/true, /*report=*/false)
            .GetResultOrRethrow()
            .first;
    stored_key_ = first.keys.GetDeviceKey()->PublicSigningKeyHex();
    device_id_ = first.client.gctx.GetOVDeviceID().ToHexString();
    secrets_ = machine_.secrets.entries();
    dedicated_ = machine_.dedicated_secrets.entries();
    saved_ = server_.Save();

    const SecretKeySeedBase kwk(wexabox::encryption::symmetric::SecretKey::from_string(
        Present(server_.KeyWrappingKey(uid_, device_id_), "the server holds the key's KWK")));
    // Boxed as the poster boxes the device key.
    const std::string earlier = key_wrapping::Wrap(DeviceKey::KeyGen(/*pq=*/false), kwk,
                                                   SecretKey::Algorithm::kXChaCha20Poly1305);
    rotated_secrets_ = withBoxes(
        secrets_, [&](auto& record) { record.set_previous_device_key_ciphertext(earlier); });
    rotated_dedicated_ = withBoxes(
        dedicated_, [&](auto& record) { record.set_previous_device_key_ciphertext(earlier); });

    // A rotation whose link the chain does not show yet: the next key is boxed under its own
    // key-wrapping key, which the server holds once it has taken the rotation.
    const DeviceKey next = DeviceKey::KeyGen(/*pq=*/false);
    next_key_ = next.PublicSigningKeyHex();
    const std::string next_box =
        key_wrapping::Wrap(next, next_kwk_, SecretKey::Algorithm::kXChaCha20Poly1305);
    const auto in_flight = [&](auto& record) {
      record.set_next_device_key_ciphertext(next_box);
      record.set_device_generation(
          alice->DeviceEntry(OVDeviceID(record.device_id())).key_generation());
      record.set_rotation_seqno(alice->GetSeqno() + 1);
    };
    in_flight_secrets_ = withBoxes(secrets_, in_flight);
    in_flight_dedicated_ = withBoxes(dedicated_, in_flight);
  }

  std::vector<Input> Seeds() override {
    v1::GetKeyWrappingKeyResponse kwk;
    kwk.mutable_kwk()->set_key(
        Present(server_.KeyWrappingKey(uid_, device_id_), "the server holds the key's KWK"));
    v1::GetKeyWrappingKeyResponse next_kwk;
    next_kwk.mutable_kwk()->set_key(ToString(next_kwk_.SeedBytes()));
    return {{kKeyWrappingKey, kwk.SerializeAsString()},
            {kKeyWrappingKey | kAfterRotation, kwk.SerializeAsString()},
            {kKeyWrappingKey | kInFlight, kwk.SerializeAsString()},
            {kKeyWrappingKey | kInFlight, next_kwk.SerializeAsString()},
            {kPost, std::string(1, 0)},
            {kPost, std::string(1, 0) + "{}"}};
  }

  bool Run(const Input& input) override {
    const bool restart = input.variant % 2 == kKeyWrappingKey;
    server_.Restore(saved_);
    const bool in_flight = restart && (input.variant & kInFlight) != 0;
    const bool rotated = restart && !in_flight && (input.variant & kAfterRotation) != 0;
    machine_.secrets.set_entries(!restart    ? StoreEntries::Map()
                                 : in_flight ? in_flight_secrets_
                                 : rotated   ? rotated_secrets_
                                             : secrets_);
    machine_.dedicated_secrets.set_entries(!restart    ? StoreEntries::Map()
                                           : in_flight ? in_flight_dedicated_
                                           : rotated   ? rotated_dedicated_
                                                       : dedicated_);
    uint64_t status = 200;
    if (restart) {
      server_.AnswerNext("kwk", {.body = input.data});
    } else {
      if (input.data.empty()) return false;
      status = kStatuses[static_cast<uint8_t>(input.data[0]) % std::size(kStatuses)];
      // The server keeps what it says it keeps, and nothing when it refuses.
      HttpAnswer answer{.status = status, .body = input.data.substr(1)};
      if (status == 200) {
        server_.ReplaceNextAnswer("deviceKey", std::move(answer));
      } else {
        server_.AnswerNext("deviceKey", std::move(answer));
      }
    }

    Start start(server_, machine_, options_);
    // The record of a rotation in flight is checked against the chain.
    if (in_flight) start.SetUpLoading(machine_.data_dir.path());
    std::optional<Phase2LocalDeviceKeyPoster::EnsureDeviceKeyResult> outcome;
    const bool accepted = Accepts([&] { outcome = start.Ensure(); });
    server_.Behave();
    start.client.app.log.Clear();
    if (!accepted) return false;

    using enum Phase2LocalDeviceKeyPoster::EnsureDeviceKeyResult::Result;
    const auto result = Present(outcome, "an accepted start has an outcome").result;
    const std::string key = start.keys.GetDeviceKey()->PublicSigningKeyHex();
    const std::string id = start.client.gctx.GetOVDeviceID().ToHexString();
    if (result == EXISTING_KEY_LOADED) {
      Expect((key == stored_key_ || (in_flight && key == next_key_)) && id == device_id_,
             "a loaded key is the one that was stored");
    } else {
      Expect(key != stored_key_, "a new key is new");
      Expect(status == 200 && server_.KeyWrappingKey(uid_, id).has_value(),
             "a new key is taken only once the server holds it");
    }
    return result == EXISTING_KEY_LOADED || !restart;
  }

 private:
  static constexpr uint8_t kKeyWrappingKey = 0;
  static constexpr uint8_t kPost = 1;
  static constexpr uint8_t kAfterRotation = 2;
  static constexpr uint8_t kInFlight = 4;
  // Not those that the client tries again after a wait in real time.
  static constexpr uint64_t kStatuses[] = {200, 400, 401, 403, 404};

  const UserID uid_{"alice"};
  KeyServer server_;
  ClientOptions options_{
      .uid = uid_,
      .token = server_.AddUser({.uid = uid_, .email = "alice@example.com", .account_id = "acme"}),
      .auth = {.device_name = "Laptop", .device_type = DeviceType::DESKTOP}};
  Machine machine_;
  std::string stored_key_;
  std::string device_id_;
  StoreEntries::Map secrets_;
  StoreEntries::Map dedicated_;
  KeyServer::Snapshot saved_;
  StoreEntries::Map rotated_secrets_;
  StoreEntries::Map rotated_dedicated_;
  const SecretKeySeedBase next_kwk_ = SecretKeySeedBase::KeyGen();
  std::string next_key_;
  StoreEntries::Map in_flight_secrets_;
  StoreEntries::Map in_flight_dedicated_;

  // `entries` with the device's record changed by `change`.
  template <typename Change>
  StoreEntries::Map withBoxes(StoreEntries::Map entries, const Change& change) const {
    bool found = false;
    for (auto& [name, bytes] : entries) {
      client::DeviceSecretStorageEncrypted record;
      if (!record.ParseFromString(ToString(bytes)) || record.device_id().empty() ||
          OVDeviceID(record.device_id()).ToHexString() != device_id_) {
        continue;
      }
      change(record);
      bytes = protoSerializeToBytes(record);
      found = true;
    }
    Expect(found, "the store holds the device's record");
    return entries;
  }
};

const bool kRegistered = RegisterTarget<LinkPostAnswers>("link_post_answers") &&
                         RegisterTarget<ContactInfo>("contact_info") &&
                         RegisterTarget<DelegateBoxes>("delegate_boxes") &&
                         RegisterTarget<DeviceKeyAnswers>("device_key_answers");

}  // namespace
}  // namespace orvane::test
