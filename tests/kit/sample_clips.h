#pragma once
// Short 1280x720 clips of every kind of marked item the recognition benchmark draws, made at test
// time by our clip generator (tools/sample-clip): the item slides into view out of focus, settles
// and is held with hand shake and fresh sensor noise. Each kind names a fixed scene of the
// generator, so a clip is the same on every run.
//
//   for (const SampleClipKind& k : sampleClipKinds()) {
//       const std::string uin = makeSampleClip(binDir + "/sample_clip", k, dir + "/clip.avi");
//   }

#include <string>
#include <vector>

namespace tarvel::testkit {

struct SampleClipKind {
    const char* name;                // for test names: letters, digits and underscores
    std::vector<std::string> args;   // the generator's scene options
};

// Dark squares on silver, an 8x32 on gold, light dot-peen marks on smooth gold, light marks on
// smooth polished gold.
const std::vector<SampleClipKind>& sampleClipKinds();

// Runs the generator (its path given) for `kind` into `path` and returns the UIN the clip carries;
// throws std::runtime_error when the generator fails or prints no UIN.
std::string makeSampleClip(const std::string& generator, const SampleClipKind& kind, const std::string& path);

}  // namespace tarvel::testkit
