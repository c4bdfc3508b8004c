/*
 * Seals a serialized device key for storage, opens it again, and fetches from the key server the
 * seed that opening needs. Wrap, Unwrap and TryUnwrap share BoxKey, the label and the context, so
 * a box must be opened with the seed and algorithm that it was made with. A box that does not open
 * gives an empty result, while a failed fetch is thrown for the caller to sort.
 */
#include "device/key_wrapping.h"

#include "core/exceptions.h"
#include "crypto/crypto_exception.h"
#include "crypto/labels.h"
#include "host/global_context.h"
#include "net/orvaned_client.h"
#include "proto/orvaned/v1/device_key_post.pb.h"

namespace orvane::key_wrapping {
namespace {

// The seed does not serve as the box key itself. Another label here would leave the boxes already
// stored unopenable.
SecretKey BoxKey(const SecretKeySeedBase& kwk) {
  return kwk.DeriveSecretKey(labels::kKdfSecretStoreEncryptionKeyFromKWK, kZeroContext);
}

}  // namespace

std::string Wrap(const DeviceKey& key, const SecretKeySeedBase& kwk,
                 SecretKey::Algorithm algorithm) {
  return ToString(BoxKey(kwk).EncryptWithBoundKey(labels::kKdfSecretStore, kZeroContext,
                                                  key.Serialize(), algorithm));
}

std::optional<DeviceKey> Unwrap(const ContextPtr& ctx, const LabelingLogger& logger, ByteView box,
                                const SecretKeySeedBase& kwk, SecretKey::Algorithm algorithm) {
  // Shared by the two failures that mean a lost key. Other exceptions pass through, since callers
  // take an empty result as leave to make a new key.
  const auto give_up = [&](const std::exception& error) {
    OV_LOG_AS(logger, "loadDeviceKeyFromSecretStore", ctx, kInfo,
              "failed to decrypt device key, will make a new one: ", error.what());
    return std::nullopt;
  };
  try {
    Bytes serialized =
        BoxKey(kwk).DecryptWithBoundKey(labels::kKdfSecretStore, kZeroContext, box, algorithm);
    const ScopedWipe wipe(serialized);
    return DeviceKey::Parse(serialized);
  } catch (const wexabox::CryptoException& error) {
    return give_up(error);
  } catch (const OldDeviceKeyException& error) {
    return give_up(error);
  }
}

// Does not go through Unwrap, whose log line announces a new key: a caller that holds two boxes
// may still open the other.
std::optional<DeviceKey> TryUnwrap(ByteView box, const SecretKeySeedBase& kwk,
                                   SecretKey::Algorithm algorithm) {
  try {
    Bytes serialized =
        BoxKey(kwk).DecryptWithBoundKey(labels::kKdfSecretStore, kZeroContext, box, algorithm);
    const ScopedWipe wipe(serialized);
    return DeviceKey::Parse(serialized);
  } catch (const wexabox::CryptoException&) {
    return std::nullopt;
  } catch (const OldDeviceKeyException&) {
    return std::nullopt;
  }
}

SecretKeySeedBase Fetch(const ContextPtr& ctx, const GlobalContext& gctx,
                        const std::string& device_id) {
  auto response = gctx.GetOVClient()->GetKeyWrappingKey(ctx, device_id);
  if (!response.has_kwk()) OV_THROW_AS("fetchKWK", kTransient, kEmptyKeyWrappingKey, "empty kwk");
  // A mutable reference, so that the wipe clears the response's own copy, even if from_string
  // throws.
  std::string& kwk = *response.mutable_kwk()->mutable_key();
  const ScopedWipe wipe(kwk);
  return SecretKeySeedBase(wexabox::encryption::symmetric::SecretKey::from_string(kwk));
}

void RequireKeyServer(const GlobalContext& gctx) {
  if (!gctx.HasOVClient()) {
    OV_THROW_AS("makeAndPostDeviceKey", kGeneric, kNoKeyServerClient,
                "InitUserPersistentAuth must be called first");
  }
}

}  // namespace orvane::key_wrapping
