/*
 * Tests the X.509 proof with certificates issued on the spot under a root that the process is made
 * to trust. One test posts key packs with good and bad identities and looks at the chain that
 * comes back or at the logged complaint. The other takes a good announcement out of a pack and
 * calls the check directly, with one argument changed at a time.
 */
#include "meeting/keying/x509_identity_tools.h"

#include <gmock/gmock.h>

#include <cstdlib>
#include <fstream>

#include "core/proto_util.h"
#include "meeting/keying/key_pack_format.h"
#include "testing/ca/certificate_authority.h"
#include "testing/keying/peer.h"
#include "testing/support/temp_dir.h"

namespace orvane::test {
namespace {

// A root among the system's. Those are read once per process, so there is only one.
const CertificateAuthority& TrustedRoot() {
  // The statics give the process one root and one folder that lasts until exit. The lines after
  // them run on each call, but write the same text to the same path.
  static const CertificateAuthority root;
  static const TempDir folder;
  const std::filesystem::path bundle = folder.path() / "roots.pem";
  // The temporary stream is closed at the end of this statement, so the bundle is complete before
  // the variable points to it.
  std::ofstream(bundle) << root.RootPem();
  setenv("SSL_CERT_FILE", bundle.c_str(), 1);  // NOLINT(concurrency-mt-unsafe): before any use
  return root;
}

InitUserPersistentAuthOptions Identity(const std::string& chain, const std::string& key) {
  InitUserPersistentAuthOptions options;
  options.x509_cert_chain_pem = chain;
  options.x509_private_key_pem = key;
  return options;
}

InitUserPersistentAuthOptions Identity(const IssuedCertificate& leaf) {
  return Identity(leaf.ChainPem(), leaf.PrivateKeyPem());
}

class X509IdentityToolsTest : public ::testing::Test {
 protected:
  // Members are built in this order: the call to TrustedRoot sets the variable before the venue
  // exists, and the leaf needs its issuer.
  const CertificateAuthority issuer_ = TrustedRoot().NewIntermediate();
  const IssuedCertificate leaf_ = issuer_.Issue({.common_name = "Alice Example"});
  Venue venue_;
};

TEST_F(X509IdentityToolsTest, AKeyPackShowsAnIdentityOnlyIfItHolds) {
  const IssuedCertificate other = issuer_.IssueFor("other");
  const Validity over{.until = std::chrono::sys_days(std::chrono::year(2000) / 1 / 1)};
  // A null complaint means that the chain must come through. With the key of another certificate
  // signing still succeeds, so that case fails only when the pack is read.
  const struct {
    InitUserPersistentAuthOptions options;
    const char* complaint;
  } cases[] = {
      {Identity(leaf_), nullptr},
      {Identity(leaf_.ChainPem() + leaf_.PrivateKeyPem(), ""), nullptr},
      {Identity("junk", ""), "failed to parse certificate chain: "},
      {Identity(leaf_.ChainPem(), "junk"), "failed to parse private key: "},
      {Identity(leaf_.ChainPem(), ""), "certificate chain must have a private key: "},
      {Identity(leaf_.ChainPem(), other.PrivateKeyPem()), "signature verify failed: mp: "},
      {Identity(CertificateAuthority("Own").IssueFor("a")), "failed to validate X509 chain: mp: "},
      {Identity(issuer_.IssueFor("a", over)), "failed to validate X509 chain: mp: "},
  };
  int count = 0;
  for (const auto& [options, complaint] : cases) {
    SCOPED_TRACE(++count);
    // The peer reads back its own pack, so complaints from signing and from checking both land in
    // this one log. The count keeps the names apart: "user1", "user2" and so on.
    Peer peer(venue_, StrCat("user", count), options);
    peer.PostKeyPack();
    const auto chain = peer.packs.GetForMeetingParticipant(peer.Ctx(), peer.me).x509_chain;
    ASSERT_EQ(chain.has_value(), complaint == nullptr);
    if (chain) {
      EXPECT_EQ(chain->AllRawCertificates(), leaf_.Chain().AllRawCertificates());
    } else {
      EXPECT_TRUE(peer.client.app.HasLogged(complaint));
    }
  }
}

TEST_F(X509IdentityToolsTest, AnAnnouncementServesNobodyElse) {
  Peer alice(venue_, "alice", Identity(leaf_)), mallory(venue_, "mallory");
  const auto pack = alice.PostKeyPack();
  const auto& device = pack.device_key_announcement();
  const auto announcement = ParseProtoOrThrow<client::X509Announcement>(
      pack.annex_1().spare_fields().spare_string(kX509AnnouncementSlot));
  // Only the key differs in this copy; the user id is still that of alice, so a refusal can come
  // only from the key.
  auto other_device = device;
  other_device.set_device_public_key(
      mallory.PostKeyPack().device_key_announcement().device_public_key());

  const X509IdentityTools tools(&mallory.client.gctx);
  const ContextPtr ctx = mallory.Ctx();
  // The unchanged call has to pass first: it shows that the refusals below come from the one
  // argument that each of them changes.
  EXPECT_TRUE(tools.Verify(ctx, device, announcement, alice.me, venue_.desc));
  EXPECT_FALSE(tools.Verify(ctx, other_device, announcement, alice.me, venue_.desc));
  EXPECT_FALSE(tools.Verify(ctx, device, announcement, mallory.me, venue_.desc));
  EXPECT_FALSE(tools.Verify(ctx, device, announcement, alice.me, {"meeting", "later"}));
  EXPECT_FALSE(tools.Verify(ctx, device, {}, alice.me, venue_.desc));
}

}  // namespace
}  // namespace orvane::test
