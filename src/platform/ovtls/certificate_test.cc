/*
 * Takes issued certificates through PEM and DER and back, then feeds the parsers malformed, empty
 * and mismatched input.
 */
#include "platform/ovtls/certificate.h"

#include <gtest/gtest.h>

#include "testing/ca/certificate_authority.h"

namespace ovtls {
namespace {

using orvane::test::CertificateAuthority;

TEST(CertificateChain, TravelsAsPemOrDerAndSignsWithItsLeafKey) {
  const auto leaf = CertificateAuthority().NewIntermediate().Issue({.common_name = "Zoë Example"});
  // Neither the title, whose underline is made of dashes' lookalikes, nor the key ahead of the
  // certificates may disturb the parsing.
  const auto chain =
      CertificateChain::CreateFromPEM("title\n=====\n" + leaf.PrivateKeyPem() + leaf.ChainPem());
  const auto received = CertificateChain::CreateFromDERList(chain->AllRawCertificates());
  // The leaf and its intermediate; the root is not part of the chain.
  EXPECT_EQ(received->Certificates().size(), 2u);
  EXPECT_EQ(*received->LeafCertificate().SubjectName().CommonName(), "Zoë Example");
  EXPECT_TRUE(
      received->GetLeafPublicKey()->Verify("text", *chain->GetLeafPrivateKey()->Sign("text")));
  // A DER list carries certificates only, so the private key stayed behind with `chain`.
  EXPECT_FALSE(received->GetLeafPrivateKey());
}

TEST(CertificateChain, RefusesWhatIsMalformedOrDoesNotBelong) {
  const CertificateAuthority root;
  const auto leaf = root.Issue({});
  const std::string pem = leaf.ChainPem();
  const std::string der = leaf.Chain().LeafCertificate().Raw();
  EXPECT_FALSE(CertificateChain::CreateFromPEM(""));
  // The second certificate is cut off, which must not pass for the end of the text.
  EXPECT_FALSE(CertificateChain::CreateFromPEM(pem + pem.substr(0, 200)));
  EXPECT_FALSE(CertificateChain::CreateFromDERList({}));
  EXPECT_FALSE(CertificateChain::CreateFromDERList({der + "x"}));
  // One bad entry refuses the whole chain, even behind a good leaf.
  EXPECT_FALSE(CertificateChain::CreateFromDERList({der, ""}));
  EXPECT_FALSE(CertPool().AddFromPEM("no certificates"));
  EXPECT_FALSE(PrivateKey::CreateFromPEM(pem));
  EXPECT_FALSE(leaf.Chain().LeafCertificate().SubjectName().CommonName());
  // The chain itself is accepted with another leaf's key; only asking for the key fails.
  EXPECT_FALSE(
      CertificateChain::CreateFromPEM(pem + root.Issue({}).PrivateKeyPem())->GetLeafPrivateKey());
}

}  // namespace
}  // namespace ovtls
