/*
 * Runs chains and staples from test authorities through Verifier and checks the verdicts. The
 * fixture makes a root, an intermediate and a leaf, pins the root and fixes the time, so that
 * neither the system's roots nor the clock sways a result unless a test asks for it. Verdict turns
 * a status into text that starts with "ok", "expired" or "refused", so one match covers both the
 * kind of error and its message. The tests start from a configuration under which leaf_ passes and
 * vary it, the chain or the staple from there.
 */
#include "platform/ovtls/verifier.h"

#include <gmock/gmock.h>

#include <fstream>
#include <future>
#include <latch>
#include <vector>

#include "testing/ca/certificate_authority.h"
#include "testing/support/temp_dir.h"

namespace ovtls {
namespace {

using namespace std::chrono_literals;
using orvane::test::CertificateAuthority;
using orvane::test::IssuedCertificate;
using orvane::test::StapleOptions;
using orvane::test::Validity;
using testing::HasSubstr;
using testing::StartsWith;

constexpr Validity::TimePoint kNow = std::chrono::sys_days(2031y / 5 / 1);
// Both windows lie 24 hours from kNow, far outside the five minutes of clock skew granted to
// staples.
constexpr Validity kPast{kNow - 48h, kNow - 24h};
constexpr Validity kFuture{kNow + 24h, kNow + 48h};
constexpr char kName[] = "keys.example.com";

class VerifierTest : public testing::Test {
 protected:
  // The OCSP mode keeps its default, kRequired, so a test that passes no staple has to choose
  // kOptional to get an "ok".
  VerifierTest() {
    config_.SetVerificationMode(VerificationMode::kAdditionalRootsOnly);
    config_.SetAdditionalTrustedCerts(root_.RootPool());
    config_.SetServerName(kName);
    config_.SetVerificationTime(kNow);
  }

  // "ok", or the kind of the error and its message.
  std::string Verdict(const IssuedCertificate& leaf, const std::string& staple) const {
    const Status status = Verifier::VerifyChain(leaf.Chain(), config_, staple);
    if (status) return "ok";
    return (status.FailedWith<ExpiredError>() ? "expired: " : "refused: ") +
           status.error()->message();
  }
  // The staple comes from ca_, so this form suits leaves that ca_ issued.
  std::string Verdict(const IssuedCertificate& leaf) const {
    return Verdict(leaf, ca_.Staple(leaf));
  }

  const CertificateAuthority root_;
  const CertificateAuthority ca_ = root_.NewIntermediate();
  const IssuedCertificate leaf_ = ca_.IssueFor(kName);
  TLSConfig config_;
};

TEST_F(VerifierTest, ThePathMustLeadToATrustedRoot) {
  EXPECT_EQ(Verdict(leaf_), "ok");
  config_.SetOCSPMode(OCSPMode::kOptional);

  const CertificateAuthority namesake;
  IssuedCertificate foreign = namesake.IssueFor(kName);
  // Sending its own root along must not make that root trusted.
  foreign.certificates_pem.push_back(namesake.RootPem());
  EXPECT_THAT(Verdict(foreign, ""), StartsWith("refused"));
  // Expired and untrusted at once: the lack of a trusted root has to win over the time error.
  EXPECT_THAT(Verdict(namesake.IssueFor(kName, kPast), ""), StartsWith("refused"));

  IssuedCertificate incomplete = leaf_;
  incomplete.certificates_pem.pop_back();
  EXPECT_THAT(Verdict(incomplete, ""), StartsWith("refused"));

  std::vector<std::string> forged = ca_.IssueFor(kName, kPast).Chain().AllRawCertificates();
  // The last byte of a DER certificate lies in its signature, so the leaf still parses but no
  // longer verifies. It has also expired, and that must not hide the forgery.
  forged[0].back() ^= 1;
  const Status status =
      Verifier::VerifyChain(*CertificateChain::CreateFromDERList(forged), config_, {});
  EXPECT_FALSE(status.ok() || status.FailedWith<ExpiredError>());
}

TEST_F(VerifierTest, TheLeafMustCarryTheName) {
  const IssuedCertificate common_name_only = ca_.Issue({.common_name = kName});
  EXPECT_EQ(Verdict(ca_.IssueFor("*.example.com")), "ok");
  EXPECT_THAT(Verdict(ca_.IssueFor("other.example.com")), HasSubstr("not valid for the name"));
  EXPECT_THAT(Verdict(common_name_only), HasSubstr("not valid for the name"));
  config_.SetAllowCommonNameCheck(true);
  EXPECT_EQ(Verdict(common_name_only), "ok");
  config_.SetServerName("");
  EXPECT_THAT(Verdict(leaf_), HasSubstr("not valid for the name"));
}

TEST_F(VerifierTest, APurposeThatIsRequiredMustBeCertified) {
  const auto issued_for = [&](const std::string& usage) {
    return ca_.Issue({.common_name = kName, .dns_names = {kName}, .extended_key_usage = usage});
  };
  const IssuedCertificate code = issued_for("codeSigning");
  EXPECT_EQ(Verdict(code), "ok");

  config_.SetRequiredPurpose(Purpose::kServerAuthentication);
  EXPECT_THAT(Verdict(code), StartsWith("refused: unsuitable certificate purpose"));
  EXPECT_THAT(Verdict(issued_for("emailProtection")), StartsWith("refused"));
  EXPECT_EQ(Verdict(issued_for("clientAuth,serverAuth")), "ok");
  EXPECT_EQ(Verdict(leaf_), "ok");
}

TEST_F(VerifierTest, ExpiryIsItsOwnErrorAndComesBeforeNameAndStaple) {
  // A leaf that is not valid yet also counts as a time error and comes back as ExpiredError.
  EXPECT_THAT(Verdict(ca_.IssueFor(kName, kFuture)), StartsWith("expired"));
  const IssuedCertificate old = ca_.IssueFor("other.example.com", kPast);
  // The name is wrong and the staple out of date too, yet the time error is what is reported.
  EXPECT_THAT(Verdict(old, ca_.Staple(old, {.validity = kPast})), StartsWith("expired"));
  const CertificateAuthority old_ca = root_.NewIntermediate("Old", kPast);
  EXPECT_THAT(Verdict(old_ca.IssueFor(kName), ""), StartsWith("expired"));
}

TEST_F(VerifierTest, AGivenStapleMustBeGoodCurrentAndFromTheIssuer) {
  using enum StapleOptions::Status;
  const IssuedCertificate delegate = ca_.Issue({.common_name = "OCSP", .ocsp_responder = true});
  // Chains to the trusted root and may sign OCSP responses, but root_ did not issue leaf_, so its
  // delegate has no say over it.
  const IssuedCertificate roots_delegate =
      root_.Issue({.common_name = "Up", .ocsp_responder = true});
  const IssuedCertificate stranger = CertificateAuthority().Issue({.ocsp_responder = true});
  const std::string stale = "refused: the OCSP response is not current";
  const std::string badly_signed = "refused: the OCSP response is not properly signed";
  // A start one minute ahead is within the skew of five. kPast began 48 hours ago, which without a
  // next update is within the seven days; 8 days are not. leaf_ comes from the right issuer but
  // was not issued as a responder.
  const std::pair<StapleOptions, std::string> cases[] = {
      {{.signer = &delegate}, "ok"},
      {{.validity = {kNow + 1min, kNow + 1h}}, "ok"},
      {{.validity = kPast, .has_next_update = false}, "ok"},
      {{.status = kRevoked}, "refused: the OCSP status is revoked"},
      {{.status = kUnknown}, "refused: the OCSP status is unknown"},
      {{.validity = kPast}, stale},
      {{.validity = kFuture}, stale},
      {{.validity = {kNow - 8 * 24h}, .has_next_update = false}, stale},
      {{.signer = &leaf_}, badly_signed},
      {{.signer = &roots_delegate}, badly_signed},
      {{.signer = &stranger}, badly_signed},
  };
  EXPECT_THAT(Verdict(leaf_, ""), HasSubstr("missing"));
  config_.SetOCSPMode(OCSPMode::kOptional);
  EXPECT_EQ(Verdict(leaf_, ""), "ok");
  for (const auto& [options, verdict] : cases) {
    EXPECT_THAT(Verdict(leaf_, ca_.Staple(leaf_, options)), StartsWith(verdict));
  }
  // Signed by the right issuer, so the signature passes and FindAnswer is what finds no match.
  EXPECT_THAT(Verdict(leaf_, ca_.Staple(ca_.IssueFor(kName))), HasSubstr("another certificate"));
  EXPECT_THAT(Verdict(leaf_, "not DER"), HasSubstr("malformed"));
  std::string damaged = ca_.Staple(leaf_);
  damaged.back() ^= 1;
  EXPECT_THAT(Verdict(leaf_, damaged), StartsWith(badly_signed));
}

// Every verification shares the trusted roots, so none of them may write to a root. A sanitizer
// sees it if one does.
TEST_F(VerifierTest, ChainsAreVerifiedOnSeveralThreadsAtOnce) {
  config_.SetOCSPMode(OCSPMode::kOptional);
  constexpr int kThreads = 4;
  // Holds the threads until all four have their chains, so that the verifications overlap.
  std::latch start(kThreads);
  const auto verify = [&] {
    const CertificateChain chain = leaf_.Chain();
    start.arrive_and_wait();
    return Verifier::VerifyChain(chain, config_, {}).ok();
  };
  std::vector<std::future<bool>> verdicts;
  verdicts.reserve(kThreads);
  // A deferred call would not run until its result is asked for, and the latch, which waits for
  // four arrivals, would not open.
  for (int i = 0; i < kThreads; ++i) verdicts.push_back(std::async(std::launch::async, verify));
  for (std::future<bool>& verdict : verdicts) {
    ASSERT_EQ(verdict.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(verdict.get());
  }
}

// The system's roots are read once per process, and no other test here asks for them.
TEST_F(VerifierTest, SystemRootsCountUnlessTheRootsArePinned) {
  const orvane::test::TempDir folder;
  const std::filesystem::path bundle = std::filesystem::path(folder.path()) / "roots.pem";
  std::ofstream(bundle) << root_.RootPem();
  // X509_STORE_set_default_paths reads this variable, and SystemRoots keeps what its first call
  // finds, so it must be set before that.
  setenv("SSL_CERT_FILE", bundle.c_str(), 1);  // NOLINT(concurrency-mt-unsafe): before any use
  config_.SetAdditionalTrustedCerts({});
  config_.SetVerificationMode(VerificationMode::kSystemAndAdditionalRoots);
  EXPECT_EQ(Verdict(leaf_), "ok");
  config_.SetVerificationMode(VerificationMode::kAdditionalRootsOnly);
  // The system's roots are loaded by now, but this mode leaves them out and the pool is empty.
  EXPECT_THAT(Verdict(leaf_), StartsWith("refused"));
}

}  // namespace
}  // namespace ovtls
