/*
 * Exercises the parser, the string lookup and the member update through their public functions.
 * Failures are expected with extended code 5 for parsing and 6 for member access, together with
 * message text, so rewording an error breaks these tests.
 */
#include "core/json.h"

#include <gmock/gmock.h>

#include "testing/runtime/errors.h"

namespace orvane::json {
namespace {

using namespace std::string_literals;

TEST(Json, AcceptsOnlyOneStrictObject) {
  // One object and 100,000 arrays deep, far beyond the limit of 1000.
  const std::string deep = R"({"a":)" + std::string(100'000, '[');
  // The s suffix on the last literal keeps its null byte; as a C string it would end after "{}"
  // and be a valid object.
  for (const std::string& text : std::vector<std::string>{
           "", "[1]", R"({"a":1} x)", R"({"a":1,"a":2})", R"({"a":1,})", "{'a':1}", "{} // note",
           R"({"a":NaN})", "\xEF\xBB\xBF{}", "{}\0x"s, deep}) {
    EXPECT_THAT([&] { parseStringAsObject(text); },
                test::ThrowsError(1, ExtCode{5}, "JSON parse error: "))
        << text.substr(0, 20);
  }
}

TEST(Json, StringMemberErrorsSayWhatIsWrong) {
  const Json::Value object = parseStringAsObject(R"({"n":5,"e":"","s":"text","l":[]})");
  EXPECT_EQ(getStringFromObject(object, "s"), "text");
  EXPECT_EQ(getStringFromObject(object, "e", GetStringFromObjectOpt::kAllowEmpty), "");
  const std::tuple<Json::Value, std::string, std::string> cases[] = {
      {object["l"], "s", "expected a JSON object, got array"},
      {object, "kid", R"("kid" field is required)"},
      {object, "n", R"(expected "n" to be a string, got int)"},
      {object, "e", R"("e" field must not be an empty string)"},
  };
  // The default option applies here, so the empty "e" that passed above with kAllowEmpty now
  // fails.
  for (const auto& c : cases) {
    EXPECT_THAT([&] { getStringFromObject(get<0>(c), get<1>(c)); },
                test::ThrowsError(1, ExtCode{6}, "JSON error: " + get<2>(c)));
  }
}

TEST(Json, UpdateReplacesWholeMembers) {
  // The later "b" wins, so the value starts as b=1 and c={x:1}. The update then adds a and
  // replaces c whole, which is why x is gone from the expected text.
  Json::Value value = makeObject({{"b", 0}, {"c", makeObject({{"x", 1}})}, {"b", 1}});
  update(value, makeObject({{"a", makeArray({})}, {"c", makeObject({{"y", true}})}}));
  EXPECT_EQ(to_string(value), R"({"a":[],"b":1,"c":{"y":true}})");
  EXPECT_EQ(to_indented_string(value["c"]), "{\n  \"y\" : true\n}");
  EXPECT_EQ(format_key_names(value), R"("a", "b", "c")");
}

}  // namespace
}  // namespace orvane::json
