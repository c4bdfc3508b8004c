#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "net/http_headers.h"
#include "proto/orvane_web_service/fwd.h"

namespace orvane {

// How much of what a server says in a refusal goes into a log line or an error.
inline constexpr size_t kExcerptBytes = 512;

// `text` if it fits in kExcerptBytes; otherwise its start, cut where a character begins, and how
// many bytes were left out. A server, resolver or provider chooses the size of its refusal, and
// what it says is logged, kept in caches and handed to the host only in this form.
std::string Excerpt(std::string_view text);

// The answer to one HTTP request. It has no lock: one thread reads it. Reading changes the body in
// place even through a const reference, which is how an AsyncValue hands it out.
class CurlyResponse {
 public:
  explicit CurlyResponse(const orvane_web_service::HTTPResponse& answer);

  uint64_t StatusCode() const { return status_code_; }
  // The status as an HTTPResponseException holds it: one that is too large saturates.
  int StatusForError() const;
  const HTTPHeaders& Headers() const { return headers_; }
  uint64_t UploadSize() const { return upload_size_; }

  // Inflates a gzip body on first use; throws CompressionException if it is corrupt or too large.
  const std::string& Body() const;
  // Like Body, but gives the body away: asking for it again throws.
  std::string MoveBody() const;
  // Excerpt of the body, for a refusal; throws as Body does.
  std::string BodyExcerpt() const { return Excerpt(Body()); }

 private:
  uint64_t status_code_;
  HTTPHeaders headers_;
  uint64_t upload_size_;
  mutable std::string body_;
  mutable bool body_is_gzip_;
  mutable bool body_moved_ = false;
};

}  // namespace orvane
