// Peers sign these encodings: a failure here means that our signatures no longer verify for them.

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "crypto/woof_hasher.h"
#include "proto/client/fingerprint.pb.h"
#include "proto/client/key_pack.pb.h"
#include "proto/client/lpl.pb.h"
#include "proto/client/meeting_message.pb.h"
#include "proto/client/secret_store.pb.h"
#include "proto/email_crypto/mail_manifest.pb.h"
#include "proto/email_crypto/signcryption.pb.h"
#include "proto/orvaned/v1/attestation.pb.h"
#include "proto/orvaned/v1/key_boxes.pb.h"
#include "proto/orvaned/v1/link.pb.h"
#include "proto/orvaned/v1/per_user_key.pb.h"
#include "proto/voicemail_proto/voicemail.pb.h"
#include "testing/support/reference_hash.h"

namespace orvane {
namespace {

namespace v1 = orvaned::v1;
using namespace std::string_literals;
using test::ReferenceSha256;
using woof_spare_fields::WOOFSpareFields;

// Expects that a Message, once `fill` has run on it, hashes as the CBOR that `hex` spells.
template <typename Message>
void ExpectEncoding(const std::string& hex, auto fill) {
  Message message;
  fill(message);
  // The hashes are compared, not the bytes, so a failure prints the expected encoding but cannot
  // show the actual one. Spaces in the hex merely group it.
  EXPECT_EQ(woofSha256(message), ReferenceSha256(hex)) << message.GetTypeName() << ": " << hex;
}

std::string Repeat(const std::string& text, size_t times) {
  std::string repeated;
  while (times--) repeated += text;
  return repeated;
}

TEST(CanonicalHash, IntegersTakeTheShortestHead) {
  // A head's top three bits give the type and the low five the value, up to 23. From 24 on they
  // tell how many bytes follow: 18 is one, 19 two, 1a four, 1b eight. The rows stand on both sides
  // of each step.
  const std::pair<uint64_t, std::string> unsigned_heads[] = {
      {23, "17"},
      {24, "18 18"},
      {255, "18 ff"},
      {256, "19 0100"},
      {65535, "19 ffff"},
      {65536, "1a 00010000"},
      {0xffffffff, "1a ffffffff"},
      {0x100000000, "1b 0000000100000000"},
      {std::numeric_limits<uint64_t>::max(), "1b ffffffffffffffff"},
  };
  for (const auto& row : unsigned_heads) {
    // a1 is a map of one entry and 01 its key, the field's number.
    ExpectEncoding<v1::Seqno>("a1 01" + row.second, [&](auto& m) { m.set_seqno(row.first); });
  }

  // A negative n is written as -1 - n under a type whose heads start at 20: -25 becomes 24, thus
  // 38 18, and -300 becomes 299, thus 39 012b. A signed field that holds 300 looks like an
  // unsigned one.
  const std::pair<int64_t, std::string> signed_heads[] = {
      {300, "19 012c"},  {-1, "20"},
      {-24, "37"},       {-25, "38 18"},
      {-300, "39 012b"}, {std::numeric_limits<int64_t>::min(), "3b 7fffffffffffffff"},
  };
  for (const auto& row : signed_heads) {
    ExpectEncoding<v1::LinkType>("a1 01" + row.second, [&](auto& m) { m.set_value(row.first); });
  }
}

TEST(CanonicalHash, LengthsTakeTheShortestHead) {
  // Bytes start at 40, text at 60 and arrays at 80, so a length of 23 (hex 17) gives 57, 77 and
  // 97.
  const struct {
    size_t length;
    std::string bytes, text, array;
  } rows[] = {
      {23, "57", "77", "97"},
      {24, "58 18", "78 18", "98 18"},
      {256, "59 0100", "79 0100", "99 0100"},
      {65536, "5a 00010000", "7a 00010000", "9a 00010000"},
  };
  for (const auto& row : rows) {
    // Not UTF-8: a text field takes any bytes.
    const std::string value(row.length, '\xff');
    const std::string hex = Repeat("ff", row.length);
    ExpectEncoding<v1::KID>("a1 01" + row.bytes + hex, [&](auto& m) { m.set_kid(value); });
    ExpectEncoding<v1::UserID>("a1 01" + row.text + hex, [&](auto& m) { m.set_uid(value); });
    ExpectEncoding<v1::LinkSignatures>("a1 01" + row.array + Repeat("a0", row.length),
                                       [&](auto& m) {
                                         for (size_t i = 0; i < row.length; ++i) m.add_signatures();
                                       });
  }
}

TEST(CanonicalHash, KeysAndMapHeadsGrowAtTwentyFour) {
  // Keys are field numbers and follow the same rule as integers: 23 is 17, but 24 needs two bytes,
  // 1818. The values are f5 for true and 20 for -1.
  ExpectEncoding<client::LPLStateAnnex1>("a4 17 f5 1818 f5 181e 20 1828 1a ffffffff", [](auto& m) {
    m.set_spare_bool_23(true);
    m.set_spare_bool_24(true);
    m.set_spare_int32_30(-1);
    m.set_spare_uint32_40(0xffffffff);
  });

  // Fields 30 to 53, each holding 1.
  std::string wire;
  std::string entries;
  // 24 entries is the first count that does not fit the map's own head byte, hence b8 18.
  for (int field = 30; field < 54; ++field) {
    const int tag = field << 3;
    // The tag as a two-byte varint: for field 30 it is 240, which gives f0, whose high bit says
    // that more follows, and then 240 >> 7 = 1. The cast to char drops what lies above the first
    // eight bits.
    wire += {static_cast<char>(tag | 0x80), static_cast<char>(tag >> 7), 1};
    entries += "18"s + "0123456789abcdef"[field / 16] + "0123456789abcdef"[field % 16] + "01";
  }
  ExpectEncoding<client::LPLStateAnnex1>("b8 18" + entries,
                                         [&](auto& m) { ASSERT_TRUE(m.ParseFromString(wire)); });
}

TEST(CanonicalHash, ListsKeepTheirOrderAndTheirZeros) {
  // Zero, false and empty elements are written, though a single field of such a value is left out:
  // dropping one would shift the rest. The two booleans give 82 f4 f5, and -500 becomes 499, thus
  // 3901f3.
  ExpectEncoding<WOOFSpareFields>(
      "a7 01 82f4f5 02 820020 03 821affffffff00 04 813901f3 05 8100 06 82606161 07 824101 40",
      [](auto& m) {
        m.add_spare_bool(false);
        m.add_spare_bool(true);
        m.add_spare_int32(0);
        m.add_spare_int32(-1);
        m.add_spare_uint32(0xffffffff);
        m.add_spare_uint32(0);
        m.add_spare_int64(-500);
        m.add_spare_uint64(0);
        m.add_spare_string("");
        m.add_spare_string("a");
        m.add_spare_bytes("\x01");
        m.add_spare_bytes("");
      });
}

TEST(CanonicalHash, KeyServerMessages) {
  ExpectEncoding<v1::SemVer>("a3 01 02 02 181e 03 190258", [](auto& m) {
    m.set_major(2);
    m.set_minor(30);
    m.set_patch(600);
  });
  ExpectEncoding<v1::IdentityVisibility>("a2 02 f5 04 a2 03 f5 04 f5", [](auto& m) {
    m.set_share_attestation(true);
    m.mutable_identifier()->set_third_identifier(true);
    m.mutable_identifier()->set_fourth_identifier(true);
  });
  ExpectEncoding<v1::EscrowAdminSigInfo>("a1 01 a2 01 6175 02 a1 01 01", [](auto& m) {
    m.mutable_escrow_admin()->set_id("u");
    m.mutable_escrow_admin()->mutable_type()->set_value(1);
  });
  // The setters run out of field order, with 16 before 15, yet the entries are sorted by key: 0e,
  // 0f, 10, 12. Sub-messages that are set but empty stay as a0.
  ExpectEncoding<v1::LinkPreimages>("a4 0e a0 0f 41ff 10 81a0 12 a0", [](auto& m) {
    m.mutable_divulged_seed_gens();
    m.add_group_identities();
    m.set_trailing_bytes("\xff");
    m.mutable_spare_fields();
  });
  ExpectEncoding<v1::SigchainEntitySeedBox>("a1 02 a0", [](auto& m) {
    m.mutable_seed_box();
    m.mutable_user_key_box();
  });
  // The field's type picks the head, not its content: jwt is bytes (41), adn is text (61).
  ExpectEncoding<v1::IDPAttestationDataWoof>("a2 01 a1 01 416a 02 6161", [](auto& m) {
    m.mutable_attestation()->set_jwt("j");
    m.set_adn("a");
  });
}

TEST(CanonicalHash, ClientMessages) {
  // uid is bytes here (43), whereas in v1::UserID it is text.
  ExpectEncoding<client::BackupKeyAssociatedData>("a3 01 01 02 43616263 03 a1 01 01", [](auto& m) {
    m.set_version(1);
    m.set_uid("abc");
    m.mutable_cloud_id()->set_id(1);
  });
  ExpectEncoding<client::MeetingRejectionSigMaterial>("a2 01 a0 02 f5", [](auto& m) {
    m.mutable_transport();
    m.set_rejected(true);
  });
  ExpectEncoding<client::LPLHeartbeatDataAnnex1>("a2 01 01 14 f5", [](auto& m) {
    m.set_monotonic_time(1);
    m.set_is_first_heartbeat(true);
  });
  ExpectEncoding<client::SigchainFingerprintHashMaterial>("a2 01 6163 02 81 a2 01 03 02 4168",
                                                          [](auto& m) {
                                                            m.set_ctx_str("c");
                                                            m.add_tails()->set_chain_type(3);
                                                            m.mutable_tails(0)->set_tail_hash("h");
                                                          });
}

TEST(CanonicalHash, MailAndVoicemailMessages) {
  ExpectEncoding<email_crypto::EntityID>("a2 01 43616263 03 01", [](auto& m) {
    m.set_id("abc");
    m.set_type(1);
  });
  ExpectEncoding<email_crypto::RecipientSigMaterial>("a2 0c 16 0d a0", [](auto& m) {
    m.set_manifest_version(22);
    m.mutable_wtt_root();
  });
  // The same id and type as in email_crypto::EntityID hash differently: here type has key 1, and
  // id is text under key 3.
  ExpectEncoding<voicemail_proto::VoicemailEntityID>("a2 01 01 03 63616263", [](auto& m) {
    m.set_type(1);
    m.set_id("abc");
  });
  ExpectEncoding<voicemail_proto::VoicemailRecipientBoxCommitmentMaterial>(
      "a2 05 a2 01 02 02 19012c 13 a0", [](auto& m) {
        m.mutable_recipient_encryption_kid()->set_key_type(2);
        m.mutable_recipient_encryption_kid()->set_key_generation(300);
        m.mutable_sigmat_xport();
      });
}

TEST(CanonicalHash, DependsOnValuesAndNotOnTheirWireForm) {
  // Field 1, a sub-message of two bytes that sets its own field 1 to 1. The next string is field
  // 6, set to true.
  const std::string seqno = "\x0a\x02\x08\x01";
  const std::string ignore = "\x30\x01";
  // Each of these forms parses to the same known values, so they must share one hash. 81 00 is 1
  // padded to two bytes, and a bool sent as 2 reads as true. The s suffix keeps a literal that
  // contains a zero byte from being cut short there.
  const std::string wire_forms[] = {
      seqno + ignore,
      ignore + seqno,
      seqno + ignore + "\x4a\x03new",        // an unknown field
      "\x0a\x04\x08\x01\x10\x07" + ignore,   // an unknown field in a sub-message
      "\x0a\x03\x08\x81\x00"s + "\x30\x02",  // varints of another form
      seqno + ignore + "\x7a\x00"s,          // empty bytes
  };
  for (const std::string& wire : wire_forms) {
    SCOPED_TRACE(testing::PrintToString(wire));
    ExpectEncoding<v1::OuterLink>("a2 01 a1 01 01 06 f5",
                                  [&](auto& m) { ASSERT_TRUE(m.ParseFromString(wire)); });
  }
}

TEST(CanonicalHash, ExplicitZerosAreAbsentButAnEmptyMessageIsPresent) {
  ExpectEncoding<v1::GroupIdentity>("a0", [](auto& m) {
    m.set_identifier("");
    m.set_marked(false);
  });
  ExpectEncoding<client::Lifespan>("a0", [](auto& m) { m.set_start(0); });
  // start is a message here and a plain number in client::Lifespan, so a zero time leaves an empty
  // map under key 1 instead of nothing.
  ExpectEncoding<v1::Lifespan>("a1 01 a0", [](auto& m) { m.mutable_start()->set_time(0); });
  // Even a required field.
  ExpectEncoding<v1::SemVer>("a2 02 02 03 05", [](auto& m) {
    m.set_major(0);
    m.set_minor(2);
    m.set_patch(5);
  });
}

TEST(CanonicalHash, AnnexesCountOnlyThroughTheirHash) {
  // Setting the annex adds no entry; if it did, the head would be a2. What counts is field 15,
  // named trailing_bytes here and annex_hash in the messages below.
  ExpectEncoding<v1::PerUserKey>("a1 0f 4168", [](auto& m) {
    m.mutable_annex_1();
    m.set_trailing_bytes("h");
  });
  const auto annex_and_hash = [](auto& m) {
    m.mutable_annex_1();
    m.set_annex_hash("h");
  };
  ExpectEncoding<client::ParticipantKeyPackP2>("a1 0f 4168", annex_and_hash);
  ExpectEncoding<client::LPLMember>("a1 0f 4168", annex_and_hash);
  ExpectEncoding<client::LPLPastMember>("a1 0f 4168", annex_and_hash);
  ExpectEncoding<client::LPLState>("a1 0f 4168", annex_and_hash);
  ExpectEncoding<client::LPLHeartbeatData>("a1 0f 4168", annex_and_hash);
}

TEST(CanonicalHash, DetachedPostQuantumValuesAreLeftOut) {
  // The three hash fields count even when empty, as a0 or as a list with one a0. The three values
  // set after them add nothing.
  ExpectEncoding<v1::PerUserKeyPQPart>("a3 01 a0 02 a0 03 81a0", [](auto& m) {
    m.mutable_pq_encryption_hash();
    m.mutable_pq_email_encryption_hash();
    m.add_pq_application_encryption_hash();
    m.mutable_pq_encryption();
    m.mutable_pq_email_encryption();
    m.add_pq_application_encryption();
  });
  ExpectEncoding<email_crypto::AsymmetricSigncryptSigmatTransport>(
      "a0", [](auto& m) { m.set_pqc_kem_ciphertext("k"); });
}

}  // namespace
}  // namespace orvane
