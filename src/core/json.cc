/*
 * Wraps jsoncpp with strict parsing, small builders, writers and typed member lookups. Text that
 * cannot be parsed into an object ends in JSONParseException, whichever way jsoncpp reports the
 * problem, and a member that is missing or of the wrong type is described by
 * JSONGetValueException.
 */
#include "core/json.h"

#include <json/reader.h>
#include <json/writer.h>

#include <iterator>
#include <memory>

#include "core/exceptions.h"
#include "platform/ovtls/str.h"

namespace orvane::json {
namespace {

std::string Quoted(const std::string& name) { return "\"" + name + "\""; }

std::unique_ptr<Json::CharReader> NewStrictReader() {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  // Set after strictMode, which fills in the settings itself and would overwrite it. A leading
  // byte order mark is then a parse error.
  builder["skipBom"] = false;
  return std::unique_ptr<Json::CharReader>(builder.newCharReader());
}

// An empty indentation makes jsoncpp write everything on one line.
std::string Write(const Json::Value& value, const char* indentation) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = indentation;
  return Json::writeString(builder, value);
}

}  // namespace

Json::Value parseStringAsObject(std::string_view text) {
  // jsoncpp takes a zero byte for the end of the text, and would not see what follows it.
  if (text.find('\0') != std::string_view::npos) throw JSONParseException("zero byte in the text");
  Json::Value root;
  std::string errors;
  try {
    if (!NewStrictReader()->parse(text.data(), text.data() + text.size(), &root, &errors)) {
      throw JSONParseException(errors);
    }
  } catch (const Json::Exception& e) {
    // This is how jsoncpp reports nesting that is too deep.
    throw JSONParseException(e.what());
  }
  // Strict mode also accepts an array at the root, so "[1]" parses and is refused only here.
  if (!root.isObject()) throw JSONParseException("input json is not an object");
  return root;
}

Json::Value makeArray(const std::vector<Json::Value>& elements) {
  // Typed from the start, so no elements give [] and not null.
  Json::Value array(Json::arrayValue);
  for (const Json::Value& element : elements) array.append(element);
  return array;
}

Json::Value makeObject(const std::vector<std::pair<std::string, Json::Value>>& members) {
  Json::Value object(Json::objectValue);
  // A name that occurs twice keeps its last value.
  for (const auto& [name, value] : members) object[name] = value;
  return object;
}

void update(Json::Value& target, const Json::Value& source) {
  // Replaces whole members without merging nested objects: {"a":{"x":1}} updated with
  // {"a":{"y":2}} becomes {"a":{"y":2}}.
  for (const std::string& name : source.getMemberNames()) target[name] = source[name];
}

std::string format_key_names(const Json::Value& value) {
  if (!value.isObject()) return "";
  std::vector<std::string> names = value.getMemberNames();
  for (std::string& name : names) name = Quoted(name);
  return ovtls::str::join(names, ", ");
}

std::string to_string(const Json::Value& value) { return Write(value, ""); }

std::string to_indented_string(const Json::Value& value) { return Write(value, "  "); }

std::string valueTypeToString(Json::ValueType type) {
  // Indexed by Json::ValueType, so the names must stay in the order of that enum.
  static constexpr const char* kNames[] = {"null",   "int",     "uint",  "real",
                                           "string", "boolean", "array", "object"};
  return static_cast<size_t>(type) < std::size(kNames) ? kNames[type] : "unknown";
}

std::optional<JSONGetValueException> findMemberFault(const Json::Value& object,
                                                     const std::string& name,
                                                     bool (Json::Value::*has_type)() const) {
  // Must come before the lookup, which yields null for a missing member and would make it look
  // like one of type null.
  if (!object.isMember(name)) {
    return JSONGetValueException("key " + Quoted(name) + " not found in JSON object");
  }
  if ((object[name].*has_type)()) return std::nullopt;
  return JSONGetValueException("key " + Quoted(name) +
                               " is of unexpected type: " + valueTypeToString(object[name].type()));
}

std::string getStringFromObject(const Json::Value& object, const std::string& name,
                                GetStringFromObjectOpt option) {
  // The checks go from the outside in, so the message names the first thing that is wrong: the
  // container, the member's presence, its type, then its emptiness.
  if (!object.isObject()) {
    throw JSONGetValueException("expected a JSON object, got " + valueTypeToString(object.type()));
  }
  if (!object.isMember(name)) throw JSONGetValueException(Quoted(name) + " field is required");
  const Json::Value& member = object[name];
  if (!member.isString()) {
    throw JSONGetValueException("expected " + Quoted(name) + " to be a string, got " +
                                valueTypeToString(member.type()));
  }
  std::string text = member.asString();
  if (text.empty() && option == GetStringFromObjectOpt::kNonEmpty) {
    throw JSONGetValueException(Quoted(name) + " field must not be an empty string");
  }
  return text;
}

}  // namespace orvane::json
