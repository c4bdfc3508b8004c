/*
 * Gets a unique folder from mkdtemp and shows it to the current Onlooker, if there is one, before
 * deleting it.
 */
#include "testing/support/temp_dir.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "testing/support/onlooker.h"

namespace orvane::test {

TempDir::TempDir() {
  std::string name = (std::filesystem::temp_directory_path() / "orvane-XXXXXX").string();
  // mkdtemp writes the name it chose over the X's, in place.
  if (mkdtemp(name.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  path_ = name;
}

TempDir::~TempDir() {
  if (Onlooker* const onlooker = Onlooker::Current()) onlooker->OnFolder(path_);
  // With an error code, a failed removal is not thrown out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace orvane::test
