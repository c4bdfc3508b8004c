#include "net/curly_response.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/compression.h"
#include "core/exceptions.h"
#include "core/str_cat.h"
#include "proto/orvane_web_service/web_service.pb.h"

namespace orvane {

std::string Excerpt(std::string_view text) {
  if (text.size() <= kExcerptBytes) return std::string(text);
  size_t cut = kExcerptBytes;
  // Back to the first byte of a character, so that what is kept is as valid as the whole was.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return StrCat(text.substr(0, cut), "... (", text.size() - cut, " more bytes)");
}

CurlyResponse::CurlyResponse(const orvane_web_service::HTTPResponse& answer)
    : status_code_(answer.status_code()),
      headers_(HTTPHeaders::From(answer.headers())),
      upload_size_(answer.upload_size()),
      body_(answer.body()),
      body_is_gzip_(headers_.Get("Content-Encoding") == "gzip" && !answer.body_decompressed()) {}

int CurlyResponse::StatusForError() const {
  return static_cast<int>(std::min<uint64_t>(status_code_, std::numeric_limits<int>::max()));
}

const std::string& CurlyResponse::Body() const {
  if (body_moved_) {
    OV_THROW_INTERNAL(kGeneric, kProgrammingError, "developer error: trying to get defunct body");
  }
  if (body_is_gzip_) {
    Bytes inflated = gzipInflate(body_);
    const ScopedWipe wipe(inflated);  // An answer may hold a key.
    body_ = ToString(inflated);
    body_is_gzip_ = false;
  }
  return body_;
}

std::string CurlyResponse::MoveBody() const {
  Body();
  body_moved_ = true;
  return std::move(body_);
}

}  // namespace orvane
