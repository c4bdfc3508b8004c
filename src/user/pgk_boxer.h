#pragma once

#include <vector>

#include "core/context.h"
#include "core/logging.h"
#include "host/contextified.h"
#include "keys/pgk.h"
#include "keys/puk.h"
#include "orvane/errors.h"
#include "orvane/ids.h"
#include "proto/orvaned/v1/key_boxes.pb.h"
#include "proto/orvaned/v1/tails.pb.h"

namespace orvane {

// Seals per-group keys for users.
class PGKBoxer : public Contextified, public LabelingLogger {
 public:
  explicit PGKBoxer(GlobalContext* gctx);

  // Loads `users` and appends to `boxes` each of `keys`, sealed for each one's latest per-user key.
  // Returns those who got all their boxes, with the chain tail that their key was taken from; the
  // others are reported and passed over. Throws for a user of another cloud.
  std::vector<orvaned::v1::UserIDAndTailHash> box_for_users(
      const ContextPtr& ctx, const PUK& sender, const std::vector<UserID>& users,
      const std::vector<PGK>& keys, orvaned::v1::PerGroupKeySeedBoxes& boxes,
      bool classical_only) const;

 private:
  void report(const ContextPtr& ctx, const UserID& uid, const ErrorDesc& error) const;
};

}  // namespace orvane
