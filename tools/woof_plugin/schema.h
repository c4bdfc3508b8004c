// What both generators need of protoc.

#pragma once

#include <google/protobuf/compiler/code_generator.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/printer.h>
#include <google/protobuf/io/zero_copy_stream.h>

#include <memory>
#include <string>
#include <vector>

namespace orvane::woof_plugin {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::compiler::GeneratorContext;

// Every message of the file, nested ones included, except the entries that stand for map fields.
inline std::vector<const Descriptor*> AllMessages(const FileDescriptor& file) {
  std::vector<const Descriptor*> messages;
  messages.reserve(file.message_type_count());
  for (int i = 0; i < file.message_type_count(); ++i) messages.push_back(file.message_type(i));
  for (size_t next = 0; next < messages.size(); ++next) {
    const Descriptor& outer = *messages[next];
    for (int i = 0; i < outer.nested_type_count(); ++i) {
      if (!outer.nested_type(i)->map_key()) messages.push_back(outer.nested_type(i));
    }
  }
  return messages;
}

// Writes to, and closes, a stream that the GeneratorContext has just opened.
inline void Emit(google::protobuf::io::ZeroCopyOutputStream* opened, const std::string& text) {
  const std::unique_ptr<google::protobuf::io::ZeroCopyOutputStream> stream(opened);
  google::protobuf::io::Printer(stream.get(), '$').PrintRaw(text);
}

}  // namespace orvane::woof_plugin
