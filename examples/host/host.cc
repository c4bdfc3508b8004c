// usage: example_host KEY_SERVER_ADDRESS USER_ID ACCESS_TOKEN ROOTS_PEM_FILE
//
// A whole host of the device-and-identity service, on the installed headers alone. It carries the
// library's requests, keeps its secrets, pumps its callbacks on the main thread, signs the user in
// and puts this machine on the user's sigchain as their first device.
//
// Its HTTP client is a stand-in: it writes each request on standard output, as one line of the
// Base64 of an orvane_web_service.HTTPRequest, and reads the answer from standard input, one line
// of the Base64 of an HTTPResponse. A real host sends the request with its own HTTP stack instead.
// Its messages go to standard error.

#include <orvane/event_loop.h>
#include <orvane/service.h>
#include <orvane/settings.h>
#include <orvane/version.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "web_service.pb.h"  // Generated from the schema that Orvane installs.

namespace {

namespace ws = orvane_web_service;

// Standard Base64 with padding, as both directions of the web service travel.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64Encode(const std::string& bytes) {
  std::string text;
  for (size_t at = 0; at < bytes.size(); at += 3) {
    const size_t count = std::min<size_t>(3, bytes.size() - at);
    uint32_t group = 0;
    for (size_t i = 0; i < 3; ++i) {
      group = group << 8 | (i < count ? static_cast<uint8_t>(bytes[at + i]) : 0u);
    }
    for (size_t i = 0; i < 4; ++i)
      text += i <= count ? kAlphabet[(group >> (18 - 6 * i)) & 63] : '=';
  }
  return text;
}

// Strict: nothing but the alphabet, and padding only where it belongs.
std::optional<std::string> Base64Decode(const std::string& text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string bytes;
  for (size_t at = 0; at < text.size(); at += 4) {
    const bool last = at + 4 == text.size();
    size_t padding = 0;
    uint32_t group = 0;
    for (size_t i = 0; i < 4; ++i) {
      const char c = text[at + i];
      if (c == '=' && last && i >= 2) {
        ++padding;
        group <<= 6;
        continue;
      }
      const char* const found = c == '\0' || padding > 0 ? nullptr : std::strchr(kAlphabet, c);
      if (found == nullptr) return std::nullopt;
      group = group << 6 | static_cast<uint32_t>(found - kAlphabet);
    }
    for (size_t i = 0; i < 3 - padding; ++i) bytes += static_cast<char>(group >> (16 - 8 * i));
  }
  return bytes;
}

// The host's network. WebServiceRequest hands it each request and returns at once; its own thread
// carries the requests one by one and gives each answer to the service from there.
class Network {
 public:
  using Sink = std::function<void(const std::string&)>;

  explicit Network(Sink sink) : sink_(std::move(sink)), thread_([this] { run(); }) {}

  ~Network() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  void Post(const std::string& request) {
    {
      const std::lock_guard lock(mutex_);
      queue_.push_back(request);
    }
    changed_.notify_all();
  }

 private:
  void run() {
    for (;;) {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      const std::string text = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      if (const auto answer = carry(text)) sink_(*answer);
    }
  }

  // The Base64 of the Response, or nothing when no answer is due.
  static std::optional<std::string> carry(const std::string& text) {
    ws::Request request;
    const auto bytes = Base64Decode(text);
    if (!bytes || !request.ParseFromString(*bytes)) {
      std::cerr << "example_host: a request that cannot be read\n";
      return std::nullopt;
    }
    ws::Response response;
    if (request.has_http_request()) {
      *response.mutable_http_response() = Exchange(request.http_request());
      response.mutable_http_response()->set_req_id(request.http_request().req_id());
    } else if (request.has_dns_txt_lookup_request()) {
      ws::DNSTXTLookupResponse& lookup = *response.mutable_dns_txt_lookup_response();
      lookup.set_req_id(request.dns_txt_lookup_request().req_id());
      lookup.set_error("this host looks up no TXT records");
    } else {
      // A cancel_request: a real host abandons that request, and owes no answer for it. Here each
      // request has been carried by the time the next one is read.
      return std::nullopt;
    }
    std::string serialized;
    response.SerializeToString(&serialized);
    return Base64Encode(serialized);
  }

  // The stand-in for HTTP. The error field tells the library that the request never got through.
  static ws::HTTPResponse Exchange(const ws::HTTPRequest& http) {
    ws::HTTPResponse answer;
    std::string serialized;
    http.SerializeToString(&serialized);
    std::cout << Base64Encode(serialized) << std::endl;
    std::string line;
    const auto bytes = std::getline(std::cin, line) ? Base64Decode(line) : std::nullopt;
    if (!bytes || !answer.ParseFromString(*bytes)) answer.set_error("the server did not answer");
    return answer;
  }

  const Sink sink_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> queue_;
  bool stopping_ = false;
  std::thread thread_;  // Last, since it uses all of the above.
};

// The platform's keychain would keep these; here they last as long as the process.
class SecretStore : public orvane::ISecretStore {
 public:
  void Set(const std::string& key, const std::vector<uint8_t>& value) override {
    entries_[key] = value;
  }
  // An absent key is no failure: true, and no bytes.
  bool Get(const std::string& key, std::vector<uint8_t>* out) override {
    const auto found = entries_.find(key);
    out->clear();
    if (found != entries_.end()) *out = found->second;
    return true;
  }
  void Delete(const std::string& key) override { entries_.erase(key); }

 private:
  std::map<std::string, std::vector<uint8_t>> entries_;  // Touched on the main thread only.
};

// Everything the service calls on the main thread, while main() pumps.
class Host : public orvane::IWexaAppService {
 public:
  explicit Host(std::string data_dir) : data_dir_(std::move(data_dir)) {}

  std::function<void(const std::string&)> network;

  void WebServiceRequest(const std::string& request) override { network(request); }
  std::string GetConfigStr(const orvane::WexaAppConfigStrTyp&) override { return data_dir_; }
  void OnOrvaneError(const orvane::ErrorDesc& error) override {
    std::cerr << "error: " << error.printf() << "\n";
  }
  // Any thread, also concurrently: std::cerr takes whole lines.
  void OnOrvaneLog(const std::string& line, const orvane::LogLevel& level) override {
    if (level >= orvane::LogLevel::kError) std::cerr << "log: " + line + "\n";
  }

  void OnInitUserPersistentAuthEx(const orvane::UserID& uid, const std::string&, const std::string&,
                                  const std::string&, bool ok,
                                  const std::string& message) override {
    std::cerr << (ok ? "signed in as " + uid.str() : "sign-in failed: " + message) << "\n";
    signed_in = ok;
    done = !ok;
  }
  void OnEnsureDeviceIsProvisioned(
      const std::string&,
      const orvane::ErrorOrResult<orvane::EnsureDeviceIsProvisionedResult>& result) override {
    if (result.IsError()) return fail(result.GetError());
    ensured = result.GetResult();
  }
  void OnProvisionFirstDevice(
      const std::string&,
      const orvane::ErrorOrResult<orvane::ProvisionFirstDeviceResult>& result) override {
    if (result.IsError()) return fail(result.GetError());
    provisioned = true;
  }
  // Notices that come unasked. A first device gets these two at once.
  void NotifyNeedBackupKey() override { std::cerr << "a backup key is recommended\n"; }
  void NotifyDismissIdentityOrDeviceChanged(
      const orvane::NotifyDismissIdentityOrDeviceChangedData&) override {}
  void OnIdentityOrDeviceChanged(const orvane::IdentityOrDeviceChangedData&) override {
    std::cerr << "the user's devices await review\n";
  }

  bool signed_in = false;
  std::optional<orvane::EnsureDeviceIsProvisionedResult> ensured;
  bool provisioned = false;
  bool done = false;

 private:
  void fail(const orvane::ErrorDesc& error) {
    std::cerr << "failed: " << error.printf() << "\n";
    done = true;
  }

  const std::string data_dir_;
};

// Runs the main thread's callbacks until `until` holds, for a minute at most.
bool PumpUntil(const Host& host, const std::function<bool()>& until) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!until() && !host.done && std::chrono::steady_clock::now() < deadline) {
    orvane::WaitForEvents(std::chrono::milliseconds(100));
    orvane::PumpEvents();
  }
  return until();
}

std::string ReadFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: example_host KEY_SERVER_ADDRESS USER_ID ACCESS_TOKEN ROOTS_PEM_FILE\n";
    return 2;
  }
  const std::string address = argv[1];
  const orvane::UserID uid(argv[2]);
  const std::string token = argv[3];
  std::cerr << "Orvane " ORVANE_VERSION_STRING "\n";

  // Before the first Init: the roots that the key server's signing keys lead to.
  orvane::Settings settings = *orvane::GetSettings();
  settings.trust_anchors_pem = ReadFile(argv[4]);
  orvane::SetSettings(settings);

  const auto data_dir =
      std::filesystem::temp_directory_path() / ("orvane_example_host_" + std::to_string(getpid()));
  std::filesystem::create_directories(data_dir);
  Host host(data_dir.string());
  SecretStore secrets;
  const auto service = orvane::CreateOvServiceShared();
  int status = 1;
  {
    Network network([&](const std::string& answer) { service->WebServiceResponse(answer); });
    host.network = [&](const std::string& request) { network.Post(request); };

    service->Init(&host, &secrets);
    service->InitUserPersistentAuth(uid, "example-machine", token, address,
                                    {.device_name = "example host"});
    if (PumpUntil(host, [&] { return host.signed_in; })) {
      service->EnsureDeviceIsProvisioned("ensure");
      PumpUntil(host, [&] { return host.ensured.has_value(); });
    }
    using Result = orvane::EnsureDeviceIsProvisionedResult::Result;
    if (host.ensured && host.ensured->result == Result::NO_TRUSTED_IDENTITY) {
      // Shown to the user first, in a real host: their addresses, and the escrow administrator.
      orvane::ReviewedIdentity reviewed;
      reviewed.seqno = host.ensured->identity_and_devices.seqno;
      service->ProvisionFirstDevice("provision", reviewed);
      if (PumpUntil(host, [&] { return host.provisioned; })) {
        std::cerr << "provisioned " << service->GetOVDeviceID().ToHexString()
                  << " as the first device\n";
        status = 0;
      }
    } else if (host.ensured) {
      std::cerr << "the device was provisioned already\n";
      status = 0;
    }
    // Before the network goes: Uninit ends what is in flight.
    service->Uninit();
  }
  std::filesystem::remove_all(data_dir);
  return status;
}
