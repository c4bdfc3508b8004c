// A recording's ciphertext as a voicemail decryption session receives it from the host: the bytes
// that the host stores, its answers to each request for them, and the ranges it asks about.

#include <mutex>

#include "fuzz/target.h"
#include "testing/runtime/fake_clock.h"
#include "testing/voicemail/voicemail_client.h"

namespace orvane::test {
namespace {

// The variant picks what the host gets wrong. Every session reads the same genuine recording, so
// whatever plaintext it gives must be that recording's audio, at the offset it names.
class Recordings : public FuzzTarget {
 public:
  // The recording is made once, after the device is enrolled, and shared by all inputs. From then
  // on each fetch goes to answer.
  Recordings() {
    device_.Enroll();
    client_.Start();
    recording_ = RecordFor(server_, device_.uid, Audio(40'000));
    client_.app.serving = Serving::kByHand;
    client_.app.on_fetch = [this](const Fetch& fetch) { answer(fetch); };
  }

  std::vector<Input> Seeds() override {
    using namespace std::string_literals;
    // In a kAnswers seed the first two bytes are the offset and the next two the length, high byte
    // first; the rest is the script. The third of them reads from 0x7f00 = 32512 to the end with
    // two true answers. The s suffix keeps the zero bytes, at which a plain literal would be cut.
    return {{kStored, recording_.ciphertext},
            {kAnswers, "\0\0\xff\xff"s},
            {kAnswers, "\x00\x10\x00\x80"s},
            {kAnswers, "\x7f\x00\xff\xff\x00\x00\x00\x00"s},
            {kAnswers, "\0\0\xff\xff\x01\x05\x07\x00"s},
            {kRanges, Numbers(0, 1)},
            {kRanges, Numbers(1, UINT64_MAX)}};
  }

  bool Run(const Input& input) override {
    client_.app.log.Clear();
    client_.app.fetches.Clear();
    {
      // Until a variant sets something else, the host serves the genuine ciphertext truly. kRanges
      // leaves it so.
      const std::lock_guard lock(mutex_);
      stored_ = recording_.ciphertext;
      script_ = {};
    }
    // The counter gives each input a session name of its own, so an answer left over from an
    // earlier session cannot match this one.
    const std::string session = "s" + std::to_string(++sessions_);
    Expect(Accepted(client_.Open(session, recording_)), "the genuine manifest opens");
    bool accepted = false;
    switch (input.variant % kVariants) {
      case kStored:
        accepted = reads(session, input.data, Script{}, 0, UINT64_MAX);
        break;
      case kAnswers: {
        // The range takes four bytes, and the script moves on with its position, so the first
        // answer is read from the fifth.
        Script script{input.data};
        const uint64_t offset = script.Next(2);
        const uint64_t length = script.Next(2);
        accepted = reads(session, recording_.ciphertext, std::move(script), offset,
                         length == 0xffff ? UINT64_MAX : length);
        break;
      }
      default:
        accepted = coversRange(session, input.data);
        break;
    }
    // The target outlives the input, so what this session leaves behind is cleared before the
    // next.
    client_.app.Close(session);
    client_.app.Store(session, std::nullopt);
    client_.app.errors.Clear();
    client_.app.cancelled_fetches.Clear();
    return accepted;
  }

 private:
  enum Variant : uint8_t { kStored, kAnswers, kRanges, kVariants };

  // How the host answers each request for ciphertext, two bytes a request; past its end, truly.
  struct Script {
    std::string bytes;
    size_t at = 0;

    // Reads a big-endian number. Missing bytes count as zero, so input of any length is valid: a
    // lone 0x12 read with a count of 2 gives 0x1200.
    uint64_t Next(size_t count) {
      uint64_t value = 0;
      for (size_t i = 0; i < count; ++i) {
        value = value << 8 | (at < bytes.size() ? static_cast<uint8_t>(bytes[at]) : 0);
        ++at;
      }
      return value;
    }
    bool Done() const { return at >= bytes.size(); }
  };
  enum Answer : uint8_t {
    kTruly,
    kStrayCallId,  // an answer under another call id comes first
    kFailure,
    kShort,
    kLong,
    kShifted,  // the bytes of another offset
    kFlipped,
    kTwice,
    // The number of answers. The underscore sets it apart from the variant kAnswers, as both enums
    // put their names into the class.
    kAnswers_
  };

  // Writes two numbers of eight bytes each, high byte first, as coversRange reads them back with
  // Next(8).
  static std::string Numbers(uint64_t first, uint64_t second) {
    std::string bytes;
    for (const uint64_t number : {first, second}) {
      for (int shift = 56; shift >= 0; shift -= 8) bytes += static_cast<char>(number >> shift);
    }
    return bytes;
  }

  // What the host serves from, and how it answers.
  bool reads(const std::string& session, const std::string& stored, Script script, uint64_t offset,
             uint64_t length) {
    {
      // The lock must be released before Read: answer takes it on the session's thread while Read
      // waits, and the two would block each other.
      const std::lock_guard lock(mutex_);
      stored_ = stored;
      script_ = std::move(script);
    }
    const Playback playback = client_.app.Read(session, offset, length);
    if (!Accepted(playback.Audio())) return false;
    const std::string& audio = recording_.audio;
    // A damaged answer may still lead to a successful read, as long as the audio is right. The
    // offset is clamped because substr throws past the end; such a read may yield nothing but
    // empty audio.
    Expect(
        Require(playback.Audio()) == audio.substr(std::min<uint64_t>(offset, audio.size()), length),
        "only the recording's own audio is read, from where it was asked");
    return true;
  }

  // On the session's thread, while the read waits.
  void answer(const Fetch& fetch) {
    struct Response {
      std::string call_id;
      bool success;
      std::string bytes;
    };
    // Collected under the lock but delivered after it is released, so a further fetch set off by a
    // delivery can take the lock again.
    std::vector<Response> responses;
    {
      const std::lock_guard lock(mutex_);
      std::string bytes =
          stored_.substr(std::min<uint64_t>(fetch.offset, stored_.size()), fetch.length);
      const bool scripted = !script_.Done();
      // Two script bytes make an answer, and the first is taken modulo 8: 9 means kStrayCallId. If
      // the script ends between them, the second counts as 0.
      const auto how = static_cast<Answer>(scripted ? script_.Next(1) % kAnswers_ : kTruly);
      const auto by = static_cast<uint8_t>(scripted ? script_.Next(1) : 0);
      bool success = true;
      switch (how) {
        case kStrayCallId:
          // Cuts up to three characters and adds up to two: with a `by` of 5, the id "12" becomes
          // "155". A `by` of 0 or 12 leaves the id as it was, so the answer simply comes twice.
          responses.push_back({fetch.call_id.substr(0, fetch.call_id.size() - by % 4) +
                                   std::string(by % 3, static_cast<char>('0' + by % 10)),
                               true, bytes});
          break;
        case kFailure:
          // An odd `by` reports failure although the bytes go along; an even one leaves the answer
          // true.
          success = by % 2 == 0;
          break;
        case kShort:
          // Takes off 1 to 256 bytes, but no more than there are.
          bytes.resize(bytes.size() - std::min<size_t>(bytes.size(), by + 1));
          break;
        case kLong:
          bytes.append(by + 1, static_cast<char>(by));
          break;
        case kShifted:
          bytes = stored_.substr(std::min<uint64_t>(fetch.offset + by + 1, stored_.size()),
                                 fetch.length);
          break;
        case kFlipped:
          if (!bytes.empty()) {
            // Or-ing in 1 keeps the mask from being zero, so the byte does change: a `by` of 6
            // flips the low three bits.
            char& flipped = bytes[by % bytes.size()];
            flipped = static_cast<char>(flipped ^ (by | 1));
          }
          break;
        case kTwice:
          responses.push_back({fetch.call_id, true, bytes});
          break;
        default:
          break;
      }
      responses.push_back({fetch.call_id, success, std::move(bytes)});
    }
    // An answer that the session does not wait for is refused, and that is all.
    for (const Response& response : responses) {
      (void)client_.service().OnReadCiphertext(fetch.session_id, response.call_id, response.success,
                                               response.bytes);
    }
  }

  bool coversRange(const std::string& session, const std::string& data) {
    Script numbers{data};
    const uint64_t offset = numbers.Next(8);
    const uint64_t length = numbers.Next(8);
    const ErrorOrResult<PlayerApp<voicemail::IVoicemailApp>::Range> range =
        client_.app.CiphertextRange(session, offset, length);
    if (!Accepted(range)) return false;
    const uint64_t size = recording_.ciphertext.size();
    const auto [start, count] = range.GetResult();
    // Written as a subtraction because start + count could wrap: with a size of 100, a start of 1
    // and a count of UINT64_MAX would add up to 0 and pass. The first comparison keeps size -
    // start from wrapping.
    Expect(start <= size && count <= size - start, "a range lies inside the ciphertext");
    return true;
  }

  // Runs while device_ is being initialised, so server_ must already exist.
  UserID enroll() {
    server_.AddUser({.uid = UserID("bob"), .email = "bob@example.com"});
    return UserID("bob");
  }

  // The order of these members matters: the server uses the clock, the device uses both, and the
  // client uses the device.
  FakeClock clock_;
  KeyServer server_{{.clock = &clock_}};
  ServiceClient device_{server_, enroll(), {.clock = &clock_}};
  VoicemailClient client_{device_};
  Recording recording_;
  int sessions_ = 0;
  // Guarded by mutex_, as is script_: Run's thread sets them and answer reads them on the
  // session's thread.
  std::string stored_;
  std::mutex mutex_;
  Script script_;
};

const bool kRegistered = RegisterTarget<Recordings>("recordings");

}  // namespace
}  // namespace orvane::test
