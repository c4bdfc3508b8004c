#include "glue/bridges/voicemail_list.h"

#include <gtest/gtest.h>

#include "core/base64.h"
#include "glue/pbx/pbx.pb.h"

namespace WxJqHvCryptoNS {
namespace {

namespace pbx = com::tavix::pbx::proto;
using orvane::base64::encode_standard;

WxHvEscrowVoicemail Convert(const pbx::PBXVoiceMailEx& voicemail) {
  pbx::PBXEscrowEncryptedEx list;
  *list.add_voicemails() = voicemail;
  return ParseVoicemailList(encode_standard(list.SerializeAsString())).value().voicemails.at(0);
}

TEST(VoicemailList, ReadsTimesInUtcAndTakesAnyOtherTextForNone) {
  const std::pair<const char*, int64_t> times[] = {{"2024-03-05T07:08:09.123Z", 1709622489123},
                                                   {"2024-03-05T07:08:09Z", 1709622489000},
                                                   {"2024-02-30T07:08:09.123Z", 0},
                                                   {"2024-03-05T07:-8:09.123Z", 0},
                                                   {"99999999999-03-05T07:08:09.123Z", 0},
                                                   {"2024-03-05", 0}};
  for (const auto& [text, milliseconds] : times) {
    pbx::PBXVoiceMailEx message;
    message.set_createtime(text);
    EXPECT_EQ(Convert(message).create_time.milliseconds(), milliseconds) << text;
  }
}

TEST(VoicemailList, DerivesItsFlagsAndReadsOnlyASoleAttachment) {
  pbx::PBXVoiceMailEx message;
  message.set_attestlevel("a");
  message.add_attachments()->set_uri("first");
  const WxHvEscrowVoicemail plain = Convert(message);
  EXPECT_FALSE(plain.restricted || plain.attested_a || plain.encrypt_meta_info);
  EXPECT_EQ(plain.uri.bytes(), "first");

  message.set_attestlevel("A");
  message.set_fromphonenumber("ReStRiCtEd");
  message.set_encryptmetainfo("");
  message.add_attachments()->set_uri("second");
  const WxHvEscrowVoicemail marked = Convert(message);
  EXPECT_TRUE(marked.restricted && marked.attested_a && marked.encrypt_meta_info);
  EXPECT_TRUE(marked.uri.empty());
}

TEST(VoicemailList, RefusesWhatIsNoSuchMessage) {
  EXPECT_FALSE(ParseVoicemailList("not base64!"));
  EXPECT_FALSE(ParseVoicemailList(encode_standard("\x12\x05\x0a")));  // Cut short.
  EXPECT_FALSE(ParseVoicemailList(encode_standard("\x0a\x01\xff")));  // Not UTF-8.
}

}  // namespace
}  // namespace WxJqHvCryptoNS
