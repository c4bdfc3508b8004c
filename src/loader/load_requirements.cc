#include "loader/load_requirements.h"

#include <algorithm>

#include "core/exceptions.h"
#include "core/hex.h"
#include "core/text.h"
#include "host/global_context.h"
#include "proto/orvaned/v1/common.pb.h"
#include "storage/sigchain_inbox.h"
#include "user/user.h"

namespace orvane {
namespace {

using user_sigchain::ShouldAllowRevoked;
using user_sigchain::ShouldAllowRotated;

// Why a user does not meet a demand; nothing if they do.
using Shortfall = std::optional<std::string>;

Shortfall MissingKeyGeneration(const LoadUserArg& arg, const User& user) {
  const uint32_t needed = arg.NeedKeyGeneration();
  const uint32_t latest = user.GetCurrentPUKGeneration();
  if (latest >= needed) return std::nullopt;
  return StrCat("loaded user does not meet NeedKeyGeneration requirement: ", needed,
                latest == 0 ? ", no public PUKs" : StrCat(", latest public PUK gen: ", latest));
}

Shortfall MissingSeed(const LoadUserArg& arg, const User& user) {
  const uint32_t needed = arg.NeedSeedGeneration();
  if (needed == 0 || user.GetPUKWithSeed(needed)) return std::nullopt;
  return StrCat("loaded user does not meet NeedSeedGeneration requirement: ", needed);
}

// A classical generation lacks no post-quantum part.
Shortfall MissingPQParts(const LoadUserArg& arg, const User& user) {
  if (arg.PQKeyTypes().empty()) return std::nullopt;
  const auto latest = user.GetLatestPUKPublicHalf(/*allow_stranded=*/true);
  if (!latest) return "loaded user does not meet PQKeyType requirement: missing latest PUK";
  if (!latest->IsPQ()) return std::nullopt;

  std::string missing;
  for (const int number : arg.PQKeyTypes()) {
    const auto type = static_cast<v1::PUKPQKeyType>(number);
    if (!latest->HasPQParts(type)) missing += v1::PUKPQKeyType_Name(type) + " ";
  }
  if (missing.empty()) return std::nullopt;
  return "loaded user does not meet PQKeyType requirement missing PQ keys " + missing;
}

// Revoked devices and replaced keys count: what they signed earlier is still to be verified.
Shortfall MissingDeviceOrLink(const LoadUserArg& arg, const User& user) {
  const client::LoadUserArg& asked = arg.ToIPCRequestArg();
  if (asked.need_signing_ids().empty() && asked.need_signing_kids().empty() &&
      asked.need_tails().empty()) {
    return std::nullopt;
  }
  constexpr std::string_view kNoDevice = " signing device not found.";
  for (const OVDeviceID& id : arg.NeedSigningIDs()) {
    if (!user.FindDeviceEntryByID(id, ShouldAllowRevoked::kYes)) {
      return StrCat(hexEncode(id.str()), kNoDevice);
    }
  }
  for (const v1::KID& kid : arg.NeedSigningKIDs()) {
    if (!user.find_device_by_signing_kid_optional(kid, ShouldAllowRevoked::kYes,
                                                  ShouldAllowRotated::kYes)) {
      return StrCat(hexEncode(kid.kid()), kNoDevice);
    }
  }
  for (const v1::LinkHash& tail : arg.NeedTails()) {
    if (!user.IsAncestor(tail)) return "tail not found: " + hexEncode(tail.hash());
  }
  return std::nullopt;
}

// A link can list any number of addresses, but only the first is compared with its own chain.
bool OwnsAddress(const User& user, const std::string& address) {
  const std::string verified = user.GetPrimaryEmail();
  return !verified.empty() && NormalString(verified) == NormalString(address);
}

// The addresses and the account are revealed together with links that the cached user already has,
// so only fetching those links again can supply them. An address that the user's chain lists, in
// any place and verified or not, has been revealed: fetching again would reveal nothing more.
// An address or account that a load set aside for want of its chain is held, unconfirmed: a load
// that brings that chain confirms it or refuses the answer, with no read of the user's chain.
bool LacksPreimages(const LoadUserArg& arg, const User& user) {
  const bool address_aside = arg.NeedEmailImplied() && user.PrimaryEmailAwaitsItsChain();
  const auto has_email = [&](const std::string& address) {
    return user.HasEmail(address) || (address_aside && user.HasEmailAwaitingItsChain(address));
  };
  return (arg.NeedEmailImplied() && user.GetPrimaryEmail().empty() && !address_aside) ||
         !std::ranges::all_of(arg.GetEmailsToLoad(), has_email) ||
         (arg.NeedAccountImplied() && !user.KnownAccountID() && !user.AccountAwaitsItsChain());
}

// Only a load that brings their chain can confirm what waits aside for it.
bool AwaitsChainAskedFor(const LoadUserArg& arg, const User& user) {
  return (arg.NeedEmailImplied() && user.PrimaryEmailAwaitsItsChain()) ||
         (arg.NeedAccountImplied() && !user.KnownAccountID() && user.AccountAwaitsItsChain());
}

// Only a finished load checks that the user owns the addresses that the request requires, so a
// cached user who does not own one must not answer it.
bool LacksRequiredAddress(const LoadUserArg& arg, const User& user) {
  return !std::ranges::all_of(arg.GetRequiredEmails(), [&](const std::string& address) {
    return OwnsAddress(user, address);
  });
}

bool IsRecent(const UserLoadError& error, const LoadUserArg& arg, UtcTime now) {
  const auto age = now - FromUnixNanos(error.failed_at);
  // A clock that was set back must not keep the error alive.
  return age.count() >= 0 && std::chrono::floor<std::chrono::milliseconds>(age) < arg.Freshness();
}

// What has to be done about a cached user.
struct Remedy {
  bool fetch = false;
  bool from_scratch = false;
  RequestGenerator::InternalRequestOptions options;
};

// A request for the user's own chain and nothing besides, as most loads of the signed-in user are:
// none of the demands that FindRemedy weighs applies to it.
bool AsksForTheChainAlone(const LoadUserArg& arg) {
  const client::LoadUserArg& asked = arg.ToIPCRequestArg();
  return !asked.has_need_escrow_device_key() && asked.need_key_generation().value() == 0 &&
         asked.need_seed_generation().value() == 0 && asked.pq_key_types().empty() &&
         asked.need_signing_ids().empty() && asked.need_signing_kids().empty() &&
         asked.need_tails().empty() && asked.emails_to_load().empty() &&
         asked.required_emails().empty() && !asked.need_email() && !asked.need_account() &&
         !asked.need_fingerprint();
}

Remedy FindRemedy(const LoadUserArg& arg, const User& user, UtcTime now,
                  const std::optional<WholeRead>& read_whole) {
  Remedy remedy;
  if (AsksForTheChainAlone(arg)) {
    remedy.fetch = !arg.StaleOK() && user.AnySigchainStale(arg, now);
    return remedy;
  }
  if (const auto admin = arg.NeedEscrowDeviceKey()) {
    const auto device_and_key = user.GetEscrowAdminDeviceAndKey(*admin);
    remedy.options.need_escrow_device_key = device_and_key && !device_and_key->second;
    remedy.fetch = !device_and_key || !device_and_key->second;
  }
  const bool wants_latest_key = arg.NeedKeyGeneration() != 0 || !arg.PQKeyTypes().empty();
  if (wants_latest_key && user.IsStranded()) {
    // Nobody can read the cached key, and the user may have a new device by now.
    remedy.fetch = true;
  } else if (MissingPQParts(arg, user)) {
    remedy.options.need_pq_parts = user.GetCurrentPUKGeneration() != 0;
    remedy.fetch = true;
  }
  remedy.fetch = remedy.fetch || (!arg.StaleOK() && user.AnySigchainStale(arg, now)) ||
                 MissingKeyGeneration(arg, user) || MissingSeed(arg, user) ||
                 MissingDeviceOrLink(arg, user) || LacksRequiredAddress(arg, user) ||
                 AwaitsChainAskedFor(arg, user);
  // Where the user's chain, as far as it goes, was read whole with them asked for, it lacks them as
  // much from scratch: reading it whole again on every load would let the server set the cost.
  remedy.from_scratch = !(read_whole && read_whole->Covers(arg)) && LacksPreimages(arg, user);
  return remedy;
}

}  // namespace

bool WholeRead::Covers(const LoadUserArg& arg) const {
  const bool wants_emails = arg.NeedEmailImplied() || !arg.GetEmailsToLoad().empty();
  return (emails || !wants_emails) && (account || !arg.NeedAccountImplied());
}

std::optional<ReloadRequirement> computeReloadRequirement(
    const ContextPtr& ctx, const GlobalContext* gctx, const LabelingLogger& logger,
    const LoadUserArg& arg, const std::optional<UserLoadResult>& cached, ChainsBehind behind,
    std::optional<WholeRead> read_whole) {
  const UtcTime now = gctx->GetClock()->UTCnow();
  const bool is_self = gctx->IsUID(arg.ToIPCRequestArg().uid());

  Remedy remedy;
  if (!cached) {
    remedy.fetch = true;
  } else if (cached->IsError()) {
    remedy.fetch = arg.StaleOK() || !IsRecent(cached->GetError(), arg, now);
  } else {
    const User& user = *cached->GetResult();
    remedy = FindRemedy(arg, user, now, read_whole);
    remedy.fetch |= behind.Any();
    // A load that left those chains out would keep the cached user's, still behind.
    remedy.options.account_chain = behind.account;
    remedy.options.email_chain = behind.email;
    if (is_self && gctx->HasSigchainInbox()) {
      // The inbox must see every link, and sees only those that a load applies.
      const auto [seen, root_hash, link_seqno, link_hash] =
          gctx->GetSigchainInbox()->GetCounted(ctx);
      if (seen < user.GetSeqno()) {
        OV_LOG_TO(logger, ctx, kError, "sigchain inbox out of sync! inbox seqno:", seen,
                  " less than entry seqno:", user.GetSeqno(), "; reloading from scratch");
        remedy.from_scratch = true;
      }
      // Its counts are of another chain, one that the user stored here has replaced (the inbox's
      // record was not written after the user's): only a load from the first link counts afresh.
      v1::LinkHash root;
      root.set_hash(root_hash);
      if (!root_hash.empty() && !user.IsAncestor(root)) {
        OV_LOG_TO(logger, ctx, kError,
                  "sigchain inbox counts another chain; reloading from scratch");
        remedy.from_scratch = true;
      }
      // Nor where the stored user reaches the link that the inbox counted to and lacks it: the
      // chain forked at or before it. One that does not reach it is fetched, and the load tells.
      if (link_seqno != 0 && link_seqno <= user.GetSeqno() && !user.IsAncestor(link_hash)) {
        OV_LOG_TO(logger, ctx, kError,
                  "sigchain inbox counts a chain that parts from the stored one; reloading from "
                  "scratch");
        remedy.from_scratch = true;
      }
      remedy.fetch |= seen > user.GetSeqno();
    }
    // A rotation came without the list of generations that it divulges, which its commitment says
    // it has, and until it is learned mail under those generations passes for end to end. Like a
    // withheld address, only a read from the root can bring it, so any load but one that must not
    // touch the network reads the chain whole once more; a whole read that is still recent stands
    // for it, so a server that keeps hiding the list costs one whole read per recent window.
    if (user.DivulgedListWithheld() && !read_whole && !arg.NoNetwork()) remedy.from_scratch = true;
  }

  if (!remedy.fetch && !remedy.from_scratch) return std::nullopt;
  remedy.options.all_chains = is_self;
  return ReloadRequirement{RequestGenerator(gctx, arg, remedy.options), remedy.from_scratch};
}

void checkLoadRequirements(const LoadUserArg& arg, const User& user) {
  const auto refuse = [](const Shortfall& shortfall, int code = ErrorCode::kGeneric) {
    if (shortfall) throw CannotLoadUserException(code, *shortfall);
  };
  if (!arg.SoftKeyGenerationFailures()) {
    refuse(MissingKeyGeneration(arg, user));
    refuse(MissingSeed(arg, user));
    refuse(MissingPQParts(arg, user), ErrorCode::kMissingPostQuantumKey);
  }
  refuse(MissingDeviceOrLink(arg, user));
  for (const std::string& address : arg.GetRequiredEmails()) {
    if (!OwnsAddress(user, address)) refuse("failed to verify user owns email: " + address);
  }
}

}  // namespace orvane
