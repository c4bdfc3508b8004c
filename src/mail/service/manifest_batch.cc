#include "mail/service/manifest_batch.h"

#include <algorithm>

#include "core/key_access_error.h"
#include "core/proto_util.h"
#include "host/global_context.h"
#include "mail/crypto/manifest_transport.h"
#include "mail/service/lookups.h"

namespace orvane::wmail {
namespace {

const RecipientBox* FirstBox(const email_crypto::ManifestCiphertextTransport& transport,
                             const auto& matches) {
  const auto& boxes = transport.recipient_boxes().boxes();
  const auto found = std::find_if(boxes.begin(), boxes.end(), matches);
  return found == boxes.end() ? nullptr : &*found;
}

// Throws KeyAccessError if there is a box for the entity, but its seed is out of reach.
bool HoldsKeyOfOwnBox(const EmailEntityWithSecrets& entity,
                      const email_crypto::ManifestCiphertextTransport& transport) {
  const RecipientBox* box =
      FirstBox(transport, [&](const RecipientBox& b) { return entity.equals(b.recipient_id()); });
  if (box == nullptr) return false;
  const EmailSeed seed = entity.get_seed_by_kid(box->recipient_encryption_kid());
  return entity.has_key_generation(seed.get_key_generation());
}

// Whether the box that opens, the first to name the reader's id, is under a divulged generation.
// The boxes found by address need not include it: a server that holds divulged seeds can list a
// decoy first, and a delegate who has a box of their own opens the mailbox's.
bool OpensDivulgedGeneration(const EmailEntityWithSecrets& reader,
                             const email_crypto::ManifestCiphertextTransport& transport) {
  const RecipientBox* box =
      FirstBox(transport, [&](const RecipientBox& b) { return reader.equals(b.recipient_id()); });
  if (box == nullptr) return false;
  const uint32_t generation = box->recipient_encryption_kid().key_generation();
  const orvaned::v1::KeyGenerationBatch divulged = reader.get_divulged_key_gens();
  return std::ranges::any_of(divulged.generations(),
                             [&](const auto& entry) { return entry.value() == generation; });
}

}  // namespace

ManifestBatch::Mail::Mail(const OpenDecryptionSessionRequest& request)
    : request(&request),
      transport(ParseProtoOrThrow<Transport>(request.manifest)),
      sender(request.sender_address),
      recipient(request.recipient_address) {}

ManifestBatch::ManifestBatch(const ContextPtr& ctx, const GlobalContext& gctx,
                             const LabelingLogger& logger, NormalizedWmailAddress own_address,
                             const std::vector<OpenDecryptionSessionRequest>& requests)
    : ctx_(ctx),
      gctx_(gctx),
      logger_(logger),
      own_address_(std::move(own_address)),
      own_id_(EncodeForExternal(own_entity_id(gctx))) {
  mails_.reserve(requests.size());
  for (const OpenDecryptionSessionRequest& request : requests) {
    mails_.push_back(invokeWithErrorCapture(kLabel, [&] {
      Mail mail(request);
      collectBox(mail, mail.recipient);
      collectBox(mail, own_address_);
      return mail;
    }));
  }
  for (const ErrorOrResult<Mail>& mail : mails_) {
    if (!mail.IsError()) collectSigner(mail.GetResult());
  }
  lookUpKeys();
}

// Only a mailbox that the host opens for another address is read as a delegate, and only when the
// user has no box of their own under it. Otherwise a box that names anyone else would lead to that
// user's delegate keys, and to a mail that fails although the user's own box is there further on.
// The user may be known by more than one address, as after a change of address.
void ManifestBatch::collectBox(Mail& mail, const NormalizedWmailAddress& address) {
  const RecipientBox* box = FirstBox(mail.transport, [&](const RecipientBox& b) {
    return recipient_address_of(b) == address && EncodeForExternal(b.recipient_id()) == own_id_;
  });
  if (box == nullptr && address != own_address_) {
    box = FirstBox(mail.transport,
                   [&](const RecipientBox& b) { return recipient_address_of(b) == address; });
  }
  if (box == nullptr) return;

  const std::string id = EncodeForExternal(box->recipient_id());
  const uint32_t generation = box->recipient_encryption_kid().key_generation();
  if (address == mail.recipient) mail.recipient_id = id;
  mail.boxes.push_back({id, generation});

  KeyFindOptions& options = reader_requests_[id];
  options.SetNeedKeyGeneration(std::max(options.NeedKeyGeneration(), generation));

  // The recipient's box comes first. A token that names another signer is no leave for this mail.
  const auto& token = box->recipient_sigchain_access_token();
  if (mail.signer_token.empty() && EncodeForExternal(token.sigmat().signer_id()) ==
                                       EncodeForExternal(mail.transport.signer_id())) {
    mail.signer_token = protoSerializeToString(token);
  }
}

// Without a token the signer stays unresolved, and the mail is refused.
void ManifestBatch::collectSigner(const Mail& mail) {
  if (!manifest_is_signed(mail.transport) || mail.signer_token.empty()) return;
  const std::string id = EncodeForExternal(mail.transport.signer_id());
  std::vector<std::string>& tokens = signer_tokens_[id];
  if (std::ranges::count(tokens, mail.signer_token) == 0) tokens.push_back(mail.signer_token);

  const KeyFindOptions options = KeyFindOptions().SetAccessToken(mail.signer_token);
  sender_requests_.try_emplace(mail.sender, options);
  KeyFindOptions& signer_options = signer_requests_.try_emplace(id, options).first->second;
  signer_options.AddNeedSigningID(OVDeviceID(mail.transport.signer_kid().device_id()));
}

template <typename Lookup>
auto ManifestBatch::logIfFatal(const char* whom, const Lookup& lookup) const {
  try {
    return lookup();
  } catch (...) {
    OV_LOG_AS(logger_, kLabel, ctx_, kError, "fatal: unable to resolve ", whom, ": ",
              ExceptionToErrorDesc(kLabel, std::current_exception()).printf());
    throw;
  }
}

void ManifestBatch::lookUpKeys() {
  IEmailKeyFinder& finder = *gctx_.GetEmailKeyFinder();
  readers_ =
      logIfFatal("recipients", [&] { return look_up_reader_keys(ctx_, finder, reader_requests_); });
  for (IEmailKeyFinder::IdRequests next = passOverForeignBoxes(); !next.empty();
       next = passOverForeignBoxes()) {
    ReaderKeys more =
        logIfFatal("recipients", [&] { return look_up_reader_keys(ctx_, finder, next); });
    readers_.readers.merge(more.readers);
    readers_.generation_errors.merge(more.generation_errors);
  }
  signers_ =
      logIfFatal("signers", [&] { return finder.GetEntityFromIdBatch(ctx_, signer_requests_); });
  lookUpSignersWithOtherTokens(finder);
  logIfFatal("signers", [&] {
    look_up_again_without_devices(
        ctx_, logger_, signer_requests_, signers_,
        [&](const auto& again) { return finder.GetEntityFromIdBatch(ctx_, again); });
  });
  // A sender is looked up with the token that opened its signer's chain, where one did.
  for (const ErrorOrResult<Mail>& entry : mails_) {
    if (entry.IsError() || !manifest_is_signed(entry.GetResult().transport)) continue;
    const std::string id = EncodeForExternal(entry.GetResult().transport.signer_id());
    const auto* signer = find_answer(signers_, id);
    const auto* used = find_answer(signer_token_used_, id);
    if (signer == nullptr || signer->IsError() || used == nullptr) continue;
    sender_requests_.insert_or_assign(
        entry.GetResult().sender, KeyFindOptions().SetAccessToken(signer_tokens_.at(id)[*used]));
  }
  try {
    senders_ = finder.GetEntityFromEmailBatch(ctx_, sender_requests_);
  } catch (...) {
    // Old mail must stay readable when its From address no longer resolves.
    rethrow_if_batch_ends(ctx_);
  }
  // Answers that a cancellation cut short would fail mails one by one, or open some after the
  // service has ended.
  ctx_->ThrowOnCanceled();
}

// Any mail can carry a token that names a signer, and the key server refuses one that the signer
// did not make. So each signer whose chain was refused under the token of one of its mails is
// looked up again under the next token of another, until one opens the chain: a lookup for each
// such token. A mail whose own token was refused fails with that refusal.
void ManifestBatch::lookUpSignersWithOtherTokens(IEmailKeyFinder& finder) {
  const auto refused = [&](const std::string& id) -> const ErrorDesc* {
    const auto* answer = find_answer(signers_, id);
    if (answer == nullptr || !answer->IsError()) return nullptr;
    const auto info = answer->GetError().get_info_as<SigchainServerErrorInfo>();
    const bool denied = info && info->get_api_code() == OrvanedErrorCode::kSigchainAccessDenied;
    return denied ? &answer->GetError() : nullptr;
  };
  for (;;) {
    IEmailKeyFinder::IdRequests next;
    for (const auto& [id, tokens] : signer_tokens_) {
      size_t& used = signer_token_used_[id];
      const ErrorDesc* refusal = refused(id);
      if (refusal == nullptr) continue;
      refused_tokens_.try_emplace({id, tokens[used]}, *refusal);
      if (++used == tokens.size()) {
        --used;
        continue;
      }
      // The lookup without devices that may follow takes this token too.
      signer_requests_.at(id).SetAccessToken(tokens[used]);
      next.emplace(id, signer_requests_.at(id));
    }
    if (next.empty()) return;
    for (auto& [id, answer] :
         logIfFatal("signers", [&] { return finder.GetEntityFromIdBatch(ctx_, next); })) {
      if (next.contains(id)) signers_.insert_or_assign(id, std::move(answer));
    }
  }
}

// The first box under another address may name a user whom this one is no delegate of: the server
// chooses what it lists there. Such a box is passed over for the next one under that address that
// names someone else. Gives the ids that are yet to be looked up; each mail moves on at most once
// per round, so that honest mail costs no further lookup.
//
// The users passed over only grow, so a box passed over once stays passed over, and each mail's
// search resumes where it stopped: a mail costs what its boxes are, however many rounds it takes.
IEmailKeyFinder::IdRequests ManifestBatch::passOverForeignBoxes() {
  IEmailKeyFinder::IdRequests next;
  for (ErrorOrResult<Mail>& entry : mails_) {
    if (entry.IsError()) continue;
    Mail& mail = entry.GetResult();
    const auto& boxes = mail.transport.recipient_boxes().boxes();
    while (!mail.recipient_id.empty() && mail.recipient_id != own_id_) {
      const Reader* reader = find_answer(readers_.readers, mail.recipient_id);
      if (reader == nullptr || !is_no_delegate(*reader)) break;
      // Ids are looked up by the user they name, so another id of a user passed over is passed
      // over too: a mail's planted boxes cost a lookup per user, however many ids they use.
      mail.passed_users.insert(parseEntityID(mail.recipient_id).id());
      while (mail.next_box < boxes.size() &&
             (recipient_address_of(boxes[mail.next_box]) != mail.recipient ||
              mail.passed_users.contains(boxes[mail.next_box].recipient_id().id()))) {
        ++mail.next_box;
      }
      if (mail.next_box == boxes.size()) break;
      const RecipientBox* box = &boxes[mail.next_box];

      const std::string id = EncodeForExternal(box->recipient_id());
      const uint32_t generation = box->recipient_encryption_kid().key_generation();
      // The recipient's box is collected first, and the user's own, if any, after it.
      mail.recipient_id = id;
      mail.boxes.front() = {id, generation};
      if (find_answer(readers_.readers, id) == nullptr) {
        KeyFindOptions& options = next[id];
        options.SetNeedKeyGeneration(std::max(options.NeedKeyGeneration(), generation));
        break;
      }
    }
  }
  return next;
}

ManifestBatch::Opened ManifestBatch::Open(size_t index, const DecryptOptions& options) const {
  const ErrorOrResult<Mail>& mail = mails_.at(index);
  if (mail.IsError()) return mail.GetError();
  try {
    return open(mail.GetResult(), options);
  } catch (const KeyAccessError& error) {
    const bool approval_helps = error.get_error_code() == ErrorCode::kNeedsDeviceApproval;
    return NeedApprovalError(ExceptionToErrorDesc("operator()", std::current_exception()),
                             approval_helps ? error.get_approvers() : KeyAccessError::Approvers());
  } catch (...) {
    return ExceptionToErrorDesc(kLabel, std::current_exception());
  }
}

ManifestBatch::Opened ManifestBatch::open(const Mail& mail, const DecryptOptions& options) const {
  const Reader* reader = chooseReader(mail);
  if (reader == nullptr) {
    return ErrorDesc(ErrorCode::kNoRecipientBox,
                     "unable to resolve recipient: " + mail.recipient.str());
  }
  if (reader->IsError()) return reader->GetError();
  // Only the reader's own box is opened: the generation of another reader's box says nothing of
  // these keys, and another mail of the batch can leave that reader's lookup short of it.
  const std::string& reader_key =
      reader == find_answer(readers_.readers, mail.recipient_id) ? mail.recipient_id : own_id_;
  for (const CollectedBox& box : mail.boxes) {
    if (box.reader_id != reader_key) continue;
    if (auto error = readers_.generationError(reader_key, box.generation)) {
      return *std::move(error);
    }
  }

  std::vector<EmailEntity> senders;
  std::optional<EmailEntity> signer;
  std::optional<SigchainFingerprintItem> signer_fingerprint;
  if (manifest_is_signed(mail.transport)) {
    ErrorOrResult<EmailEntity> resolved = signerOf(mail);
    if (resolved.IsError()) return resolved.GetError();
    senders = sendersOf(mail);
    signer = std::move(resolved).GetResult();
    signer_fingerprint = fingerprint_item_for(ctx_, gctx_, *signer);
  }
  EmailEntityWithSecrets& entity = *reader->GetResult();
  const bool divulged = isDivulged(mail) || OpensDivulgedGeneration(entity, mail.transport);
  return CreatePieceDecrypter(mail.request->manifest, mail.sender, senders, signer,
                              signer_fingerprint, entity, mail.request->bcc_header, options,
                              divulged);
}

// A delegate reads as the mailbox if its owner has shared the key, and otherwise as themselves.
// A mailbox's key that is out of reach fails the mail only if the reader has no box of their own.
const ManifestBatch::Reader* ManifestBatch::chooseReader(const Mail& mail) const {
  const Reader* recipient = find_answer(readers_.readers, mail.recipient_id);
  const Reader* own = find_answer(readers_.readers, own_id_);
  if (recipient && !recipient->IsError()) {
    try {
      if (HoldsKeyOfOwnBox(*recipient->GetResult(), mail.transport)) return recipient;
    } catch (const KeyAccessError&) {
      if (own == nullptr || own == recipient || own->IsError()) throw;
      const auto own_opens = invokeWithErrorCapture(
          "", [&] { return HoldsKeyOfOwnBox(*own->GetResult(), mail.transport); });
      if (own_opens.IsError() || !own_opens.GetResult()) throw;
    }
  }
  return own;
}

ErrorOrResult<EmailEntity> ManifestBatch::signerOf(const Mail& mail) const {
  const std::string id = EncodeForExternal(mail.transport.signer_id());
  if (const auto* refusal = find_answer(refused_tokens_, {id, mail.signer_token})) return *refusal;
  if (const auto* signer = find_answer(signers_, id)) return *signer;
  return ErrorDesc(ErrorCode::kGeneric, StrCat("unable to resolve signer: ", id, " in ",
                                               signers_.size(), " signer resolutions"));
}

std::vector<EmailEntity> ManifestBatch::sendersOf(const Mail& mail) const {
  const auto* senders = find_answer(senders_, mail.sender);
  return senders && !senders->IsError() ? senders->GetResult() : std::vector<EmailEntity>();
}

// Whether a box of the mail is under a generation that the reader it names has divulged: whoever
// holds those seeds can open the mail too. Each reader's divulged generations say nothing of
// another reader's box.
bool ManifestBatch::isDivulged(const Mail& mail) const {
  return std::ranges::any_of(mail.boxes, [&](const CollectedBox& box) {
    const Reader* reader = find_answer(readers_.readers, box.reader_id);
    if (reader == nullptr || reader->IsError()) return false;
    const orvaned::v1::KeyGenerationBatch divulged = reader->GetResult()->get_divulged_key_gens();
    return std::ranges::any_of(divulged.generations(),
                               [&](const auto& entry) { return entry.value() == box.generation; });
  });
}

}  // namespace orvane::wmail
