// The entry points of liborvane_module.so, for a host that loads it with dlopen.
//
// Set the platform and the settings, call InitModule, and ask the module object for
// kServiceInterfaceName, which is an IWxHvService. The thread that calls its InitService is the
// main thread: make all calls there and pump it. docs/module.md has the whole story.

#pragma once

#include <cstddef>
#include <cstdint>

#include "orvane/module/kvq.h"
#include "orvane/settings.h"

namespace WxJqHvCryptoNS {

inline constexpr char kModuleName[] = "com.Tavix.module.hv.jq.crypto";
inline constexpr char kServiceInterfaceName[] = "wexa.class.IWexaHVCryptoServiceAPI";

}  // namespace WxJqHvCryptoNS

extern "C" {

// A new, idle module object.
Kvq::IKvqMessageQueueClient* InitModule();
// Stops and destroys it. Returns 0, or -1 for null. Never call it from inside a sink's call: the
// escrow bridge keeps itself alive while it calls a sink, and on its way out reads the module
// object's web-service provider. On the thread on which a decryption session calls ReadCiphertext,
// which cannot wait there for its own end, it destroys nothing and returns -2: call it again once
// that call has returned. Nor destroy the module object there through another of its interfaces.
int32_t TermModule(Kvq::IKvqMessageQueueClient* module);

// `platform` is borrowed until it is replaced, and has to outlive every module object. Without one
// there is no log, no dedicated store and no data folder, and no file is deleted.
void OrvaneSetHostPlatform(Kvq::IHostPlatform* platform);

// SetSettings, PumpEvents and WaitForEvents under names that dlsym can find.
void OrvaneSetSettings(const orvane::Settings* settings);
size_t OrvanePumpEvents();
bool OrvaneWaitForEvents(uint32_t timeout_ms);
}
