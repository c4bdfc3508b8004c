/*
 * Passes a whole buffer through zlib in one call, in either direction and framing. Four constant
 * Processor tables supply the functions and the flush mode, and Run drives them all: it sets up a
 * stream, collects the output chunk by chunk and checks how the stream ended. The caller gets the
 * complete output or an exception, never a part.
 */
#include "core/compression.h"

#define ZLIB_CONST
#include <zlib.h>

#include <array>
#include <gsl/narrow>
#include <gsl/util>
#include <limits>
#include <string_view>

#include "core/exceptions.h"

namespace orvane {
namespace {

constexpr size_t zlibChunkSize = 16384;
constexpr size_t kNoLimit = std::numeric_limits<size_t>::max();
// MAX_WBITS is 15, so this is 31: the largest window, with the added 16 by which zlib selects the
// gzip header and trailer.
constexpr int kGzipWindowBits = MAX_WBITS | 16;
constexpr int kMemoryLevel = 8;

// One direction of one framing.
struct Processor {
  std::string_view name;
  int (*init)(z_stream*);
  int (*process)(z_stream*, int flush);
  // Deflating passes Z_FINISH from the first call, since the whole input is there; zlib then
  // returns Z_OK for as long as it needs more room.
  int flush;
  int (*end)(z_stream*);
};

constexpr Processor kZLibDeflate = {
    "ZLibDeflate", [](z_stream* stream) { return deflateInit(stream, Z_BEST_COMPRESSION); },
    deflate, Z_FINISH, deflateEnd};

constexpr Processor kZLibInflate = {"ZLibInflate",
                                    [](z_stream* stream) { return inflateInit(stream); }, inflate,
                                    Z_NO_FLUSH, inflateEnd};

constexpr Processor kGzipDeflate = {"GzipDeflate",
                                    [](z_stream* stream) {
                                      return deflateInit2(stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED,
                                                          kGzipWindowBits, kMemoryLevel,
                                                          Z_DEFAULT_STRATEGY);
                                    },
                                    deflate, Z_FINISH, deflateEnd};

constexpr Processor kGzipInflate = {
    "GzipInflate", [](z_stream* stream) { return inflateInit2(stream, kGzipWindowBits); }, inflate,
    Z_NO_FLUSH, inflateEnd};

Bytes Run(const Processor& processor, ByteView input, size_t max_size) {
  // The zeroed allocator fields make zlib use its default allocator.
  z_stream stream{};
  int code = processor.init(&stream);
  if (code != Z_OK) {
    throw CompressionException(StrCat("zlib init failed during ", processor.name, ", code=", code));
  }
  // Set up only once init has succeeded; it also releases zlib's state when a throw below leaves
  // the function.
  const auto end_stream = gsl::finally([&] { processor.end(&stream); });
  stream.next_in = input.data();
  stream.avail_in = gsl::narrow<uInt>(input.size());

  Bytes output;
  std::array<uint8_t, zlibChunkSize> chunk;
  // Each round offers an empty chunk. Input that is cut short ends the loop with Z_BUF_ERROR, as
  // zlib can make no more progress.
  while (code == Z_OK) {
    stream.next_out = chunk.data();
    stream.avail_out = chunk.size();
    code = processor.process(&stream, processor.flush);
    const ByteView produced(chunk.data(), stream.next_out - chunk.data());
    // Output never exceeds max_size, so the subtraction cannot wrap, while a sum could with
    // kNoLimit. With a limit of 19,999, the first 16,384 bytes leave room for 3,615, and a second
    // chunk of 3,616 is refused before it is appended.
    if (produced.size() > max_size - output.size()) {
      throw CompressionException(
          StrCat("output of ", processor.name, " exceeds the limit of ", max_size, " bytes"));
    }
    Append(output, produced);
  }

  if (code != Z_STREAM_END) {
    throw CompressionException(StrCat("zlib failed during ", processor.name, ", code=", code));
  }
  if (stream.avail_in != 0) {
    throw CompressionException(StrCat("zlib returned OK during ", processor.name,
                                      " but has leftover input (", stream.avail_in, ")"));
  }
  return output;
}

}  // namespace

Bytes zlibDeflate(ByteView input) { return Run(kZLibDeflate, input, kNoLimit); }

Bytes zlibInflate(ByteView input, size_t max_size) { return Run(kZLibInflate, input, max_size); }

Bytes gzipDeflate(ByteView input) { return Run(kGzipDeflate, input, kNoLimit); }

Bytes gzipInflate(ByteView input, size_t max_size) { return Run(kGzipInflate, input, max_size); }

}  // namespace orvane
