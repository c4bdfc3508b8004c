/*
 * Renders a version's three numbers as dotted text or copies them into a protobuf message,
 * returned by value.
 */
#include "core/version.h"

#include "core/str_cat.h"
#include "proto/orvaned/v1/common.pb.h"

namespace orvane {

std::string SemVer::printf() const { return StrCat(major, ".", minor, ".", patch); }

orvaned::v1::SemVer SemVer::Export() const {
  orvaned::v1::SemVer message;
  message.set_major(major);
  message.set_minor(minor);
  message.set_patch(patch);
  return message;
}

}  // namespace orvane
