// The OpenID configuration that an identity provider serves, as a device loads it through the key
// server's proxy before it trusts the provider's keys and endpoints.

#include "core/json.h"
#include "fuzz/target.h"
#include "platform/ovtls/str.h"
#include "testing/idp/organisation.h"

namespace orvane::test {
namespace {

class OpenIdConfigurations : public FuzzTarget, Organisation {
 public:
  std::vector<Input> Seeds() override {
    const std::string url = provider.Url();
    Json::Value configuration = json::makeObject({{"issuer", url},
                                                  {"authorization_endpoint", url + "/authorize"},
                                                  {"token_endpoint", url + "/token"},
                                                  {"jwks_uri", url + "/keys"}});
    std::vector<Input> seeds = {{0, json::to_string(configuration)}};
    configuration["response_types_supported"] = json::makeArray({"code", "id_token"});
    configuration["userinfo_endpoint"] = url + "/userinfo?a=1#b";
    seeds.push_back({0, json::to_indented_string(configuration)});
    seeds.push_back({kSchemes, "https\nhttps\nhttps"});
    return seeds;
  }

  bool Run(const Input& input) override {
    alice_.client.app.log.Clear();
    provider.ServeConfigurationText(input.variant % kVariants == kSchemes ? WithSchemes(input.data)
                                                                          : input.data);
    IdpManager& manager = alice_.ResetManager();
    const bool accepted = Accepts([&] {
      const IDPOpenIDConfiguration configuration =
          manager.FetchOpenIDConfiguration(alice_.client.Ctx(), FQDN(provider.Domain()));
      Expect(configuration.authorization_endpoint.starts_with("https://") &&
                 configuration.token_endpoint.starts_with("https://"),
             "only endpoints over https are taken");
    });
    // As everywhere, the log must not tell whose provider was asked.
    for (const LogLine& line : alice_.client.app.log.All()) {
      Expect(line.text.find(provider.Domain()) == std::string::npos &&
                 line.text.find(kDomain) == std::string::npos,
             "the log names neither the provider nor the organisation");
    }
    return accepted;
  }

 private:
  // Variant 0 is the served text as it stands. Past the fixed JSON around them, the schemes of the
  // endpoints are seldom mutated, so a variant gives them their own bytes: a line for each.
  enum Variant : uint8_t { kText, kSchemes, kVariants };

  std::string WithSchemes(const std::string& data) const {
    std::vector<std::string> schemes = ovtls::str::split(data, '\n');
    schemes.resize(3, "https");
    const std::string host = "://" + provider.Domain();
    return json::to_string(json::makeObject({{"issuer", provider.Url()},
                                             {"authorization_endpoint", schemes[0] + host + "/a"},
                                             {"token_endpoint", schemes[1] + host + "/t"},
                                             {"jwks_uri", schemes[2] + host + "/keys"}}));
  }

  Employee alice_{*this, "alice"};
};

const bool kRegistered = RegisterTarget<OpenIdConfigurations>("openid_configurations");

}  // namespace
}  // namespace orvane::test
