/*
 * Pins down the error code, kind, extended code and text that each exception shows once it becomes
 * an ErrorDesc, and the class it is thrown as when that ErrorDesc is rethrown. Most checks go
 * through Describe, which flattens an ErrorDesc into one line, so a changed number or word shows
 * up as a plain string difference. DescribeRebuilt adds the way back: rethrow, name the class,
 * convert again. The later tests cover KeyAccessError, ErrorOrResult and the wrappers that turn a
 * throwing body into an outcome or a report.
 */
#include "core/exceptions.h"

#include <gmock/gmock.h>

#include <map>

#include "core/context.h"
#include "core/key_access_error.h"
#include "testing/runtime/errors.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using std::make_exception_ptr;
using ::testing::ThrowsMessage;

// "kind/extended code <error code:N>: message"
std::string Describe(const ErrorDesc& error) {
  // Null when the ErrorDesc carries no extended code. A std::runtime_error therefore shows as
  // "5/-", while an InternalError shows both numbers, as in "3/4".
  const auto info = error.get_info_as<InternalErrorExceptionInfo>();
  return StrCat(static_cast<int>(error.get_exception_type()), "/",
                info ? StrCat(info->get_ext_code()) : "-", " ", error.printf());
}

// The class that the error is thrown as, and what that turns into again.
std::string DescribeRebuilt(const ErrorDesc& error) {
  // The class name can be read only inside the handler, while the exception is current. Nothing is
  // returned after the handler, so this relies on RethrowErrorDesc throwing for every row.
  try {
    RethrowErrorDesc(error);
  } catch (...) {
    return current_exception_type().second + " " +
           Describe(ExceptionToErrorDesc(std::current_exception()));
  }
}

// The info holds nothing but the kind, and the cast lets in numbers such as 99. With the code
// fixed at 7 and the text at "m", an expected string shows whether the rebuilt class kept them or
// put its own in their place.
ErrorDesc OfKind(int kind) {
  return ErrorDesc(7, "m", std::make_shared<ExceptionInfo>(static_cast<ExceptionType>(kind)));
}

TEST(Exceptions, ReachTheHostWithTheirNumbersAndTexts) {
  // Each exception is stored as a plain InternalError, so its numbers and text must survive that
  // conversion. In the last row the units differ on purpose: 20s prints as 20000 ms, 4'000'500us
  // as 4000.5 ms and 15s as 15000 ms.
  const std::pair<InternalError, std::string> cases[] = {
      {ProtobufParseException("T"), "3/2 <error code:6001>: parsing message error: T"},
      {ProtobufMissingFieldException("keys"), "3/3 <error code:6002>: keys is empty"},
      {HeartbeatException("late", HeartbeatFailureServerReason::kOther),
       "3/7 <error code:7001>: HeartbeatException: late"},
      {SecretKeySeedNotFoundException(0), "3/8 <error code:2>: no secret key seed available"},
      {SecretKeySeedNotFoundException(4), "3/8 <error code:2>: secret key seed not found: gen=4"},
      {WexaAppMeetingShutdownException("Op"),
       "3/10 <error code:4>: Op aborted because the meeting has been shutdown"},
      {WexaAppManagerShutdownException("Op"),
       "3/145 <error code:1>: Op aborted because the manager has been shutdown"},
      {UserHasNoSigchain(UserID("u")), "11/19 <error code:2>: user has no sigchain, uid: u"},
      {UnknownUserError(UserID("u"), 2),
       "3/20 <error code:1006>: unknown user when fetching global context: u gctxs_.size()=2"},
      {WakInfoError("unexpected adn"), "2/0 <error code:30004>: IDP options error: unexpected adn"},
      {ElapsedTimeException(20s, 4'000'500us, 15s),
       "3/9 <error code:1>: monotonic duration diff is larger than max_elapsed_time_diff "
       "(15000.000000ms). remote_elapsed_duration=20000.000000ms; "
       "perceived_elapsed_duration=4000.500000ms"},
  };
  for (const auto& [exception, expected] : cases) {
    EXPECT_EQ(Describe(exception.ToErrorDesc()), expected);
  }
  // what() puts the error code in front of the message; the same exception has error code 3 in the
  // next test.
  EXPECT_STREQ(ContextCanceledException().what(), "3: context canceled");
}

TEST(Exceptions, LabelNamesTheOperation) {
  // One row for each way a label is worked in: an internal error gets "internal error during L: ",
  // another std::exception gets "error during L: ", and a thrown int has no text to append, so the
  // whole message is replaced.
  const struct {
    std::exception_ptr exception;
    std::string plain, labelled, message;
  } cases[] = {
      {make_exception_ptr(ContextCanceledException()), "14/16 <error code:3>: context canceled",
       "14/16 <error code:3>: internal error during L: context canceled", "context canceled"},
      {make_exception_ptr(std::runtime_error("T")), "5/- <error code:1>: T",
       "5/- <error code:1>: error during L: T", "T"},
      {make_exception_ptr(42), "5/- <error code:1>: unknown error",
       "5/- <error code:1>: an unexpected error has occurred during L", "<unknown exception type>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Describe(ExceptionToErrorDesc(c.exception)), c.plain);
    EXPECT_EQ(Describe(ExceptionToErrorDesc("L", c.exception)), c.labelled);
    EXPECT_EQ(GetExceptionMessage(c.exception), c.message);
  }
}

TEST(Exceptions, AreRebuiltByKind) {
  // The two ways out for an ErrorDesc that matches no richer class: the fallback keeps code 7 and
  // "m", while the unknown one drops both for 1 and "unknown error".
  const std::string fallback = "orvane::InternalError 3/117 <error code:7>: m";
  const std::string unknown = "orvane::UnknownException 5/- <error code:1>: unknown error";
  // Kinds 1, 9 and 10 fall back here because OfKind gives them a bare ExceptionInfo. With their
  // own info they are rebuilt, as the HTTP and sigchain rows above them and the KeyAccessError
  // test show. Several classes set their own code and prefix, so kind 0 turns 7 and "m" into 5001
  // and "curl error: m"; kind 14 ignores the message altogether.
  const std::pair<ErrorDesc, std::string> cases[] = {
      {ClientException(7, "m", ExtCode::kUserKeys).ToErrorDesc(),
       "orvane::ClientException 2/123 <error code:7>: m"},
      {Base64DecodeException("d").ToErrorDesc(),
       "orvane::InternalError 3/4 <error code:1>: base 64 decode error: d"},
      {InternalError(7, "m", ExtCode::kUserKeys, ExceptionType::RuntimeError).ToErrorDesc(),
       "orvane::InternalError 3/123 <error code:7>: m"},
      {ExceptionToErrorDesc("L", make_exception_ptr(HTTPResponseException(7, 500, {}, "body"))),
       "orvane::HTTPResponseException 1/33 <error code:7>: body"},
      {SigchainServerError(OrvanedErrorCode::kSigchainConflict, "m").ToErrorDesc(),
       "orvane::SigchainServerError 9/19 <error code:2>: m"},
      {ErrorDesc(7, "m", nullptr), fallback},
      {OfKind(0), "orvane::CurlError 0/0 <error code:5001>: curl error: m"},
      {OfKind(1), fallback},
      {OfKind(2), "orvane::ClientException 2/117 <error code:7>: m"},
      {OfKind(3), fallback},
      {OfKind(4), "std::runtime_error 5/- <error code:1>: m"},
      {OfKind(5), fallback},
      {OfKind(6), unknown},
      {OfKind(7), "orvane::CannotLoadUserException 7/38 <error code:1>: failed to load user: m"},
      {OfKind(8), "orvane::CannotLoadGroupException 8/143 <error code:1>: failed to load group: m"},
      {OfKind(9), fallback},
      {OfKind(10), fallback},
      {OfKind(11), "orvane::UserHasNoSigchain 11/19 <error code:2>: m"},
      {OfKind(12),
       "orvane::InvalidLoadUserArgException 12/129 <error code:1>: invalid load user argument: m"},
      {OfKind(13),
       "orvane::InvalidLoadGroupArgException 13/139 <error code:1>: invalid load group argument: "
       "m"},
      {OfKind(14), "orvane::ContextCanceledException 14/16 <error code:3>: context canceled"},
      {OfKind(15),
       "orvane::InternalEntityDoesNotExist 15/26 <error code:10001>: no internal entity exists "
       "for: m"},
      {OfKind(99), unknown},
  };
  for (const auto& [error, expected] : cases) EXPECT_EQ(DescribeRebuilt(error), expected);
}

TEST(Exceptions, ApiCodesMapToErrorCodes) {
  // API codes with an error code of their own outside the sigchain group. Others there give 1: 54
  // becomes 70000, but 55 becomes 1.
  const std::map<int, int> http_codes = {{15, 15}, {16, 16}, {54, 70000}, {56, 8005}, {65, 20014}};
  for (int api = -1; api <= 70; ++api) {
    // One loop covers 72 codes, so a failure has to say which one it was.
    SCOPED_TRACE(api);
    const auto api_code = static_cast<OrvanedErrorCode>(api);
    const ErrorDesc error = APICodeToErrorDesc(api_code, 404, "m");
    // These codes become sigchain errors, which carry the API code in a different info type.
    // Within the group only 27 and 35 give error code 2. The HTTP checks below do not apply to
    // them.
    if ((api >= 18 && api <= 28) || api == 35 || api == 36 || api == 41 || api == 58) {
      EXPECT_EQ(Describe(error),
                StrCat("9/19 <error code:", api == 27 || api == 35 ? 2 : 1, ">: m"));
      EXPECT_EQ(error.get_info_as<SigchainServerErrorInfo>()->get_api_code(), api_code);
      continue;
    }
    const auto info = error.get_info_as<HTTPResponseExceptionInfo>();
    // Stops the test here, since the lines below dereference info.
    ASSERT_TRUE(info);
    EXPECT_EQ(error.get_error_code(), http_codes.contains(api) ? http_codes.at(api) : 1);
    EXPECT_EQ(info->get_http_status(), 404);
    EXPECT_EQ(info->get_api_code(), api_code);
    // Code 16 alone wraps the server's message in advice to upgrade; for the others the body is
    // the message unchanged.
    EXPECT_EQ(
        info->get_body(),
        api == 16 ? "Client version invalid, please upgrade to the latest to continue (m)" : "m");
  }
}

TEST(KeyAccessError, TellsTheUserWhatToDoAndSurvivesTheTripThroughAnErrorDesc) {
  // Small first bytes show that leading zeros are kept: the key prints as 0103ab.
  const Bytes key = {1, 3, 0xAB};
  const KeyAccessError::Approvers approvers = {{.name = "A", .device_type = DeviceType::DESKTOP},
                                               {.name = "B", .device_type = DeviceType::PHONE}};
  const KeyAccessError original(KeyAccessErrorType::NEEDS_DEVICE_APPROVAL, 5, key, approvers);
  // An exception of another class would escape this handler and fail the test.
  try {
    RethrowErrorDesc(original.ToErrorDesc());
  } catch (const KeyAccessError& rebuilt) {
    // The text is made from the rebuilt error, so this also shows that the trip adds no second
    // prefix or approver list. The getters below check that the generation, key and approvers come
    // back as data, not just as words in the message.
    EXPECT_EQ(Describe(rebuilt.ToErrorDesc()),
              "10/25 <error code:50001>: The required key (gen=5 key=0103ab) is not accessible. "
              "Approve this device from one of the following devices to decrypt this message: "
              "[DESKTOP] A,[PHONE] B");
    EXPECT_EQ(rebuilt.get_key_generation(), 5u);
    EXPECT_EQ(rebuilt.get_public_key(), key);
    EXPECT_EQ(rebuilt.get_approvers(), approvers);
  }

  const auto of_type = [&](int type) {
    return KeyAccessError(static_cast<KeyAccessErrorType>(type), 5, key, {});
  };
  // The codes do not follow the order of the types: type 2 gives 50009, but type 4 gives 50003.
  for (const auto& [type, code] : {std::pair{1, 50002}, {2, 50009}, {3, 50011}, {4, 50003}}) {
    EXPECT_EQ(of_type(type).get_error_code(), code);
  }
  // A type without a case makes the construction itself throw, and what comes out is a
  // ClientException, not a KeyAccessError.
  EXPECT_THAT([&] { of_type(7); },
              test::ThrowsError<ClientException>(1, "unhandled KeyAccessErrorType case: 7"));
}

TEST(ErrorOrResult, RefusesTheWrongSide) {
  // GetResult reports misuse with a general std::runtime_error and leaves out "down";
  // GetResultOrRethrow below throws the stored error as its own class.
  const ErrorOrResult<std::string> failed = CurlError("down").ToErrorDesc();
  EXPECT_THAT(
      [&] { failed.GetResult(); },
      ThrowsMessage<std::runtime_error>("ErrorOrResult: tried to get a result but it's an error"));
  EXPECT_THAT(
      [] { kSuccess.GetError(); },
      ThrowsMessage<std::runtime_error>("ErrorOrResult: tried to get an error but it's a result"));
  EXPECT_THROW(failed.GetResultOrRethrow(), CurlError);
  // A unique_ptr cannot be copied, so this compiles only while the result is handed over without a
  // copy.
  EXPECT_EQ(*ErrorOrResult<std::unique_ptr<int>>(std::make_unique<int>(3)).GetResultOrRethrow(), 3);
}

TEST(ErrorCapture, TurnsWhatABodyThrowsIntoItsOutcome) {
  // The return type is spelled out because the body only throws and would otherwise be deduced as
  // void. The step name and the streamed parts join into "Step: number 2".
  const auto fail = []() -> int { OV_THROW_AS("Step", kNoLeader, kNone, "number ", 2); };
  EXPECT_THAT(invokeWithErrorCapture("Op", fail),
              test::FailsWith(3002, "internal error during Op: Step: number 2"));
  EXPECT_THAT(invokeWithErrorCapture("Op", [] {}), test::Succeeds());
  // Arguments after the body are passed on to it, so 1 comes back as 2.
  EXPECT_EQ(invokeWithErrorCapture(
                "Op", [](int n) { return n + 1; }, 1)
                .GetResult(),
            2);

  // Collects codes from both runs below; a single 3002 at the end proves that the successful run
  // reported nothing.
  std::vector<int> reported;
  const auto report = [&](const ContextPtr&, const ErrorDesc& error) {
    reported.push_back(error.get_error_code());
  };
  const ContextPtr ctx = std::make_shared<Context>();
  EXPECT_TRUE(runWithReportCallbackErr(
      ctx, "Op", [] {}, report));
  EXPECT_FALSE(runWithReportCallbackErr(ctx, "Op", fail, report));
  EXPECT_THAT(reported, ::testing::ElementsAre(3002));
}

}  // namespace
}  // namespace orvane
