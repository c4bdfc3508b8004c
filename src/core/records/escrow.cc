#include "orvane/escrow.h"

#include "core/hex.h"
#include "core/str_cat.h"

namespace orvane {

std::string WebPromptText::printf() const {
  return StrCat("WebPromptText<cmd_type: ", cmd_type, " request:", hexEncode(request), " >");
}

}  // namespace orvane
