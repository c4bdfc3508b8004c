/*
 * Gives mail tests one key server and one clock, shared by all their devices. A MailDevice enrols
 * and starts mail while it is being constructed, so a test can use it at once, unless it still
 * awaits approval. The fixture makes Alice first; NewUser and NewPhoneOf add devices beside her,
 * and Send and Edited supply mail, intact or altered, for them to open.
 */
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/proto_util.h"
#include "mail/service/wmail.h"
#include "proto/email_crypto/mail_manifest.pb.h"
#include "testing/mail/mail_client.h"
#include "testing/runtime/errors.h"
#include "testing/runtime/fake_clock.h"

namespace orvane::test {

// An enrolled device on which the mail application has signed in.
class MailDevice : public ServiceClient {
 public:
  MailDevice(KeyServer& server, const UserID& uid, const ServiceClientOptions& options)
      : ServiceClient(server, uid, options) {
    Enroll();
    mail.Start();
  }

  // For what no host can do.
  wmail::Wmail& internals() const { return static_cast<wmail::Wmail&>(mail.service()); }
  template <typename Function>
  auto OnWorkerWithContext(const Function& function) const {
    // The clone is made on the calling thread; the function then runs on a worker with that clone
    // and the device's own GlobalContext.
    const ContextPtr ctx = internals().mainThreadCtx()->CloneToWorker();
    return OnWorker([&] { return function(ctx, *internals().GCtx()); });
  }

  MailClient mail{*this};
};

class MailFixture : public ::testing::Test {
 protected:
  using Transport = email_crypto::ManifestCiphertextTransport;

  static constexpr char kAlice[] = "alice@example.com";
  static constexpr char kBob[] = "bob@example.com";
  static constexpr char kCarol[] = "carol@example.com";
  static constexpr char kDesk[] = "desk@example.com";
  static constexpr char kOutsider[] = "someone@example.net";

  MailDevice NewUser(const std::string& name, bool pq = true) {
    server.AddUser({.uid = UserID(name), .email = name + "@example.com", .account_id = "acme"});
    return MailDevice(server, UserID(name),
                      {.name = name + "'s laptop", .pq = pq, .clock = &clock});
  }

  // It waits for approval.
  MailDevice NewPhoneOf(const MailDevice& laptop) {
    return MailDevice(server, laptop.uid,
                      {.name = "phone", .type = DeviceType::PHONE, .clock = &clock});
  }

  // The recipient's copy.
  static Mail Send(MailDevice& sender, const std::string& recipient,
                   const std::string& body = "Hello") {
    return Deliver(Require(sender.mail.Compose({.to = {recipient}, .pieces = {body}})), recipient);
  }

  // Takes the mail by value, so the caller's copy stays intact. Only the manifest is rewritten,
  // and one that does not parse throws before the edit runs.
  static Mail Edited(Mail mail, const std::function<void(Transport&)>& edit) {
    auto transport = ParseProtoOrThrow<Transport>(mail.manifest);
    edit(transport);
    mail.manifest = protoSerializeToString(transport);
    return mail;
  }

  // Frozen, so that no periodic task runs and no cache ages.
  FakeClock clock;
  KeyServer server{{.clock = &clock}};
  // Must follow the clock and the server: members initialize in order of declaration, and NewUser
  // uses both.
  MailDevice alice = NewUser("alice");
};

}  // namespace orvane::test
