// Ed25519 and X25519 go through libsodium, which is the faster; every other type through OpenSSL.

#include "platform/ovtls/key_pair.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "platform/libsodium.h"
#include "platform/openssl.h"
#include "platform/ovtls/hash.h"
#include "platform/ovtls/random.h"

namespace ovtls {
namespace {

namespace openssl = orvane::openssl;
using orvane::Secret32;
using orvane::SecretBytes;
using orvane::SodiumReady;

// Seeds, scalars and public keys of both curves have this length. PrivateKey's array is twice as
// long, for libsodium's expanded Ed25519 key.
constexpr size_t kCurve25519Size = 32;

// These two types keep their bytes in `curve25519_` and leave `other_` null. The other types do
// the reverse, which is why the methods below can branch on `other_` as well as on the type.
bool IsCurve25519(KeyType type) { return type == KeyType::kEd25519 || type == KeyType::kX25519; }

// The cast is unchecked, so an OpenSSL number without an enumerator is carried along as it is and
// still compares and prints.
KeyType TypeOf(const EVP_PKEY* key) { return static_cast<KeyType>(EVP_PKEY_get_base_id(key)); }

bool SignWithSha256(EVP_PKEY* key, ByteView message, std::string& signature) {
  const openssl::DigestContext context(EVP_MD_CTX_new());
  // This is the largest size a signature can have. EVP_DigestSign takes it as the capacity and
  // replaces it with the length written: 256 bytes for a 2048-bit RSA key, but at most 72 for
  // P-256, whose DER form varies. Hence the second resize.
  size_t size = static_cast<size_t>(EVP_PKEY_get_size(key));
  signature.resize(size);
  const bool made = context &&
                    EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
                    EVP_DigestSign(context.get(), reinterpret_cast<uint8_t*>(signature.data()),
                                   &size, message.data(), message.size()) == 1;
  signature.resize(size);
  return made;
}

bool VerifyWithSha256(EVP_PKEY* key, ByteView message, ByteView signature) {
  const openssl::DigestContext context(EVP_MD_CTX_new());
  // EVP_DigestVerify gives 0 for a mismatch and may give a negative number for an error, so the
  // result is compared with 1, not taken as a boolean.
  return context && !signature.empty() &&
         EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
         EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

bool VerifyEd25519(const uint8_t* key, ByteView message, ByteView signature) {
  // The length must be checked first: libsodium is not told it and reads 64 bytes.
  return SodiumReady() && signature.size() == crypto_sign_BYTES &&
         crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key) == 0;
}

}  // namespace

Result<PublicKey> PublicKey::CreateFromDER(ByteView bytes, KeyType type) {
  if (IsCurve25519(type)) {
    if (bytes.size() != kCurve25519Size) return MakeError("the public key must have 32 bytes");
    PublicKey key(type);
    orvane::CopyExactly(bytes, key.curve25519_);
    return key;
  }
  const openssl::Key parsed = openssl::FromDer<EVP_PKEY_free>(d2i_PUBKEY, bytes);
  // The type is compared because DER names its own algorithm: an RSA key passed with kP256 parses
  // well but is refused here.
  if (!parsed || TypeOf(parsed.get()) != type) return openssl::Failure("malformed public key");
  return fromOpenSsl(parsed.get());
}

// Borrows `source`, which the caller still has to free. The curve types copy the raw bytes out;
// the others take a reference of their own. Null is reported as an error.
Result<PublicKey> PublicKey::fromOpenSsl(EVP_PKEY* source) {
  if (source == nullptr) return openssl::Failure("unreadable public key");
  PublicKey key(TypeOf(source));
  if (IsCurve25519(key.type_)) {
    size_t size = kCurve25519Size;
    if (EVP_PKEY_get_raw_public_key(source, key.curve25519_.data(), &size) == 1) return key;
  } else if (EVP_PKEY_up_ref(source) == 1) {
    // The deleter gives back the reference taken by EVP_PKEY_up_ref, once the last copy of this
    // PublicKey is gone.
    key.other_.reset(source, EVP_PKEY_free);
    return key;
  }
  return openssl::Failure("unreadable public key");
}

Bytes PublicKey::Raw() const {
  return other_ ? openssl::ToDer<Bytes>(i2d_PUBKEY, other_.get()) : orvane::ToBytes(curve25519_);
}

Status PublicKey::Verify(ByteView message, ByteView signature) const {
  // An X25519 key has no `other_`, so it verifies nothing and OpenSSL is not asked.
  const bool good = type_ == KeyType::kEd25519
                        ? VerifyEd25519(curve25519_.data(), message, signature)
                        : other_ && VerifyWithSha256(other_.get(), message, signature);
  if (!good) return openssl::Failure("signature does not verify");
  return kOk;
}

std::string PublicKey::DebugSummary() const {
  const Bytes raw = Raw();
  std::string hex(2 * raw.size(), '\0');
  // sodium_bin2hex also writes a closing zero, which lands on the string's own terminator. A
  // 32-byte key gives 64 digits, and the room passed is 65.
  sodium_bin2hex(hex.data(), hex.size() + 1, raw.data(), raw.size());
  // OBJ_nid2sn gives null for a number it does not know, and a std::string must not be built from
  // null.
  const char* algorithm = OBJ_nid2sn(static_cast<int>(type_));
  return std::string(algorithm != nullptr ? algorithm : "unknown") + " " + hex;
}

bool PublicKey::operator==(const PublicKey& other) const {
  // Once the types agree, both sides hold the same form, so `other.other_` is set whenever
  // `other_` is.
  if (type_ != other.type_) return false;
  return other_ ? EVP_PKEY_eq(other_.get(), other.other_.get()) == 1
                : curve25519_ == other.curve25519_;
}

Result<PrivateKey> PrivateKey::CreateFromDER(KeyType type, ByteView bytes) {
  if (!IsCurve25519(type)) {
    openssl::Key parsed = openssl::FromDer<EVP_PKEY_free>(d2i_AutoPrivateKey, bytes);
    if (!parsed || TypeOf(parsed.get()) != type) return openssl::Failure("malformed private key");
    // adopt becomes the owner, so the pointer must be released and not just read, or the key would
    // be freed twice.
    return adopt(parsed.release());
  }
  if (bytes.size() != kCurve25519Size) return MakeError("the private key must have 32 bytes");
  // Private keys of both curves are made here, those from adopt included. Signing, agreement and
  // ToPublicKey therefore call libsodium without starting it themselves.
  if (!SodiumReady()) return MakeError("libsodium cannot start");
  PrivateKey key(type);
  if (type == KeyType::kX25519) {
    // The scalar is stored as given. libsodium clamps it during each multiplication, so Raw
    // returns the same bytes that came in.
    std::ranges::copy(bytes, key.curve25519_.begin());
  } else if (uint8_t public_key[crypto_sign_PUBLICKEYBYTES];
             crypto_sign_seed_keypair(public_key, key.curve25519_.data(), bytes.data()) != 0) {
    return MakeError("cannot expand the seed");
  }
  return key;
}

Result<PrivateKey> PrivateKey::CreateFromPEM(std::string_view pem) {
  const openssl::Bio text = openssl::ReadFrom(pem);
  if (!text) return openssl::Failure("cannot read PEM text");
  return adopt(PEM_read_bio_PrivateKey(text.get(), nullptr, openssl::NoPassword, nullptr));
}

// Takes ownership of `source` even when it fails. Null is allowed, so the result of an OpenSSL
// call can be passed straight in.
Result<PrivateKey> PrivateKey::adopt(EVP_PKEY* source) {
  openssl::Key owned(source);
  if (!owned) return openssl::Failure("no private key");
  PrivateKey key(TypeOf(source));
  if (!IsCurve25519(key.type_)) {
    key.other_ = std::move(owned);
    return key;
  }
  Secret32 raw;
  size_t size = raw.size();
  if (EVP_PKEY_get_raw_private_key(source, raw.data(), &size) != 1) {
    return openssl::Failure("unreadable private key");
  }
  // Going back through CreateFromDER expands an Ed25519 seed. The two methods cannot call each
  // other endlessly, since CreateFromDER uses adopt for the other types only.
  return CreateFromDER(key.type_, raw);
}

SecretBytes PrivateKey::Raw() const {
  // For Ed25519 this cuts off the public half, leaving the seed that CreateFromDER takes.
  return other_ ? openssl::ToDer<SecretBytes>(i2d_PrivateKey, other_.get())
                : SecretBytes(ByteView(curve25519_).first(kCurve25519Size));
}

Result<PublicKey> PrivateKey::ToPublicKey() const {
  // Through DER, so that the public key does not keep the private one alive.
  if (other_) {
    return PublicKey::CreateFromDER(openssl::ToDer<Bytes>(i2d_PUBKEY, other_.get()), type_);
  }
  PublicKey key(type_);
  // For Ed25519 this copies the stored public half; for X25519 it multiplies the base point by the
  // scalar.
  const int result = type_ == KeyType::kEd25519
                         ? crypto_sign_ed25519_sk_to_pk(key.curve25519_.data(), curve25519_.data())
                         : crypto_scalarmult_base(key.curve25519_.data(), curve25519_.data());
  if (result != 0) return MakeError("cannot compute the public key");
  return key;
}

Result<std::string> PrivateKey::Sign(ByteView message) const {
  // Ed25519 fills exactly these 64 bytes; SignWithSha256 sets its own size. An X25519 key reaches
  // neither and fails.
  std::string signature(crypto_sign_BYTES, '\0');
  const bool made =
      type_ == KeyType::kEd25519
          ? crypto_sign_detached(reinterpret_cast<uint8_t*>(signature.data()), nullptr,
                                 message.data(), message.size(), curve25519_.data()) == 0
          : other_ && SignWithSha256(other_.get(), message, signature);
  if (!made) return openssl::Failure("signing failed");
  return signature;
}

Result<SymmetricKey> PrivateKey::SharedSymmetricKey(const PublicKey& peer) const {
  // The arrays exist whatever the type is. Without this check an Ed25519 seed would serve as a
  // scalar, and an RSA peer as 32 zero bytes.
  if (type_ != KeyType::kX25519 || peer.type_ != KeyType::kX25519) {
    return MakeError("key agreement needs two X25519 keys");
  }
  Secret32 agreement;
  // libsodium fails when the result is all zeros.
  if (crypto_scalarmult(agreement.data(), curve25519_.data(), peer.curve25519_.data()) != 0) {
    return MakeError("the peer's key has low order");
  }
  // The agreement is a curve coordinate, not evenly distributed bits, so it is hashed before it
  // serves as a key.
  Hasher hasher(HashAlgorithm::kSha256);
  Secret32 key;
  if (!hasher.Write(agreement) || !hasher.Finalize(key)) return MakeError("hash failed");
  return SymmetricKey(key);
}

Result<KeyPair> KeyPair::Generate(KeyType type, size_t rsa_bits) {
  if (IsCurve25519(type)) {
    Secret32 seed;
    if (const Status drawn = RandBytes(seed); !drawn) return drawn.error();
    return GenerateFromSeed(type, seed);
  }
  if (type != KeyType::kP256 && type != KeyType::kRsa) return MakeError("unsupported key type");
  const Result<PrivateKey> key =
      PrivateKey::adopt(type == KeyType::kRsa ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", rsa_bits)
                                              : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return key.error();
  return FromPrivateKey(*key);
}

Result<KeyPair> KeyPair::GenerateFromSeed(KeyType type, ByteView seed) {
  if (!IsCurve25519(type)) return MakeError("only Ed25519 and X25519 keys come from seeds");
  const Result<PrivateKey> key = PrivateKey::CreateFromDER(type, seed);
  if (!key) return key.error();
  return FromPrivateKey(*key);
}

// The public half is computed, not accepted from the caller, so the two halves of a pair belong
// together.
Result<KeyPair> KeyPair::FromPrivateKey(const PrivateKey& key) {
  const Result<PublicKey> public_key = key.ToPublicKey();
  if (!public_key) return public_key.error();
  return KeyPair(key, *public_key);
}

}  // namespace ovtls
