// The values that differ from one deployment to the next. The defaults use reserved example
// domains: a host that talks to a real key server fills them in before its first Init.

#pragma once

#include <memory>
#include <string>
#include <vector>

namespace orvane {

struct Settings {
  // A key server whose address contains one of these belongs to the government cloud.
  std::vector<std::string> gov_domains = {"gov.example", "mil.example"};

  // A key server whose host name ends with one of these is a development server. Its secrets and
  // its database are kept apart from those of production.
  std::vector<std::string> dev_domains = {"dev.example"};

  // Turns that test around: every key server is a development server unless its address contains
  // one of `production_domains`.
  bool is_sdk_gov_special = false;
  std::vector<std::string> production_domains = {"example.com", "gov.example", "mil.example"};

  // A virtual-desktop deployment, where media is handled in another process. Meeting keys are then
  // handed to the host as they are, not obfuscated under a key of this process.
  bool is_vdi = false;

  // The root certificates, as one PEM text, that the key server's signing keys must lead to. Empty
  // selects the public roots that the library was built with.
  std::string trust_anchors_pem;

  // The names that a certificate may carry to vouch for the key server's signing keys.
  std::vector<std::string> server_key_cert_names = {"keys.example.com"};
  std::vector<std::string> gov_server_key_cert_names = {"keys.gov.example"};
  std::vector<std::string> dev_server_key_cert_names = {"keys.dev.example"};

  // The DNS-over-HTTPS JSON endpoint for users whose options name none.
  std::string doh_resolver_url = "https://dns.example/dns-query";

  // The name by which an account's delegation record refers to the commercial cloud.
  std::string commercial_cloud_domain = "example.com";

  // The two-label domain of the hosted identity service. An identity provider directly below it is
  // reported by the service's name and not by its own domain.
  std::string hosted_idp_domain = "idp.example";

  // The addresses of the mail system's own entities. They are bound into ciphertexts, so all
  // clients and servers of a deployment must agree on them.
  std::string csms_entity_email = "csms@example.com";
  std::string csms_service_entity_email = "csms@service.example.com";
  std::string server_dh_entity_email = "server-dh@example.com";
};

// Replaces the settings of the process. May be called from any thread, but components that have
// already read a value keep it.
void SetSettings(Settings settings);

// The current settings. Never null; a later SetSettings does not change the snapshot.
std::shared_ptr<const Settings> GetSettings();

}  // namespace orvane
