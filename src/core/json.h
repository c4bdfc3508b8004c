// Strict reading and plain writing of JSON.

#pragma once

#include <json/value.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/exceptions.h"

namespace orvane::json {

// Throws JSONParseException for anything but one well-formed object: also for comments, trailing
// text, duplicate names and more than 1000 levels of nesting.
Json::Value parseStringAsObject(std::string_view text);

Json::Value makeArray(const std::vector<Json::Value>& elements);
// Of two members with one name the later counts.
Json::Value makeObject(const std::vector<std::pair<std::string, Json::Value>>& members);

// Copies the members of `source` into `target`. Nested objects are replaced, not merged.
void update(Json::Value& target, const Json::Value& source);

// The quoted member names, joined with ", "; empty unless `value` is an object.
std::string format_key_names(const Json::Value& value);

std::string to_string(const Json::Value& value);
std::string to_indented_string(const Json::Value& value);

std::string valueTypeToString(Json::ValueType type);

// What is wrong with the member `name` of `object`; nothing if it is there and passes `has_type`.
std::optional<JSONGetValueException> findMemberFault(const Json::Value& object,
                                                     const std::string& name,
                                                     bool (Json::Value::*has_type)() const);

enum class GetStringFromObjectOpt { kNonEmpty = 0, kAllowEmpty = 1 };

// Throws JSONGetValueException unless `object` is an object whose member `name` is a string.
std::string getStringFromObject(const Json::Value& object, const std::string& name,
                                GetStringFromObjectOpt option = GetStringFromObjectOpt::kNonEmpty);

}  // namespace orvane::json
