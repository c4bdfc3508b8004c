/*
 * Gives a user's context a device key, taken from the provider, the host's cache or the secret
 * store, or else newly made. A load returns nothing when the stored key is absent, expired or
 * lost, and that leads to a new key written over it; a failure that may pass is thrown instead, so
 * that the stored key survives. A new key is stored before it is posted, and reaches the provider
 * and the cache after both have succeeded. Clearing takes the key out of the store, the provider
 * and the cache.
 */
#include "device/phase1_device_key_poster.h"

#include "core/clock.h"
#include "core/exceptions.h"
#include "core/proto_util.h"
#include "core/secret_store_keys.h"
#include "crypto/crypto_exception.h"
#include "device/key_wrapping.h"
#include "host/manager.h"
#include "host/store_tasks.h"
#include "net/device_key_request.h"
#include "net/orvaned_client.h"
#include "proto/client/secret_store.pb.h"
#include "proto/orvaned/v1/device_key_post.pb.h"

namespace orvane {
namespace {

constexpr std::string_view kCacheName = "hwid-p1";
constexpr std::chrono::days kMaxKeyAge{365};
// Wrap and Unwrap must agree on this: a box made with another algorithm would not open, and its
// key would be replaced.
constexpr auto kBoxAlgorithm = SecretKey::Algorithm::kAesGcm;

}  // namespace

Phase1DeviceKeyPoster::Phase1DeviceKeyPoster(GlobalContext* gctx, IDeviceSecretStorageCache& cache)
    : Contextified(gctx), LabelingLogger(GetLog(), "Phase1DeviceKeyPoster"), cache_(cache) {}

void Phase1DeviceKeyPoster::EnsureDeviceKey(const ContextPtr& ctx, DeviceKeyProvider& provider,
                                            const Options& options) {
  OV_REQUIRE_WORKER_THREAD(ctx);
  if (provider.HasDeviceKey()) return;
  // Asked of guests as well, although their keys are not posted: the server's address is part of
  // the cache entry's name.
  key_wrapping::RequireKeyServer(*GCtx());

  std::optional<DeviceKey> key = loadDeviceKeyFromSecretStore(ctx, options);
  if (!key) {
    // A load that was cut short has not shown the stored key to be lost.
    ctx->ThrowOnCanceled();
    key = makeAndPostDeviceKey(ctx, options);
  }
  provider.SetDeviceKey(std::make_shared<const DeviceKey>(*key));
  // A key that came from the cache is added again too, and one from the store replaces an entry
  // that did not parse. The empty last argument is where phase 2 passes its device id.
  cache_.Add(ctx, GCtx()->GetUID(), kCacheName, GetOVClient()->GetAddress(), options, *key, {});
}

void Phase1DeviceKeyPoster::RotateDeviceKey(const ContextPtr&, DeviceKeyProvider&) {
  OV_THROW(kGeneric, kNotSupported, "RotateDeviceKey not implemented");
}

void Phase1DeviceKeyPoster::ClearCache(const ContextPtr& ctx, DeviceKeyProvider&) {
  // A guest's key, kept in the clear and known to no server, and the same user's own are cached
  // apart, under names that tell the kinds apart.
  for (const bool ephemeral : {false, true}) {
    // Clears four entries whatever the current options are, with the flags false/false,
    // false/true, true/false and true/true.
    for (const bool anonymous : {false, true}) {
      cache_.Remove(ctx, GCtx()->GetUID(), kCacheName, GetOVClient()->GetAddress(),
                    {.is_ephemeral = ephemeral, .is_anonymous = anonymous});
    }
  }
}

void Phase1DeviceKeyPoster::ClearDeviceKeyLocal(const ContextPtr& ctx,
                                                DeviceKeyProvider& provider) {
  // The store comes first, so that an exception from it leaves the provider and the cache with the
  // key that is still stored.
  ClearDeviceKeyForUser(ctx, GCtx(), GCtx()->GetUID(), /*phase2=*/false);
  provider.SetDeviceKey(nullptr);
  ClearCache(ctx, provider);
}

std::optional<DeviceKey> Phase1DeviceKeyPoster::loadDeviceKeyFromSecretStore(
    const ContextPtr& ctx, const Options& options) {
  const UserID uid = GCtx()->GetUID();
  // A hit needs neither the store nor the server, and the key's age is not looked at.
  if (const auto cached = cache_.Get(ctx, uid, kCacheName, GetOVClient()->GetAddress(), options)) {
    return cached->get_device_key();
  }

  auto record = readSecretStore(ctx, getPhase1SecretStoreKeyForDeviceKeyV2(uid, options));
  if (!record) return std::nullopt;
  // Refers into the record, so that the wipe clears the record's own bytes. The result is built
  // before the wipe runs.
  std::string& stored_key = *record->mutable_device_key_ciphertext();
  const ScopedWipe wipe(stored_key);
  // A guest's key was stored without a box, so there is no KWK to ask for.
  if (options.is_ephemeral) return parseEphemeralKey(ctx, stored_key);

  const auto kwk = fetchKWK(ctx, record->device_id());
  if (!kwk) return std::nullopt;
  return key_wrapping::Unwrap(ctx, *this, stored_key, *kwk, kBoxAlgorithm);
}

std::optional<client::P1DeviceKeyStorage> Phase1DeviceKeyPoster::readSecretStore(
    const ContextPtr& ctx, const std::string& name) const {
  Bytes stored;
  // Set up before the read, so that the bytes are cleared on each way out, a throw included.
  const ScopedWipe wipe(stored);
  // A read that fails says nothing of the record, so it is thrown, and the key stays.
  if (!SecretStoreGetTask::RunSync(*GetManager(), ctx, name, std::nullopt, stored)) {
    return std::nullopt;
  }
  client::P1DeviceKeyStorage record;
  try {
    ParseProtoOrThrow(stored, &record);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // The comparison is strict: a key made on day 0 still serves at exactly 365 days, and has
  // expired one nanosecond later.
  const bool expired = FromUnixNanos(record.ctime()) < GetClock()->UTCnow() - kMaxKeyAge;
  // Zero is what an unset field reads as. The age alone would not catch it on a clock set near
  // 1970: at day 100 the limit is day -265, and 0 is not below that.
  if (record.ctime() == 0 || expired) return std::nullopt;
  return record;
}

std::optional<DeviceKey> Phase1DeviceKeyPoster::parseEphemeralKey(const ContextPtr& ctx,
                                                                  ByteView serialized) const {
  try {
    // The store has already answered by now, so a failure here lies in the bytes themselves, and a
    // new key may take their place. The log gets their length and not their content.
    return DeviceKey::Parse(serialized);
  } catch (const std::exception& error) {
    OV_LOG_INFO(ctx,
                "failed to set ephemeral device key from secret store: len: ", serialized.size(),
                " err: ", error.what());
    return std::nullopt;
  }
}

std::optional<SecretKeySeedBase> Phase1DeviceKeyPoster::fetchKWK(
    const ContextPtr& ctx, const std::string& device_id) const {
  // Only the server's answer that the key is gone, or a key of the wrong size, loses the stored
  // key. Whatever may pass, a network error above all, is thrown.
  try {
    return key_wrapping::Fetch(ctx, *GCtx(), device_id);
  } catch (const HTTPResponseException& error) {
    // Another code, such as a denial, says nothing about whether the KWK still exists.
    if (error.get_api_code() != OrvanedErrorCode::kNotFound) throw;
    OV_LOG_INFO(ctx, "KWK is not found, will make new device key: ", error.get_error_msg());
  } catch (const wexabox::CryptoException& error) {
    OV_LOG_INFO(ctx, "getting kwk error: ", error.what(), ". Will generate a new one.");
  } catch (const ClientException& error) {
    // Fetch throws this code for an answer without a KWK, which counts as a loss. Other client
    // errors go on to the caller.
    if (error.get_ext_code() != ExtCode::kEmptyKeyWrappingKey) throw;
    OV_LOG_INFO(ctx, "getting kwk error: ", error.what(), ". Will generate a new one.");
  }
  // Reached from the handlers that did not rethrow, so an empty result means a lost key.
  return std::nullopt;
}

DeviceKey Phase1DeviceKeyPoster::makeAndPostDeviceKey(const ContextPtr& ctx,
                                                      const Options& options) {
  DeviceKey key = DeviceKey::KeyGen(/*pq=*/false);
  const auto kwk = SecretKeySeedBase::KeyGen();

  client::P1DeviceKeyStorage record;
  record.set_device_key_ciphertext(options.is_ephemeral
                                       ? ToString(key.Serialize())
                                       : key_wrapping::Wrap(key, kwk, kBoxAlgorithm));
  // For a guest this field holds the key itself and not a box.
  const ScopedWipe wipe_record(*record.mutable_device_key_ciphertext());
  // Each new key gets a new device id, under which its KWK is later fetched.
  record.set_device_id(GenerateOVDeviceID().ToHexString());
  // readSecretStore counts the year from here; without it the record would be taken as absent.
  record.set_ctime(ToUnixNanos(GetClock()->UTCnow()));
  Bytes stored = protoSerializeToBytes(record);
  const ScopedWipe wipe_stored(stored);

  const std::string name = getPhase1SecretStoreKeyForDeviceKeyV2(GCtx()->GetUID(), options);
  if (options.is_ephemeral) {
    // The outcome is not checked: no server knows this key, so if the write is lost, a later start
    // makes another.
    GetManager()->PushNewTask<SecretStoreSetDeviceKeyTask>(ctx, name, std::nullopt, stored,
                                                           /*remember=*/true);
    return key;
  }
  // Stored and read back first: the server must never know of a key that this device could lose.
  const auto written = SecretStoreSetP2DeviceKeyTask::RunSync(
      *GetManager(), ctx, name, std::nullopt, stored, /*abort_on_dss_failure=*/true);
  if (!written.has_success()) {
    OV_LOG_ERROR(ctx, "Failed to store secrets: ", written.printf());
    RethrowErrorDesc(written.get_error());
  }

  try {
    GetOVClient()->PostDeviceKey(
        ctx, MakeDeviceKeyRequest(GCtx(), record.device_id(), key, kwk, options.is_ephemeral,
                                  options.is_anonymous));
  } catch (const std::exception& error) {
    OV_LOG_ERROR(ctx, "failed to post device key: ", error.what());
    // Without this, the next load would find a record whose key the server did not accept. The
    // deletion is queued, and the caller gets the error of the post.
    GetManager()->PushNewTask<SecretStoreDeleteTask>(ctx, name, std::nullopt);
    throw;
  }
  return key;
}

}  // namespace orvane
