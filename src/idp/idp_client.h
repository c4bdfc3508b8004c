#pragma once

#include <optional>
#include <string>

#include "core/logging.h"
#include "core/url.h"
#include "host/contextified.h"
#include "idp/json_web_key.h"
#include "orvane/meeting_app.h"
#include "proto/orvaned/v1/fwd.h"

namespace orvane {

class CurlyHTTPRequest;
class CurlyResponse;
class HTTPHeaders;
class ICurly;
enum class HTTPMethod : int32_t;

struct IDTokenVerification {
  Json::Value payload;
  JSONWebToken token;
  const JSONWebKey* key;  // The client's.
};

// One OpenID identity provider. Thread-safe. Requests block, want a worker context with the device
// key, and throw CurlError, HTTPResponseException or ContextCanceledException.
class IIdpClient {
 public:
  virtual ~IIdpClient() = default;

  // Has the provider attest the snapshot for the user of `access_token`. A refusal is a
  // ClientException (kIdpAccessTokenInvalid). The answers of these two are not verified.
  virtual orvaned::v1::IDPAttestation PutIdentitySnapshot(
      const ContextPtr& ctx, const std::string& access_token,
      const orvaned::v1::IdentitySnapshot& snapshot, bool show_email, bool show_name) const = 0;
  virtual orvaned::v1::IDPAttestation GetAttestation(const ContextPtr& ctx,
                                                     const std::string& access_token,
                                                     bool show_email, bool show_name) const = 0;

  // These show that the provider has signed the claims and that they are current, not whom they
  // are about.
  virtual Json::Value VerifyAttestation(const ContextPtr& ctx,
                                        const orvaned::v1::IDPAttestation& attestation) const = 0;
  virtual IDTokenVerification VerifyIDToken(const ContextPtr& ctx,
                                            const std::string& id_token) const = 0;

  virtual IDPOpenIDConfiguration GetIDPOpenIDConfiguration() const = 0;
};

// Sends every request through the key server's proxy, so that a provider never learns the network
// address of those who check its users.
class IdpClient : public Contextified, public LabelingLogger, public IIdpClient {
 public:
  IdpClient(GlobalContext* gctx, ICurly& curly);

  // These two are for before the client is shared. The keys are never loaded again.
  void LoadOpenIDConfiguration(const ContextPtr& ctx, const URL& base_url);
  void SetIDPSnapshotPath(const std::string& path);

  orvaned::v1::IDPAttestation PutIdentitySnapshot(const ContextPtr& ctx,
                                                  const std::string& access_token,
                                                  const orvaned::v1::IdentitySnapshot& snapshot,
                                                  bool show_email, bool show_name) const override;
  orvaned::v1::IDPAttestation GetAttestation(const ContextPtr& ctx, const std::string& access_token,
                                             bool show_email, bool show_name) const override;
  Json::Value VerifyAttestation(const ContextPtr& ctx,
                                const orvaned::v1::IDPAttestation& attestation) const override;
  IDTokenVerification VerifyIDToken(const ContextPtr& ctx,
                                    const std::string& id_token) const override;
  IDPOpenIDConfiguration GetIDPOpenIDConfiguration() const override;

 private:
  struct OpenIDConfig {
    URL base_url;
    URL authorization_endpoint;
    URL token_endpoint;
    URL jwks_uri;
    std::string snapshot_path;
  };

  JSONWebKey::KeySet getJSONWebKeys(const ContextPtr& ctx, const URL& jwks_uri) const;
  URL getSnapshotURL(bool show_email, bool show_name) const;
  // The body of the first answer with status 200.
  std::string doPrivateCurlyRequest(const ContextPtr& ctx, HTTPMethod method, const URL& url,
                                    const HTTPHeaders& headers, const std::string& body) const;
  void tunnel(const ContextPtr& ctx, const URL& url, CurlyHTTPRequest& request) const;
  std::string describeRefusal(const ContextPtr& ctx, const URL& url,
                              const CurlyResponse& response) const;

  ICurly& curly_;
  std::optional<OpenIDConfig> config_;
  JSONWebKey::KeySet keys_;
};

}  // namespace orvane
