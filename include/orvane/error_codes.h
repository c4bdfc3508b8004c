// The numbers that errors carry. Hosts, telemetry and the key server depend on them: a value is
// never changed or reused.

#pragma once

#include <cstdint>

namespace orvane {

// What went wrong, as far as a host can act on it. The names convert to the plain int that
// ErrorDesc holds.
struct ErrorCode {
  enum Value : int32_t {
    kNone = 0,
    kGeneric = 1,
    // The same request may succeed if it is made again.
    kTransient = 2,
    kCanceled = 3,
    kMeetingShutdown = 4,
    kKeyServerVersion = 15,
    // This version of the library is too old, or cannot handle what it was given.
    kUpgradeRequired = 16,

    // The state of the library.
    kMeetingNotFound = 1002,
    kUnknownUser = 1006,
    kDeviceKeyHttpFailure = 1009,
    kDeviceKeySigchainFailure = 1010,
    kUninitialized = 1011,

    // The device key.
    kNoDeviceKey = 2002,
    kAlreadyEscrowDevice = 2003,

    // Keys, seeds and signatures.
    kKeyNotValidAtTime = 3001,
    kNoLeader = 3002,
    kBadKeyLength = 3004,
    kKeyGenerationNotFound = 3005,
    kSignatureNotValidAtTime = 3006,

    // The host could not carry a request.
    kTransport = 5001,

    // Messages.
    kProtobufParse = 6001,
    kProtobufMissingField = 6002,

    // Meetings.
    kHeartbeat = 7001,
    kHeartbeatFailureReport = 7002,
    kMeetingLockRejection = 7004,

    // Formats.
    kInvalidFormat = 8004,
    kFormatRefusedByServer = 8005,

    // Storage and server keys.
    kDatabase = 9001,
    kServerCertificatesExpired = 9002,

    // Mail recipients and manifests.
    kEntityDoesNotExist = 10001,
    kExternalEmailDisallowed = 10004,
    kFingerprintChanged = 12101,
    kInvalidManifest = 13001,
    kUnknownManifestVersion = 13003,
    kFingerprintMismatch = 13007,

    // Actions on the user's sigchain.
    kReviewRequired = 20001,
    kInvalidBackupKey = 20002,
    kNothingToApprove = 20003,
    kInvalidSigchain = 20004,
    kSigchainChangedSinceReview = 20005,
    kAccessLossWarning = 20006,
    kDeviceNameExists = 20007,
    kBackupKeyRequired = 20008,
    kAlreadyProvisioned = 20009,
    kUnapprovedDevices = 20010,
    kDeviceNotFound = 20011,
    kEscrowConsentRequired = 20012,
    kEscrowAccessDenied = 20013,
    kActionRefusedByServer = 20014,
    kDeviceInactive = 20015,
    kDeviceKeyRotated = 20016,
    kPostQuantumMismatch = 20017,
    // The action took effect, or may have (its answer was lost), but the rotation of the per-user
    // key that has to follow it failed. RotatePUK makes up for it.
    kPUKRotationOwed = 20018,

    // Identity providers.
    kIdpOptionsMissing = 30001,
    kIdpAccessTokenInvalid = 30002,
    kAttestationInvalid = 30003,
    kIdpOptionsMismatch = 30004,
    kIdpNotDelegated = 30005,
    kIdTokenInvalid = 30006,
    kDnsLookupFailed = 30007,
    kOpenIdConfigurationFailed = 30008,

    // Keys that this device cannot read.
    kKeyUnavailable = 50000,
    kNeedsDeviceApproval = 50001,
    kAllDevicesRevoked = 50002,
    kNotDecryptable = 50003,
    kApprovalFlowIncomplete = 50005,
    kNoRecipientBox = 50006,
    kUserStranded = 50007,
    kNeedsDeviceOrMemberApproval = 50009,
    kMissingPostQuantumKey = 50010,
    kNeedsEscrowAccess = 50011,

    kCiphertextReadFailed = 60000,
    kKeyServerRefusal = 70000,
  };
};

// Which check failed. Meant for diagnosis; several neighbouring checks may share a value.
enum class InternalErrorExtendedCode : int32_t {
  kNone = 0,
  kMessageVersion = 1,
  kProtobufParse = 2,
  kProtobufMissingField = 3,
  kBase64Decode = 4,
  kJsonParse = 5,
  kJsonGetValue = 6,
  kHeartbeat = 7,
  kSeedNotFound = 8,
  kElapsedTime = 9,
  kMeetingShutdown = 10,
  kCompression = 12,
  kSetMeetingValue = 13,
  kNotImplementedInDummy = 14,
  kOldDeviceKey = 15,
  kContextCanceled = 16,
  kSigchainServer = 19,
  kUnknownUser = 20,
  kWrongLength = 24,
  kKeyAccess = 25,
  kEntityDoesNotExist = 26,
  kAsyncValueAlreadyResolved = 28,
  kCurlyInitialization = 30,
  kDuplicateRequestId = 31,
  kHttpResponse = 33,
  kDatabase = 35,
  kProtobufSerialize = 36,
  kInvalidChainValue = 37,
  kCannotLoadUser = 38,
  kBoardItemMismatch = 40,
  kKeyPackMappingEmpty = 41,
  kKeyPackHashMismatch = 42,
  kKeyPackParticipantMismatch = 43,
  kKeyPackAnnexMismatch = 44,
  kKeyPackMappingChanged = 47,
  kKeyPackMappingNotFound = 48,
  kSigncryption = 51,
  kJwkVerification = 53,
  kJwkLoading = 54,
  kInvalidArgument = 58,
  kJwtLoading = 59,
  kHashLength = 60,
  kNoKeyServerClient = 63,
  kNotMainThread = 64,
  kNotWorkerThread = 65,
  kNoDeviceKeyToRotate = 66,
  kOlderGenerationScheduled = 67,
  kMeetingKeyTooOld = 68,
  kMissingGlobalContextMember = 70,
  kNoDeviceId = 71,
  kMetadataPadding = 72,
  kMetadataEnvelope = 73,
  kRecipientAccessToken = 74,
  kIdentitySharing = 75,
  kEmailEntity = 76,
  kNoRekeySeed = 78,
  kNotCoHost = 82,
  kSplitView = 83,
  kLeaderKeyMismatch = 84,
  kBootstrapShutdown = 85,
  kBoardTimeout = 86,
  kMainThreadTaskTimeout = 87,
  kSecretStoreAccess = 88,
  kDuplicateMeetingValue = 89,
  kRekeyCategoryMismatch = 90,
  kRekeyKeyPackEmpty = 91,
  kRejectionNotFromLeader = 95,
  kServerCertificateChain = 102,
  kServerKeysUnverified = 103,
  kServerKeyFingerprint = 104,
  kBackgroundTasksShutdown = 105,
  kBackgroundTaskExists = 106,
  kPushPayload = 107,
  kHelperThreadRefused = 108,
  kInvalidDomain = 109,
  kMeetingValuePollTimeout = 111,
  kEmptyKeyWrappingKey = 112,
  kJwkEncoding = 114,
  kAttestationMissing = 115,
  kIdpClient = 116,
  // An exception rebuilt from an ErrorDesc that carried no extended code.
  kRebuiltFromErrorDesc = 117,
  kChainState = 118,
  kLockdownBoxing = 119,
  kUserLoader = 120,
  kDeviceName = 122,
  kUserKeys = 123,
  kHandlerRegistration = 124,
  kInvalidDecrypterSession = 125,
  kInvalidLoadUserArg = 129,
  kNotSupported = 130,
  kAsyncValueTimeout = 132,
  kAsyncValueOnMainThread = 133,
  kDeviceIdMismatch = 136,
  kInvalidLink = 137,
  kEscrowAdminLink = 138,
  kInvalidLoadGroupArg = 139,
  kGroupKeys = 141,
  kCannotLoadGroup = 143,
  kManagerShutdown = 145,
  kUnexpectedAdnChain = 146,
  kPostQuantumGroupKey = 147,
  kPerUserKeyAnnexMismatch = 148,
  kParticipantDeviceKey = 151,
  kEmptyChainIden = 152,
  kLinkRefusedByServer = 153,
  kInvalidUrl = 157,
  kEncryption = 158,
  kDecryption = 159,
  kVoicemailUnexpectedValue = 161,
  kEmptyFingerprint = 162,
  kFingerprintTails = 163,
  kVoicemailKeyNotSet = 164,
  kVoicemailManifestDecryption = 165,
  kMailKeys = 166,
  kVoicemailCiphertext = 167,
  kVoicemailRead = 168,
  kVoicemailChunk = 170,
  kVoicemailStreamPrefix = 171,
  kVoicemailUnexpectedAnswer = 172,
  kVoicemailManifest = 173,
  kDuplicateVoicemailSession = 174,
  kVoicemailSessionNotFound = 175,
  kGlobalContext = 176,
  kChallengeRejected = 184,
  kParticipantNotFound = 185,
  kNotJoined = 186,
  kServiceNotAuthenticated = 187,
  kNoEscrowDevice = 188,
  kOneshotModeViolation = 189,
  kChallengeMissing = 190,
  kMeetingLockRejection = 191,
  kProgrammingError = 193,
  kDeviceKeyNotCleared = 194,
  kSeedBoxContents = 195,
  // The data folder that the host named cannot hold the database: it does not exist, or cannot be
  // written.
  kDataFolderUnusable = 196,
};

// The code in an error answer of the key server. Any number can arrive; these are the ones that the
// library tells apart.
enum class OrvanedErrorCode : int32_t {
  // The answer's body held no code.
  kUnparsed = -1,
  kNone = 0,
  kNotFound = 5,
  kPermissionDenied = 10,
  kServerVersion = 15,
  kClientVersionInvalid = 16,
  // Every code from here to kSigchainLast is the refusal of a chain request.
  kSigchainFirst = 18,
  kSigchainAccessDenied = 26,
  // The chain has moved on since the link was made.
  kSigchainConflict = 27,
  kSigchainLast = 28,
  kUserHasNoSigchain = 35,
  // The request named its user by a record that is out of date.
  kSigchainStaleEntity = 36,
  kSigchainUnavailable = 41,
  kRefusal = 54,
  kFormatRefused = 56,
  kSigchainRefused = 58,
  kEscrowDeviceRejected = 62,
  kActionRefused = 65,
};

}  // namespace orvane
