/*
 * Runs the key store of one client against a test server whose keys, certificates and answers the
 * tests can change. A test usually alters what the server hands out through Certify(), RotateKey()
 * or Tamper(), calls Update(), and then checks the exception, the log or the stored keys. The
 * store keeps its keys throughout a test, so the order of steps matters: cases that expect no key
 * at all have to come before the first update that succeeds.
 */
#include "net/server_keys.h"

#include "crypto/labels.h"
#include "crypto/woof_hasher.h"
#include "keys/domain_hashes.h"
#include "net/orvaned_messages.h"
#include "net/telemetry.h"
#include "net/trust_anchors.h"
#include "orvane/settings.h"
#include "testing/client/client_fixture.h"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;
using Edit = std::function<void(v1::ServerKeysResponse&)>;

constexpr std::string_view kLabel = labels::kSigMeetingBinding;
constexpr Hash32 kHash{1};

// Meant for answers with a single chain, since a protobuf map promises no order. The map must not
// be empty.
v1::StapledX509CertificateChain& ChainOf(v1::ServerKeysResponse& response) {
  return response.mutable_x509_certificate_chains()->begin()->second;
}

class ServerKeysTest : public ClientFixture {
 protected:
  void Update() { keys_.UpdateServerKeys(alice_.Ctx()); }
  // The hash ignores the key being tried, which suits signatures made directly over kHash.
  void Verify(const wexabox::signing::DetachedSig& sig, UtcTime time) {
    keys_.VerifyServerSignature(
        alice_.Ctx(), kLabel, [](const auto&) { return kHash; }, sig, time);
  }
  // The same issuer makes the staple for the same leaf, so the result departs from a good chain
  // only in what the arguments say.
  void Certify(const CertificateAuthority& issuer, const std::string& name,
               const Validity& validity = {}, const StapleOptions& staple = {}) {
    const IssuedCertificate leaf = issuer.IssueFor(name, validity);
    identity_.UseCertificate(leaf, issuer.Staple(leaf, staple));
  }
  // Needs an empty store: with a key already stored, Update() would keep it and not throw. The log
  // is cleared first, so that a reason logged by an earlier case cannot satisfy this one.
  void ExpectNoKeyVerifies(const std::string& logged_reason) {
    alice_.app.log.Clear();
    EXPECT_THAT([&] { Update(); }, ThrowsError(1, ExtCode::kServerKeysUnverified)) << logged_reason;
    EXPECT_TRUE(alice_.app.HasLogged(logged_reason)) << logged_reason;
  }

  IServerKeys& keys_ = *alice_.gctx.GetServerKeys();
  ServerIdentity& identity_ = server_.Identity();
  const UtcTime now_ = clock_.UTCnow();
};

TEST_F(ServerKeysTest, VerifiesAMeetingBindingWithTheKeysThatCameWithIt) {
  const DeviceKey device = DeviceKey::KeyGen(false);
  const MeetingDesc meeting{"id", "uuid"};
  const auto seat =
      meetingBindingRequestWoof(uid_, {.muid = {{1}}}, device.PublicSigningKey(), meeting);
  const auto own_sig = device.Sign(labels::kSigMeetingBindingRequest, woofSha256(seat));
  identity_.RotateKey();

  const auto answer = alice_.Api().SignKeyForMeeting(alice_.Ctx(), seat, own_sig, false);
  keys_.UpdateServerKeys(alice_.Ctx(), answer.other_server_keys().keys(), &answer.server_key(),
                         answer.x509_certificate_chains(), meeting);

  const auto stored = keys_.GetVerifiedServerSigningKeys();
  // One key comes from `other_server_keys`; the other is the signing key, passed as `further_key`
  // and therefore put at the front.
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored.front().PublicKey().to_string(), answer.server_key().key().key().key());
  const Lifespan span(answer.lifespan());
  keys_.VerifyServerSignature(
      alice_.Ctx(), kLabel,
      [&](const auto& key) {
        // The binding covers the server key itself, so its hash cannot be known before a key is
        // being tried.
        return woofSha256(meetingBindingWoof(seat, own_sig, span.start, span.end, key));
      },
      wexabox::signing::DetachedSig::from_string(answer.sig().sig()), span.start);
}

TEST_F(ServerKeysTest, RefusesBadCertificates) {
  // Each case has one thing wrong: first an unknown issuer with the right name, then the right
  // issuer with a wrong name, then a revoked status in the staple.
  Certify(CertificateAuthority("Stranger"), "keys.example.com");
  ExpectNoKeyVerifies("failed to validate chain");
  Certify(identity_.Authority(), "keys.dev.example");
  ExpectNoKeyVerifies("failed to validate chain");
  Certify(identity_.Authority(), "keys.example.com", {},
          {.status = StapleOptions::Status::kRevoked});
  ExpectNoKeyVerifies("failed to validate chain");
  for (const char* usage : {"codeSigning", "emailProtection"}) {
    const CertificateAuthority& issuer = identity_.Authority();
    // Issuer, DNS name and staple are all good here, which leaves the key usage as the only ground
    // for refusal.
    const IssuedCertificate leaf = issuer.Issue(
        {.common_name = "", .dns_names = {"keys.example.com"}, .extended_key_usage = usage});
    identity_.UseCertificate(leaf, issuer.Staple(leaf));
    ExpectNoKeyVerifies("unsuitable certificate purpose");
  }

  // The counterpart to the refusals: the same authority and name with default options pass. It
  // stands last because it fills the store.
  Certify(identity_.Authority(), "keys.example.com");
  Update();
}

TEST_F(ServerKeysTest, RefusesForgedKeysAndDoesNotBlameTheClockForThem) {
  // The first lie alters a lifespan that the key's own signature covers, so it must be reported as
  // a bad signature, not as an expired key. In the second, the key comes from a fresh identity: it
  // has signed itself, but the leaf of this answer's chain has not signed it.
  const std::pair<const char*, Edit> lies[] = {
      {"failed to verify server key self sig",
       [](auto& r) {
         r.mutable_keys(0)->mutable_key()->mutable_lifespan()->mutable_end()->set_time(1);
       }},
      {"failed to verify extracted key sig",
       [](auto& r) { *r.mutable_keys(0) = ServerIdentity().Publish().keys(0); }},
      {"fingerprint not found", [](auto& r) { r.mutable_keys(0)->set_fingerprint("other"); }},
      {"failed to create cert chain",
       [](auto& r) {
         for (auto& certificate : *ChainOf(r).mutable_certificates()) certificate.set_pem("junk");
       }},
  };
  for (const auto& [reason, lie] : lies) {
    server_.Tamper<v1::ServerKeysResponse>("serverKeys", lie);
    ExpectNoKeyVerifies(reason);
  }
}

// The key server chooses how many keys it offers: forged ones beside the genuine key cost the log a
// few lines, not one each, so a hundred times as many cost about as much.
TEST_F(ServerKeysTest, ForgedKeysCostTheLogNoMoreAsTheyGrow) {
  const v1::ServerKey forged = ServerIdentity().Publish().keys(0);
  const auto logged_for = [&](int forgeries) {
    server_.Tamper<v1::ServerKeysResponse>("serverKeys", [&](auto& r) {
      for (int i = 0; i < forgeries; ++i) *r.add_keys() = forged;
    });
    const auto logged = [&] {
      size_t bytes = 0;
      for (const LogLine& line : alice_.app.log.All()) bytes += line.text.size();
      return bytes;
    };
    // The log is not cleared between the two runs, so only the growth during this update is
    // measured.
    const size_t before = logged();
    Update();
    EXPECT_EQ(keys_.GetVerifiedServerSigningKeys().size(), 1u);
    return logged() - before;
  };
  const size_t small = logged_for(10);
  const size_t large = logged_for(1000);
  // In the line about refused keys only the counts get longer, from "10 of 11" to "1000 of 1001".
  // The 1024 bytes leave room for small differences elsewhere.
  EXPECT_LT(large, small + 1024) << small << " bytes logged for 10 forged keys";
}

// So do certificate chains that fail beside the genuine one: the first is logged in full, the rest
// only counted.
TEST_F(ServerKeysTest, FailingChainsCostTheLogNoMoreAsTheyGrow) {
  const auto logged_for = [&](int failing) {
    server_.Tamper<v1::ServerKeysResponse>("serverKeys", [&](auto& r) {
      // Copied from the genuine chain to keep its staple. Without one, the whole update would
      // throw instead of leaving the chain out.
      v1::StapledX509CertificateChain junk = ChainOf(r);
      for (auto& certificate : *junk.mutable_certificates()) certificate.set_pem("junk");
      // Every copy needs a name of its own, because the map would overwrite an entry of the same
      // name.
      for (int i = 0; i < failing; ++i) {
        (*r.mutable_x509_certificate_chains())[StrCat("junk-", i)] = junk;
      }
    });
    alice_.app.log.Clear();
    Update();
    EXPECT_EQ(keys_.GetVerifiedServerSigningKeys().size(), 1u);
    // Makes sure that the log stayed short by counting the failures, not by saying nothing.
    EXPECT_TRUE(alice_.app.HasLogged("failed to create cert chain"));
    size_t bytes = 0;
    for (const LogLine& line : alice_.app.log.All()) bytes += line.text.size();
    return bytes;
  };
  const size_t small = logged_for(10);
  const size_t large = logged_for(1000);
  EXPECT_LT(large, small + 1024) << small << " bytes logged for 10 failing chains";
}

TEST_F(ServerKeysTest, AMissingStapleFailsAndIsReported) {
  server_.Tamper<v1::ServerKeysResponse>("serverKeys",
                                         [](auto& r) { ChainOf(r).clear_ocsp_staple(); });
  EXPECT_THAT([&] { Update(); }, ThrowsError(1, ExtCode::kServerCertificateChain));

  // A worker thread posts the event, so it may arrive after Update() has thrown.
  ASSERT_TRUE(server_.WaitForCalls("event", 1));
  const auto event = server_.Requests<v1::PostEventRequest>("event")[0].unexpected_error_event();
  EXPECT_EQ(event.typ(), v1::UE_UPDATESERVERKEYS);
  // serializeException() casts the extended code to a plain number, so renumbering the enum would
  // show up here.
  EXPECT_EQ(event.exception().ext_code(), 102);

  // Where nothing reports to the server, the caller still learns what went wrong.
  alice_.gctx.GetTelemetry()->Stop(alice_.Ctx());
  alice_.gctx.setTelemetry(alice_.Ctx(), nullptr);
  // The handler in UpdateServerKeys() now skips the event but still rethrows.
  EXPECT_THAT([&] { Update(); }, ThrowsError(1, ExtCode::kServerCertificateChain));
}

TEST_F(ServerKeysTest, CertificatesExpireByTheContextsClock) {
  Certify(identity_.Authority(), "keys.example.com", {now_ - 1h, now_ + 1h});
  Update();
  // The certificate ended at now_ + 1h and the clock now stands at now_ + 2h. The key stored by
  // the first update does not help, because the verifier's constructor throws before the store is
  // considered.
  clock_.Advance(2h);
  EXPECT_THAT([&] { Update(); },
              ThrowsError(ErrorCode::kServerCertificatesExpired, "system clock"));
}

TEST_F(ServerKeysTest, StoredKeysOutliveAnUpdateInWhichNoneVerifies) {
  Update();
  const auto stored = keys_.GetVerifiedServerSigningKeys();
  identity_.RotateKey();
  Certify(CertificateAuthority("Stranger"), "keys.example.com");
  // Returns normally although nothing verifies: the new key comes with a stranger's chain, and the
  // old key stays stored.
  Update();
  EXPECT_EQ(keys_.GetVerifiedServerSigningKeys().size(), 1u);
  EXPECT_TRUE(keys_.HasServerKey(stored.front().PublicKey()));
  // The rotated key never entered the store, so its signature finds no match.
  EXPECT_THROW(Verify(identity_.Sign(kLabel, kHash), now_), ClientException);

  ServerKeys adopter(&alice_.gctx);
  adopter.InitWithVerifiedKeys(stored);
  // The store is filled by now, so the empty list is ignored.
  adopter.InitWithVerifiedKeys({});
  EXPECT_TRUE(adopter.HasServerKey(stored.front().PublicKey()));
}

TEST_F(ServerKeysTest, ASignatureCountsOnlyWithinItsKeysLifespan) {
  identity_.RotateKey({now_, now_ + 1h});
  const auto sig = identity_.Sign(kLabel, kHash);
  identity_.RotateKey();
  // Nothing has been fetched yet, which gives a different message from the one for stored keys
  // that do not match.
  EXPECT_THAT([&] { Verify(sig, now_); }, ThrowsError(1, "no server keys known"));
  Update();

  // The lifespan includes its start and excludes its end: one nanosecond before now_ and exactly
  // now_ + 1h are refused, while now_ itself passes below.
  for (const UtcTime outside : {now_ - 1ns, now_ + 1h}) {
    EXPECT_THAT([&] { Verify(sig, outside); }, ThrowsError(1, "none of the server keys"));
  }
  Verify(sig, now_);
  // The successful check has moved the key that made the signature to the front of the list.
  EXPECT_EQ(keys_.GetVerifiedServerSigningKeys().front().GetLifespan().start, now_);
}

TEST_F(ServerKeysTest, OnlyThePinnedRootsAreTrustedByDefault) {
  // Without the test's own settings, only the built-in anchors count, and the test authority is
  // not among them.
  SetSettings({});
  EXPECT_FALSE(GetTrustAnchors()->Certificates().empty());
  ExpectNoKeyVerifies("failed to validate chain");

  SetSettings({.trust_anchors_pem = "junk"});
  // Unreadable anchors fail the update as a chain error, not as a lack of verified keys.
  EXPECT_THAT([&] { Update(); },
              ThrowsError(1, ExtCode::kServerCertificateChain, "root cert pool"));
  SetSettings({});
}

}  // namespace
}  // namespace orvane::test
