/*
 * Forwards the host's base-library calls to the platform object that was set last, with a plain
 * default or no effect when there is none. The pointer is shared by all threads and not owned, so
 * the platform has to outlive the calls made through it. Identifiers and file digests are computed
 * by the library's own helpers, without the platform.
 */
#include "glue/host_platform.h"

#include <atomic>

#include "core/hex.h"
#include "core/str_cat.h"
#include "core/text.h"
#include "crypto/random.h"
#include "platform/file_md5.h"

namespace {

std::atomic<Kvq::IHostPlatform*> g_platform = nullptr;

}  // namespace

namespace Kvq {

void SetHostPlatform(IHostPlatform* platform) { g_platform = platform; }

CStringT GetSpecialDirectory(SpecialDirectory directory) {
  // Loaded once into a local, so that the null check and the call see the same pointer even if
  // another thread sets a new one in between.
  IHostPlatform* platform = g_platform;
  return platform ? platform->GetSpecialDirectory(directory) : CStringT();
}

IDedicatedSecretStore* GetDedicatedSecretStoreImpl() {
  IHostPlatform* platform = g_platform;
  return platform ? platform->GetDedicatedSecretStore() : nullptr;
}

bool kvq_safe_path(const CStringT& path) {
  IHostPlatform* platform = g_platform;
  return platform && platform->IsSafePath(path);
}

void RegisterMessageSchema(const MessageSchema& schema) {
  if (IHostPlatform* platform = g_platform) platform->RegisterMessageSchema(schema);
}

CStringT NewGuid() {
  std::string digits =
      orvane::ascii::to_upper(orvane::hexEncode(orvane::wexabox::random::random_bytes(16)));
  // Inserted from the back, so that the earlier positions still count in bare digits: 32 digits
  // become groups of 8, 4, 4, 4 and 12.
  for (const size_t position : {20, 16, 12, 8}) digits.insert(position, "-");
  return "{" + digits + "}";
}

}  // namespace Kvq

namespace Drovik {

Kvq::CStringT CalculateMd5(const Kvq::CStringT& path) {
  const auto digest = orvane::Md5OfFile(path.bytes());
  return digest ? orvane::hexEncode(*digest) : std::string();
}

}  // namespace Drovik

namespace tvb {

void WriteMemoryLog(std::string_view prefix, const std::string& line, orvane::LogLevel level) {
  Kvq::IHostPlatform* platform = g_platform;
  // Lines of other levels are dropped before any text is joined.
  if (platform == nullptr || level != orvane::LogLevel::kInfo) return;
  platform->MemoryLog({.module = 1001,
                       .level = 2,
                       .log_point = "OrvaneGlue1",
                       .label = "ov_log",
                       .text = orvane::StrCat(prefix, line)});
}

}  // namespace tvb
