#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/logging.h"
#include "mail/crypto/asymmetric_signcrypt.h"
#include "mail/service/lookups.h"
#include "proto/email_crypto/signcryption.pb.h"
#include "user/email_key_finder.h"

namespace orvane {
class GlobalContext;
}

namespace orvane::wmail {

// Encrypted labels, subjects or settings of one mailbox, with the keys of their signers and of who
// can read them here: the signed-in user, or the mailbox's owner through their delegate. Those take
// three lookups (the owner and signers by address, the signers left by id, the readers), each made
// at most once more for the items that name what the keys lack, and one more for the owner alone:
// at most seven, whatever the items name. For one worker thread; it borrows the context and the
// logger.
class MetadataBatch {
 public:
  // Throws ProtobufParseException if any of the ciphertexts is malformed.
  MetadataBatch(const ContextPtr& ctx, const GlobalContext& gctx, const LabelingLogger& logger,
                NormalizedWmailAddress owner, const std::vector<std::string>& ciphertexts);

  // An error, returned or thrown, is that of the whole batch. `caller` labels one of them.
  Status LookUpKeys(const char* caller);

  // After LookUpKeys. An error, returned or thrown, is that of this item alone.
  ErrorOrResult<MetadataDecryptionResponse> Decrypt(size_t index,
                                                    const UserSettingConfigs& configs) const;

 private:
  using Transport = email_crypto::AsymmetricSigncryptCiphertextTransport;

  struct Item {
    Transport transport;
    ErrorOrResult<MetadataSigner> signer;  // As claimed.
  };

  std::vector<MetadataSigner> clientSigners() const;
  void resolveSigners(const std::vector<MetadataSigner>& signers,
                      const IEmailKeyFinder::EntitiesByAddress& by_address);
  IEmailKeyFinder::IdRequests readerRequests() const;
  std::optional<std::string> readerKeyOf(const Transport& transport) const;
  const EmailEntity& requireSigner(const MetadataSigner& signer) const;

  const ContextPtr ctx_;
  const LabelingLogger& logger_;
  IEmailKeyFinder& finder_;
  const NormalizedWmailAddress owner_;
  const email_crypto::EntityID own_id_;
  std::vector<Item> items_;

  std::optional<EmailEntity> owner_entity_;  // Found by LookUpKeys.
  email_crypto::EntityID owner_id_;
  IEmailKeyFinder::EntitiesById signers_;
  ReaderKeys readers_;
};

}  // namespace orvane::wmail
