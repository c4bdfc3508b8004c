#include "orvane/settings.h"

#include <mutex>
#include <utility>

namespace orvane {
namespace {

struct Current {
  std::mutex mutex;
  std::shared_ptr<const Settings> settings = std::make_shared<const Settings>();
};

// Never destroyed: workers may still read it while the process exits.
Current& GetCurrent() {
  static Current* const current = new Current;
  return *current;
}

}  // namespace

void SetSettings(Settings settings) {
  auto replacement = std::make_shared<const Settings>(std::move(settings));
  std::lock_guard lock(GetCurrent().mutex);
  GetCurrent().settings = std::move(replacement);
}

std::shared_ptr<const Settings> GetSettings() {
  std::lock_guard lock(GetCurrent().mutex);
  return GetCurrent().settings;
}

}  // namespace orvane
