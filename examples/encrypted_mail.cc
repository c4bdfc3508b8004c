// Sending and reading a mail. testing/mail/mail_client.cc shows the calls that a host makes.

#include "examples/story.h"
#include "testing/mail/mail_client.h"

namespace orvane::demo {

// Enrolls Bob's and Carol's devices but not Alice's laptop, which is expected to be set up
// already, as FirstDevice leaves it.
void EncryptedMail(World& world) {
  ServiceClient carols_tablet(world.server, world.AddUser("carol"), {.name = "Carol's tablet"});
  world.bobs_desktop.Enroll();
  carols_tablet.Enroll();
  test::MailClient alice(world.laptop), bob(world.bobs_desktop), carol(carols_tablet);
  for (test::MailClient* user : {&alice, &bob, &carol}) user->Start();

  // Bob is an open recipient and Carol a blind one. Piece 0 is the text and piece 1 the
  // attachment, an order that the checks below rely on.
  const test::Letter letter{.to = {bob.address},
                            .bcc = {carol.address},
                            .pieces = {"The budget is attached.", "rent,1200\ncoffee,3400\n"}};
  const test::Mail sent = Require(alice.Compose(letter));
  Say("Alice encrypts the text and an attachment, each under a key of its own. She verifies her");
  Say("recipients' sigchains, and signs a manifest that gives the keys to them alone.");

  // Both recipients' copies are cut from the one composed mail, so Alice encrypts once.
  const test::Mail bobs_copy = Deliver(sent, bob.address);
  Check(bobs_copy.manifest.find("carol") == std::string::npos, "Bob's copy hides Carol");
  Say("The mail server cuts a copy for each of them. Bob's holds no trace of Carol.");

  const test::ReadMail read = Require(bob.Read(bobs_copy));
  const wmail::EmailVerification& verdict = read.verification;
  // Compares the pieces in order and byte for byte. The attachment printed below is 22 bytes long:
  // 10 for the rent line and 12 for the coffee line, newlines included.
  Check(read.pieces == letter.pieces, "Bob reads what Alice wrote");
  Check(verdict.status == wmail::EmailVerificationStatus::SUCCESS, "the mail is verified");
  Say("Bob reads \"", read.pieces[0], "\" and an attachment of ", read.pieces[1].size(), " bytes:");
  Say("    ", to_string(verdict.code), ", ", to_string(verdict.e2ee_status), ", from fingerprint ",
      verdict.signer_fingerprint.fingerprint);

  Check(Require(carol.Read(Deliver(sent, carol.address))).pieces == letter.pieces,
        "Carol reads it too");
  Say("Carol reads her copy too.");

  // Works on a copy and leaves bobs_copy as it was. The XOR flips the lowest bit of the last byte,
  // so the length stays the same and only the content differs.
  test::Mail tampered = bobs_copy;
  tampered.pieces[1].back() ^= 1;
  const ErrorOrResult<test::ReadMail> refused = bob.Read(tampered);
  Check(refused.IsError(), "a tampered copy is refused");
  Say("The server flips one bit of the attachment, and Bob's desktop refuses it:");
  Say("    ", refused.GetError().get_error_msg());
}

}  // namespace orvane::demo
