/*
 * Checks that a link's header was signed by the right keys in the right roles. A caller lists the
 * required keys by role, and check_all_sigs matches the link's signatures against that list,
 * verifying each match and then looking for roles left unsigned. All signatures cover the same
 * header hash, computed at most once per call. The escrow path instead takes its key from the link
 * and returns the claim for the loader to check. Failures are thrown, mostly under the extended
 * code that the caller passes in.
 */
#include "sigchain/link_signatures.h"

#include <algorithm>
#include <optional>
#include <set>

#include "core/hex.h"
#include "crypto/crypto_exception.h"
#include "crypto/woof_hasher.h"
#include "keys/signing_key.h"
#include "sigchain/refusal.h"

namespace orvane::sigchain_utils {
namespace {

// The number comes from the link unchecked, so the result may be a value that SigType does not
// name.
SigType role_of(const v1::LinkSignature& signature) {
  return static_cast<SigType>(signature.sig_type().value());
}

wexabox::signing::DetachedSig parse_signature(const std::string& bytes) {
  using wexabox::signing::DetachedSig;
  // A wrong length is reported as kWrongLength, not under the caller's extended code, because
  // parsing happens outside the try block of check_sig_over.
  if (bytes.size() != DetachedSig::kSize) {
    OV_THROW_AS("makeTypedFixedBytes", kGeneric, kWrongLength,
                "called with wrong length: ", bytes.size(), " instead of ", DetachedSig::kSize);
  }
  return DetachedSig::from_string(bytes);
}

std::string describe_role(const v1::LinkSignature& signature) {
  switch (role_of(signature)) {
    case SigType::INTRODUCING:
      return "being introduced";
    case SigType::PREVIOUSLY_VALID:
      return "previously valid";
    default:
      return StrCat("unknown sig type ", signature.sig_type().value());
  }
}

// The hash of the header that every signature of a link covers, made once for all of them.
class HeaderHash {
 public:
  // Keeps a reference, so the header must outlive this object and must not change once get() has
  // been called.
  explicit HeaderHash(const v1::OuterLink& outer) : outer_(outer) {}
  const Hash32& get() {
    // Hashed on first use: a link with no signature to verify costs no hash.
    if (!hash_) hash_ = woofSha256(outer_);
    return *hash_;
  }

 private:
  const v1::OuterLink& outer_;
  std::optional<Hash32> hash_;
};

void check_sig_over(std::string_view context_string, const v1::KID& kid,
                    const v1::LinkSignature& signature, HeaderHash& header,
                    InternalErrorExtendedCode extended_code) {
  constexpr std::string_view kOperation = "check_sig";
  if (kid.kid().empty()) {
    refuse_with(extended_code, kOperation, "kid cannot be empty");
  }
  const SigningKeyVerifyingOnly key(kid);
  const auto sig = parse_signature(signature.sig().sig());
  try {
    // The context string is verified along with the hash, so a signature made for one role or link
    // type does not pass for another with a different string.
    key.Verify(context_string, header.get(), sig);
  } catch (const wexabox::CryptoException& error) {
    refuse_with(extended_code, kOperation, "invalid signature or invalid kid (",
                describe_role(signature), "): ", hexEncode(kid.kid()), " does not verify ",
                hexEncode(signature.sig().sig()), " with CtxStr ", context_string, " (",
                error.what(), ")");
  }
}

// The roles of a link's signatures met so far. Those that a signature can have are bits; any other
// number that a link may carry goes into the set.
class SeenRoles {
 public:
  // False if `role` was met before.
  bool insert(SigType role) {
    // A negative number becomes a huge unsigned one and so lands in the set.
    const auto value = static_cast<uint64_t>(role);
    // Shifting a 64-bit value by 64 or more is undefined, so role 63 is the last to get a bit and
    // role 64 goes into the set.
    if (value >= kBits) return others_.insert(role).second;
    const uint64_t bit = uint64_t{1} << value;
    const bool fresh = (bits_ & bit) == 0;
    bits_ |= bit;
    return fresh;
  }
  bool contains(SigType role) const {
    const auto value = static_cast<uint64_t>(role);
    // Must split at the same bound as insert(), or a role would be looked up where it was not
    // stored.
    if (value >= kBits) return others_.contains(role);
    return (bits_ & (uint64_t{1} << value)) != 0;
  }

 private:
  static constexpr uint64_t kBits = 64;
  uint64_t bits_ = 0;
  std::set<SigType> others_;
};

}  // namespace

// Inserts in sorted place. With roles 1 and 3 held, adding 2 finds position 1, moves 3 to slot 2
// and writes 2 into slot 1. Only the address of `kid` is stored.
void RequiredSignatures::emplace(SigType role, const v1::KID& kid) {
  // In order of role, as the missing ones are named.
  const auto at = static_cast<size_t>(
      std::ranges::find_if(signers(), [&](const Signer& signer) { return signer.role >= role; }) -
      signers().begin());
  // Tested before the size, so naming a held role again is harmless even when the array is full.
  if (at < size_ && signers_[at].role == role) return;
  // Must precede the move, which writes one slot past the current end.
  if (size_ == signers_.size()) OV_THROW(kGeneric, kNone, "too many required signatures");
  std::move_backward(signers_.begin() + at, signers_.begin() + size_, signers_.begin() + size_ + 1);
  signers_[at] = {role, &kid};
  ++size_;
}

const v1::KID* RequiredSignatures::find(SigType role) const {
  for (const Signer& signer : signers()) {
    if (signer.role == role) return signer.kid;
  }
  return nullptr;
}

void check_sig(std::string_view context_string, const v1::KID& kid,
               const v1::LinkSignature& signature, const v1::OuterLink& outer,
               InternalErrorExtendedCode extended_code) {
  // This hash serves a single signature; check_all_sigs shares one across several.
  HeaderHash header(outer);
  check_sig_over(context_string, kid, signature, header, extended_code);
}

void check_all_sigs(const v1::OuterLink& outer, LinkType type, const v1::LinkSignatures& signatures,
                    ContextStringSource context_string, const RequiredSignatures& required,
                    InternalErrorExtendedCode extended_code) {
  HeaderHash header(outer);
  SeenRoles seen;
  for (const v1::LinkSignature& signature : signatures.signatures()) {
    const SigType role = role_of(signature);
    // Roles that are not required are recorded too, so a repeat of one of them is also refused.
    if (!seen.insert(role)) {
      refuse_with(extended_code, __func__, "Duplicate signature of sig_type ",
                  static_cast<int64_t>(role), " on link type ", type);
    }
    // The context string is asked for only here, as its source throws for a role and type without
    // one.
    if (const v1::KID* signer = required.find(role)) {
      check_sig_over(context_string(role, type), *signer, signature, header, extended_code);
    }
  }
  // A required role found in `seen` was also verified above, since a failed check would have
  // thrown. With no required signers, a link without signatures passes.
  for (const auto& [role, kid] : required.signers()) {
    if (!seen.contains(role)) {
      refuse_with(extended_code, __func__, "Missing signature of sig_type ",
                  static_cast<int64_t>(role), " (among total ", signatures.signatures_size(),
                  " sig(s)) on link type ", type);
    }
  }
}

EASignatureAndTailCheck check_escrow_admin_sig(const v1::OuterLink& outer, LinkType type,
                                               const v1::LinkSignatures& signatures,
                                               ContextStringSource context_string,
                                               const v1::EscrowAdminSigInfo& info,
                                               InternalErrorExtendedCode extended_code) {
  const auto& all = signatures.signatures();
  const auto signature = std::ranges::find(all, SigType::ESCROW_ADMIN, role_of);
  if (signature == all.end()) {
    refuse_with(extended_code, __func__, "Missing ESCROW_ADMIN signature (among total ", all.size(),
                " sig(s)) on link type ", type);
  }
  // A claim without an administrator would give the loader nothing to check the key against, so
  // both id and type must be set.
  if (info.escrow_admin().id().empty() || info.escrow_admin().type().value() == 0) {
    refuse_with(extended_code, __func__, "missing escrow_admin_sig_info admin");
  }
  check_sig(context_string(SigType::ESCROW_ADMIN, type), info.kid(), *signature, outer,
            extended_code);
  // The tail and generation fields keep their empty defaults here.
  return {.kid = info.kid(), .escrow_admin = info.escrow_admin()};
}

// Throws kDeviceInactive rather than a chain refusal, so callers can tell the two apart.
void require_device_active(const client::UserSigchainDeviceEntry& device) {
  if (!device.active()) {
    OV_THROW(kDeviceInactive, kNone,
             "device is inactive: ", hexEncode(device.device_id().device_id()));
  }
}

}  // namespace orvane::sigchain_utils
