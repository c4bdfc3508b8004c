/*
 * Generates the text of a WoofHashInner method for each message marked as hashed and inserts it
 * into the C++ that protoc has already produced. WriteHashMembers walks the messages of a file;
 * for a marked one, Definition takes the fields from HashedFields and joins the code that Presence
 * and WriteField return for them. A field without a rule stops the work through Refuse, whose
 * exception carries the field's full name and the reason.
 */
#include "hash_members.h"

#include <google/protobuf/compiler/cpp/names.h>
#include <google/protobuf/descriptor.pb.h>

#include <algorithm>
#include <stdexcept>

namespace orvane::woof_plugin {
namespace {

namespace cpp = google::protobuf::compiler::cpp;

// The options are not compiled into this program, so they arrive as unknown fields.
template <typename Declaration>
bool HasOption(const Declaration& declaration, const std::string& name) {
  const FieldDescriptor* option = declaration.file()->pool()->FindExtensionByName(name);
  if (!option) return false;
  const auto& fields = declaration.options().unknown_fields();
  for (int i = 0; i < fields.field_count(); ++i) {
    // A bool option is encoded as a varint, so one set explicitly to false counts the same as one
    // left out.
    if (fields.field(i).number() == option->number()) return fields.field(i).varint() != 0;
  }
  return false;
}

bool IsHashed(const Descriptor& message) { return HasOption(message, "woof.hashed"); }

// Being noreturn lets WriteValue end in a refusal without returning a string.
[[noreturn]] void Refuse(const FieldDescriptor& field, const std::string& reason) {
  throw std::invalid_argument("cannot hash " + field.full_name() + ": " + reason);
}

// In the order of the hash, which is by number whatever the order of declaration.
std::vector<const FieldDescriptor*> HashedFields(const Descriptor& message) {
  std::vector<const FieldDescriptor*> fields;
  for (int i = 0; i < message.field_count(); ++i) {
    if (!HasOption(*message.field(i), "woof.not_hashed")) fields.push_back(message.field(i));
  }
  std::ranges::sort(fields, {}, &FieldDescriptor::number);
  return fields;
}

// The condition under which the field enters the hash. A scalar goes by its value, so that a zero
// hashes alike whether or not its writer bothered to send it.
std::string Presence(const FieldDescriptor& field) {
  const std::string name = cpp::FieldName(&field);
  if (field.has_default_value()) Refuse(field, "it has a default value");
  if (field.is_repeated()) return "!" + name + "().empty()";
  // Repeated fields must be settled before this test, because a repeated message has no has_
  // accessor. A member of a real oneof counts even at zero; proto3 optional makes a synthetic
  // oneof, so an optional scalar falls through to the test of its value.
  if (field.message_type() || field.real_containing_oneof()) return "has_" + name + "()";
  if (field.cpp_type() == FieldDescriptor::CPPTYPE_STRING) return "!" + name + "().empty()";
  // Definition adds these conditions up, and + binds tighter than !=, so the parentheses are
  // needed.
  return "(" + name + "() != 0)";
}

// The statement that writes `value`, which is the field or one of its elements.
std::string WriteValue(const FieldDescriptor& field, const std::string& value) {
  switch (field.type()) {
    case FieldDescriptor::TYPE_BOOL:
      return "hasher.WriteBool(" + value + ");";
    case FieldDescriptor::TYPE_INT32:
    case FieldDescriptor::TYPE_INT64:
      return "hasher.WriteInt64(" + value + ");";
    case FieldDescriptor::TYPE_UINT32:
    case FieldDescriptor::TYPE_UINT64:
      return "hasher.WriteUint64(" + value + ");";
    case FieldDescriptor::TYPE_STRING:
      return "hasher.WriteString(" + value + ");";
    case FieldDescriptor::TYPE_BYTES:
      return "hasher.WriteBytes(" + value + ");";
    case FieldDescriptor::TYPE_MESSAGE:
      if (field.is_map()) Refuse(field, "there is no rule for a map");
      // The generated code calls WoofHashInner on the nested message, which has that method only
      // if it is marked too.
      if (!IsHashed(*field.message_type())) {
        Refuse(field, field.message_type()->full_name() + " is not hashed");
      }
      return value + ".WoofHashInner(hasher);";
    default:
      Refuse(field, std::string("there is no rule for type ") + field.type_name());
  }
}

// For a uint32 field `size` with number 3 this gives: if ((size() != 0)) { hasher.WriteKey(3);
// hasher.WriteUint64(size()); }.
std::string WriteField(const FieldDescriptor& field) {
  const std::string value = cpp::FieldName(&field) + "()";
  std::string code = "  if (" + Presence(field) + ") {\n";
  code += "    hasher.WriteKey(" + std::to_string(field.number()) + ");\n";
  if (field.is_repeated()) {
    code += "    hasher.WriteArrayHeader(" + value + ".size());\n";
    code += "    for (const auto& element : " + value + ") " + WriteValue(field, "element") + "\n";
  } else {
    code += "    " + WriteValue(field, value) + "\n";
  }
  return code + "  }\n";
}

std::string Definition(const Descriptor& message) {
  // The sum is evaluated by the generated code and uses the same conditions as the ifs in the
  // body, so the map header matches the keys that follow. With a uint32 of 5 and an empty string
  // it is 0 + 1 + 0 = 1. The leading 0 keeps it valid when no field is hashed.
  std::string count = "0";
  std::string body;
  for (const FieldDescriptor* field : HashedFields(message)) {
    count += "\n      + " + Presence(*field);
    body += WriteField(*field);
  }
  return "\nvoid " + cpp::ClassName(&message) +
         "::WoofHashInner(::woof::WoofHasher& hasher) const {\n  hasher.WriteMapHeader(" + count +
         ");\n" + body + "}\n";
}

}  // namespace

void WriteHashMembers(const FileDescriptor& file, GeneratorContext& context) {
  const std::string stem = cpp::StripProto(file.name());
  const std::string header = stem + ".pb.h";
  const std::string source = stem + ".pb.cc";

  std::string definitions;
  for (const Descriptor* message : AllMessages(file)) {
    if (!IsHashed(*message)) continue;
    Emit(context.OpenForInsert(header, "class_scope:" + message->full_name()),
         "void WoofHashInner(::woof::WoofHasher& hasher) const;\n");
    definitions += Definition(*message);
  }
  if (definitions.empty()) return;

  // The header needs just the name, as it takes the hasher by reference; the source calls its
  // methods and needs the full class.
  Emit(context.OpenForInsert(header, "includes"), "namespace woof { class WoofHasher; }\n");
  Emit(context.OpenForInsert(source, "includes"), "#include \"crypto/woof_hasher.h\"\n");
  Emit(context.OpenForInsert(source, "namespace_scope"), definitions);
}

}  // namespace orvane::woof_plugin
