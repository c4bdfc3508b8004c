#include "forward_headers.h"

#include <google/protobuf/compiler/cpp/names.h>

#include <filesystem>
#include <map>

namespace orvane::woof_plugin {
namespace {

std::string NamespaceOf(const FileDescriptor& file) {
  std::string name;
  for (const char c : file.package()) name += c == '.' ? "::" : std::string(1, c);
  return name;
}

std::string Declarations(const FileDescriptor& file) {
  std::string text = "\n// " + file.name() + "\nnamespace " + NamespaceOf(file) + " {\n";
  for (const Descriptor* message : AllMessages(file)) {
    text += "class " + google::protobuf::compiler::cpp::ClassName(message) + ";\n";
  }
  for (int i = 0; i < file.enum_type_count(); ++i) {
    text += "enum " + file.enum_type(i)->name() + " : int;\n";
  }
  return text + "}\n";
}

}  // namespace

void WriteForwardHeaders(const std::vector<const FileDescriptor*>& files,
                         GeneratorContext& context) {
  std::map<std::string, std::string> headers;
  for (const FileDescriptor* file : files) {
    headers[std::filesystem::path(file->name()).replace_filename("fwd.h")] += Declarations(*file);
  }
  for (const auto& [path, declarations] : headers) {
    Emit(context.Open(path), "// Generated. Do not edit.\n#pragma once\n" + declarations);
  }
}

}  // namespace orvane::woof_plugin
