/*
 * Reads a serialised message as a flat list of fields, changes the list in one place and writes it
 * back with lengths counted afresh. A delimited field's payload goes through the same steps again,
 * with one seeded generator shared by the whole recursion. Bytes that do not parse, messages with
 * fixed-width fields among them, go to libFuzzer's own mutation instead.
 */
#include "fuzz/message_mutator.h"

#include <google/protobuf/io/coded_stream.h>

#include <array>
#include <optional>
#include <random>
#include <vector>

namespace orvane::test {
namespace {

constexpr uint32_t kTypeBits = 3;
constexpr uint32_t kVarint = 0;
constexpr uint32_t kDelimited = 2;
constexpr uint32_t kFieldNumbers = 20;
constexpr size_t kMaxGrowth = 64;
constexpr auto kEdgeValues =
    std::to_array<uint64_t>({0, 1, 2, 3, 255, INT32_MAX, 1ull << 31, UINT32_MAX, 1ull << 32,
                             INT64_MAX, 1ull << 63, UINT64_MAX});

struct Field {
  uint32_t type() const { return tag & ((1 << kTypeBits) - 1); }

  uint32_t tag;
  uint64_t number = 0;
  std::string bytes;
};

// Empty input gives an empty list, not nullopt, so Mutate can grow a message from nothing. ReadTag
// returns 0 on failure, which the test for field number 0 catches too.
std::optional<std::vector<Field>> Parse(const std::string& bytes) {
  const int size = static_cast<int>(bytes.size());
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(bytes.data()), size);
  std::vector<Field> fields;
  while (in.CurrentPosition() < size) {
    Field field{.tag = in.ReadTag()};
    if (field.tag >> kTypeBits == 0 || !in.ReadVarint64(&field.number)) return std::nullopt;
    // The bound is tested before the cast to int: a length of 2^32 would narrow to 0 and pass as
    // an empty payload.
    const bool whole =
        field.type() == kVarint || (field.type() == kDelimited && field.number < bytes.size() &&
                                    in.ReadString(&field.bytes, static_cast<int>(field.number)));
    if (!whole) return std::nullopt;
    fields.push_back(std::move(field));
  }
  return fields;
}

// Seven bits a byte, lowest first, with the top bit set on those before the last: 300 becomes 0xAC
// 0x02.
void AppendVarint(std::string& out, uint64_t value) {
  for (; value >= 0x80; value >>= 7) out += static_cast<char>(value | 0x80);
  out += static_cast<char>(value);
}

std::string Serialize(const std::vector<Field>& fields) {
  std::string out;
  for (const Field& field : fields) {
    AppendVarint(out, field.tag);
    AppendVarint(out, field.type() == kVarint ? field.number : field.bytes.size());
    out += field.bytes;
  }
  return out;
}

std::string MutateBlindly(std::string bytes) {
  const size_t size = bytes.size();
  bytes.resize(size + kMaxGrowth);
  bytes.resize(LLVMFuzzerMutate(reinterpret_cast<uint8_t*>(bytes.data()), size, bytes.size()));
  return bytes;
}

class Mutator {
 public:
  explicit Mutator(unsigned seed) : random_(seed) {}

  std::string Mutate(const std::string& bytes) {
    std::optional<std::vector<Field>> fields = Parse(bytes);
    if (!fields) return MutateBlindly(bytes);
    // Past this branch the list has at least one field, which below() needs, as it takes a
    // remainder by the size.
    if (fields->empty() || oneIn(16)) {
      fields->push_back(newField());
      return Serialize(*fields);
    }

    const auto field = fields->begin() + below(fields->size());
    if (oneIn(12)) {
      fields->erase(field);
    } else if (oneIn(24)) {
      fields->push_back(Field(*field));
    } else if (field->type() == kVarint) {
      // The step runs from -3 to +3 and wraps: 0 with a draw of 1 becomes 2^64 - 2.
      field->number = oneIn(2) ? edgeValue() : field->number + below(7) - 3;
    } else {
      field->bytes = oneIn(24) ? "" : Mutate(field->bytes);
    }
    return Serialize(*fields);
  }

 private:
  uint32_t below(size_t limit) { return static_cast<uint32_t>(random_() % limit); }
  bool oneIn(size_t chances) { return below(chances) == 0; }
  uint64_t edgeValue() { return kEdgeValues[below(kEdgeValues.size())]; }

  Field newField() {
    const uint32_t tag = (1 + below(kFieldNumbers)) << kTypeBits;
    if (oneIn(3)) return {tag | kVarint, edgeValue()};
    // A further level comes with a chance of 2/3 * 1/2 = 1/3, so the nesting soon ends.
    return {.tag = tag | kDelimited, .bytes = oneIn(2) ? Mutate("") : MutateBlindly("")};
  }

  std::mt19937 random_;
};

}  // namespace

std::string MutateMessage(const std::string& bytes, unsigned seed) {
  return Mutator(seed).Mutate(bytes);
}

}  // namespace orvane::test
