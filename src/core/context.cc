/*
 * Creates, copies and guards the state that travels with a call. Fresh contexts come from
 * makeFresh and copies from copyFrom, whose callers choose the thread kind and pass either the
 * source's canceler, to be cancelled with it, or a new one. Once a context is shared, its trace,
 * tags, flags and key are read and changed under its mutex. The canceler is used without that
 * lock.
 */
#include "core/context.h"

#include <string_view>

#include "core/device_key_provider.h"
#include "core/exceptions.h"
#include "core/insecure_rand.h"
#include "orvane/enum_names.h"

namespace orvane {
namespace {

// Four random bytes, in base64 without padding.
constexpr size_t kTraceDigits = 6;

CancelerPtr NewCanceler() { return std::make_shared<Canceler>(); }

// The map is ordered by name, so equal tags print alike. It takes no lock: the caller holds the
// mutex that guards the tags.
std::string JoinTags(const std::map<std::string, std::string>& tags) {
  std::string text;
  for (const auto& [name, value] : tags) text += StrCat(text.empty() ? "" : ",", name, "=", value);
  return text;
}

}  // namespace

Context::Context() : Context(makeTrace(), NewCanceler()) {}

Context::Context(std::string trace, const CancelerPtr& canceler)
    : canceler_(canceler), values_{.trace = std::move(trace)} {}

// Every fresh context draws one, so it takes the bytes as InsecureRandStr would, three a draw, from
// the thread's own engine, and writes the digits of base64::encode_url without its loop over any
// length.
std::string Context::makeTrace() {
  constexpr std::string_view kDigits =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // Only the low three bytes of the first draw and the lowest byte of the second are used.
  const uint32_t first = InsecureRandOnThread();
  const uint32_t second = InsecureRandOnThread();
  // The bytes in order are those of `first` from its lowest, then the lowest of `second`: three in
  // a full group of four digits, and the last in a group of two.
  const uint32_t group = (first & 0xff) << 16 | (first & 0xff00) | (first >> 16 & 0xff);
  // The byte sits in bits 16 to 23, so the last digit ends in four zero bits, as strict decoding
  // demands. A byte of 0xff gives digits 63 and 48, "_w".
  const uint32_t last = (second & 0xff) << 16;
  std::string trace(kTraceDigits, '\0');
  // If `first` is 0x00030201, its bytes are 01 02 03 and the group is 0x010203, which gives digits
  // 0, 16, 8 and 3: "AQID".
  trace[0] = kDigits[group >> 18 & 63];
  trace[1] = kDigits[group >> 12 & 63];
  trace[2] = kDigits[group >> 6 & 63];
  trace[3] = kDigits[group & 63];
  trace[4] = kDigits[last >> 18 & 63];
  trace[5] = kDigits[last >> 12 & 63];
  return trace;
}

ContextPtr Context::makeFresh(ThreadKind kind, SourceApplication app) {
  auto ctx = std::make_shared<Context>();
  ctx->thread_kind_ = kind;
  // Relaxed order is enough, as no other thread can know the context before it is returned.
  ctx->source_app_.store(app, std::memory_order_relaxed);
  return ctx;
}

// Every hand-off to another thread makes one, so the tables are copied only when they hold
// anything: copying even an empty one is a call of its own.
ContextPtr Context::copyFrom(const Context& source, ThreadKind kind, const CancelerPtr& canceler) {
  // Held to the end, so that the copy is one consistent snapshot of the source. The copy's own
  // mutex is not needed, since nobody else has the copy yet.
  const std::lock_guard lock(source.mutex_);
  const Values& from = source.values_;
  // This constructor takes the trace as given, so a copy draws no random numbers.
  auto copy = std::make_shared<Context>(from.trace, canceler);
  copy->thread_kind_ = kind;
  copy->values_.device_key = from.device_key;
  if (!from.tags.empty()) copy->values_.tags = from.tags;
  if (!from.bools.empty()) copy->values_.bools = from.bools;
  // SetSrcApp stores under the mutex held here, so a relaxed load already sees the value that
  // belongs with the other fields.
  copy->source_app_.store(source.source_app_.load(std::memory_order_relaxed),
                          std::memory_order_relaxed);
  return copy;
}

ContextPtr Context::NewMainThreadContext(SourceApplication app) {
  return makeFresh(ThreadKind::kMain, app);
}

ContextPtr Context::NewWorkerThreadContext(SourceApplication app) {
  return makeFresh(ThreadKind::kWorker, app);
}

ContextPtr Context::NewAnyThreadContext(SourceApplication app) {
  return makeFresh(ThreadKind::kAny, app);
}

ContextPtr Context::NewMainThreadContext(const ContextPtr& source) {
  return copyFrom(*source, ThreadKind::kMain, NewCanceler());
}

ContextPtr Context::NewWorkerThreadContext(const ContextPtr& source) {
  return copyFrom(*source, ThreadKind::kWorker, NewCanceler());
}

ContextPtr Context::NewAnyThreadContext(const ContextPtr& source) {
  return copyFrom(*source, ThreadKind::kAny, NewCanceler());
}

// Reads canceler_ without the lock, which holds only because SetCanceler is kept to contexts that
// are not yet shared.
ContextPtr Context::Clone() const { return copyFrom(*this, thread_kind_, canceler_); }

ContextPtr Context::CloneToWorker() const {
  return copyFrom(*this, ThreadKind::kWorker, canceler_);
}

ContextPtr Context::CloneToMain() const { return copyFrom(*this, ThreadKind::kMain, canceler_); }

ContextPtr Context::CloneWithDeviceKey(const DeviceKeyProvider* provider) const {
  ContextPtr clone = Clone();
  // Replaces the key in the clone alone; this context keeps its own.
  clone->SetDeviceKey(provider->GetDeviceKey());
  return clone;
}

void Context::SetSrcApp(SourceApplication app) {
  // The atomic needs no lock for itself. The lock keeps the application from changing while
  // copyFrom or printf is reading it together with the other values.
  std::lock_guard lock(mutex_);
  source_app_.store(app, std::memory_order_release);
}

std::string Context::LogTrace() const {
  std::lock_guard lock(mutex_);
  return values_.trace;
}

void Context::SetLogTrace(std::string trace) {
  std::lock_guard lock(mutex_);
  values_.trace = std::move(trace);
}

// Prefixes pile up in front: "A" and then "B" turn "xyz" into "BAxyz".
void Context::SetLogTracePrefix(std::string_view prefix) {
  std::lock_guard lock(mutex_);
  values_.trace.insert(0, prefix);
}

// Replaces the whole trace, so prefixes added earlier are lost.
void Context::ResetLogTrace() { SetLogTrace(makeTrace()); }

void Context::AddLogTag(const std::string& name) {
  // Drawn before the lock to keep the locked part short, and thrown away if the tag exists. A tag
  // taken over from a source thus keeps its value along the whole chain of copies.
  std::string value = makeTrace();
  std::lock_guard lock(mutex_);
  values_.tags.try_emplace(name, std::move(value));
}

std::string Context::LogTags() const {
  std::lock_guard lock(mutex_);
  return JoinTags(values_.tags);
}

// Without tags the text still ends in ", ".
std::string Context::printf() const {
  std::lock_guard lock(mutex_);
  return StrCat(source_app_.load(std::memory_order_relaxed), "::", values_.trace, ", ",
                JoinTags(values_.tags));
}

void Context::SetBoolValue(const std::string& name, bool value) {
  std::lock_guard lock(mutex_);
  values_.bools[name] = value;
}

void Context::SetBoolValues(const BoolValues& values) {
  std::lock_guard lock(mutex_);
  // Merges: a name that is already set is overwritten, and names missing from `values` keep their
  // flags.
  for (const auto& [name, value] : values) values_.bools[name] = value;
}

// Looks the name up without inserting it, so asking for a flag never turns it from unset into
// false.
ThreeStateBool Context::GetBoolValue(const std::string& name) const {
  std::lock_guard lock(mutex_);
  const auto found = values_.bools.find(name);
  if (found == values_.bools.end()) return ThreeStateBool::IS_UNSET;
  return found->second ? ThreeStateBool::IS_TRUE : ThreeStateBool::IS_FALSE;
}

void Context::SetDeviceKeyAllowNone(DeviceKeyPtr key) {
  std::lock_guard lock(mutex_);
  values_.device_key = std::move(key);
}

const DeviceKey& Context::GetDeviceKey() const {
  std::lock_guard lock(mutex_);
  if (!values_.device_key) OV_THROW(kNoDeviceKey, kNone, "device key not set");
  // The lock ends here but the reference lives on, held up only by values_.device_key. A caller
  // that may overlap with a key change should hold the pointer from GetDeviceKeyAllowNone instead.
  return *values_.device_key;
}

DeviceKeyPtr Context::GetDeviceKeyAllowNone() const {
  std::lock_guard lock(mutex_);
  return values_.device_key;
}

void Context::ThrowOnCanceled() const {
  if (IsCanceled()) throw ContextCanceledException();
}

std::string to_string(SourceApplication app) {
  // The names follow the enum's values from 0 to 6, so a new value needs its name at the matching
  // place.
  return detail::EnumName(app,
                          {"NONE", "OV_SERVICE", "OV_WMAIL", "OV_MEETING", "OV_PHONE",
                           "OV_VOICEMAIL", "OV_ESCROW_SERVICE"},
                          "<unknown ctx src app type: ");
}

std::string to_string(ThreeStateBool value) {
  return detail::EnumName(value, {"IS_UNSET", "IS_TRUE", "IS_FALSE"},
                          "<Invalid ThreeStateBool value: ");
}

void ThrowNotMainThread(std::string_view operation, int line) {
  OV_THROW_INTERNAL(kGeneric, kNotMainThread, operation, "(", line,
                    "): must be called from the main thread");
}

void ThrowNotWorkerThread(std::string_view operation, int line) {
  OV_THROW_INTERNAL(kGeneric, kNotWorkerThread, operation, "(", line,
                    "): must be called from a worker thread");
}

}  // namespace orvane
