#include "orvane/escrow.h"

#include "core/hex.h"
#include "core/str_cat.h"

namespace orvane {

std::string WebPromptText::printf() const {
  const bool holds_backup_key = cmd_type == EscrowCommandType::EA_REVIEW_FROM_BACKUP_KEY;
  const std::string shown =
      holds_backup_key ? StrCat(request.size(), " bytes") : hexEncode(request);
  return StrCat("WebPromptText<cmd_type: ", cmd_type, " request:", shown, " >");
}

}  // namespace orvane
