// What stands behind an address, and how to reach a user.

#include "orvane/mail_types.h"
#include "proto/orvaned/v1/account_admin.pb.h"
#include "proto/orvaned/v1/lookup.pb.h"
#include "testing/keyserver/records.h"

namespace orvane::test {
namespace {

constexpr int kMaxAddressesPerBatch = 200;

v1::GetUserContactInfoResponse ContactInfo(const Records& records, const UserSpec& user) {
  v1::GetUserContactInfoResponse info;
  if (!user.email.empty()) info.add_emails()->set_email(user.email);
  for (const std::string& number : user.phone_numbers) info.add_phone_numbers()->set_number(number);
  if (!user.extension_id.empty()) {
    info.mutable_extension_id()->set_id(user.extension_id);
    info.mutable_extension_number()->set_number(user.extension_number);
  }
  if (!user.account_id.empty()) {
    info.mutable_account_id()->set_id(user.account_id);
    info.mutable_adn()->set_adn(records.accounts.at(user.account_id).chain.state.get_adn());
  }
  return info;
}

v1::DelegateInfo DelegateInfo(const UserSpec& user) {
  v1::DelegateInfo info;
  info.set_name(user.email);
  info.mutable_user_id()->set_uid(user.uid.str());
  info.mutable_account_id()->set_id(user.account_id);
  return info;
}

}  // namespace

void KeyServer::addLookupEndpoints() {
  AddEndpoint<v1::GetUserContactInfoRequest>(
      "GET", "2.0", "userContactInfo",
      [this](const ApiCall&, const v1::GetUserContactInfoRequest& request) {
        const UserID uid(request.uid().uid());
        RequireTokenFor(request.access_token().token(), uid);
        return ContactInfo(*records_, User(uid));
      });

  AddEndpoint<v1::GetEntityInfoViaEmailBatchRequest>(
      "GET", "2.0", "entityInfoViaEmailBatch",
      [this](const ApiCall&, const v1::GetEntityInfoViaEmailBatchRequest& request) {
        RequireToken(request.auth_token().token());
        if (request.emails().empty() || request.emails_size() > kMaxAddressesPerBatch) {
          throw ApiError::BadRequest("a batch has 1 to 200 addresses");
        }
        v1::GetEntityInfoViaEmailBatchResponse response;
        for (const std::string& address : request.emails()) {
          *(*response.mutable_results())[address].mutable_response() =
              entityInfo(Normalized(address));
        }
        return response;
      });
}

v1::GetUserInfoViaEmailResponse KeyServer::entityInfo(const std::string& address) const {
  v1::GetUserInfoViaEmailResponse info;
  info.set_email(address);
  auto type = wmail::EntityType::EXTERNAL;
  if (const UserRecord* owner = records_->FindAddressOwner(address)) {
    type = wmail::EntityType::E2E_USER;
    info.mutable_uid()->set_uid(owner->profile.uid.str());
    info.mutable_account_id()->set_id(owner->profile.account_id);
  } else if (records_->virtual_mailboxes.contains(address)) {
    type = wmail::EntityType::VIRTUAL_USER;
    for (const UserID& delegate : records_->virtual_mailboxes.at(address)) {
      *info.add_delegates() = DelegateInfo(User(delegate));
    }
  } else if (records_->plaintext_groups.contains(address)) {
    type = wmail::EntityType::PLAINTEXT_GROUP;
  }
  info.set_entity_type(static_cast<uint32_t>(type));
  return info;
}

void KeyServer::AddVirtualMailbox(const std::string& address,
                                  const std::vector<UserID>& delegates) {
  const auto held = lock();
  records_->virtual_mailboxes[Normalized(address)] = delegates;
}

void KeyServer::AddPlaintextGroup(const std::string& address) {
  const auto held = lock();
  records_->plaintext_groups.insert(Normalized(address));
}

}  // namespace orvane::test
