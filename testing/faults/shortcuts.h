#pragma once

namespace orvane::test {

// For a test that plays one story hundreds of times. While it lives, the pause before a retry takes
// no time, a database's key is stretched once rather than thousands of times, and temporary folders
// are in memory unless TMPDIR is set. It must outlive the clients that are made meanwhile.
class Shortcuts {
 public:
  Shortcuts();
  Shortcuts(const Shortcuts&) = delete;
  Shortcuts& operator=(const Shortcuts&) = delete;
  ~Shortcuts();

 private:
  const unsigned usual_key_stretching_;
  const bool sets_temp_dir_;
};

}  // namespace orvane::test
