#include "core/exceptions.h"

namespace orvane {
namespace {

// Two refusals go away when the chain is loaded again.
int CodeOfSigchainRefusal(OrvanedErrorCode api_code) {
  const bool transient = api_code == OrvanedErrorCode::kSigchainConflict ||
                         api_code == OrvanedErrorCode::kUserHasNoSigchain;
  return transient ? ErrorCode::kTransient : ErrorCode::kGeneric;
}

double InMilliseconds(std::chrono::duration<double, std::milli> duration) {
  return duration.count();
}

}  // namespace

InternalError::InternalError(int code, std::string message, ExtCode ext, ExceptionType type)
    : InternalError(code, std::move(message),
                    std::make_shared<InternalErrorExceptionInfo>(type, ext)) {}

InternalError::InternalError(int code, std::string message,
                             std::shared_ptr<const InternalErrorExceptionInfo> info)
    : std::runtime_error(StrCat(code, ": ", message)),
      code_(code),
      message_(std::move(message)),
      info_(std::move(info)) {}

ClientException::ClientException(int code, std::string message, ExtCode ext)
    : InternalError(code, std::move(message), ext, ExceptionType::ClientException) {}

void ThrowClientException(std::string_view operation, int code, ExtCode ext,
                          std::string_view text) {
  throw ClientException(code, StrCat(operation, ": ", text), ext);
}

ClientException WithPrefix(std::string_view prefix, const ClientException& error) {
  return ClientException(error.get_error_code(), StrCat(prefix, ": ", error.get_error_msg()),
                         error.get_ext_code());
}

ProtoMessageVersionException::ProtoMessageVersionException(uint8_t version)
    : InternalError(ErrorCode::kGeneric,
                    version == 0 ? "Received an empty message with no version"
                                 : StrCat("Received a message with an unknown version: ", version),
                    ExtCode::kMessageVersion) {}

ProtobufParseException::ProtobufParseException()
    : InternalError(ErrorCode::kProtobufParse, "parsing message error", ExtCode::kProtobufParse) {}

ProtobufParseException::ProtobufParseException(std::string_view detail)
    : InternalError(ErrorCode::kProtobufParse, StrCat("parsing message error: ", detail),
                    ExtCode::kProtobufParse) {}

ProtobufSerializeException::ProtobufSerializeException()
    : InternalError(ErrorCode::kGeneric, "serialize message error", ExtCode::kProtobufSerialize) {}

ProtobufSerializeException::ProtobufSerializeException(std::string_view detail)
    : InternalError(ErrorCode::kGeneric, StrCat("serialize message error: ", detail),
                    ExtCode::kProtobufSerialize) {}

ProtobufMissingFieldException::ProtobufMissingFieldException()
    : InternalError(ErrorCode::kProtobufMissingField, "some field(s) in protobuf message are empty",
                    ExtCode::kProtobufMissingField) {}

ProtobufMissingFieldException::ProtobufMissingFieldException(std::string_view field)
    : InternalError(ErrorCode::kProtobufMissingField, StrCat(field, " is empty"),
                    ExtCode::kProtobufMissingField) {}

Base64DecodeException::Base64DecodeException(std::string_view detail)
    : InternalError(ErrorCode::kGeneric, StrCat("base 64 decode error: ", detail),
                    ExtCode::kBase64Decode) {}

JSONParseException::JSONParseException(std::string_view detail)
    : InternalError(ErrorCode::kGeneric, StrCat("JSON parse error: ", detail),
                    ExtCode::kJsonParse) {}

JSONGetValueException::JSONGetValueException(std::string_view detail)
    : InternalError(ErrorCode::kGeneric, StrCat("JSON error: ", detail), ExtCode::kJsonGetValue) {}

CompressionException::CompressionException(std::string_view detail)
    : InternalError(ErrorCode::kTransient, StrCat("CompressionException: ", detail),
                    ExtCode::kCompression) {}

CurlError::CurlError(std::string_view detail)
    : InternalError(ErrorCode::kTransport, StrCat("curl error: ", detail), ExtCode::kNone,
                    ExceptionType::CurlError) {}

HTTPResponseException::HTTPResponseException(int code, int http_status, OrvanedErrorCode api_code,
                                             const std::string& body)
    : InternalError(code, body,
                    std::make_shared<HTTPResponseExceptionInfo>(http_status, api_code, body)) {}

SigchainServerError::SigchainServerError(OrvanedErrorCode api_code, std::string message,
                                         ExceptionType type)
    : InternalError(CodeOfSigchainRefusal(api_code), std::move(message),
                    std::make_shared<SigchainServerErrorInfo>(type, api_code)) {}

UserHasNoSigchain::UserHasNoSigchain(const UserID& uid)
    : UserHasNoSigchain(Message{StrCat("user has no sigchain, uid: ", uid)}) {}

UserHasNoSigchain::UserHasNoSigchain(Message message)
    : SigchainServerError(OrvanedErrorCode::kUserHasNoSigchain, std::move(message.text),
                          ExceptionType::UserHasNoSigchain) {}

UserHasNoSigchain UserHasNoSigchain::FromMessage(std::string message) {
  return UserHasNoSigchain(Message{std::move(message)});
}

CannotLoadUserException::CannotLoadUserException(std::string_view detail)
    : CannotLoadUserException(ErrorCode::kGeneric, detail) {}

CannotLoadUserException::CannotLoadUserException(int code, std::string_view detail)
    : InternalError(code, StrCat("failed to load user: ", detail), ExtCode::kCannotLoadUser,
                    ExceptionType::CannotLoadUserException) {}

CannotLoadGroupException::CannotLoadGroupException(std::string_view detail)
    : InternalError(ErrorCode::kGeneric, StrCat("failed to load group: ", detail),
                    ExtCode::kCannotLoadGroup, ExceptionType::CannotLoadGroupException) {}

InvalidLoadUserArgException::InvalidLoadUserArgException(std::string_view detail)
    : InternalError(ErrorCode::kGeneric, StrCat("invalid load user argument: ", detail),
                    ExtCode::kInvalidLoadUserArg, ExceptionType::InvalidLoadUserArgException) {}

InvalidLoadGroupArgException::InvalidLoadGroupArgException(std::string_view detail)
    : InternalError(ErrorCode::kGeneric, StrCat("invalid load group argument: ", detail),
                    ExtCode::kInvalidLoadGroupArg, ExceptionType::InvalidLoadGroupArgException) {}

InternalEntityDoesNotExist::InternalEntityDoesNotExist(std::string_view entity)
    : InternalError(ErrorCode::kEntityDoesNotExist,
                    StrCat("no internal entity exists for: ", entity), ExtCode::kEntityDoesNotExist,
                    ExceptionType::InternalEntityDoesNotExist) {}

UnknownUserError::UnknownUserError(const UserID& uid, uint64_t known_users)
    : InternalError(ErrorCode::kUnknownUser,
                    StrCat("unknown user when fetching global context: ", uid,
                           " gctxs_.size()=", known_users),
                    ExtCode::kUnknownUser) {}

OldDeviceKeyException::OldDeviceKeyException()
    : InternalError(ErrorCode::kTransient, "OldDeviceKeyException", ExtCode::kOldDeviceKey) {}

SecretKeySeedNotFoundException::SecretKeySeedNotFoundException(uint32_t generation)
    : InternalError(ErrorCode::kTransient,
                    generation == 0 ? "no secret key seed available"
                                    : StrCat("secret key seed not found: gen=", generation),
                    ExtCode::kSeedNotFound) {}

WakInfoError::WakInfoError(std::string_view detail)
    : ClientException(ErrorCode::kIdpOptionsMismatch, StrCat("IDP options error: ", detail)) {}

HeartbeatException::HeartbeatException(std::string_view detail, HeartbeatFailureServerReason reason)
    : InternalError(ErrorCode::kHeartbeat, StrCat("HeartbeatException: ", detail),
                    ExtCode::kHeartbeat),
      reason_(reason) {}

ElapsedTimeException::ElapsedTimeException(std::chrono::nanoseconds remote_elapsed,
                                           std::chrono::nanoseconds perceived_elapsed,
                                           std::chrono::nanoseconds max_difference)
    : InternalError(
          ErrorCode::kGeneric,
          StrCat("monotonic duration diff is larger than max_elapsed_time_diff (",
                 InMilliseconds(max_difference),
                 "ms). remote_elapsed_duration=", InMilliseconds(remote_elapsed),
                 "ms; perceived_elapsed_duration=", InMilliseconds(perceived_elapsed), "ms"),
          ExtCode::kElapsedTime),
      remote_elapsed_(remote_elapsed),
      perceived_elapsed_(perceived_elapsed),
      max_difference_(max_difference) {}

SetMeetingValueException::SetMeetingValueException()
    : InternalError(ErrorCode::kGeneric, "failed to SetMeetingValue", ExtCode::kSetMeetingValue) {}

MeetingLockRejectionError::MeetingLockRejectionError()
    : InternalError(ErrorCode::kMeetingLockRejection,
                    "Meeting locked policy violated, new participant rejected.",
                    ExtCode::kMeetingLockRejection) {}

ContextCanceledException::ContextCanceledException()
    : InternalError(ErrorCode::kCanceled, "context canceled", ExtCode::kContextCanceled,
                    ExceptionType::ContextCanceledException) {}

AsyncValueTimeoutError::AsyncValueTimeoutError()
    : InternalError(ErrorCode::kGeneric, "AsyncValue did not resolve before timeout",
                    ExtCode::kAsyncValueTimeout) {}

WexaAppMeetingShutdownException::WexaAppMeetingShutdownException(std::string_view operation)
    : InternalError(ErrorCode::kMeetingShutdown,
                    StrCat(operation, " aborted because the meeting has been shutdown"),
                    ExtCode::kMeetingShutdown) {}

WexaAppManagerShutdownException::WexaAppManagerShutdownException(std::string_view operation)
    : InternalError(ErrorCode::kGeneric,
                    StrCat(operation, " aborted because the manager has been shutdown"),
                    ExtCode::kManagerShutdown) {}

NotImplementedInDummyException::NotImplementedInDummyException(std::string_view operation)
    : InternalError(ErrorCode::kGeneric, StrCat(operation, " not implemented in dummy"),
                    ExtCode::kNotImplementedInDummy) {}

}  // namespace orvane
