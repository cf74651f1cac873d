#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tarvel::platform {

// Playback of 16-bit mono PCM at 44100 samples per second on the default sound output (ALSA).
class SoundOutput {
 public:
  static constexpr unsigned kSampleRate = 44100;

  // Opens the default output without waiting for a busy device; null when there is none usable,
  // with the reason in `error`.
  static std::unique_ptr<SoundOutput> openDefault(std::string* error);

  ~SoundOutput();
  SoundOutput(const SoundOutput&) = delete;
  SoundOutput& operator=(const SoundOutput&) = delete;

  // Plays the samples and waits until they have been played, at most `limit` (counted from the
  // first write); what has not played by then is dropped. Ends early, dropping the rest, once
  // `keepGoing` (when given) reads false. False when the device refused the samples or the limit
  // ended the playback.
  bool play(const std::int16_t* samples, std::size_t count, std::chrono::milliseconds limit,
            const std::atomic<bool>* keepGoing = nullptr);

  struct Device;

 private:
  explicit SoundOutput(std::unique_ptr<Device> device);
  std::unique_ptr<Device> device_;
};

}  // namespace tarvel::platform
