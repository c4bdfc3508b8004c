// The interfaces of phone-call encryption. The library neither implements nor calls them.

#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "orvane/app.h"

namespace orvane {

class IWexaPhoneApp : public virtual IAppCommon {};

class IWexaPhoneCrypto {
 public:
  virtual ~IWexaPhoneCrypto() = default;

  virtual bool Init(const std::string&, const std::string&, const std::string&) {
    orvane_throw_unimplemented(__func__);
  }
  virtual bool Encrypt(uint8_t* /*out*/, size_t* /*out_length*/, const uint8_t* /*in*/,
                       size_t /*in_length*/) {
    orvane_throw_unimplemented(__func__);
  }
  virtual bool Decrypt(uint8_t* /*out*/, size_t* /*out_length*/, const uint8_t* /*in*/,
                       size_t /*in_length*/) {
    orvane_throw_unimplemented(__func__);
  }
  virtual bool CiphertextSizeEstimate(size_t* /*out_length*/, size_t /*plaintext_length*/) {
    orvane_throw_unimplemented(__func__);
  }
  virtual bool PlaintextSizeEstimate(size_t* /*out_length*/, const uint8_t* /*ciphertext*/,
                                     size_t /*ciphertext_length*/) {
    orvane_throw_unimplemented(__func__);
  }
};

}  // namespace orvane
