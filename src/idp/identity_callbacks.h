// Who hears the verdicts on the identities in a meeting. Both are called from several threads at
// once, with no lock held.

#pragma once

#include <optional>
#include <string>

#include "core/context.h"
#include "orvane/errors.h"
#include "orvane/participant.h"
#include "proto/orvaned/v1/fwd.h"

namespace orvane::identity {

class IUserUISender {
 public:
  virtual ~IUserUISender() = default;

  // `failure` is empty unless the verification failed.
  virtual void SendUserIdentity(const ContextPtr& ctx, const MeetingParticipant& participant,
                                const ParticipantInfoUserIdentity& identity,
                                const std::string& failure) = 0;
};

class ISelfIdentityCallback {
 public:
  virtual ~ISelfIdentityCallback() = default;

  // The verdict on the local participant, who was found to share `visibility`.
  virtual void CurrentUserIdentityChanged(const ContextPtr& ctx,
                                          const orvaned::v1::IdentityVisibility& visibility,
                                          const ParticipantInfoUserIdentity& identity,
                                          const std::optional<ErrorDesc>& error) = 0;
};

}  // namespace orvane::identity
