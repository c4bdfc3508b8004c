/*
 * Plays web hosts and a TXT resolver for encoded requests. HandleWebRequest decodes one, serves it
 * under the lock from the registered sites or records, wakes the threads in waitUntil, and encodes
 * the response, if there is one. Requests are logged before they are answered, so a site already
 * finds its own in HttpRequests.
 */
#include "testing/keyserver/web.h"

#include <ranges>
#include <utility>

#include "core/base64.h"
#include "core/proto_util.h"

namespace orvane::test {
namespace {

namespace ws = orvane_web_service;

constexpr std::chrono::seconds kHangLimit{60};

// A transport error leaves out status, headers and body: the response then has just the request's
// id and the error.
ws::HTTPResponse ToResponse(const HttpRequest& request, HttpAnswer answer) {
  ws::HTTPResponse response;
  response.set_req_id(request.req_id());
  if (!answer.transport_error.empty()) {
    response.set_error(answer.transport_error);
    return response;
  }
  response.set_status_code(answer.status);
  response.mutable_headers()->insert(answer.headers.begin(), answer.headers.end());
  response.set_body(std::move(answer.body));
  response.set_upload_size(request.payload().size());
  return response;
}

}  // namespace

// The match is exact, so `name` must be in lower case. A header with an empty value looks the same
// as an absent one.
std::string HeaderOf(const HttpRequest& request, const std::string& name) {
  const auto header = request.request_headers().find(name);
  return header == request.request_headers().end() ? "" : header->second;
}

void Web::AddSite(const std::string& url_prefix, Site site) {
  const auto held = lock();
  sites_[url_prefix] = std::move(site);
}

void Web::RemoveSite(const std::string& url_prefix) {
  const auto held = lock();
  sites_.erase(url_prefix);
}

void Web::SetTXTRecords(const std::string& domain, std::vector<std::string> records) {
  const auto held = lock();
  txt_records_[domain] = std::move(records);
}

std::vector<HttpRequest> Web::HttpRequests(const std::string& url_prefix) const {
  const auto held = lock();
  std::vector<HttpRequest> matching;
  for (const HttpRequest& request : http_requests_) {
    if (request.url().starts_with(url_prefix)) matching.push_back(request);
  }
  return matching;
}

std::vector<std::string> Web::LookedUpDomains() const {
  const auto held = lock();
  return looked_up_domains_;
}

std::vector<std::string> Web::LookUpRequestIDs() const {
  const auto held = lock();
  return look_up_ids_;
}

std::vector<std::string> Web::CanceledRequestIDs() const {
  const auto held = lock();
  return canceled_ids_;
}

std::optional<std::string> Web::HandleWebRequest(const std::string& base64_request) {
  const auto request =
      ParseProtoOrThrow<ws::Request>(base64::decode_standard_strict(base64_request));
  const auto held = lock();
  const auto response = serve(request);
  // Runs even when no response follows, since a test may be waiting for a cancellation or for a
  // request that gets silence.
  served_.notify_all();
  if (!response) return std::nullopt;
  return base64::encode_standard(response->SerializeAsString());
}

// `done` runs with the lock held. The caller must not hold it already: the wait gives up one level
// of the recursive lock, and another would keep requests out until the limit.
bool Web::waitUntil(const std::function<bool()>& done) const {
  auto held = lock();
  return served_.wait_for(held, kHangLimit, done);
}

std::optional<ws::Response> Web::serve(const ws::Request& request) {
  ws::Response response;
  if (request.has_http_request()) {
    HttpAnswer answer = fetch(request.http_request());
    if (answer.never_arrives) return std::nullopt;
    *response.mutable_http_response() = ToResponse(request.http_request(), std::move(answer));
  } else if (request.has_dns_txt_lookup_request()) {
    *response.mutable_dns_txt_lookup_response() = lookUp(request.dns_txt_lookup_request());
  } else {
    canceled_ids_.push_back(request.cancel_request().req_id());
    return std::nullopt;
  }
  return response;
}

HttpAnswer Web::fetch(const HttpRequest& request) {
  http_requests_.push_back(request);
  // Of two prefixes of one URL, the longer sorts later. The copy lets a site replace itself.
  for (const auto& [prefix, site] : std::views::reverse(sites_)) {
    // With sites at a/ and a/b/, the URL a/b/c tries a/b/ first. The loop ends with the call, so a
    // site may change `sites_` without upsetting the iteration.
    if (request.url().starts_with(prefix)) return Site(site)(request);
  }
  return HttpAnswer::Unreachable();
}

ws::DNSTXTLookupResponse Web::lookUp(const ws::DNSTXTLookupRequest& request) {
  looked_up_domains_.push_back(request.domain());
  look_up_ids_.push_back(request.req_id());
  ws::DNSTXTLookupResponse response;
  response.set_req_id(request.req_id());
  const auto records = txt_records_.find(request.domain());
  // A domain set to an empty list is found, and answers with no records and no error.
  if (records == txt_records_.end()) {
    response.set_error("no such domain");
  } else {
    response.mutable_records()->Add(records->second.begin(), records->second.end());
  }
  return response;
}

}  // namespace orvane::test
