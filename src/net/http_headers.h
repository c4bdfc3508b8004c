#pragma once

#include <map>
#include <string>

namespace orvane {

// A set of HTTP headers. Names are case-insensitive and kept in lower case; values are kept as
// given.
class HTTPHeaders {
 public:
  using Map = std::map<std::string, std::string>;

  // Copies any range of (name, value) pairs, such as a protobuf map.
  template <typename Pairs>
  static HTTPHeaders From(const Pairs& pairs) {
    HTTPHeaders headers;
    for (const auto& [name, value] : pairs) headers.Set(name, value);
    return headers;
  }

  // Replaces the value of a header that is already there.
  void Set(const std::string& name, const std::string& value);
  // Empty when the header is absent.
  std::string Get(const std::string& name) const;
  bool Has(const std::string& name) const;
  // In ascending byte order of the names.
  const Map& GetAll() const { return headers_; }

 private:
  Map headers_;
};

}  // namespace orvane
