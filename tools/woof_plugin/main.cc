// A protoc plugin that completes the output of --cpp_out, which must precede it in the same call.

#include <google/protobuf/compiler/code_generator.h>
#include <google/protobuf/compiler/plugin.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "forward_headers.h"
#include "hash_members.h"
#include "unknown_fields.h"

namespace orvane::woof_plugin {
namespace {

class Generator : public google::protobuf::compiler::CodeGenerator {
 public:
  // Forward headers need the whole list at once, since files of one folder share a fwd.h. The base
  // class then calls Generate for the files one by one.
  bool GenerateAll(const std::vector<const FileDescriptor*>& files, const std::string& parameter,
                   GeneratorContext* context, std::string* error) const override {
    WriteForwardHeaders(files, *context);
    return CodeGenerator::GenerateAll(files, parameter, context, error);
  }

  bool Generate(const FileDescriptor* file, const std::string& /*parameter*/,
                GeneratorContext* context, std::string* error) const override {
    // A refusal to hash a field arrives here as an exception and leaves as the error text and a
    // false result, the form in which protoc expects a failure.
    try {
      WriteHashMembers(*file, *context);
      WriteDropUnknownMembers(*file, *context);
      return true;
    } catch (const std::invalid_argument& refusal) {
      *error = refusal.what();
      return false;
    }
  }

  // Without this flag protoc rejects files that use proto3 optional fields.
  uint64_t GetSupportedFeatures() const override { return FEATURE_PROTO3_OPTIONAL; }
};

}  // namespace
}  // namespace orvane::woof_plugin

int main(int argc, char** argv) {
  const orvane::woof_plugin::Generator generator;
  return google::protobuf::compiler::PluginMain(argc, argv, &generator);
}
