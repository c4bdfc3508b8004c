#include "glue/bridges/session_bridge.h"

#include "glue/conversions.h"

namespace WxJqHvCryptoNS {

using namespace orvane;

void SessionBridge::ReadPlaintext(const Kvq::CStringT& session_id, const Kvq::CStringT& request,
                                  uint64_t offset, uint64_t length) {
  if (const auto library = sessions()) {
    library->ReadPlaintext(FromHostString(session_id), FromHostString(request), offset, length);
  }
}

bool SessionBridge::CancelReadPlaintext(const Kvq::CStringT& session_id,
                                        const Kvq::CStringT& request) {
  const auto library = sessions();
  return library &&
         !library->CancelReadPlaintext(FromHostString(session_id), FromHostString(request))
              .IsError();
}

bool SessionBridge::OnReadCiphertext(const Kvq::CStringT& session_id, const Kvq::CStringT& call_id,
                                     int32_t success, const std::string& ciphertext) {
  const auto library = sessions();
  if (!library) return false;
  const Status taken = library->OnReadCiphertext(
      FromHostString(session_id), FromHostString(call_id), (success & 0xff) != 0, ciphertext);
  return !taken.IsError();
}

void SessionBridge::GetPlaintextLength(const Kvq::CStringT& session_id,
                                       const Kvq::CStringT& request) {
  if (const auto library = sessions()) {
    library->GetPlaintextLength(FromHostString(session_id), FromHostString(request));
  }
}

void SessionBridge::GetCiphertextRange(const Kvq::CStringT& session_id,
                                       const Kvq::CStringT& request, uint64_t offset,
                                       uint64_t length) {
  if (const auto library = sessions()) {
    library->GetCiphertextRange(FromHostString(session_id), FromHostString(request), offset,
                                length);
  }
}

bool SessionBridge::CloseDecryptionSession(const Kvq::CStringT& session_id) {
  const auto library = sessions();
  return library && !library->CloseDecryptionSession(FromHostString(session_id)).IsError();
}

void SessionBridge::OnReadPlaintext(const std::string& session_id, const std::string& request,
                                    const ErrorOrResult<voicemail::ReadPlaintextResult>& result) {
  const auto record =
      ToHostResult<WxHvReadPlaintextResult>(result, [](auto& host, const auto& piece) {
        host.plaintext = piece.plaintext;
        host.offset = piece.offset;
        host.is_last = piece.is_last;
      });
  forEachSessionSink([&](SessionSink& sink) { sink.OnReadPlaintext(session_id, request, record); });
}

void SessionBridge::ReadCiphertext(const std::string& session_id, const std::string& call_id,
                                   uint64_t offset, uint64_t length) {
  forEachSessionSink(
      [&](SessionSink& sink) { sink.ReadCiphertext(session_id, call_id, offset, length); });
}

void SessionBridge::CancelReadCiphertext(const std::string& session_id,
                                         const std::string& call_id) {
  forEachSessionSink([&](SessionSink& sink) { sink.CancelReadCiphertext(session_id, call_id); });
}

void SessionBridge::OnGetPlaintextLength(const std::string& session_id, const std::string& request,
                                         const ErrorOrResult<uint64_t>& result) {
  const auto record = ToHostResult<WxHvPlaintextLengthResult>(
      result, [](auto& host, uint64_t length) { host.length = length; });
  forEachSessionSink(
      [&](SessionSink& sink) { sink.OnGetPlaintextLength(session_id, request, record); });
}

void SessionBridge::OnGetCiphertextRange(
    const std::string& session_id, const std::string& request,
    const ErrorOrResult<voicemail::GetCiphertextRangeResult>& result) {
  const auto record =
      ToHostResult<WxHvCiphertextRangeResult>(result, [](auto& host, const auto& range) {
        host.offset = range.offset;
        host.length = range.length;
      });
  forEachSessionSink(
      [&](SessionSink& sink) { sink.OnGetCiphertextRange(session_id, request, record); });
}

}  // namespace WxJqHvCryptoNS
