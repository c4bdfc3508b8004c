/*
 * Adds a user to a batch, or merges the new demands into the entry already there so that it meets
 * both.
 */
#include "mail/finder/load_batch.h"

#include <algorithm>

namespace orvane::wmail {

void AddOrTighten(BatchLoadUserArgs& batch, const LoadUserArg& arg) {
  if (!batch.Contains(arg.GetUID())) return batch.Add(arg);

  LoadUserArg& merged = batch.at(arg.GetUID());
  for (const std::string& address : arg.GetRequiredEmails()) {
    merged.AddRequiredEmail(NormalizedWmailAddress(address));
  }
  for (const OVDeviceID& device : arg.NeedSigningIDs()) merged.AddNeedSigningID(device);
  merged.SetFreshness(std::min(merged.Freshness(), arg.Freshness()));
  merged.SetNeedKeyGeneration(std::max(merged.NeedKeyGeneration(), arg.NeedKeyGeneration()));
  // Failures stay soft only if both arguments allow it; one strict caller makes the merged load
  // strict.
  merged.SetSoftKeyGenerationFailures(merged.SoftKeyGenerationFailures() &&
                                      arg.SoftKeyGenerationFailures());
  // The first token stays; a later one only fills a gap.
  if (!merged.HasSigchainToken()) merged.SetSigchainToken(arg.GetSigchainToken());
}

}  // namespace orvane::wmail
