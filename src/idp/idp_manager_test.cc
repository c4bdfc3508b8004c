/*
 * Drives the identity manager of one employee, alice_, against a simulated provider, key server
 * and DNS. A typical test posts an attestation, reads back what the key server received and
 * verifies it as another participant would, after altering claims, options, records or the network
 * to provoke a particular refusal. Outcomes are judged by error code and message, by the number of
 * requests that reached each side, and by what the log and the secret store hold. The manager
 * caches delegations and provider clients, so tests that need a new lookup call ResetManager
 * first. After each test the log is searched for the user's tokens and the names of the domains.
 */
#include "idp/idp_manager.h"

#include "core/compression.h"
#include "core/proto_util.h"
#include "crypto/woof_hasher.h"
#include "idp/idp_client.h"
#include "idp/signed_attestation.h"
#include "idp/user_for_verification.h"
#include "keys/device_key.h"
#include "orvane/settings.h"
#include "testing/host/pump.h"
#include "testing/idp/organisation.h"
#include "testing/runtime/errors.h"
#include "testing/runtime/heap.h"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr char kAttestation[] = "attestation";

class IdpManagerTest : public ::testing::Test, public Organisation {
 protected:
  // Whatever has gone wrong, the log gives away neither the user nor their organisation.
  void TearDown() override {
    // Running after each test, this makes a log line that leaks one of these values fail whichever
    // test happens to produce it.
    for (const LogLine& line : alice_.client.app.log.All()) {
      for (const std::string& secret : {std::string(kDomain), provider.Domain(),
                                        alice_.login.access_token, alice_.login.id_token}) {
        EXPECT_THAT(line.text, Not(HasSubstr(secret)));
      }
    }
  }

  // Wraps the post in a callable, since ThrowsError has to make the call itself to catch what it
  // throws.
  auto Posting() {
    return [this] { alice_.Post(); };
  }

  // Needs at least one earlier post, as back() on an empty list is undefined. The request is
  // returned by value because the list is a temporary.
  v1::PostIDPAttestationRequest LastPost() {
    return server.Requests<v1::PostIDPAttestationRequest>(kAttestation).back();
  }
  // Meaningful only after a post that went through the provider; on the cached path the field is
  // empty.
  v1::SignedIDPAttestation Posted() {
    return ParseProtoOrThrow<v1::SignedIDPAttestation>(
        LastPost().signed_attestation().serialized());
  }

  // What a verifier is told about Alice.
  struct Subject {
    DeviceKeyPtr key;
    std::string idp_domain;
    std::string adn = kDomain;
    std::string email = "ALICE@acme.example";
    uint32_t cloud_id = kCommercialCloudId;
  };
  Subject Alice() const { return {alice_.client.device_key, provider.Domain()}; }

  // The user ID is fixed to Alice's, while key, domains, address and cloud come from the subject.
  // It runs on Alice's own manager, so whatever that manager has cached, failures included,
  // affects the result.
  IdentityAttestationData Verify(const v1::SignedIDPAttestation& attestation, const Subject& who) {
    const UserForIdpVerificationWithoutSigchains user(alice_.uid, who.key->PublicSigningKey(),
                                                      FQDN(who.idp_domain), FQDN(who.adn),
                                                      who.email, who.cloud_id);
    return alice_.manager().VerifyIAT(alice_.client.Ctx(), user,
                                      SignedIDPAttestationV1(attestation));
  }

  // Starts from valid options each time, so edits do not add up: a test that cleared the adn gets
  // it back with its next edit.
  void EditOptions(const std::function<void(IdentityAttestationOptions&)>& edit) {
    InitUserPersistentAuthOptions options;
    options.identity_attestation = provider.OptionsFor(alice_.login, kDomain);
    edit(options.identity_attestation);
    alice_.client.gctx.setInitAuthOptions(options);
  }

  // The heap once the host's network has let go of the last answer, which it may still hold for a
  // moment after the library has taken it: a small exchange follows it through the same thread.
  size_t SettledHeapBytes() {
    const ContextPtr ctx = alice_.client.Ctx();
    PublishTXTRecords(server, "other.example", {});
    alice_.client.curly.Do(CurlyDNSTXTLookupRequest::Make(ctx, "other.example"))
        ->WaitForResolveAndGet(ctx);
    return HeapBytes();
  }

  // Given the fixture itself as its organisation. Base classes are constructed before members and
  // destroyed after them, so the organisation is there for as long as alice_ is.
  Employee alice_{*this, "alice"};
};

TEST_F(IdpManagerTest, AnAttestationShowsJustWhatTheUserChose) {
  for (const bool email : {false, true}) {
    for (const bool name : {false, true}) {
      alice_.Post(email, name);
      const IdentityAttestationData data = Verify(Posted(), Alice());
      EXPECT_EQ(data.email, email ? "alice@acme.example" : "");
      EXPECT_EQ(data.name, name ? "Dr alice" : "");
      EXPECT_EQ(data.iss, provider.Url());
      // The expiry is in whole seconds, so the clock is rounded down before the hour is added: a
      // token issued at 12:00:00.7 ends at 13:00:00.
      EXPECT_EQ(data.exp, std::chrono::floor<std::chrono::seconds>(clock.UTCnow()) + 1h);
      EXPECT_EQ(LastPost().attestation_exp().time(), ToUnixNanos(data.exp));
    }
  }
  // Four posts and four verifications have run by now, yet they share one lookup and one fetch of
  // the key set.
  EXPECT_EQ(server.LookedUpDomains().size(), 1);
  EXPECT_EQ(server.HttpRequests(provider.Url() + "/keys").size(), 1);

  // The signature as another client would check it.
  v1::IDPAttestationDataWoof covered;
  *covered.mutable_attestation() = Posted().attestation();
  covered.set_adn(kDomain);
  *covered.mutable_device_key() = Posted().device_key();
  // The hash is rebuilt here from attestation, adn and device key, without the library's own
  // signing class, so a change to what is signed shows up even if signing and verifying change
  // together.
  RequireSignature(Posted().device_key(), "Orvane-1-ClientOnly-Sig-IdentityAttestation",
                   woofSha256(covered), Posted().sig());
}

TEST_F(IdpManagerTest, TheProviderIsSparedOnlyIfTheServerHoldsThatChoiceForThisIdentity) {
  // The server is said to hold one kind only: email shared, name not shared.
  CachedIDPAttestationTypes cached;
  cached.Add(v1::EMAIL_T_NAME_F);
  EXPECT_EQ(cached.printf(), "[email:true,name:false]");
  // Tells by the provider's request count whether it was asked, and checks as well that the post
  // carries an attestation exactly when it was.
  const auto asks_provider = [&](bool email, bool name) {
    const size_t before = provider.SnapshotRequests();
    alice_.Post(email, name, cached);
    const bool asked = provider.SnapshotRequests() > before;
    EXPECT_EQ(LastPost().signed_attestation().serialized().empty(), !asked);
    return asked;
  };
  // The kind is cached, but no details are stored yet. This post stores them, which is why the
  // same call on the next line is spared the provider.
  EXPECT_TRUE(asks_provider(true, false)) << "nothing says whose the cached one is";
  EXPECT_FALSE(asks_provider(true, false));
  EXPECT_TRUE(asks_provider(false, true));

  // The stored details still match the options, so the cached path is taken; the mismatch shows
  // only in the server's answer to the post.
  server.SetEmail(alice_.uid, "archer@acme.example");
  EXPECT_THAT([&] { alice_.Post(true, false, cached); },
              ThrowsError(ErrorCode::kIdpOptionsMismatch, "unexpected email"));
  EXPECT_TRUE(alice_.client.app.HasLogged("Wak info error (on cached path)"));

  // Now the options differ from the stored details, so the provider is asked although the kind is
  // still marked as cached. Both tokens have to be replaced too, or the old ID token would be
  // refused for its email.
  EditOptions([](auto& options) { options.email = "archer@acme.example"; });
  const IdpUser renamed = provider.AddUser("archer@acme.example", "Dr Archer");
  alice_.manager().SetIdpAccessToken(renamed.access_token);
  alice_.manager().SetIdpIDToken(renamed.id_token);
  EXPECT_TRUE(asks_provider(true, false));
}

TEST_F(IdpManagerTest, AnAttestationHoldsOnlyForItsDeviceDomainAndAddress) {
  alice_.Post();
  const v1::SignedIDPAttestation genuine = Posted();
  const auto refused = [&](const v1::SignedIDPAttestation& attestation, const Subject& who,
                           int code, const std::string& reason) {
    EXPECT_THAT([&] { Verify(attestation, who); }, ThrowsError(code, reason));
  };
  const auto invalid = ErrorCode::kAttestationInvalid;

  // Each case changes one thing about the subject. Assigning Alice() anew first undoes the change
  // before it.
  Subject who = Alice();
  who.email = "bob@acme.example";
  refused(genuine, who, invalid, "email doesn't match");
  (who = Alice()).adn = "other.example";
  // The adn is part of what the device key signs, so another domain shows up as a bad signature.
  refused(genuine, who, invalid, "signature verification failed");
  (who = Alice()).idp_domain = "login.other.example";
  refused(genuine, who, ErrorCode::kIdpNotDelegated, "delegation");
  (who = Alice()).cloud_id = 2;
  // A delegation record names the domain of a cloud as well as the provider, so the same records
  // do not serve another cloud.
  refused(genuine, who, ErrorCode::kIdpNotDelegated, "delegation");

  // A thief may present it as it is, or sign the provider's token anew.
  (who = Alice()).key = std::make_shared<const DeviceKey>(DeviceKey::KeyGen(false));
  refused(genuine, who, ErrorCode::kGeneric, "invalid pub key");
  // The new signature fits the new key, but the snapshot inside the provider's token still names
  // Alice's device key, and that cannot be changed without the provider.
  refused(IdpManager::MakeSignedAttestation(*who.key, genuine.attestation(), FQDN(kDomain)), who,
          invalid, "unexpected public key in identity snapshot");

  v1::SignedIDPAttestation extended = genuine;
  // Only creates an empty submessage. Its mere presence has to break the signature, so that
  // nothing can be added unnoticed.
  extended.mutable_spare_fields();
  refused(extended, Alice(), invalid, "signature verification failed");
  (extended = genuine).set_spare_bytes("more");
  refused(extended, Alice(), invalid, "signature verification failed");

  // An ID token comes from the same provider but serves another purpose; the "typ" field is what
  // tells the two apart.
  v1::IDPAttestation other_purpose;
  other_purpose.set_jwt(alice_.login.id_token);
  refused(IdpManager::MakeSignedAttestation(*Alice().key, other_purpose, FQDN(kDomain)), Alice(),
          ErrorCode::kGeneric, "Unexpected \"typ\" field");

  // Kept for last: the attestation lives one hour, so any case after this would run into the
  // expiry.
  clock.Advance(25h);
  refused(genuine, Alice(), ErrorCode::kTransient, "attestation is expired");
}

TEST_F(IdpManagerTest, WrongClaimsAreNeverPosted) {
  // The issuer has to match in full, path included. The two long names mark the limit: 129
  // characters are too many, while 128 pass the length check and are refused only because the user
  // did not share the name.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"iss", "https://login.other.example", "invalid issuer"},
      {"iss", provider.Url() + "/tenant", "invalid issuer"},
      {"email", "bob@acme.example", "email doesn't match"},
      {"name", std::string(129, 'n'), "attestation value <name> is too long"},
      {"name", std::string(128, 'n'), "name unexpectedly present"},
  };
  for (const auto& [claim, value, reason] : cases) {
    provider.TamperWithClaims([&](Json::Value& claims) { claims[claim] = value; });
    EXPECT_THAT([&] { alice_.Post(true, false); },
                ThrowsError(ErrorCode::kAttestationInvalid, reason));
  }
  provider.TamperWithClaims([](Json::Value& claims) { claims.removeMember("email"); });
  EXPECT_THAT(Posting(), ThrowsError(ErrorCode::kAttestationInvalid, "email unexpectedly absent"));
  // Covers all the cases above: each was stopped by the client's own verification, before the
  // post.
  EXPECT_EQ(server.CallCount(kAttestation), 0);
}

TEST_F(IdpManagerTest, ASnapshotOfAnotherDeviceIsAskedForAgainFiveTimes) {
  // Counts the wrong answers still to come. With 1, the first request gets a snapshot of another
  // key and the second a correct one; below zero the answers stay correct.
  int wrong_answers = 1;
  provider.TamperWithClaims([&](Json::Value& claims) {
    if (wrong_answers-- > 0) claims["identity_snapshot"] = "0a030a0100";
  });
  alice_.Post();
  EXPECT_EQ(provider.SnapshotRequests(), 2);

  wrong_answers = 5;
  EXPECT_THAT(Posting(), ThrowsError(ErrorCode::kTransient, "Snapshot from idp does not match"));
  // Two requests from the first post and five from the second. The sixth answer of the second post
  // would have been right, but it is never asked for.
  EXPECT_EQ(provider.SnapshotRequests(), 7);
}

// Follows the order of the checks in ObtainAndPostAttestationDeviceKeyOnly: options, version,
// access token, ID token.
TEST_F(IdpManagerTest, OptionsAndTokensAreCheckedFirst) {
  EditOptions([](auto& options) { options.adn.clear(); });
  EXPECT_THAT(Posting(), ThrowsError(ErrorCode::kIdpOptionsMissing));
  EditOptions([](auto& options) { options.version = IDPProtocolVersion::V2; });
  EXPECT_THAT(Posting(), ThrowsError(ErrorCode::kGeneric, "Unsupported IDP protocol version: V2"));
  EditOptions([](auto&) {});

  alice_.manager().SetIdpAccessToken("");
  EXPECT_THAT(Posting(), ThrowsError(ErrorCode::kTransient, "access token is not set"));
  // Bob's token is genuine, so it verifies and its email can be compared with Alice's login. The
  // unreadable token further down cannot be compared and therefore does not stop the posting.
  alice_.ResetManager().SetIdpIDToken(provider.AddUser("bob@acme.example", "Bob").id_token);
  EXPECT_THAT(Posting(), ThrowsError(ErrorCode::kIdTokenInvalid, "Unexpected IDP email"));
  EXPECT_EQ(provider.SnapshotRequests(), 0);

  alice_.manager().SetIdpIDToken("not a token");
  EXPECT_NO_THROW(alice_.Post());
}

TEST_F(IdpManagerTest, TheProvidersRefusalAsksForANewSignIn) {
  alice_.manager().SetIdpAccessToken("stale");
  EXPECT_THAT(Posting(), ThrowsError(ErrorCode::kIdpAccessTokenInvalid,
                                     "HTTP status: 401; Failed to auth: error: invalid_token, "
                                     "error_description: expired"));
  // These five come from retries beneath obtainAttestation: its own loop repeats only on a key
  // mismatch and is left by the first exception.
  EXPECT_EQ(provider.SnapshotRequests(), 5);
}

TEST_F(IdpManagerTest, TheKeyServerMustKnowTheUserAsTheOptionsDo) {
  server.SetAccountDomain(kAccount, "");
  EXPECT_THAT(Posting(), ThrowsError(ErrorCode::kIdpOptionsMismatch, "empty adn"));
  server.SetAccountIDP(kAccount, "login.other.example");
  // The adn is still wrong here, but checkWakInfo compares the idp_domain first and reports that.
  EXPECT_THAT(Posting(), ThrowsError(ErrorCode::kIdpOptionsMismatch, "unexpected idp_domain"));
  // Details are stored only after the server's info has matched, so neither failed posting may
  // leave an entry behind.
  EXPECT_THAT(alice_.machine.secrets.entries(), IsEmpty());
}

TEST_F(IdpManagerTest, TheDomainMustDelegateByEitherKindOfLookup) {
  // The resolver is set on a new manager, so that no delegation cached by the old one answers in
  // place of the HTTPS lookup.
  const auto over_https = [&] {
    alice_.ResetManager().SetDoHResolverURL(URL(GetSettings()->doh_resolver_url));
  };
  over_https();
  alice_.Post();
  // A lookup over HTTPS does not pass through the key server, so the server must have seen none.
  EXPECT_THAT(server.LookedUpDomains(), IsEmpty());

  PublishTXTRecords(server, kDomain, {"v=wexaadn example.com=login.other.example"});
  over_https();
  EXPECT_THAT(Posting(), ThrowsError(ErrorCode::kIdpNotDelegated));
  // A new manager without a resolver URL goes back to the lookup through the key server and has to
  // reach the same verdict.
  alice_.ResetManager();
  EXPECT_THAT(Posting(), ThrowsError(ErrorCode::kIdpNotDelegated));
}

TEST_F(IdpManagerTest, AnOutageOfDnsStandsUntilTheUserNeedsTheRecord) {
  alice_.Post();
  alice_.ResetManager();
  // Five faults are used up by the attempts of the first verification. The second fails all the
  // same, which shows that it was given the cached failure: a new lookup would have succeeded.
  alice_.client.app.web.Inject(WebLink::Fault::kFail, kDomain, 5);
  for (int i = 0; i < 2; ++i) {
    EXPECT_THAT([&] { Verify(Posted(), Alice()); }, ThrowsError(ErrorCode::kDnsLookupFailed));
  }
  // The lookup that the host reports lost has reached the resolver: its retry must have an id of
  // its own, or a late answer to the first would pass for the retry's.
  const size_t before = server.LookUpRequestIDs().size();
  alice_.client.app.web.Inject(WebLink::Fault::kLoseAnswer, kDomain, 1);
  // Unlike a verification, this check looks the record up again despite the cached failure. It
  // makes two requests, the one whose answer is lost and its retry.
  alice_.manager().CheckCurrentUserDNSDelegation(alice_.client.Ctx());
  const std::vector<std::string> ids = server.LookUpRequestIDs();
  ASSERT_EQ(ids.size(), before + 2);
  EXPECT_NE(ids[before], ids[before + 1]);
  EXPECT_NO_THROW(Verify(Posted(), Alice()));
}

TEST_F(IdpManagerTest, AProviderWithWeakKeysOrPlainHttpIsRefused) {
  const auto fetch = [&] {
    return alice_.manager().FetchOpenIDConfiguration(alice_.client.Ctx(), FQDN(provider.Domain()));
  };
  const auto failed = ErrorCode::kOpenIdConfigurationFailed;
  for (const char* field : {"jwks_uri", "token_endpoint", "authorization_endpoint"}) {
    provider.TamperWithConfiguration(
        [&](Json::Value& configuration) { configuration[field] = "http://" + provider.Domain(); });
    EXPECT_THAT(fetch, ThrowsError(failed, StrCat(field, "\" field is not https")));
  }
  // Drops the alteration of the configuration, so that the key set is the only thing wrong from
  // here on.
  provider.TamperWithConfiguration({});
  // The genuine key is still in the set; one weak key beside it is enough to refuse the whole.
  provider.TamperWithKeySet([](auto& set) { set["keys"].append(TokenKey::Rsa(1024).Jwk()); });
  EXPECT_THAT(fetch, ThrowsError(failed, "key of size 1024 bits is too small for RSA"));

  provider.TamperWithKeySet([](auto& set) { set["keys"].append(TokenKey::Rsa(2048).Jwk()); });
  // One "too many requests" answer is logged and retried, so the fetch still succeeds.
  alice_.client.app.web.InjectAnswer(429, "", provider.Url() + "/keys");
  EXPECT_EQ(fetch().token_endpoint, provider.Url() + "/token");
  EXPECT_TRUE(alice_.client.app.HasLogged("TOO_MANY_REQUESTS"));
}

// A provider chooses the size of what it serves, and the manager keeps a provider's client for as
// long as it lives, for each of many providers. A key set padded with keys marked for encryption,
// which are never picked to verify, or a configuration with addresses of any length, is refused
// whole: what the manager holds afterwards is the same for a little padding or a lot.
TEST_F(IdpManagerTest, WhatAProviderServesIsKeptOnlyWhileItIsSmall) {
  Json::Value padding = TokenKey::Rsa(2048).Jwk();
  padding["use"] = "enc";
  // Each of the two lambdas first clears what the other altered, so that only one kind of padding
  // is served at a time. The size is captured by value because the provider calls back after the
  // lambda has returned.
  const auto padded = [&](size_t keys) {
    provider.TamperWithConfiguration({});
    provider.TamperWithKeySet([&padding, keys](Json::Value& set) {
      for (size_t i = 0; i < keys; ++i) set["keys"].append(padding);
    });
  };
  const auto long_address = [&](size_t bytes) {
    provider.TamperWithKeySet({});
    provider.TamperWithConfiguration([&, bytes](Json::Value& configuration) {
      configuration["token_endpoint"] = provider.Url() + "/" + std::string(bytes, 't');
    });
  };
  // Even the little size is over the limit, so both sizes are refused and differ only in how much
  // was served: 100 or 4000 keys, 102400 or 4194304 bytes of address.
  const struct {
    std::function<void(size_t)> serve;
    size_t little, lot;
    std::string complaint;
  } cases[] = {
      {padded, 100, 4000, "keys"},
      {long_address, 100 << 10, 4 << 20, "configuration of"},
  };
  const auto fetch = [&] {
    return alice_.manager().FetchOpenIDConfiguration(alice_.client.Ctx(), FQDN(provider.Domain()));
  };
  for (const auto& [serve, little, lot, complaint] : cases) {
    SCOPED_TRACE(complaint);
    const auto held_after = [&](size_t size) {
      serve(size);
      alice_.ResetManager();
      const size_t before = SettledHeapBytes();
      EXPECT_THAT(fetch, ThrowsError(ErrorCode::kOpenIdConfigurationFailed, complaint)) << size;
      const size_t after = SettledHeapBytes();
      // The sizes are unsigned. If the heap shrank, say from 500 to 400 bytes, taking the smaller
      // as the base gives 0 instead of a huge number.
      return after - std::min(before, after);
    };
    const size_t few = held_after(little);
    const size_t many = held_after(lot);
    // The margin of one MiB absorbs unrelated changes of the heap, yet is well below the 4 MiB
    // address, which would show if it were kept.
    EXPECT_LT(many, few + kMiB) << few << " bytes held after " << little << ", " << many
                                << " after " << lot;
  }
  // The genuine key and 31 more fill a set.
  padded(31);
  alice_.ResetManager();
  EXPECT_EQ(fetch().token_endpoint, provider.Url() + "/token");
  padded(32);
  alice_.ResetManager();
  EXPECT_THAT(fetch, ThrowsError(ErrorCode::kOpenIdConfigurationFailed, "33 keys"));
}

// A resolver refuses five times, with a body that repeats the domain that was asked for. The
// delegation cache keeps that refusal for every later verification of the domain's users: it keeps
// and hands on an excerpt, masked, the same for a large body as for a small one.
TEST_F(IdpManagerTest, AResolversLongRefusalCostsEachLaterVerificationAnExcerpt) {
  alice_.Post();
  std::vector<size_t> carried;
  // Bodies of 262144 and 2097152 bytes once unpacked. Sent as gzip, the repeated text is far
  // smaller on the wire, so the bound has to hold for the unpacked body.
  for (const size_t size : {size_t{256} << 10, size_t{2} << 20}) {
    std::string body;
    while (body.size() < size) body += std::string(kDomain) + " ";
    ServeResolverAnswer(server, kDomain,
                        {.status = 503,
                         .body = ToString(gzipDeflate(body)),
                         .headers = {{"Content-Encoding", "gzip"}}});
    alice_.ResetManager().SetDoHResolverURL(URL(GetSettings()->doh_resolver_url));
    // The first verification does the lookup, the other two are answered from the cache, and each
    // must carry the same short, masked message.
    for (int verification = 0; verification < 3; ++verification) {
      try {
        Verify(Posted(), Alice());
        ADD_FAILURE() << "verified without a delegation";
      } catch (const ClientException& error) {
        EXPECT_EQ(error.get_error_code(), ErrorCode::kDnsLookupFailed);
        EXPECT_THAT(error.get_error_msg(), Not(HasSubstr(kDomain)));
        EXPECT_THAT(error.get_error_msg(), HasSubstr("*****"));
        carried.push_back(error.get_error_msg().size());
      }
    }
  }
  // Six sizes in all, three for each body. One fixed bound for both shows that the message does
  // not grow with the body.
  for (const size_t size : carried) EXPECT_LT(size, 2048u);
}

// Whoever answers the lookup of an account's domain chooses how many delegations it holds, and the
// manager keeps them for every later verification of the domain's users. A domain delegates to a
// few providers: one with more is refused, and what the manager keeps of it does not grow with
// them.
TEST_F(IdpManagerTest, ADomainWithMoreThanAFewDelegationsIsRefused) {
  alice_.Post();
  // Publishes one record more than the number given, since the genuine provider comes first. The
  // reset makes the next verification look the domain up anew.
  const auto delegating_to = [&](size_t others) {
    std::vector<std::string> records = {"v=wexaadn " + GetSettings()->commercial_cloud_domain +
                                        "=" + provider.Domain()};
    for (size_t i = 0; i < others; ++i) {
      records.push_back(
          StrCat("v=wexaadn ", GetSettings()->commercial_cloud_domain, "=idp", i, ".example"));
    }
    PublishTXTRecords(server, kDomain, records);
    alice_.ResetManager();
  };
  const auto held_after = [&](size_t others) {
    delegating_to(others);
    const size_t before = SettledHeapBytes();
    EXPECT_THAT([&] { Verify(Posted(), Alice()); },
                ThrowsError(ErrorCode::kDnsLookupFailed, "more than 16 delegations"));
    const size_t after = SettledHeapBytes();
    return after - std::min(before, after);
  };
  const size_t few = held_after(100);
  const size_t many = held_after(20000);
  EXPECT_LT(many, few + kMiB) << few << " bytes held for 100, " << many << " for 20000";

  // Fifteen others and the genuine provider make 16, the most that is accepted.
  delegating_to(15);
  EXPECT_EQ(Verify(Posted(), Alice()).iss, provider.Url());
}

// The provider's answer to an attempt that the host reported lost may still come: the retry has
// an id of its own, so that the late answer cannot pass for the retry's.
TEST_F(IdpManagerTest, ARetriedRequestToTheProviderHasAnIdOfItsOwn) {
  // Only the answer is lost, not the request, so the provider sees both the first attempt and the
  // retry.
  alice_.client.app.web.Inject(WebLink::Fault::kLoseAnswer, provider.Url() + "/keys");
  alice_.manager().FetchOpenIDConfiguration(alice_.client.Ctx(), FQDN(provider.Domain()));
  const std::vector<HttpRequest> keys = server.HttpRequests(provider.Url() + "/keys");
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_NE(keys[0].req_id(), keys[1].req_id());
}

TEST_F(IdpManagerTest, AProviderThatIsDownIsNotNamed) {
  // The transport error repeats the whole URL, as a host's network may do. The domain has to be
  // masked in the exception, and TearDown checks the log for it.
  server.AddSite(provider.Url() + "/.well-known", [](const HttpRequest& request) {
    return HttpAnswer{.transport_error = "cannot reach " + request.url()};
  });
  EXPECT_THAT(Posting(),
              ThrowsError(ErrorCode::kOpenIdConfigurationFailed, "cannot reach https://*****/"));
}

TEST_F(IdpManagerTest, OnlyTheUsersOwnProviderIsGivenTheAccessToken) {
  const IdentityProvider foreign(server, {.domain = "tenant.idp.example", .clock = &clock});
  // Builds the client directly, without the delegation check that a posting makes first, so the
  // refusal below comes from the client itself.
  const auto attestation_from = [&](const IdentityProvider& from) {
    const ContextPtr ctx = alice_.client.Ctx();
    const auto client = alice_.manager().MakeIDPClient(ctx, FQDN(from.Domain()));
    return client->VerifyAttestation(
        ctx, client->GetAttestation(ctx, alice_.login.access_token, false, true));
  };
  alice_.Post();
  EXPECT_EQ(attestation_from(provider)["name"], "Dr alice");
  EXPECT_THAT([&] { attestation_from(foreign); },
              ThrowsError(ErrorCode::kGeneric, "snapshot URL is not set"));

  // A domain one label below idp.example is reduced to a type. The bare domain, one two labels
  // below it and one under another parent are returned unchanged.
  EXPECT_NE(IdpManager::GetIdpTypeFromDomain(FQDN(foreign.Domain())), foreign.Domain());
  for (const char* domain : {"idp.example", "a.b.idp.example", "tenant.other.example"}) {
    EXPECT_EQ(IdpManager::GetIdpTypeFromDomain(FQDN(domain)), domain);
  }
}

TEST_F(IdpManagerTest, ACancelledFetchPoisonsNoCache) {
  // Supplies the attestation that is verified after each cancelled posting.
  alice_.Post();
  WebLink& web = alice_.client.app.web;
  // The three fetches a posting depends on: the domain's delegation, the provider's configuration
  // and its key set. A new manager in each round makes sure that the fetch in question really
  // takes place.
  for (const std::string& target :
       {std::string(kDomain), provider.Url() + "/.well-known", provider.Url() + "/keys"}) {
    IdpManager& manager = alice_.ResetManager();
    const ContextPtr ctx = alice_.client.Ctx();
    const size_t held = web.held();
    web.Inject(WebLink::Fault::kHoldRequest, target);
    Job posting([&] {
      manager.ObtainAndPostAttestationDeviceKeyOnly(ctx, alice_.seat, alice_.sharing_key, true,
                                                    true, {}, nullptr);
    });
    // Waits until the request is held, so that the cancellation arrives in the middle of the fetch
    // and not before it.
    PumpUntil([&] { return web.held() > held; });
    ctx->Cancel();
    EXPECT_THROW(posting.Get(), ContextCanceledException) << target;
    // Needs the same record, configuration and keys. Had the cancellation been cached as their
    // result, this would fail.
    EXPECT_NO_THROW(Verify(Posted(), Alice())) << target;
  }
}

// As when the main thread is itself waiting for the posting to end.
TEST_F(IdpManagerTest, APostingDoesNotWaitForEverForTheMainThread) {
  const ContextPtr ctx = alice_.client.Ctx();
  Event posted;
  // Runs as the key server answers the post. Draining is switched off no earlier because the
  // posting has already needed the host to read the stored details; what is left is writing them.
  server.Tamper<v1::PostIDPAttestationResponse>(kAttestation, [&](auto&) {
    alice_.client.manager->SetImmediateDrain(false);
    posted.Set();
  });
  auto posting = std::async(std::launch::async, [&] {
    alice_.manager().ObtainAndPostAttestationDeviceKeyOnly(ctx, alice_.seat, alice_.sharing_key,
                                                           true, true, {}, nullptr);
  });
  posted.Await();
  // The posting is now waiting for its write to the secret store. Cancelling the context has to
  // end that wait, since nothing else here will.
  EXPECT_EQ(posting.wait_for(200ms), std::future_status::timeout);
  ctx->Cancel();
  EXPECT_THROW(Await(std::move(posting)), ContextCanceledException);
}

}  // namespace
}  // namespace orvane::test
