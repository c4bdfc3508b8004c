#pragma once

#include "orvane/module/module.h"

namespace orvane::test {

// The entry points of the built module, found with dlopen and dlsym. The module has its own copy of
// the library, and so its own settings and its own event queue.
struct LoadedModule {
  // Throws if the module cannot be loaded.
  static const LoadedModule& Get();

  decltype(&::InitModule) InitModule;
  decltype(&::TermModule) TermModule;
  decltype(&::OrvaneSetHostPlatform) SetHostPlatform;
  decltype(&::OrvaneSetSettings) SetSettings;
  decltype(&::OrvanePumpEvents) PumpEvents;
};

}  // namespace orvane::test
