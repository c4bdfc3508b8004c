// Playing a voicemail. testing/voicemail/player_app.h shows how a host serves the ciphertext.

#include "examples/story.h"
#include "testing/voicemail/voicemail_client.h"

namespace orvane::demo {
namespace {

// Converts a position in time to an offset in the audio: the recording of one minute is 480000
// bytes, and second 30 starts at byte 240000.
constexpr size_t kBytesPerSecond = 8000;

// How much ciphertext the library has asked for since the last call.
uint64_t TakeFetchedBytes(test::VoicemailApp& app) {
  uint64_t bytes = 0;
  for (const test::Fetch& fetch : app.fetches.All()) bytes += fetch.length;
  // Without this, the figure told for 0:30 would count the fetches for the first second again.
  app.fetches.Clear();
  return bytes;
}

}  // namespace

void Voicemail(World& world) {
  test::VoicemailClient bob(world.bobs_desktop);
  bob.Start();
  test::Recording recording = RecordFor(world.server, world.bob, test::Audio(60 * kBytesPerSecond));
  Say("Bob misses a call. The telephone system encrypts the minute that the caller speaks, ",
      recording.ciphertext.size(), " bytes,");
  Say("and seals its key to Bob's voicemail key.");

  Check(Require(bob.CanDecrypt({recording.manifest})).results.at(0).is_pqc,
        "Bob's desktop can open the post-quantum box");
  Require(bob.Open("missed call", recording));
  const auto play_second = [&](size_t second) {
    return bob.app.Read("missed call", second * kBytesPerSecond, kBytesPerSecond).Audio();
  };
  const auto spoken_at = [&](size_t second) {
    return recording.audio.substr(second * kBytesPerSecond, kBytesPerSecond);
  };

  Check(Require(play_second(0)) == spoken_at(0), "Bob hears the beginning");
  Say("He presses play. For the first second, the library asks for ", TakeFetchedBytes(bob.app),
      " bytes of the file.");

  Check(Require(play_second(30)) == spoken_at(30), "Bob hears the middle");
  Say("He skips to 0:30. It asks for ", TakeFetchedBytes(bob.app),
      " more: that second, and the end, which proves the length.");

  // Second 45 starts at audio byte 45 * 8000 = 360000. The offset in the ciphertext is a different
  // one, so the app is asked which range holds that single byte.
  const auto range = Require(bob.app.CiphertextRange("missed call", 45 * kBytesPerSecond, 1));
  recording.ciphertext[range.offset] ^= 1;
  // The bit was flipped in the scene's own recording, so the ciphertext is stored again under the
  // same name for the app to serve. Only seconds 0 and 30 have been played so far, which leaves
  // second 45 still to be read.
  bob.app.Store("missed call", recording.ciphertext);
  const ErrorOrResult<std::string> refused = play_second(45);
  Check(refused.IsError(), "a tampered chunk is refused");
  Say("Somebody has flipped a bit at 0:45. Nothing of that chunk is played:");
  Say("    ", refused.GetError().get_error_msg());
  Require(bob.app.Close("missed call"));
}

}  // namespace orvane::demo
