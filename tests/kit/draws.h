#pragma once
// Reproducible draws for generated pictures: one mt19937 stream per (seed, stream) and values made
// from its raw output, never from the standard library's distributions, so that a picture depends
// only on its seed on every library version.
//
//   Draws d(seed, frameIndex);
//   const double level = d.uniform(40.0, 215.0);
//   cv::Mat n = gaussianNoise(size, 2.0, d.next());

#include <opencv2/core.hpp>

#include <cstdint>
#include <random>

namespace tarvel::testkit {

class Draws {
public:
    Draws(uint32_t seed, uint32_t stream) {
        std::seed_seq seq{seed, stream};
        gen_.seed(seq);
    }
    double uniform(double lo, double hi) { return lo + (hi - lo) * (static_cast<double>(gen_()) / 4294967296.0); }
    int below(int n) { return static_cast<int>(uniform(0.0, n)); }
    bool chance(double p) { return uniform(0.0, 1.0) < p; }
    uint32_t next() { return gen_(); }

private:
    std::mt19937 gen_;
};

// Zero-mean Gaussian noise of one float channel, from OpenCV's generator with its own seed.
inline cv::Mat gaussianNoise(const cv::Size& size, double sigma, uint64_t seed) {
    cv::Mat n(size, CV_32F);
    cv::RNG rng(seed);
    rng.fill(n, cv::RNG::NORMAL, 0.0, sigma);
    return n;
}

}  // namespace tarvel::testkit
