/* A host written in C: the exported headers must compile as C, and their functions link. */

#include "orvane/bounded_memory.h"
#include "orvane/chunk_aes.h"

int main(void) {
  const uint8_t text[] = "written in C";
  uint8_t key[CHUNK_AES_KEY_LEN];
  uint8_t stream[CHUNK_AES_PREFIX_LEN + sizeof text + CHUNK_AES_TAG_LEN];
  uint8_t opened[sizeof text];
  int order = 1;
  return chunk_aes_generate_key(key) != 0 ||
         chunk_aes_encrypt(key, text, sizeof text, stream) != 0 ||
         chunk_aes_decrypt(key, stream, sizeof stream, opened) != 0 ||
         memcmp_s(opened, sizeof opened, text, sizeof text, &order) != 0 || order != 0;
}
