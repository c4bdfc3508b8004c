#include "proto/exception_text.h"

#include "proto/orvaned/v1/events.pb.h"

namespace orvane {

std::string to_string(orvaned::v1::ExceptionTyp typ) {
  if (orvaned::v1::ExceptionTyp_IsValid(typ)) return orvaned::v1::ExceptionTyp_Name(typ);
  return "<Invalid ExceptionTyp value: " + std::to_string(typ) + ">";
}

std::string to_string(const orvaned::v1::Exception& exception) {
  return "typ: " + to_string(exception.typ()) + ", code: " + std::to_string(exception.code()) +
         ", ext_code: " + std::to_string(exception.ext_code());
}

}  // namespace orvane
