/*
 * Wraps libcurl's URL handle so that URLs are parsed, read and changed part by part, with errors
 * as values or as exceptions. Parse and FromSchemeHost return a result; the constructors that take
 * text refuse empty input themselves and then call valueOrThrow on that result. The getters and
 * setters go through get and set, which turn a CURLUcode into a URLError with a text from the
 * table here. Running out of memory while a handle is made or a part is read is thrown as
 * bad_alloc.
 */
#include "core/url.h"

#include <curl/curl.h>

#include <iterator>
#include <new>

#include "core/exceptions.h"

namespace orvane {
namespace {

// By result code.
constexpr std::string_view kErrorTexts[] = {
    "No error",
    "An invalid CURLU pointer was passed as argument",
    "An invalid 'part' argument was passed as argument",
    "Malformed input to a URL function",
    "Port number was not a decimal number between 0 and 65535",
    "This libcurl build doesn't support the given URL scheme",
    "URL decode error, most likely because of rubbish in the input",
    "A memory function failed",
    "Credentials was passed in the URL when prohibited",
    "An unknown part ID was passed to a URL API function",
    "No scheme part in the URL",
    "No user part in the URL",
    "No password part in the URL",
    "No options part in the URL",
    "No host part in the URL",
    "No port part in the URL",
    "No query part in the URL",
    "No fragment part in the URL",
    "No zoneid part in the URL",
    "Bad file:// URL",
    "Bad fragment",
    "Bad hostname",
    "Bad IPv6 address",
    "Bad login part",
    "Bad password",
    "Bad path",
    "Bad query",
    "Bad scheme",
    "Unsupported number of slashes",
    "Bad user",
};

URLError ErrorOf(CURLUcode code) { return {code, ov_curl_url_strerror(code)}; }

[[noreturn]] void ThrowInvalidUrl(const std::string& message) {
  // Invalid URLs share one pair of codes, so callers can tell them apart only by the message.
  throw ClientException(ErrorCode::kGeneric, message, ExtCode::kInvalidUrl);
}

}  // namespace

std::string ov_curl_url_strerror(int code) {
  // A libcurl newer than the table may return codes past its end; they get a fixed text, as
  // negative ones do, instead of indexing outside it.
  const bool known = code >= 0 && code < std::ssize(kErrorTexts);
  return std::string(known ? kErrorTexts[code] : "CURLUcode unknown");
}

void URLError::throwIfError() const {
  if (!ok()) ThrowInvalidUrl(message);
}

void URL::URLHandleDeleter::operator()(Curl_URL* handle) const { curl_url_cleanup(handle); }

// Takes ownership of the handle. curl_url and curl_url_dup return null when memory runs out.
URL::URL(Curl_URL* handle) : handle_(handle) {
  if (!handle_) throw std::bad_alloc();
}

URL::URL(const std::string& text) {
  // Parse would refuse the empty text too, but with the general message for malformed input.
  if (text.empty()) ThrowInvalidUrl("URL is empty");
  *this = Parse(text).valueOrThrow();
}

URL::URL(const std::string& scheme, const std::string& host) {
  if (scheme.empty()) ThrowInvalidUrl("scheme is empty");
  if (host.empty()) ThrowInvalidUrl("host is empty");
  *this = FromSchemeHost(scheme, host).valueOrThrow();
}

// Duplicates the whole handle, so that either URL can be changed without the other. The
// constructor it delegates to deals with a failed copy.
URL::URL(const URL& other) : URL(curl_url_dup(other.handle_.get())) {}

URLResult<URL> URL::Parse(const std::string& text) {
  if (text.empty()) return ErrorOf(CURLUE_MALFORMED_INPUT);
  URL url(curl_url());
  // The flag admits schemes that libcurl cannot transfer itself. A text without a scheme is still
  // refused, since no default is asked for.
  if (URLError error = url.set(CURLUPART_URL, text, CURLU_NON_SUPPORT_SCHEME); !error.ok()) {
    return error;
  }
  return url;
}

URLResult<URL> URL::FromSchemeHost(const std::string& scheme, const std::string& host) {
  // Needed before the setters: set takes an empty value as a request to clear the part, which
  // would count as success.
  if (scheme.empty()) return ErrorOf(CURLUE_NO_SCHEME);
  if (host.empty()) return ErrorOf(CURLUE_NO_HOST);
  URL url(curl_url());
  if (URLError error = url.SetScheme(scheme); !error.ok()) return error;
  if (URLError error = url.SetHost(host); !error.ok()) return error;
  return url;
}

URL URL::ParseWithErrMsg(const std::string& text, std::string_view context) {
  try {
    return URL(text);
  } catch (const ClientException& e) {
    // Only a ClientException gets the prefix; bad_alloc passes through unchanged.
    throw WithPrefix(context, e);
  }
}

URLResult<std::string> URL::get(int part, unsigned flags) const {
  char* text = nullptr;
  const CURLUcode code = curl_url_get(handle_.get(), static_cast<CURLUPart>(part), &text, flags);
  // libcurl allocates the text, so it must go back through curl_free. The owner is set up before
  // the checks so that every exit frees it; null, as left by an error, is accepted.
  const std::unique_ptr<char, decltype(&curl_free)> owner(text, curl_free);
  if (code == CURLUE_OUT_OF_MEMORY) throw std::bad_alloc();
  // An absent part is an error too: a URL without a query gives CURLUE_NO_QUERY.
  if (code != CURLUE_OK) return ErrorOf(code);
  return std::string(text);
}

URLError URL::set(int part, const std::string& value, unsigned flags) {
  // libcurl would read up to the zero byte and call the shortened URL good.
  if (value.find('\0') != std::string::npos) return ErrorOf(CURLUE_MALFORMED_INPUT);
  // Null clears the part, so SetQuery("") removes the query. libcurl copies the value, which need
  // last only for the call.
  return ErrorOf(curl_url_set(handle_.get(), static_cast<CURLUPart>(part),
                              value.empty() ? nullptr : value.c_str(), flags));
}

// The URL is put together from its parts, so it need not match the parsed text letter for letter.
URLResult<std::string> URL::TryToString() const { return get(CURLUPART_URL); }
URLResult<std::string> URL::TryGetScheme() const { return get(CURLUPART_SCHEME); }
URLResult<std::string> URL::TryGetHost() const { return get(CURLUPART_HOST); }
URLResult<std::string> URL::TryGetPort() const { return get(CURLUPART_PORT); }
URLResult<std::string> URL::TryGetPath() const { return get(CURLUPART_PATH); }
URLResult<std::string> URL::TryGetQuery() const { return get(CURLUPART_QUERY); }
URLResult<std::string> URL::TryGetFragment() const { return get(CURLUPART_FRAGMENT); }

URLResult<std::string> URL::TryGetPortOrDefault() const {
  // For an https URL without a port this yields "443", where TryGetPort reports CURLUE_NO_PORT.
  return get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

URLError URL::SetScheme(const std::string& scheme) {
  // The same flag as in Parse, so that a scheme accepted there can be set here as well.
  return set(CURLUPART_SCHEME, scheme, CURLU_NON_SUPPORT_SCHEME);
}

URLError URL::SetHost(const std::string& host) { return set(CURLUPART_HOST, host); }
URLError URL::SetPort(const std::string& port) { return set(CURLUPART_PORT, port); }
URLError URL::SetPath(const std::string& path) { return set(CURLUPART_PATH, path); }
URLError URL::SetQuery(const std::string& query) { return set(CURLUPART_QUERY, query); }
URLError URL::SetFragment(const std::string& fragment) { return set(CURLUPART_FRAGMENT, fragment); }

std::string URL::PrintDebug() const {
  const auto show = [](const URLResult<std::string>& part) {
    // Any error shows as unset, not only an absent part.
    return part.ok() ? part.value() : "<unset>";
  };
  // A URL that lacks a needed part, such as the host, has no whole form. The error text then takes
  // its place, and the parts are still shown.
  const URLResult<std::string> whole = TryToString();
  return StrCat("ToString(): \"",
                whole.ok() ? whole.value() : "<error: " + whole.error().message + ">", "\"",
                " Scheme: ", show(TryGetScheme()), " Port: ", show(TryGetPort()),
                " Host: ", show(TryGetHost()), " Path: ", show(TryGetPath()),
                " Query: ", show(TryGetQuery()), " Fragment: ", show(TryGetFragment()));
}

}  // namespace orvane
