#include "proto/exception_text.h"

#include <gtest/gtest.h>

#include "proto/orvaned/v1/events.pb.h"

namespace orvane {
namespace {

TEST(ExceptionText, NamesTheKindOrSaysThatItHasNoName) {
  orvaned::v1::Exception exception;
  exception.set_typ(orvaned::v1::EX_INTERNAL);
  exception.set_code(6001);
  exception.set_ext_code(2);
  EXPECT_EQ(to_string(exception), "typ: EX_INTERNAL, code: 6001, ext_code: 2");
  EXPECT_EQ(to_string(orvaned::v1::ExceptionTyp{4}), "<Invalid ExceptionTyp value: 4>");
}

}  // namespace
}  // namespace orvane
