// An OpenID identity provider in process, and the DNS records that delegate to it. It lives on the
// key server's web, and can be reached only through that server's proxy, by a device that it knows.
//
//   server.AddUser({.uid = alice, .email = "alice@acme.example", .account_id = "acme"});
//   IdentityProvider provider(server);
//   provider.Serve("acme", "acme.example");
//   const IdpUser user = provider.AddUser("alice@acme.example", "Alice Archer");
//   // Sign in with options.identity_attestation = provider.OptionsFor(user, "acme.example"), and
//   // share with user.access_token and user.id_token.

#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "orvane/options.h"
#include "testing/idp/token_key.h"
#include "testing/keyserver/key_server.h"

namespace orvane::test {

// The address at which the library expects the proxy of `server`.
std::string ProxyAddress(const KeyServer& server);

// Has both the host's resolver and the settings' DNS-over-HTTPS resolver find these records.
void PublishTXTRecords(KeyServer& server, const std::string& domain,
                       const std::vector<std::string>& records);
// Has the settings' DNS-over-HTTPS resolver give this answer, whatever it is, for `domain`.
void ServeResolverAnswer(KeyServer& server, const std::string& domain, const HttpAnswer& answer);

// Someone who has signed in to the provider.
struct IdpUser {
  std::string email;
  std::string name;
  std::string access_token;
  std::string id_token;
};

struct IdentityProviderOptions {
  std::string domain = "login.provider.example";
  const IClock* clock = g_systemClock;  // Borrowed. Dates the tokens, which last an hour.
};

// Thread-safe. The server must outlive it.
class IdentityProvider {
 public:
  using Edit = std::function<void(Json::Value&)>;

  static constexpr char kSnapshotPath[] = "/api/snapshot";

  explicit IdentityProvider(KeyServer& server, IdentityProviderOptions options = {});
  ~IdentityProvider();

  const std::string& Domain() const { return options_.domain; }
  std::string Url() const { return "https://" + Domain(); }

  // Makes this the provider of an account that the key server knows, whose domain is `adn`: in the
  // account's chain, and in that domain's TXT records.
  void Serve(const std::string& account_id, const std::string& adn);
  IdpUser AddUser(const std::string& email, const std::string& name);
  IdentityAttestationOptions OptionsFor(const IdpUser& user, const std::string& adn) const;

  size_t SnapshotRequests() const;

  // Each changes what is served from now on, before it is signed. An empty one ends that.
  void TamperWithConfiguration(Edit edit) { set(edit_configuration_, std::move(edit)); }
  void TamperWithKeySet(Edit edit) { set(edit_key_set_, std::move(edit)); }
  void TamperWithClaims(Edit edit) { set(edit_claims_, std::move(edit)); }
  // Serves this text as it stands in place of the configuration, or of the key set; an empty one
  // ends that.
  void ServeConfigurationText(std::optional<std::string> text);
  void ServeKeySetText(std::optional<std::string> text);
  // The key set as it is served untouched.
  std::string KeySetText() const;

 private:
  void set(Edit& slot, Edit edit);
  HttpAnswer answer(const HttpRequest& request);
  HttpAnswer attest(const HttpRequest& request);
  Json::Value configuration() const;
  Json::Value keySet() const;
  Json::Value basicClaims() const;
  std::string sign(const std::string& type, const Json::Value& claims) const;

  KeyServer& server_;
  const IdentityProviderOptions options_;
  const TokenKey key_ = TokenKey::Ec();

  std::mutex mutex_;                              // Taken under the server's lock, never before it.
  std::map<std::string, IdpUser> users_;          // By authorization header.
  std::map<std::string, std::string> snapshots_;  // The latest of each address, in hex.
  Edit edit_configuration_;
  Edit edit_key_set_;
  Edit edit_claims_;
  std::optional<std::string> configuration_text_;
  std::optional<std::string> key_set_text_;
};

}  // namespace orvane::test
