// How every component obtains verified users.

#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <gsl/pointers>

#include "core/context.h"
#include "orvane/device.h"
#include "orvane/errors.h"
#include "platform/bucket_hash.h"
#include "sigchain/post_link.h"
#include "storage/load_user_arg.h"

namespace orvane {

class User;
namespace account_sigchain {
class State;
}

using UserPtr = gsl::not_null<std::shared_ptr<const User>>;

struct UserLoadError : ErrorDesc {
  UserLoadError(ErrorDesc error, int64_t failed_at = 0)
      : ErrorDesc(std::move(error)), failed_at(failed_at) {}

  // When the error became the user's cached result, in nanoseconds since the epoch; 0 for one that
  // went only to the caller who met it.
  int64_t failed_at;
  // The failure lies beyond what was cached of the user's chains: the server let the load make no
  // progress, or the escrow administrator's load failed. A load from scratch would meet it alike.
  bool alike_from_scratch = false;
};

using UserLoadResult = ErrorOrResult<UserPtr, UserLoadError>;
// Whatever asks for the users names them, so their ids hash under the process's key.
using UserLoadResults = std::unordered_map<UserID, UserLoadResult, IdBuckets>;

// Thread-safe. Whatever may ask the key server blocks, and wants a worker context.
class IUserLoader {
 public:
  virtual ~IUserLoader() = default;

  // One answer for each request. A failure that concerns one user is that user's answer; one that
  // concerns the exchange as a whole is thrown, but for the exchange of a second try from scratch,
  // or of the signed-in user's reload after a post: its failure is the answer of those it was for.
  // Loading the signed-in user may post maintenance links to their chain and notify the inbox's
  // handlers.
  virtual UserLoadResults LoadUserBatch(const ContextPtr& ctx, const BatchLoadUserArgs& args) = 0;
  // Answered as the batch of this one request would be. The request is copied only if the user has
  // to be fetched.
  UserLoadResult LoadUserSingle(const ContextPtr& ctx, const LoadUserArg& arg) {
    return loadOne(ctx, arg);
  }
  // Throws the user's error too: UserHasNoSigchain for a user without a chain, ForkRefused for an
  // answer of the server's that was refused.
  UserPtr LoadUser(const ContextPtr& ctx, const LoadUserArg& arg);

  virtual std::string DebugUser(const ContextPtr& ctx, const UserID& uid,
                                const v1::SigchainToken& token) = 0;
  // As far as it is cached: this neither fetches nor waits.
  virtual std::optional<std::string> GetCurrentUserAccountID(const ContextPtr& ctx) = 0;
  virtual void EvictIdleCacheEntries(const ContextPtr& ctx) = 0;
  // How often, and how far apart, posting a link is tried.
  virtual const RetrySettings& GetRetrySettings() const = 0;

  // The remaining operations read chains for which there is no User to be had, and throw on
  // failure.

  // The verified chain of the account of `uid`, who need not have a chain of their own yet.
  virtual account_sigchain::State LoadAccountChain(const ContextPtr& ctx,
                                                   const std::string& account_id, const UserID& uid,
                                                   bool force_latest) = 0;
  // Starts the signed-in user's chain with this device. False if the user already has a chain.
  virtual bool MaybeProvisionRootWithRetry(const ContextPtr& ctx, const DeviceInfo& device) = 0;
  // Whether the verified chain of `user` holds a link whose signed header is `header`, as the key
  // server now serves it. No signature covers the list of a link's signatures: the server may add
  // one of a role that no check asks for, or change their order, and so the link's hash, without
  // changing what the signers signed. The server is asked for the link at the header's seqno; it
  // counts only where `header` with the signatures served hashes to a link that the chain holds,
  // so the answer proves nothing that the chain does not. False where the server cannot be asked.
  virtual bool HoldsSignedHeader(const ContextPtr& ctx, const User& user,
                                 const orvaned::v1::OuterLink& header) = 0;
  // Reads the chain of `user` as the device of the backup key and, signing as that device, revokes
  // `to_revoke` and approves the other devices that it has not reviewed.
  virtual void ReviewFromBackupKey(const ContextPtr& ctx, const User& user,
                                   const std::string& backup_key,
                                   const std::vector<OVDeviceID>& to_revoke) = 0;

 protected:
  // LoadUserSingle. This makes the batch of one; a loader that answers a user whom it has cached
  // without one must answer exactly as that batch would, errors and counts included.
  virtual UserLoadResult loadOne(const ContextPtr& ctx, const LoadUserArg& arg);
};

}  // namespace orvane
