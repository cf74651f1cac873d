// The sound thread against a real ALSA stack: the default device is configured (ALSA_CONFIG_PATH)
// as a `file` plugin over `null`, so every sample the player writes lands in a file or pipe we read.
#include "app/sound_signals.h"

#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Samples = std::vector<std::int16_t>;
using Clock = std::chrono::steady_clock;

// The tones written out from their definition, independently of the player's own code.
Samples tone(int leadIn, int length, double hz, double amplitude) {
  Samples out(static_cast<std::size_t>(leadIn + length), 0);
  for (int i = 0; i < length; ++i) {
    double e = i < 150 ? i / 150.0 : (i <= length - 400 ? 1.0 : (length - i) / 400.0);
    double v = 32767.0 * amplitude * e * std::sin(2.0 * M_PI * hz * i / 44100.0);
    out[static_cast<std::size_t>(leadIn + i)] = static_cast<std::int16_t>(std::trunc(v));
  }
  return out;
}

Samples expectedChime() {
  Samples out(36162, 0);
  const struct { int first; double hz, amp; } tones[] = {
      {22050, 1600, 0.6}, {27342, 2400, 0.7}, {32634, 3200, 0.8}};
  for (const auto& t : tones) {
    Samples one = tone(0, 3528, t.hz, t.amp);
    std::copy(one.begin(), one.end(), out.begin() + t.first);
  }
  return out;
}

Samples concat(std::initializer_list<Samples> parts) {
  Samples out;
  for (const Samples& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class SoundSignals : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tarvel-sound-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    ::unsetenv("ALSA_CONFIG_PATH");
    snd_config_update_free_global();
    fs::remove_all(dir_);
  }

  // Points ALSA at a configuration whose default device writes raw samples to `sink`.
  void useCapture(const fs::path& sink) {
    writeConfig("pcm.!default {\n  type file\n  slave.pcm \"sink\"\n  file \"" + sink.string() +
                "\"\n  format \"raw\"\n}\npcm.sink { type null }\n");
  }
  void writeConfig(const std::string& text) {
    fs::path conf = dir_ / "asound.conf";
    std::ofstream(conf) << text;
    ::setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
    snd_config_update_free_global();
  }

  fs::path dir_;
};

// Reads a pipe the player writes into, so the test decides when the "device" has played.
class PipeReader {
 public:
  explicit PipeReader(const fs::path& path) {
    ::mkfifo(path.c_str(), 0600);
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  }
  ~PipeReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  std::size_t pending() const {
    int n = 0;
    ::ioctl(fd_, FIONREAD, &n);
    return static_cast<std::size_t>(n);
  }
  // True once the writer is held: the pipe holds data and has stopped growing for 150 ms.
  bool waitFull() const {
    const auto end = Clock::now() + std::chrono::seconds(5);
    std::size_t last = 0;
    auto since = Clock::now();
    while (Clock::now() < end) {
      std::size_t now = pending();
      if (now != last) {
        last = now;
        since = Clock::now();
      } else if (now > 0 && Clock::now() - since > std::chrono::milliseconds(150)) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // Reads until `want` samples arrived or the time limit passed.
  Samples read(std::size_t want, std::chrono::milliseconds limit,
               const std::atomic<bool>* until = nullptr) {
    Samples out;
    std::string bytes;
    const auto end = Clock::now() + limit;
    while (bytes.size() < want * 2 && Clock::now() < end && !(until && until->load())) {
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, 20);
      char buf[65536];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n > 0) bytes.append(buf, static_cast<std::size_t>(n));
    }
    out.resize(bytes.size() / 2);
    std::memcpy(out.data(), bytes.data(), out.size() * 2);
    return out;
  }

 private:
  int fd_ = -1;
};

Samples readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Samples out(bytes.size() / 2);
  std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

// Waits until the file holds at least `samples` samples (or the limit passed).
void waitForFile(const fs::path& path, std::size_t samples, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  std::error_code ec;
  while (Clock::now() < end) {
    auto size = fs::file_size(path, ec);
    if (!ec && size >= samples * 2) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST(SoundSynthesis, MatchesTheToneDefinitions) {
  EXPECT_EQ(tarvel::BeepPlayer::chimeSamples(), expectedChime());
  EXPECT_EQ(tarvel::BeepPlayer::firstBeepSamples(), tone(13230, 8820, 2000, 0.8));
  EXPECT_EQ(tarvel::BeepPlayer::beepSamples(), tone(4410, 8820, 2000, 0.8));
  Samples chime = tarvel::BeepPlayer::chimeSamples();
  ASSERT_EQ(chime.size(), 36162u);
  // The three tones start where the chime's table says; the first sample of each is the zero phase.
  for (int first : {22050, 27342, 32634}) {
    EXPECT_EQ(chime[first - 1], 0);
    EXPECT_NE(chime[first + 200], 0) << first;
  }
}

TEST_F(SoundSignals, ChimeThenFirstBeepThenLaterBeepsReachTheDevice) {
  const fs::path out = dir_ / "out.raw";
  useCapture(out);
  tarvel::BeepPlayer player;
  player.init();
  ASSERT_TRUE(player.active());
  const Samples chime = expectedChime();
  const Samples first = tone(13230, 8820, 2000, 0.8);
  const Samples later = tone(4410, 8820, 2000, 0.8);
  waitForFile(out, chime.size(), std::chrono::seconds(5));
  player.signal();
  waitForFile(out, chime.size() + first.size(), std::chrono::seconds(5));
  player.signal();
  waitForFile(out, chime.size() + first.size() + later.size(), std::chrono::seconds(5));
  player.signal();
  waitForFile(out, chime.size() + first.size() + 2 * later.size(), std::chrono::seconds(5));
  player.stop();
  EXPECT_FALSE(player.active());
  EXPECT_EQ(readFile(out), concat({chime, first, later, later}));
}

TEST_F(SoundSignals, RequestsDuringPlaybackCollapseIntoOneBeep) {
  const fs::path pipe = dir_ / "out.pipe";
  PipeReader reader(pipe);
  ASSERT_TRUE(reader.ok());
  useCapture(pipe);
  tarvel::BeepPlayer player;
  player.init();
  ASSERT_TRUE(player.active());
  // The chime does not fit into the pipe: the sound thread is held inside its playback until we read.
  ASSERT_TRUE(reader.waitFull());
  for (int i = 0; i < 4; ++i) player.signal();

  const Samples chime = expectedChime();
  const Samples first = tone(13230, 8820, 2000, 0.8);
  Samples got = reader.read(chime.size() + first.size(), std::chrono::seconds(5));
  // Nothing more follows: the four requests were one.
  Samples extra = reader.read(1, std::chrono::milliseconds(400));
  EXPECT_EQ(got, concat({chime, first}));
  EXPECT_TRUE(extra.empty()) << extra.size() << " further samples";

  // A request after the backlog was played is a new beep with the short lead-in.
  player.signal();
  const Samples later = tone(4410, 8820, 2000, 0.8);
  EXPECT_EQ(reader.read(later.size(), std::chrono::seconds(5)), later);
  player.stop();
}

TEST_F(SoundSignals, WithoutADeviceThePlayerStaysSilent) {
  // A default device that names a sound card this machine does not have.
  writeConfig("pcm.!default { type hw card 31 device 0 }\n");
  tarvel::BeepPlayer player;
  testing::internal::CaptureStderr();
  player.init();
  player.signal();  // ignored, no thread to wake
  player.init();    // once only: no second attempt, no second line
  player.stop();
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(player.active());
  EXPECT_NE(log.find("[BeepPlayer] no sound output"), std::string::npos) << log;
  EXPECT_EQ(log.find("[BeepPlayer]"), log.rfind("[BeepPlayer]")) << log;
}

TEST_F(SoundSignals, StopEndsAPlaybackThatTheDeviceHolds) {
  const fs::path pipe = dir_ / "stall.pipe";
  PipeReader reader(pipe);
  ASSERT_TRUE(reader.ok());
  useCapture(pipe);
  tarvel::BeepPlayer player;
  player.init();
  ASSERT_TRUE(reader.waitFull());
  // Keep reading in the background so the stalled write can finish; stop must then return.
  std::atomic<bool> stopped{false};
  std::thread drain([&] { reader.read(1u << 20, std::chrono::seconds(3), &stopped); });
  player.stop();
  stopped = true;
  EXPECT_FALSE(player.active());
  drain.join();
}

}  // namespace
