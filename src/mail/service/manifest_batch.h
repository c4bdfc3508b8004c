#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/logging.h"
#include "mail/crypto/piece_decrypter.h"
#include "mail/service/lookups.h"
#include "platform/bucket_hash.h"
#include "proto/email_crypto/mail_manifest.pb.h"
#include "user/email_key_finder.h"

namespace orvane {
class GlobalContext;
}

namespace orvane::wmail {

// Received manifests, with the keys of all their readers, senders and signers. Those take three
// lookups however many manifests there are. For one worker thread; it borrows all that it is given.
class ManifestBatch {
 public:
  using Opened = ErrorOrResult<std::shared_ptr<const PieceDecrypter>, NeedApprovalError>;

  // The operation that errors are attributed to.
  static constexpr char kLabel[] = "openDecrypterSessionBatch";

  // Does the lookups. Throws if that of the readers or that of the signers fails as a whole.
  ManifestBatch(const ContextPtr& ctx, const GlobalContext& gctx, const LabelingLogger& logger,
                NormalizedWmailAddress own_address,
                const std::vector<OpenDecryptionSessionRequest>& requests);

  // Verifies and decrypts the manifest of one request.
  Opened Open(size_t index, const DecryptOptions& options) const;

 private:
  using Transport = email_crypto::ManifestCiphertextTransport;
  using Reader = IEmailKeyFinder::EntitiesWithSecretsById::mapped_type;

  // Entity ids are in the form that the key finder takes. Nothing here is authenticated yet.
  struct CollectedBox {
    std::string reader_id;
    uint32_t generation = 0;
  };
  struct Mail {
    explicit Mail(const OpenDecryptionSessionRequest& request);

    const OpenDecryptionSessionRequest* request;
    Transport transport;
    NormalizedWmailAddress sender;
    NormalizedWmailAddress recipient;
    std::string recipient_id;  // Of the box for `recipient`; empty if there is none.
    // The box for `recipient` first, if there is one, and then the user's own, if any. Each is
    // opened by its own reader, a mailbox's owner and the user being two, so a generation means
    // something only for the reader that its box names.
    std::vector<CollectedBox> boxes;
    // The users, named by boxes under `recipient`, whom this one is no delegate of; ids that
    // the server chooses.
    std::unordered_set<std::string, TextBuckets> passed_users;
    // Where the search for the next box under `recipient` resumes: each box before it is under
    // another address or names a user passed over.
    int next_box = 0;
    // The signer's leave, in the mail's own box, to read their chain; empty if there is none.
    std::string signer_token;
  };

  void collectBox(Mail& mail, const NormalizedWmailAddress& address);
  void collectSigner(const Mail& mail);
  void lookUpKeys();
  void lookUpSignersWithOtherTokens(IEmailKeyFinder& finder);
  IEmailKeyFinder::IdRequests passOverForeignBoxes();
  template <typename Lookup>
  auto logIfFatal(const char* whom, const Lookup& lookup) const;

  Opened open(const Mail& mail, const DecryptOptions& options) const;
  // Null if the mail is for neither its recipient nor the user.
  const Reader* chooseReader(const Mail& mail) const;
  ErrorOrResult<EmailEntity> signerOf(const Mail& mail) const;
  std::vector<EmailEntity> sendersOf(const Mail& mail) const;
  bool isDivulged(const Mail& mail) const;

  const ContextPtr ctx_;
  const GlobalContext& gctx_;
  const LabelingLogger& logger_;
  const NormalizedWmailAddress own_address_;
  const std::string own_id_;
  std::vector<ErrorOrResult<Mail>> mails_;

  IEmailKeyFinder::IdRequests reader_requests_;
  IEmailKeyFinder::AddressRequests sender_requests_;
  IEmailKeyFinder::IdRequests signer_requests_;
  // By signer id: the distinct tokens of its mails, in the order of the mails, and the one whose
  // lookup gave the answer in `signers_`.
  std::map<std::string, std::vector<std::string>> signer_tokens_;
  std::map<std::string, size_t> signer_token_used_;
  // By signer id and token: what the key server answered to a token that it refused.
  std::map<std::pair<std::string, std::string>, ErrorDesc> refused_tokens_;

  ReaderKeys readers_;
  IEmailKeyFinder::EntitiesByAddress senders_;
  IEmailKeyFinder::EntitiesById signers_;
};

// The answer to a request that opened one manifest: the only session of its batch.
ErrorOrResult<uint64_t, OnOpenDecrypterSessionV2Error> OnlySession(
    const ErrorOrResult<DecrypterSessionBatch>& batch);

}  // namespace orvane::wmail
