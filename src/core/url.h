#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

// The URL handle of libcurl.
struct Curl_URL;

namespace orvane {

// The text of one of libcurl's URL result codes. It does not vary with libcurl's version.
std::string ov_curl_url_strerror(int code);

struct URLError {
  // 0 is success.
  int code = 0;
  std::string message;

  bool ok() const { return code == 0; }
  // Throws ClientException (kInvalidUrl) with the message.
  void throwIfError() const;
};

template <typename T>
class URLResult {
 public:
  URLResult(T value) : value_(std::move(value)) {}
  URLResult(URLError error) : error_(std::move(error)) {}

  bool ok() const { return value_.has_value(); }
  const URLError& error() const { return error_; }
  void throwIfError() const { error_.throwIfError(); }

  const T& value() const {
    if (!value_) throw std::runtime_error("invalid value access");
    return *value_;
  }

  T valueOrThrow() && {
    throwIfError();
    return std::move(*value_);  // NOLINT(bugprone-unchecked-optional-access): no error, so a value
  }

 private:
  std::optional<T> value_;
  URLError error_;
};

// An absolute URL of any scheme. The constructors, ToString and the Get functions throw
// ClientException (kInvalidUrl); the others return their error.
class URL {
 public:
  enum class Scheme { HTTP = 0, HTTPS = 1 };

  explicit URL(const std::string& text);
  URL(const std::string& scheme, const std::string& host);
  URL(const URL& other);
  URL(URL&&) = default;
  URL& operator=(const URL& other) { return *this = URL(other); }
  URL& operator=(URL&&) = default;

  static URLResult<URL> Parse(const std::string& text);
  static URLResult<URL> FromSchemeHost(const std::string& scheme, const std::string& host);
  // Like the constructor, with `context` and ": " in front of the error's message.
  static URL ParseWithErrMsg(const std::string& text, std::string_view context);

  URLResult<std::string> TryToString() const;
  URLResult<std::string> TryGetScheme() const;
  URLResult<std::string> TryGetHost() const;
  URLResult<std::string> TryGetPort() const;
  URLResult<std::string> TryGetPortOrDefault() const;
  URLResult<std::string> TryGetPath() const;
  URLResult<std::string> TryGetQuery() const;
  URLResult<std::string> TryGetFragment() const;

  std::string ToString() const { return TryToString().valueOrThrow(); }
  std::string GetScheme() const { return TryGetScheme().valueOrThrow(); }
  std::string GetHost() const { return TryGetHost().valueOrThrow(); }
  std::string GetPort() const { return TryGetPort().valueOrThrow(); }
  std::string GetPortOrDefault() const { return TryGetPortOrDefault().valueOrThrow(); }
  std::string GetPath() const { return TryGetPath().valueOrThrow(); }
  std::string GetQuery() const { return TryGetQuery().valueOrThrow(); }
  std::string GetFragment() const { return TryGetFragment().valueOrThrow(); }

  // The empty text removes the part. Nothing is escaped.
  URLError SetScheme(const std::string& scheme);
  URLError SetHost(const std::string& host);
  URLError SetPort(const std::string& port);
  URLError SetPath(const std::string& path);
  URLError SetQuery(const std::string& query);
  URLError SetFragment(const std::string& fragment);

  std::string PrintDebug() const;

 private:
  struct URLHandleDeleter {
    void operator()(Curl_URL* handle) const;
  };

  // Adopts the handle; throws std::bad_alloc if it is null.
  explicit URL(Curl_URL* handle);

  URLResult<std::string> get(int part, unsigned flags = 0) const;
  URLError set(int part, const std::string& value, unsigned flags = 0);

  std::unique_ptr<Curl_URL, URLHandleDeleter> handle_;
};

}  // namespace orvane
