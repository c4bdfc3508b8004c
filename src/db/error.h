#pragma once

#include <string>

#include "core/exceptions.h"

namespace orvane::db {

class Error : public InternalError {
 public:
  // A check of our own has failed; the result code is 0.
  explicit Error(const std::string& message);
  // SQLite has failed; its description of `result_code` is appended to the message.
  Error(const std::string& message, int result_code);

  int result_code() const { return result_code_; }

  // The file is damaged or was written under another key: trying again will not help.
  bool IsUnreadable() const;

 private:
  int result_code_ = 0;
};

// The query ran to its end and found nothing. Never stands for a failure.
class ErrorNoRows : public Error {
 public:
  ErrorNoRows();
};

}  // namespace orvane::db
