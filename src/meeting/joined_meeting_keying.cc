// How meeting seeds get from the leader to the others. The leader boxes a seed for nobody whom the
// participant list has not admitted first, so the list always names everybody who holds the key.

#include <algorithm>
#include <utility>

#include "core/proto_util.h"
#include "host/meeting_tasks.h"
#include "keys/domain_hashes.h"
#include "meeting/joined_meeting.h"
#include "proto/client/key_pack.pb.h"
#include "proto/client/meeting_seed.pb.h"
#include "proto/orvaned/v1/events.pb.h"

namespace orvane {
namespace {

// After this long the rekey fails and is tried again, and the meeting worker gets on with its
// queue.
constexpr std::chrono::seconds kBootstrapWait{10};

// A newcomer to a breakout room is shown in our list of the main meeting a heartbeat or two after
// it has been admitted there. Whoever is still not shown after a minute is turned away.
constexpr std::chrono::seconds kMainMeetingRecheck{2};
constexpr int kMainMeetingChecks = 30;

// A leader answers a request for the seed with the one that it holds, which we may refuse again
// until it has made a later one. We ask no more often than for a seed that we miss.
constexpr std::chrono::seconds kRefusedSeedAskPause{12};

// Nobody has an earlier key to stay with.
bool IsFirstGeneration(const SecretKeySeed& sks) { return sks.Generation() == 1; }

}  // namespace

void JoinedMeeting::Rekey(const ContextPtr& ctx) {
  if (!isLeader()) return;
  waitUntilReadyToLead(ctx);
  const std::vector<BulletinBoardItem> items = takeStockOfBoard(ctx);

  const std::shared_ptr<SecretKeySeed> sks =
      key_manager_->GetNextFullRekeySKS(ctx, lpl_runner_->GetHighestGeneration());
  if (!sks) {
    OV_LOG_ERROR(ctx, "GetNextFullRekeySKS returned a nullptr");
    OV_THROW(kGeneric, kNoRekeySeed, "GetNextFullRekeySKS returned a nullptr");
  }
  NotifyKeyRotation(
      ctx, sks->Generation(),
      IsFirstGeneration(*sks) ? std::chrono::seconds(0) : SecretKeySeeds::kRotationDelay);
  const ParticipantInfoUser self = toParticipantInfoUser(ctx, getMe());
  lpl_runner_->AddKeyedParticipant(ctx, self);

  const Challenges challenges = challenger_->GetMeetingChallenges(ctx, items);
  for (const BulletinBoardItem& item : items) {
    try {
      if (item.type != kPKPItemType) {
        OV_THROW(kGeneric, kRekeyCategoryMismatch, "category mismatch on board fetch: (actual)",
                 item.type, " != ", kPKPItemType, " (expected)");
      }
      if (item.from == me_) {
        lpl_runner_->CheckDeviceKeyAndAddLeftEntry(ctx, self);
      } else {
        rekeyParticipant(ctx, item, *sks, challenges);
      }
    } catch (const MeetingLockRejectionError&) {  // NOLINT(bugprone-empty-catch): see below
      // The runner has told them.
    } catch (const std::exception& error) {
      if (item.from == me_) continue;
      OV_LOG_ERROR(ctx, "Removing ", item.from.printf_short(),
                   " because rekey failed: ", error.what());
      sendMeetingRejection(ctx, item.from);
      reportUnexpected(ctx, orvaned::v1::UE_SKIPBOXMK_REKEY, item.from.muid);
    }
  }
}

void JoinedMeeting::waitUntilReadyToLead(const ContextPtr& ctx) {
  lpl_runner_->GetBootstrapStatus().WaitForResolveAndGet(ctx, kBootstrapWait);
  try {
    selfPKPPost()->WaitForResolveAndGet(ctx);
  } catch (const std::exception& error) {
    OV_LOG_ERROR(ctx, "can't rekey because posting self pkp failed: ", error.what());
    throw;
  }
}

// Returns the key-pack items, and queues the removal of the keyed participants who have none.
std::vector<BulletinBoardItem> JoinedMeeting::takeStockOfBoard(const ContextPtr& ctx) {
  std::vector<BulletinBoardItem> items;
  std::vector<MeetingParticipant> gone;
  try {
    left_list_syncer_->GetUsersToRekeyAndRemove(ctx, items, gone);
  } catch (const std::exception& error) {
    OV_LOG_ERROR(ctx, "error getting rekey users: ", error.what());
    throw;
  }
  // The host's word that someone has left counts over the board's, which may keep the key pack.
  std::vector<BulletinBoardItem> present;
  for (BulletinBoardItem& item : items) {
    std::optional<MeetingParticipant> author = takeIn(ctx, item.from, "a key pack");
    if (!author) continue;
    item.from = *std::move(author);
    if (hasDeparted(ctx, item.from)) {
      gone.push_back(item.from);
    } else {
      present.push_back(std::move(item));
    }
  }
  for (const MeetingParticipant& participant : gone) {
    if (lpl_runner_->IsQueuedForRemoval(ctx, participant)) continue;
    lpl_runner_->RemoveParticipantByMapKey(ctx, participant.ToMapKey(),
                                           {ParticipantLeftReason::kLeft});
  }
  return present;
}

void JoinedMeeting::rekeyParticipant(const ContextPtr& ctx, const BulletinBoardItem& item,
                                     const SecretKeySeed& sks, const Challenges& challenges) {
  if (item.data.empty()) {
    const std::string text = "ParticipantKeyPack empty for " + item.from.printf();
    OV_LOG_ERROR(ctx, text);
    OV_THROW_AS("Rekey", kGeneric, kRekeyKeyPackEmpty, text);
  }
  const PKP pkp = pkps_.IncomingPKPMapping(
      ctx, item.from, ParseProtoOrThrow<client::ParticipantKeyPackMapping>(item.data));
  try {
    boxMKForParticipant(ctx, item.from, pkp, sks, challenges, IsFirstGeneration(sks));
  } catch (const lpl::NotInMainMeetingError&) {
    awaitMainMeeting(ctx, item.from, pkp);
  }
}

void JoinedMeeting::onBBParticipantKeyPackMapping(
    const ContextPtr& ctx, const MeetingParticipant& author,
    const client::ParticipantKeyPackMapping& mapping) {
  const PKP pkp = pkps_.IncomingPKPMapping(ctx, author, mapping);
  if (!isReadyToAdmit(ctx)) return;
  admitOrReject(ctx, author, pkp);
}

void JoinedMeeting::admitOrReject(const ContextPtr& ctx, const MeetingParticipant& participant,
                                  const PKP& pkp) {
  try {
    admitNewcomer(ctx, participant, pkp);
  } catch (const lpl::NotInMainMeetingError&) {
    awaitMainMeeting(ctx, participant, pkp);
  } catch (const std::exception& error) {
    OV_LOG_ERROR(ctx,
                 "failed to get sks or box mk for participant, removing them: err: ", error.what(),
                 " author: ", participant.printf());
    sendMeetingRejection(ctx, participant);
    reportUnexpected(ctx, orvaned::v1::UE_SKIPBOXMK_JOIN, pkp.participant.muid, UserID(pkp.uid));
  }
}

// Asks the main meeting first, as a stranger to it must not bring a rekey about.
void JoinedMeeting::admitNewcomer(const ContextPtr& ctx, const MeetingParticipant& participant,
                                  const PKP& pkp) {
  if (hasDeparted(ctx, participant)) {
    OV_LOG_INFO(ctx, participant.printf_short(), " has left: no seed for it");
    return;
  }
  lpl_runner_->RequireMainMeetingMember(ctx, participantInfoUserFromPKP(pkp, participant.profile));
  // Whoever maps its key pack again may have lost the pair's first box, the only one with the KEM
  // ciphertext, and can open none after it: our next box to it carries one of its own. A newcomer
  // that we have boxed nothing yet costs nothing more, and the others' boxes go under the keys
  // kept.
  seed_packager_.ForgetRecipient(pkp);
  // Somebody whom the list keys asks again: our latest seed has not reached it, or it holds other
  // bytes under that generation, which we made again without having seen the first. Either way a
  // later generation reaches everybody, and the same seed again might only be refused again.
  const std::vector<ParticipantInfoUser> keyed = lpl_runner_->GetKeyedParticipants();
  if (std::ranges::any_of(keyed, [&](const ParticipantInfoUser& user) {
        return user.ToMapKey() == participant.ToMapKey();
      })) {
    OV_LOG_INFO(ctx, participant.printf_short(), " asks again for the seed: rekeying");
    rekey_controller_->ScheduleRekeyForLeave(ctx);
    return;
  }
  // None if the join has brought a rekey about, which will reach the newcomer too.
  if (const auto sks = key_manager_->GetSKSForNewParticipant(ctx)) {
    boxMKForParticipant(ctx, participant, pkp, *sks,
                        challenger_->GetMeetingChallenges(ctx, participant),
                        /*skip_rotation_delay=*/true);
  }
}

void JoinedMeeting::awaitMainMeeting(const ContextPtr& ctx, const MeetingParticipant& participant,
                                     const PKP& pkp) {
  if (!awaiting_main_meeting_.try_emplace(participant.ToMapKey(), participant, pkp).second) return;
  OV_LOG_INFO(ctx, "waiting for the main meeting to list ", participant.printf_short());
  scheduleMainMeetingCheck(ctx);
}

void JoinedMeeting::scheduleMainMeetingCheck(const ContextPtr& ctx) {
  if (std::exchange(main_meeting_check_scheduled_, true)) return;
  timed_dispatch_.ScheduleTask(
      Context::NewWorkerThreadContext(ctx),
      [this](const ContextPtr& task_ctx) {
        if (!task_ctx->IsCanceled()) checkAwaitingMainMeeting(task_ctx);
      },
      kMainMeetingRecheck);
}

void JoinedMeeting::checkAwaitingMainMeeting(const ContextPtr& ctx) {
  main_meeting_check_scheduled_ = false;
  if (!isLeader()) return awaiting_main_meeting_.clear();
  std::vector<Newcomer> listed;
  for (auto it = awaiting_main_meeting_.begin(); it != awaiting_main_meeting_.end();) {
    Newcomer& newcomer = it->second;
    try {
      lpl_runner_->RequireMainMeetingMember(
          ctx, participantInfoUserFromPKP(newcomer.pkp, newcomer.participant.profile));
      listed.push_back(std::move(newcomer));
    } catch (const lpl::NotInMainMeetingError& error) {
      if (++newcomer.checks < kMainMeetingChecks) {
        ++it;
        continue;
      }
      OV_LOG_ERROR(ctx, "removing ", newcomer.participant.printf_short(), ": ", error.what());
      try {
        sendMeetingRejection(ctx, newcomer.participant);
      } catch (const std::exception& failure) {
        OV_LOG_ERROR(ctx, "failed to send meeting rejection: ", failure.what());
      }
      reportUnexpected(ctx, orvaned::v1::UE_SKIPBOXMK_JOIN, newcomer.pkp.participant.muid,
                       UserID(newcomer.pkp.uid));
    }
    it = awaiting_main_meeting_.erase(it);
  }
  if (!awaiting_main_meeting_.empty()) scheduleMainMeetingCheck(ctx);

  for (const Newcomer& newcomer : listed) {
    try {
      admitOrReject(ctx, newcomer.participant, newcomer.pkp);
    } catch (const std::exception& error) {
      OV_LOG_ERROR(ctx, "failed to admit ", newcomer.participant.printf_short(), ": ",
                   error.what());
    }
  }
}

// Until then newcomers are left to the first rekey, which finds them on the board.
bool JoinedMeeting::isReadyToAdmit(const ContextPtr& ctx) {
  const auto has_succeeded = [&](const auto& step) {
    if (!step.IsResolved()) return false;
    step.WaitForResolveAndGet(ctx);
    return true;
  };
  try {
    return has_succeeded(lpl_runner_->GetBootstrapStatus()) && has_succeeded(*selfPKPPost());
  } catch (const std::exception& error) {
    OV_LOG_ERROR(ctx, "skipping boxMK because posting self pkp failed: ", error.what());
    return false;
  }
}

void JoinedMeeting::boxMKForParticipant(const ContextPtr& ctx,
                                        const MeetingParticipant& participant, const PKP& pkp,
                                        const SecretKeySeed& sks, const Challenges& challenges,
                                        bool skip_rotation_delay) {
  if (!checkMeLeader(participant)) return;
  if (hasDeparted(ctx, participant)) {
    OV_THROW(kGeneric, kNone, "no seed for a participant who has left: ", participant.printf());
  }
  const ParticipantInfoUser user = participantInfoUserFromPKP(pkp, participant.profile);
  lpl_runner_->CheckDeviceKeyAndAddLeftEntry(ctx, user);
  lpl_runner_->AddKeyedParticipant(ctx, user);

  client::MeetingSeed seed;
  const ScopedWipe wipe(seed.mutable_seed()->assign(ToStringView(sks.SeedBytes())));
  seed.set_generation(sks.Generation());
  seed.set_skip_rotation_delay(skip_rotation_delay);
  const auto challenge = challenges.find(participant.ToMapKey());
  if (challenge != challenges.end() && !challenge->second.empty()) {
    seed.set_key_challenge(ToString(challenge->second));
  }
  seed_packager_.PackageAndSendMeetingSeedMessage(
      ctx, seed, meetingSeedMetaHash(meeting_desc_, me_, participant), pkp, participant);
  awaiting_main_meeting_.erase(participant.ToMapKey());
}

// The host's word, or the list's: a leader that joined after a leave was never told of it, but the
// list that it adopted shows whom its predecessor saw leave.
bool JoinedMeeting::hasDeparted(const ContextPtr& ctx, const MeetingParticipant& participant) {
  return departed_.contains(participant.ToMapKey()) ||
         lpl_runner_->IsListedAsLeft(ctx, participant);
}

void JoinedMeeting::OnParticipantLeft(const ContextPtr& ctx, const MeetingParticipant& leaver,
                                      const ParticipantLeftReason& reason) {
  const std::optional<MeetingParticipant> taken = takeIn(ctx, leaver, "the leave");
  if (!taken) return;
  const MeetingParticipant& participant = *taken;
  // Remembered by followers too, for when they lead.
  if (!isLeader()) {
    push(ctx, [this, participant](const ContextPtr& worker_ctx) {
      departed_.insert(participant.ToMapKey());
      lpl_runner_->NoteDeparture(worker_ctx, participant);
    });
    return;
  }
  // One task, so that the rekey cannot come between the two and miss the removal.
  push(ctx, [this, participant, reason](const ContextPtr& worker_ctx) {
    departed_.insert(participant.ToMapKey());
    awaiting_main_meeting_.erase(participant.ToMapKey());
    key_manager_->OnParticipantLeft(worker_ctx);
    try {
      lpl_runner_->RemoveParticipant(worker_ctx, toParticipantInfoUser(worker_ctx, participant),
                                     reason);
    } catch (const std::exception& error) {
      OV_LOG_AS(*this, "OnParticipantLeft", worker_ctx, kError,
                "unable to get remove participant from LPL: ", error.what());
    }
  });
}

void JoinedMeeting::OnSeedMissing(const ContextPtr& ctx) {
  push(ctx, [this](const ContextPtr& worker_ctx) { askForSeedAgain(worker_ctx); });
}

// A leader hands the seed to whoever maps its key pack, with the challenge that it reads then. The
// mapping goes to the leader alone, so that the board does not list us twice.
void JoinedMeeting::askForSeedAgain(const ContextPtr& ctx) {
  const std::optional<MeetingParticipant> leader = getLeaderMaybe();
  if (!leader || *leader == me_) return;
  try {
    challenger_->Renew(ctx);
    client::ParticipantKeyPackMapping mapping;
    mapping.set_pkp_hash(ParticipantKeyPacks::MakeHash(selfPKPPost()->WaitForResolveAndGet(ctx).pkp)
                             .get_annexless()
                             .toProtoBytes());
    GetManager()->PushNewTask<PostToUserTask>(
        ctx, app_, meeting_desc_, me_,
        BulletinBoardItem({}, kPKPItemType, protoSerializeToBytes(mapping)), *leader);
  } catch (const std::exception& error) {
    OV_LOG_ERROR(ctx, "failed to ask for the meeting seed again: ", error.what());
  }
}

// The board's word on the author counts for nothing: the box opens only if the leader has made it.
void JoinedMeeting::onBBMeetingSeed(const ContextPtr& ctx, ByteView payload) {
  const MeetingParticipant leader = getLeaderOrBust();
  const PKP leader_pkp = pkps_.GetForMeetingParticipant(ctx, leader);
  auto seed = ParseProtoOrThrow<client::MeetingSeed>(openMeetingSeed(ctx, payload, leader_pkp));
  const ScopedWipe wipe(*seed.mutable_seed());
  const SecretKeySeed sks(wexabox::encryption::symmetric::SecretKey::from_string(seed.seed()),
                          seed.generation());
  checkChallenge(ctx, seed, leader_pkp);

  if (!checkThemLeader(leader)) return;
  std::optional<std::chrono::seconds> delay;
  try {
    delay = seeds_.Set(ctx, sks.Generation(), sks, seed.skip_rotation_delay());
  } catch (const ClientException&) {
    // The leader has made a generation that we hold again, with other bytes, as it has not seen
    // the first (or one that no meeting reaches): we do not hold its key, and ask for a later one.
    // The runner asks again for as long as none reaches us; a seed older than the key that we
    // hold, which the board may hand us again, asks for nothing.
    const MonoTime now = GetClock()->MonotonicTime();
    const bool behind = sks.Generation() >= SecretKeySeeds::kFirstImplausibleGeneration ||
                        lpl_runner_->NoteRefusedSeed(ctx, sks.Generation());
    if (behind && (!refused_seed_asked_ || now - *refused_seed_asked_ >= kRefusedSeedAskPause)) {
      refused_seed_asked_ = now;
      askForSeedAgain(ctx);
    }
    throw;
  }
  // A copy of a box that we have opened, which the board may hand us any number of times.
  if (!delay) return;
  NotifyKeyRotation(ctx, sks.Generation(), *delay);
}

SecretBytes JoinedMeeting::openMeetingSeed(const ContextPtr& ctx, ByteView payload,
                                           const PKP& leader) {
  try {
    return seed_packager_.UnpackageMeetingSeedMessage(
        ctx, payload, meetingSeedMetaHash(meeting_desc_, leader.participant, me_), leader);
  } catch (const std::exception& error) {
    OV_LOG_ERROR(ctx,
                 "failed to decrypt meeting seed. This might be expected if the seed is not from "
                 "the leader as we know: ",
                 error.what());
    throw;
  }
}

void JoinedMeeting::checkChallenge(const ContextPtr& ctx, const client::MeetingSeed& seed,
                                   const PKP& leader) {
  try {
    if (seed.has_key_challenge()) {
      challenger_->IsChallengeAccepted(ctx, seed.key_challenge());
    } else if (leader.must_send_challenges) {
      OV_LOG_ERROR(ctx, "no meeting key challenge provided by client that must send challenges");
      OV_THROW_INTERNAL(kGeneric, kChallengeMissing, "meeting key challenge missing");
    }
  } catch (const std::exception& error) {
    OV_LOG_ERROR(ctx, "meeting key challenge failed: ", error.what());
    throw;
  }
}

// Registering lets the generation decrypt. The runner decides from when on it encrypts.
void JoinedMeeting::NotifyKeyRotation(const ContextPtr& ctx, uint32_t generation,
                                      std::chrono::milliseconds delay) {
  try {
    meeting_crypto_->RegisterMeetingKey(getMeetingKey(generation), generation);
  } catch (const std::exception& error) {
    OV_LOG_ERROR(ctx, "failed to register meeting key: ", error.what());
  }
  try {
    lpl_runner_->OnKeyRotation(ctx, generation, delay);
  } catch (const std::exception& error) {
    OV_LOG_ERROR(ctx, "failed to register key rotation with LPL: ", error.what());
  }
}

}  // namespace orvane
