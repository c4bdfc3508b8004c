#include "glue/bridges/voicemail_list.h"

#include <chrono>
#include <cstdio>

#include "core/base64.h"
#include "core/exceptions.h"
#include "core/text.h"
#include "glue/pbx/pbx.pb.h"

namespace WxJqHvCryptoNS {
namespace {

namespace pbx = com::tavix::pbx::proto;

// A UTC time whose milliseconds may be missing; 0 for any other text.
Kvq::Time ParseTime(const std::string& text) {
  using namespace std::chrono;
  unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
  // The widths keep every number in range.
  if (std::sscanf(text.c_str(), "%4u-%2u-%2uT%2u:%2u:%2u.%3uZ", &y, &mo, &d, &h, &mi, &s, &ms) <
      6) {
    return {};
  }
  const year_month_day date{year(static_cast<int>(y)), month(mo), day(d)};
  if (y > 9999 || mo > 12 || d > 31 || !date.ok() || h > 23 || mi > 59 || s > 60 || ms > 999)
    return {};
  const auto time = sys_days(date) + hours(h) + minutes(mi) + seconds(s) + milliseconds(ms);
  return Kvq::Time::FromTimeTInMS(time.time_since_epoch().count());
}

bool IsRestricted(const std::string& caller) {
  return orvane::ascii::to_lower(caller) == "restricted";
}

WxHvEscrowVoicemail VoicemailToHost(const pbx::PBXVoiceMailEx& message) {
  WxHvEscrowVoicemail voicemail{
      .id = message.id(),
      .create_time = ParseTime(message.createtime()),
      .from_name = message.fromname(),
      .from_number = message.fromphonenumber(),
      .from_jid = message.fromjid(),
      .extension_id = message.extensionid(),
      .to_name = message.toname(),
      .restricted = IsRestricted(message.fromname()) || IsRestricted(message.fromphonenumber()),
      .attested_a = message.attestlevel() == "A",
      .flag_30 = message.int32field30() == 1,
      .partner_user_id = message.partneruserid()};
  if (message.has_encryptmetainfo()) voicemail.encrypt_meta_info = message.encryptmetainfo();
  if (message.attachments_size() == 1) {
    const pbx::PBXAttachmentEx& attachment = message.attachments(0);
    voicemail.attachment_id = attachment.id();
    voicemail.play_uri = attachment.playuri();
    voicemail.uri = attachment.uri();
    voicemail.attachment_value = attachment.int32field6();
    voicemail.content_type = attachment.contenttype();
  }
  return voicemail;
}

}  // namespace

std::optional<VoicemailList> ParseVoicemailList(const std::string& text) {
  pbx::PBXEscrowEncryptedEx message;
  try {
    if (!message.ParseFromString(orvane::base64::decode_standard_strict(text.c_str()))) {
      return std::nullopt;
    }
  } catch (const orvane::Base64DecodeException&) {
    return std::nullopt;
  }

  VoicemailList list{.type = message.type()};
  for (const auto& voicemail : message.voicemails()) {
    list.voicemails.push_back(VoicemailToHost(voicemail));
  }
  return list;
}

}  // namespace WxJqHvCryptoNS
