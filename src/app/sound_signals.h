#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace tarvel {

// The scanner's two audible signals: the rising start chime and the short beep for each found code.
// The tones are synthesised once by `init` and played on a sound thread of the player's own, so a
// signalling thread never waits for audio. Without an output device the player stays silent for the
// whole run (logged once) and every request is ignored.
class BeepPlayer {
 public:
  BeepPlayer();
  ~BeepPlayer();  // stops like `stop`
  BeepPlayer(const BeepPlayer&) = delete;
  BeepPlayer& operator=(const BeepPlayer&) = delete;

  // Builds the sounds, opens the default output device and starts the sound thread, which plays the
  // chime first. Runs once; later calls do nothing.
  void init();

  // Asks for one beep; never blocks. Requests that arrive while a sound plays collapse into at most
  // one further beep. Ignored when no device could be opened or after `stop`.
  void signal();

  // Ends the sound thread (waiting at most for the playback in progress) and closes the device.
  void stop();

  // True while the device is open and the sound thread runs.
  bool active() const;

  // The synthesised sounds, 16-bit mono samples at 44100 per second.
  static std::vector<std::int16_t> firstBeepSamples();  // 0.3 s of silence, then the beep tone
  static std::vector<std::int16_t> beepSamples();       // 0.1 s of silence, then the beep tone
  static std::vector<std::int16_t> chimeSamples();      // 0.5 s of silence, then three rising tones

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// The program's one player, created on first use and living until the program ends. The application
// initialises it once, signals it for each found code, and stops it during its shutdown.
BeepPlayer& beepPlayer();

}  // namespace tarvel
