/*
 * Loads the built module once and resolves its entry points by name into one shared table, failing
 * as a whole if a symbol is missing.
 */
#include "testing/module/loaded_module.h"

#include <dlfcn.h>

#include <stdexcept>

namespace orvane::test {
namespace {

template <typename Function>
void Find(void* library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(dlsym(library, name));
  // NOLINTNEXTLINE(concurrency-mt-unsafe): only while Get() makes its one module
  if (function == nullptr) throw std::runtime_error(dlerror());
}

LoadedModule Load() {
  // RTLD_LOCAL keeps the module's symbols out of the lookup for libraries loaded later.
  void* library = dlopen(ORVANE_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  // NOLINTNEXTLINE(concurrency-mt-unsafe): only while Get() makes its one module
  if (library == nullptr) throw std::runtime_error(dlerror());
  LoadedModule module{};
  Find(library, "InitModule", module.InitModule);
  Find(library, "TermModule", module.TermModule);
  Find(library, "OrvaneSetHostPlatform", module.SetHostPlatform);
  Find(library, "OrvaneSetSettings", module.SetSettings);
  Find(library, "OrvanePumpEvents", module.PumpEvents);
  return module;
}

}  // namespace

const LoadedModule& LoadedModule::Get() {
  // If Load throws, the static stays uninitialised and the next Get tries again.
  static const LoadedModule module = Load();
  return module;
}

}  // namespace orvane::test
