// Posted device keys, and the key-wrapping keys that come with them.

#include "crypto/labels.h"
#include "crypto/woof_hasher.h"
#include "proto/orvaned/v1/auth.pb.h"
#include "proto/orvaned/v1/device_key_post.pb.h"
#include "testing/keyserver/records.h"

namespace orvane::test {
namespace {

constexpr size_t kKeyWrappingKeySize = 32;

bool IsGuest(const v1::PostDeviceKeyRequest& request) {
  return request.is_anonymous() || request.is_ephemeral();
}

// Rebuilds the message that the device signed. It must hold exactly the fields that the client
// hashed: one more or one fewer here would refuse every post.
Hash32 SignedHash(const v1::PostDeviceKeyRequest& request) {
  v1::PostDeviceKeyWOOF described;
  *described.mutable_uid() = request.uid();
  *described.mutable_device_id() = request.device_id();
  *described.mutable_client_time() = request.client_time();
  *described.mutable_device_key() = request.device_key();
  return woofSha256(described);
}

// Gives null for an unknown user and an unknown device alike. The pointer leads into the records,
// so it lasts only until the user's devices are erased.
const PostedDeviceKey* FindDevice(const Records& records, const UserID& uid,
                                  const std::string& device_id) {
  const auto devices = records.devices.find(uid);
  if (devices == records.devices.end()) return nullptr;
  const auto device = devices->second.find(device_id);
  return device == devices->second.end() ? nullptr : &device->second;
}

}  // namespace

void KeyServer::addDeviceKeyEndpoints() {
  AddEndpoint<v1::PostDeviceKeyRequest>(
      "POST", "1.0", "deviceKey", [this](const ApiCall&, const v1::PostDeviceKeyRequest& request) {
        // Enrolment has to come first. The check below accepts an administrator's token only for a
        // user who is already in the records under the same account, and would refuse a new escrow
        // administrator.
        if (request.is_escrow_admin()) {
          enrollEscrowAdmin(UserID(request.uid().uid()), request.access_token().token());
        }
        // Checking before storing means that a refused post leaves the stored devices and keys as
        // they were.
        checkDeviceKeyPost(request);
        storeDeviceKey(request);
        return v1::PostDeviceKeyResponse();
      });

  AddEndpoint<v1::GetKeyWrappingKeyRequest>(
      "GET", "1.0", "kwk", [this](const ApiCall&, const v1::GetKeyWrappingKeyRequest& request) {
        const UserID uid(request.uid().uid());
        const PostedDeviceKey* device = FindDevice(*records_, uid, request.device_id().device_id());
        // The device is looked up before the token is checked, because its record tells whether it
        // was posted by a guest, who needs no token.
        if (!device) throw ApiError{404, OrvanedErrorCode::kNotFound, "no key-wrapping key"};
        if (!device->is_guest) RequireTokenFor(request.access_token().token(), uid);
        v1::GetKeyWrappingKeyResponse response;
        response.mutable_kwk()->set_key(device->kwk);
        return response;
      });
}

// An escrow administrator is a virtual user, whom an account's administrator brings into being by
// posting a device key for them.
void KeyServer::enrollEscrowAdmin(const UserID& uid, const std::string& token) {
  // A user who exists already is left alone, and the bearer's right to act for them is judged
  // later by checkDeviceKeyPost.
  if (records_->FindUser(uid)) return;
  const UserSpec bearer = User(RequireToken(token));
  if (!bearer.is_account_admin) throw ApiError::Denied("not an administrator of an account");
  // The new user joins the bearer's account, which is what lets the bearer's token pass for them
  // from here on.
  AddUser({.uid = uid, .account_id = bearer.account_id});
}

void KeyServer::checkDeviceKeyPost(const v1::PostDeviceKeyRequest& request) {
  if (!IsGuest(request)) {
    RequireTokenFor(request.access_token().token(), UserID(request.uid().uid()));
  }
  if (request.kwk().key().size() != kKeyWrappingKeySize) {
    throw ApiError::BadRequest("malformed key-wrapping key");
  }
  if (request.device_id().device_id().empty()) throw ApiError::BadRequest("no device id");
  // The signature is made with the key being posted, so it shows that the poster holds the private
  // half before storeDeviceKey ties that key to the user.
  RequireSignature(request.device_key(), labels::kSigPostDeviceKey, SignedHash(request),
                   request.sig());
}

void KeyServer::storeDeviceKey(const v1::PostDeviceKeyRequest& request) {
  const UserID uid(request.uid().uid());
  // Posting again under the same device id replaces the key-wrapping key and the guest mark. An
  // earlier signing key of that device stays among the owners, so requests signed with it are
  // still recognised.
  records_->devices[uid][request.device_id().device_id()] = {request.kwk().key(), IsGuest(request)};
  records_->device_key_owners[request.device_key().key()] = uid;
}

std::optional<std::string> KeyServer::KeyWrappingKey(const UserID& uid,
                                                     const std::string& device_id) const {
  const auto held = lock();
  const PostedDeviceKey* device = FindDevice(*records_, uid, device_id);
  return device ? std::optional(device->kwk) : std::nullopt;
}

void KeyServer::ForgetKeyWrappingKeys(const UserID& uid) {
  const auto held = lock();
  // Only the key-wrapping keys go. The owners of the signing keys are kept, so IsKnownDevice still
  // accepts the user's devices.
  records_->devices.erase(uid);
}

}  // namespace orvane::test
