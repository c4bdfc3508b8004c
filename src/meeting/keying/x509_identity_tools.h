#pragma once

#include <optional>
#include <string>

#include "core/logging.h"
#include "host/contextified.h"
#include "orvane/participant.h"
#include "platform/ovtls/certificate.h"
#include "proto/client/fwd.h"
#include "proto/orvaned/v1/fwd.h"

namespace orvane {

Hash32 hashMeetingBindingRequestWOOF(const orvaned::v1::MeetingBindingRequestWOOF& request);

// Makes and checks the optional proof that a participant holds an X.509 certificate. The leaf's key
// signs the same binding request as the device does, so the proof is good for one device key, one
// participant and one meeting. Thread-safe.
class X509IdentityTools : public Contextified, public LabelingLogger {
 public:
  explicit X509IdentityTools(GlobalContext* gctx);

  // The serialised client.X509Announcement for the chain of the sign-in options and the device key
  // of `ctx`. Empty if there is no chain or, after a log line, if it is unusable.
  std::string Sign(const ContextPtr& ctx, const MeetingParticipant& participant,
                   const MeetingDesc& desc) const;

  // The chain, if it leads to one of the system's roots and its leaf has signed for this device
  // key; otherwise nothing, after a log line. Throws for a malformed device key.
  std::optional<ovtls::CertificateChain> Verify(const ContextPtr& ctx,
                                                const client::DeviceKeyAnnouncement& device,
                                                const client::X509Announcement& announcement,
                                                const MeetingParticipant& participant,
                                                const MeetingDesc& desc) const;

 private:
  ovtls::Status validateChain(const ContextPtr& ctx, const ovtls::CertificateChain& chain) const;
};

}  // namespace orvane
