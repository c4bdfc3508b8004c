// After the demo's whole story, no secret is in a log line, a telemetry event or a file.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string_view>
#include <unordered_map>

#include "core/base64.h"
#include "core/hex.h"
#include "examples/story.h"
#include "testing/faults/wiped_secrets.h"
#include "testing/support/onlooker.h"

namespace orvane::test {
namespace {

using ::testing::IsEmpty;
using ::testing::Not;

struct Output {
  std::string kind;
  std::string content;
};

// Read it once the story is over.
class Eavesdropper : public Onlooker {
 public:
  void OnLogLine(const std::string& line) override { add("log line", line); }
  void OnTelemetryEvent(const std::string& event) override { add("telemetry event", event); }
  void OnAccessTokenIssued(const std::string& token) override { tokens.insert(token); }
  void OnFolder(const std::filesystem::path& folder) override {
    for (const auto& file : std::filesystem::recursive_directory_iterator(folder)) {
      if (!file.is_regular_file()) continue;
      std::ifstream stream(file.path(), std::ios::binary);
      add("file",
          file.path().filename().string() + std::string(std::istreambuf_iterator(stream), {}));
    }
  }

  std::vector<Output> outputs;
  std::set<std::string> tokens;

 private:
  void add(std::string kind, std::string content) {
    const std::lock_guard lock(mutex_);
    outputs.push_back({std::move(kind), std::move(content)});
  }

  std::mutex mutex_;
};

// Without the differences of case, spacing and Base64 alphabet. A backup key is typed with spaces.
std::string Folded(std::string_view text) {
  std::string folded;
  for (const char c : text) {
    if (c == ' ') continue;
    folded += c == '+' ? '-' : c == '/' ? '_' : c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
  }
  return folded;
}

// Looks for many secrets at once, each in raw, hex and Base64 form.
class Detector {
 public:
  void Add(std::string_view secret) {
    addForm(secret);
    addForm(hexEncode(secret));
    // Within a longer text, a group of three bytes may begin at any of these.
    for (const size_t skip : {0, 1, 2}) {
      addForm(base64::encode_url(secret.substr(skip, (secret.size() - skip) / 3 * 3)));
    }
  }

  // The first form that is found, folded, or nothing.
  std::string Find(std::string_view content) const {
    const std::string folded = Folded(content);
    for (std::string_view rest = folded; rest.size() >= kIndexed; rest.remove_prefix(1)) {
      const auto [first, last] = forms_.equal_range(FromBigEndian<uint64_t>(rest));
      for (auto form = first; form != last; ++form) {
        if (rest.starts_with(form->second)) return form->second;
      }
    }
    return {};
  }

 private:
  static constexpr size_t kIndexed = sizeof(uint64_t);

  void addForm(std::string_view form) {
    const std::string folded = Folded(form);
    if (folded.size() >= kIndexed) forms_.emplace(FromBigEndian<uint64_t>(folded), folded);
  }

  std::unordered_multimap<uint64_t, std::string> forms_;  // By their first bytes.
};

// Buffers are wiped too when they are blank, or hold a few bytes that could turn up anywhere.
bool CouldBeAKey(const std::string& wiped) {
  constexpr size_t kFewestDistinctBytes = 8;
  const std::string_view start = std::string_view(wiped).substr(0, 64);
  return std::set(start.begin(), start.end()).size() >= kFewestDistinctBytes;
}

// Of a backup key, the library wipes the digits; the text that it makes of them is the host's.
constexpr size_t kBackupKeyDigits = 31;
std::string AsWrittenDown(const std::string& digits) {
  std::string text = "U" + digits;
  for (size_t group = text.size() - 4; group > 0; group -= 4) text.insert(group, " ");
  return text;
}

// What the search has to be able to find, taken from where the library hands it out on purpose.
std::vector<std::string> KnownSecretsOfANewUser() {
  demo::World world;
  world.laptop.Enroll();
  const std::string backup_key = Require(world.laptop.GenerateBackupKey()).backup_key;
  const OVDeviceID id = world.laptop.device_id();
  return {world.laptop.token, backup_key,
          world.server.KeyWrappingKey(world.alice, id.ToHexString()).value()};
}

TEST(SecrecyTest, TheDemoLeavesNoSecretInALogATelemetryEventOrAFile) {
  Eavesdropper eavesdropper;
  std::vector<std::string> known;
  const std::set<std::string> wiped = SecretsWipedDuring([&] {
    demo::TellStory();
    known = KnownSecretsOfANewUser();
  });

  Detector detector;
  for (const std::string& token : eavesdropper.tokens) detector.Add(token);
  for (const std::string& secret : wiped) {
    if (!CouldBeAKey(secret)) continue;
    detector.Add(secret);
    if (secret.size() == kBackupKeyDigits) detector.Add(AsWrittenDown(secret));
  }
  for (const std::string& secret : known) {
    for (const std::string& leak :
         {secret, hexEncode(secret), base64::encode_standard("k=" + secret + ";")}) {
      EXPECT_THAT(detector.Find("a line with " + leak + " in it"), Not(IsEmpty()));
    }
  }

  std::set<std::string> kinds;
  for (const auto& [kind, content] : eavesdropper.outputs) {
    kinds.insert(kind);
    EXPECT_THAT(detector.Find(content), IsEmpty())
        << "in the " << kind << " " << ::testing::PrintToString(content.substr(0, 300));
  }
  EXPECT_THAT(kinds, ::testing::ElementsAre("file", "log line", "telemetry event"));
}

}  // namespace
}  // namespace orvane::test
