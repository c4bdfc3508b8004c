/*
 * Times the mail service's encryption of one 16 MiB attachment against the bare OpenSSL work on as
 * many bytes. The client is enrolled and its mail service started before the loop, so neither is
 * measured.
 */
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "platform/openssl.h"
#include "testing/mail/mail_client.h"

namespace orvane {
namespace {

// An int because EVP_EncryptUpdate takes its length as one; 16 << 20 is 16,777,216, well within
// range.
constexpr int kPieceSize = 16 << 20;

// Encrypting a large attachment, as a host asks for it.
void MailPiece(benchmark::State& state) {
  test::KeyServer server;
  server.AddUser({.uid = UserID("alice"), .email = "alice@example.com"});
  test::ServiceClient laptop(server, UserID("alice"));
  laptop.Enroll();
  test::MailClient mail(laptop);
  mail.Start();

  const std::string attachment(kPieceSize, 'x');
  for (auto _ : state) {
    if (mail.service().EncryptPiece(attachment).IsError()) {
      return state.SkipWithError("the piece was not encrypted");
    }
  }
}

// One copy, one pass of AES-256-GCM over it, and the hash of the result.
void MailPiece_floor(benchmark::State& state) {
  constexpr uint8_t kKey[32] = {1}, kIV[12] = {};
  const openssl::CipherContext context(EVP_CIPHER_CTX_new());
  const Bytes attachment(kPieceSize, 'x');
  for (auto _ : state) {
    // The copy is part of the measured work, and gives each iteration fresh plain text, as the
    // encryption below overwrites it in place.
    Bytes piece = attachment;
    uint8_t output[EVP_MAX_MD_SIZE];
    int size = 0;
    if (!EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, kKey, kIV) ||
        !EVP_EncryptUpdate(context.get(), piece.data(), &size, piece.data(), kPieceSize) ||
        !EVP_EncryptFinal_ex(context.get(), output, &size) ||
        !EVP_Digest(piece.data(), piece.size(), output, nullptr, EVP_sha256(), nullptr)) {
      return state.SkipWithError("OpenSSL failed");
    }
  }
}

BENCHMARK(MailPiece);
BENCHMARK(MailPiece_floor);

}  // namespace
}  // namespace orvane
