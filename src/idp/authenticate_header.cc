/*
 * Reads one challenge from left to right, without backing up, into a scheme and a map of
 * parameters. ParseAuthenticateHeader drives a Scanner, whose unread remainder is its only state,
 * and answers the first piece that does not fit with a kGeneric error saying what was expected.
 */
#include "idp/authenticate_header.h"

#include <algorithm>
#include <optional>

#include "core/str_cat.h"
#include "core/text.h"

namespace orvane {
namespace {

constexpr size_t kSizeLimit = 2000;

bool IsTokenCharacter(char c) {
  return ascii::is_alnum(c) || std::string_view("!#$%&'*+-.^_|~`").find(c) != std::string::npos;
}

// Each Take consumes what it returns, and nothing if that is not what comes next.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : rest_(text) {}

  bool AtEnd() const { return rest_.empty(); }

  // With only blanks left the search gives npos; min turns that into the remaining length, which
  // remove_prefix must not exceed.
  void SkipSpace() { advance(std::min(rest_.find_first_not_of(" \t\n\v\f\r"), rest_.size())); }

  bool Take(char c) { return rest_.starts_with(c) && !advance(1).empty(); }

  std::optional<std::string> TakeToken() {
    const size_t size = std::ranges::find_if_not(rest_, IsTokenCharacter) - rest_.begin();
    if (size == 0) return std::nullopt;
    return std::string(advance(size));
  }

  std::optional<std::string> TakeQuoted() {
    if (!rest_.starts_with('"')) return std::nullopt;
    // For "x" the closing quote is at 2: three characters are consumed and the one between the
    // quotes is returned. A line break before that quote fails the value.
    const size_t end = rest_.find_first_of("\"\r\n", 1);
    if (end == std::string_view::npos || rest_[end] != '"') return std::nullopt;
    return std::string(advance(end + 1).substr(1, end - 1));
  }

 private:
  std::string_view advance(size_t size) {
    const std::string_view taken = rest_.substr(0, size);
    rest_.remove_prefix(size);
    return taken;
  }

  std::string_view rest_;
};

ErrorDesc Malformed(std::string reason) { return {ErrorCode::kGeneric, std::move(reason)}; }

}  // namespace

ErrorOrResult<AuthenticateHeader> ParseAuthenticateHeader(std::string_view text) {
  if (text.size() >= kSizeLimit) return Malformed(StrCat("header is too long (", text.size(), ")"));
  Scanner scanner(text);
  scanner.SkipSpace();
  const auto scheme = scanner.TakeToken();
  if (!scheme) return Malformed("no scheme");

  AuthenticateHeader header{*scheme, {}};
  do {
    scanner.SkipSpace();
    const auto name = scanner.TakeToken();
    if (!name) return Malformed("expected key token");
    scanner.SkipSpace();
    if (!scanner.Take('=')) return Malformed("expected '='");
    auto value = scanner.TakeQuoted();
    // No blanks are skipped after '=', so a= 1 is refused.
    if (!value) value = scanner.TakeToken();
    if (!value) return Malformed("expected value token or quoted string");
    if (!header.parameters.emplace(*name, *value).second) return Malformed("duplicate key");
    scanner.SkipSpace();
    // The comma is optional, so the result is ignored; after a trailing one the loop simply ends.
    scanner.Take(',');
  } while (!scanner.AtEnd());
  return header;
}

}  // namespace orvane
