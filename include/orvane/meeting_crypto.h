// Encryption of a meeting's audio, video and control packets.
//
// A packet's key is derived from the meeting key, the sender's meeting user id and a derivation tag
// by which the host tells its streams apart; the receiver must give the same id and tag. `width` is
// the size of the packet's length field: 1, 2 or 4 bytes.

#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "orvane/participant.h"

namespace orvane::aesgcm {

// Implemented by the library. Every operation may be called on any thread. Those that return bool
// log their failure and return false.
class IE2EEMeetingCrypto {
 public:
  virtual ~IE2EEMeetingCrypto() = default;

  // Takes a message of IWexaMeetingApp::SendMCMCryptoSessionMessage and schedules its key. A key
  // that the join whose keys are held could not have sent (other bytes for a generation held, or
  // a generation below the newest that is not held) is a new join's: every key is forgotten first.
  virtual void MessageFromIMeeting(const uint8_t* message, uint32_t length) = 0;

  // Reads such a message without using its key.
  virtual bool ExtractMeetingKeyFromMCMMessage(std::string& key, uint32_t& generation,
                                               uint64_t& delay_ms, const uint8_t* message,
                                               uint32_t length) = 0;

  // `out` must have room for CiphertextSizeEstimate bytes.
  virtual bool Encrypt(uint8_t* out, uint32_t& out_length, const uint8_t* plaintext,
                       uint32_t length, const uint8_t* sender_muid, uint32_t sender_muid_length,
                       uint32_t derivation_tag, uint32_t width) = 0;

  // `out` must have room for PlaintextSizeEstimate bytes. Fails for a packet that was tampered
  // with, and for one whose key is unknown or has been retired.
  virtual bool Decrypt(uint8_t* out, uint32_t& out_length, const uint8_t* packet, uint32_t length,
                       const uint8_t* sender_muid, uint32_t sender_muid_length,
                       uint32_t derivation_tag, uint32_t width) = 0;

  // The generation that Encrypt uses now, and the newest one scheduled.
  virtual uint32_t GetEncryptGeneration() = 0;
  virtual uint32_t GetLatestGeneration() = 0;

  // The generation that a packet claims, unauthenticated; 0 for a malformed one.
  virtual uint32_t GetGeneration(const uint8_t* packet, uint32_t length, uint32_t width) = 0;

  virtual bool CiphertextSizeEstimate(uint32_t& size, uint32_t plaintext_length,
                                      uint32_t width) = 0;
  virtual bool PlaintextSizeEstimate(uint32_t& size, const uint8_t* packet, uint32_t length,
                                     uint32_t width) = 0;

  // Throws for an unknown generation.
  virtual MeetingKey GetMeetingKey(uint32_t generation) = 0;

  // Encrypt moves to `generation` after the delay. Throws for one older than that in use.
  virtual void ScheduleMeetingKey(uint32_t generation, uint64_t delay_ms) = 0;
};

using LogFunction = void (*)(const char* line);

// For a media process that has no IMeeting: feed it with MessageFromIMeeting. `log` may be null.
std::shared_ptr<IE2EEMeetingCrypto> CreateE2EEMeetingCrypto(const LogFunction& log);

// IMeeting's EncryptForConfMgr and DecryptForConfMgr, for whoever holds the raw key. Neither keeps
// the session key that it derives.
bool EncryptForConfMgrE2EE(std::string& out, const std::string& key, const std::string& plaintext,
                           const std::string& sender_muid, const std::string& meeting_id,
                           const std::string& meeting_uuid, uint32_t derivation_tag);
bool DecryptForConfMgrE2EE(std::string& out, const std::string& key, const std::string& ciphertext,
                           const std::string& sender_muid, const std::string& meeting_id,
                           const std::string& meeting_uuid, uint32_t derivation_tag);

}  // namespace orvane::aesgcm
