#pragma once

#include <memory>
#include <string>

#include "idp/idp_manager.h"
#include "testing/client/client.h"
#include "testing/idp/identity_provider.h"
#include "testing/runtime/fake_clock.h"

namespace orvane::test {

// An account whose domain delegates to an identity provider.
struct Organisation {
  static constexpr char kAccount[] = "acme";
  static constexpr char kDomain[] = "acme.example";

  Organisation() {
    server.AddUser({.uid = UserID("founder"), .account_id = kAccount});
    provider.Serve(kAccount, kDomain);
  }

  FakeClock clock;
  KeyServer server{{.clock = &clock}};
  IdentityProvider provider{server, {.clock = &clock}};
};

// One of its users, below the entry objects: signed in to the key server and the provider, with a
// device key and a seat in a meeting.
struct Employee {
  Employee(Organisation& organisation, const std::string& name)
      : uid(name),
        seat{.muid = {ToBytes("seat of " + name)}, .hwid = name},
        sharing_key(organisation.server.IdentitySharingKey(uid, seat.muid.toString())),
        login(organisation.provider.AddUser(name + "@" + Organisation::kDomain, "Dr " + name)),
        client(organisation.server, machine,
               {.uid = uid,
                .token = organisation.server.AddUser(
                    {.uid = uid, .email = login.email, .account_id = Organisation::kAccount}),
                .auth = {.identity_attestation =
                             organisation.provider.OptionsFor(login, Organisation::kDomain)},
                .clock = &organisation.clock}),
        proxy(ProxyAddress(organisation.server)) {
    client.PostNewDeviceKey();
    ResetManager();
  }

  // A manager with the user's tokens and empty caches.
  IdpManager& ResetManager() {
    const auto manager = std::make_shared<IdpManager>(&client.gctx, client.curly, proxy);
    manager->SetIdpAccessToken(login.access_token);
    manager->SetIdpIDToken(login.id_token);
    client.gctx.setIdpManager(manager);
    return *manager;
  }

  IIdpManager& manager() const { return *client.gctx.GetIdpManager(); }

  void Post(bool email = true, bool name = true, const CachedIDPAttestationTypes& cached = {}) {
    manager().ObtainAndPostAttestationDeviceKeyOnly(client.Ctx(), seat, sharing_key, email, name,
                                                    cached, nullptr);
  }

  const UserID uid;
  const MeetingParticipant seat;
  const std::string sharing_key;
  const IdpUser login;
  Machine machine;
  Client client;
  const std::string proxy;
};

}  // namespace orvane::test
