#pragma once

#include <string>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

namespace orvane::test {

// All of a chain state but the time of its last update, as bytes that are equal for equal states.
template <typename State>
std::string Snapshot(const State& state) {
  auto record = state.Record();
  record.mutable_chain_state()->clear_cached_at();

  std::string bytes;
  {
    google::protobuf::io::StringOutputStream stream(&bytes);
    google::protobuf::io::CodedOutputStream out(&stream);
    out.SetSerializationDeterministic(true);
    record.SerializeToCodedStream(&out);
  }
  return bytes;
}

}  // namespace orvane::test
