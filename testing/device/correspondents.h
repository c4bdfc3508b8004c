#pragma once

#include <memory>
#include <string>

#include "mail/finder/entity_info_cache.h"
#include "mail/finder/sigchain_email_key_finder.h"
#include "testing/device/colleagues.h"

namespace orvane::test {

// Colleagues who look up each other's mail keys. For tests that link the mail library.
struct Correspondents : Colleagues {
  Correspondents() = default;
  explicit Correspondents(FakeClock::Mode mode) : Colleagues(mode) {}

  static constexpr char kLookupPath[] = "entityInfoViaEmailBatch";

  // Gives the device an entity-info cache and a key finder.
  static wmail::SigchainEmailKeyFinder& InstallFinder(TestDevice& device) {
    GlobalContext* const gctx = device.gctx();
    const auto finder = std::make_shared<wmail::SigchainEmailKeyFinder>(gctx);
    gctx->setEntityInfoCache(std::make_shared<wmail::EntityInfoCache>(gctx));
    gctx->setEmailKeyFinder(finder);
    return *finder;
  }

  static NormalizedWmailAddress At(const std::string& name) {
    return NormalizedWmailAddress(name + "@example.com");
  }

  // The entities of `name`@example.com, as Alice finds them now.
  std::vector<wmail::EmailEntity> Find(const std::string& name) {
    return finder.GetEntityFromEmail(laptop.Ctx(), At(name), KeyFindOptions().SetForceLatest());
  }

  // Lets `edit` change the server's answer about that address. Replaces an earlier lie.
  void LieAbout(const std::string& name,
                const std::function<void(v1::EntityInfoBatchResult&)>& edit) {
    server.Tamper<v1::GetEntityInfoViaEmailBatchResponse>(kLookupPath, [=](auto& response) {
      const auto result = response.mutable_results()->find(At(name).str());
      if (result != response.mutable_results()->end()) edit(result->second);
    });
  }

  void RotateBobsKey() {
    bob_chain.RotatePUK(bob_desktop);
    server.Import(bob_chain);
  }

  wmail::SigchainEmailKeyFinder& finder = InstallFinder(laptop);  // Alice's.
};

}  // namespace orvane::test
