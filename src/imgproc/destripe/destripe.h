#pragma once
// Suppression of periodic horizontal banding (2.5 .. 11 rows per period) in camera frames.

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace tarvel::imgproc {

// "off", "auto", "on" (capitalised in code: `auto` is a C++ keyword).
enum class DestripeMode : int { Off = 0, Auto = 1, On = 2 };

struct DestripeConfig {
    double minPeriod = 2.5;
    double maxPeriod = 11.0;
    double trendSigma = 6.0;
    double snrLock = 15.0;
    double ampLock = 0.002;
    double snrHold = 6.0;
    int missLimit = 30;
    int sampleStep = 4;
    int harmonics = 0;
    double bandTolerance = 0.005;
    int useProfileGain = 0;
};

struct StripeMeasurement {
    double period = 0.0;
    double snr = 0.0;
    double amp = 0.0;
};

// Exactly "off", "auto" or "on"; anything else gives the default.
DestripeMode parseDestripeMode(const std::string& text, DestripeMode fallback);
// Returns false (and leaves *mode alone) for anything but the three names. The out value is a
// pointer so that the two forms never compete for a call with a DestripeMode variable.
bool parseDestripeMode(const std::string& text, DestripeMode* mode);
const char* destripeModeName(DestripeMode mode);

struct BandSpectrum;

// Cosine and sine of the gain model's frequencies at every row, kept from frame to frame while
// the locked period and the frame height stay the same.
struct GainBasisCache {
    std::vector<double> freqs;
    size_t rows = 0;
    std::vector<double> table;  // rows x (cos, sin per frequency)
};

// Stateful filter; one owner, one thread.
class Destripe {
public:
    // Installs the tuning and clears everything (mode off).
    void configure(DestripeConfig cfg);
    // A different mode clears the lock state first.
    void setMode(DestripeMode m);
    void reset();
    // The corrected frame, or the input itself (shared data) when nothing is corrected.
    cv::Mat process(const cv::Mat& frame);

    DestripeConfig config;
    DestripeMode mode = DestripeMode::Off;
    bool locked = false;
    double lockedPeriod = 0.0;
    int missCount = 0;
    StripeMeasurement measurement;

private:
    // Both read the measurements they need from the spectrum of this frame's row profile.
    double lockedSnr(const BandSpectrum& rowSpectrum, double snrAtPeriod) const;
    bool columnCheck(const cv::Mat& frame, const BandSpectrum& rowSpectrum, StripeMeasurement& m);

    std::vector<float> rowProf_;
    std::vector<float> rowHigh_;
    std::vector<float> rowGain_;
    std::vector<float> colProf_;
    std::vector<float> colHigh_;
    GainBasisCache basis_;
    // Corrected frames handed out earlier; one is written again only once every other holder
    // has let it go, which saves a 2.7 MB allocation and its page faults per locked HD frame.
    std::vector<cv::Mat> outputs_;
    cv::Mat& freeOutput(const cv::Mat& like);
};

// Building blocks of the filter (exposed for tests and tools).
void rowProfile(const cv::Mat& img, int step, std::vector<float>& out);
void colProfile(const cv::Mat& img, int step, std::vector<float>& out);
float trimmedMean4(const uint16_t* samples, int count);
void highPassProfile(const std::vector<float>& profile, double sigma, std::vector<float>& out);
// Profiles longer than the 4096-point transform are clipped to their first 4096 samples.
StripeMeasurement measureStripes(const std::vector<float>& high, const DestripeConfig& cfg, double hintPeriod);
void fitPeriodicGain(const std::vector<float>& high, double period, int harmonics, std::vector<float>& gains);
void profileGain(const std::vector<float>& high, std::vector<float>& gains);
void applyRowGain(const cv::Mat& in, const std::vector<float>& gain, cv::Mat& out);

}  // namespace tarvel::imgproc
