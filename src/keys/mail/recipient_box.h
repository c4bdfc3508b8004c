// What the box of a mail manifest says about its recipient.

#pragma once

#include <string>

namespace email_crypto {
class RecipientBoxes_RecipientBox;
}

namespace orvane::wmail {

bool entity_is_e2e(const email_crypto::RecipientBoxes_RecipientBox& box);
// Password and CSMS keys have one type for both kinds of box: theirs is post-quantum if it carries
// a KEM ciphertext.
bool has_pqc_key_type(const email_crypto::RecipientBoxes_RecipientBox& box);
bool entity_is_e2e_pqc(const email_crypto::RecipientBoxes_RecipientBox& box);
bool entity_is_preprovision(const email_crypto::RecipientBoxes_RecipientBox& box);
bool entity_is_plaintext_group(const email_crypto::RecipientBoxes_RecipientBox& box);
bool entity_is_virtual(const email_crypto::RecipientBoxes_RecipientBox& box);
bool entity_is_external_plaintext(const email_crypto::RecipientBoxes_RecipientBox& box);
bool entity_is_external_password_encrypted(const email_crypto::RecipientBoxes_RecipientBox& box);

}  // namespace orvane::wmail

namespace orvane {

std::string printf_short(const email_crypto::RecipientBoxes_RecipientBox& box);

}  // namespace orvane
