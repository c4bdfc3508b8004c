/*
 * Turns the payloads of the mail service's answers and notices into short texts for the log, with
 * one free function per kind of payload. Those for lists give a formatter to one shared template,
 * which applies it to each element in order and joins the texts. They keep no state, so they need
 * no order of calls.
 */
#include "mail/service/tasks.h"

#include "core/base64.h"
#include "platform/ovtls/str.h"

namespace orvane::wmail::describe {
namespace {

template <typename Item>
std::string Joined(const std::vector<Item>& items, std::string_view separator, auto describe) {
  std::vector<std::string> texts;
  texts.reserve(items.size());
  for (const Item& item : items) texts.push_back(describe(item));
  return ovtls::str::join(texts, separator);
}

}  // namespace

std::string Manifest(const std::string& manifest) { return StrCat(manifest.size(), " bytes"); }

std::string Ciphertext(const std::string& ciphertext) { return base64::encode_url(ciphertext); }

std::string Session(uint64_t session_id) { return StrCat("sessionId=", session_id); }

std::string Identity(const EmailIdentityResponse& identity) {
  return StrCat(identity.email_address, ": ", identity.status,
                "; sigchain_fingerprints.size()=", identity.sigchain_fingerprints.size());
}

std::string Identities(const std::vector<EmailIdentityResponse>& identities) {
  return Joined(identities, "", Identity);
}

// Each text brings its own trailing comma and space, hence the empty separator: a lone success
// gives "[ErrorOrResult<success>, ]". A success shows nothing of the decrypted metadata.
std::string Outcomes(const std::vector<ErrorOrResult<MetadataDecryptionResponse>>& outcomes) {
  const auto item = [](const ErrorOrResult<MetadataDecryptionResponse>& outcome) {
    return outcome.IsError() ? "ErrorOrResult<error>: " + outcome.GetError().printf() + ", "
                             : "ErrorOrResult<success>, ";
  };
  return "[" + Joined(outcomes, "", item) + "]";
}

std::string Changes(const std::vector<FingerprintChange>& changes) {
  const auto item = [](const FingerprintChange& change) { return change.email; };
  return "[" + Joined(changes, ",", item) + "]";
}

// Two devices come out as "[[type] name,[type] name]", the inner brackets holding the device type.
std::string Approvers(const NeedDeviceApprovalResponse& approvers) {
  const auto item = [](const BasicUserDeviceInfo& device) {
    return StrCat("[", device.device_type, "] ", device.name);
  };
  return "[" + Joined(approvers, ",", item) + "]";
}

}  // namespace orvane::wmail::describe
