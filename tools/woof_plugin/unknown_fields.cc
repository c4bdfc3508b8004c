#include "unknown_fields.h"

#include <google/protobuf/compiler/cpp/names.h>

#include <string>

namespace orvane::woof_plugin {
namespace {

namespace cpp = google::protobuf::compiler::cpp;

bool HoldsMessages(const FieldDescriptor& field) {
  if (field.is_map()) {
    return field.message_type()->map_value()->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE;
  }
  return field.cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE;
}

// The statement that passes the call on to the messages of `field`. An absent message is left
// absent: asking for its mutable form would make it present.
std::string Recurse(const FieldDescriptor& field) {
  const std::string name = cpp::FieldName(&field);
  if (field.is_map()) {
    return "  for (auto& entry : *mutable_" + name + "()) entry.second.DropUnknownFields();\n";
  }
  if (field.is_repeated()) {
    return "  for (auto& element : *mutable_" + name + "()) element.DropUnknownFields();\n";
  }
  return "  if (has_" + name + "()) mutable_" + name + "()->DropUnknownFields();\n";
}

// The lite runtime keeps unknown fields as their wire bytes in a string, held by the message's
// metadata (not every generated class has accessors for it). Swapping it for an empty one gives its
// memory back, which clear() would not.
std::string Definition(const Descriptor& message) {
  std::string body =
      "  if (_internal_metadata_.have_unknown_fields()) {\n"
      "    std::string().swap(*_internal_metadata_.mutable_unknown_fields<std::string>());\n"
      "  }\n";
  for (int i = 0; i < message.field_count(); ++i) {
    if (HoldsMessages(*message.field(i))) body += Recurse(*message.field(i));
  }
  return "\nvoid " + cpp::ClassName(&message) + "::DropUnknownFields() {\n" + body + "}\n";
}

}  // namespace

void WriteDropUnknownMembers(const FileDescriptor& file, GeneratorContext& context) {
  const std::string stem = cpp::StripProto(file.name());
  std::string definitions;
  for (const Descriptor* message : AllMessages(file)) {
    Emit(context.OpenForInsert(stem + ".pb.h", "class_scope:" + message->full_name()),
         "void DropUnknownFields();\n");
    definitions += Definition(*message);
  }
  if (definitions.empty()) return;
  Emit(context.OpenForInsert(stem + ".pb.cc", "namespace_scope"), definitions);
}

}  // namespace orvane::woof_plugin
