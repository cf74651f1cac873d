// The L-ruler route: finder L, module pitch (one value, or a small table of hypotheses in robust
// mode), pitch trials of the alignment column per pitch, grid candidates; then the scheduling that
// decides which candidates are read, in which order and by which sampling, within the budget.

#include "localizer/relaxed/decoder_call.h"
#include "localizer/relaxed/geometry.h"
#include "localizer/relaxed/l_ruler.h"
#include "localizer/relaxed/pitch_hypotheses.h"
#include "localizer/relaxed/pitch_trials.h"
#include "localizer/relaxed/solid_grid.h"

#include <algorithm>
#include <cmath>

namespace tarvel::localizer::rect_relaxed_f {
namespace {

// Fits the finder L, settles on pitch triples, searches each in a counted and an inferred variant,
// turns the trials into grid candidates and reads those until one decodes or time runs out. One
// route object serves one call: run fills the ruler, then the channel-0 peaks, then the
// candidates, and later steps depend on that order. The plain schedule tries the heatmap on all
// candidates before it touches pixels, while the robust one may first narrow them down by an image
// score. Reads are marked in the statistics' traces, which the robust schedule consults to avoid
// reading a heatmap twice.
constexpr float kCh0PeakThreshold = 0.3f;
constexpr int kColumnMultiples = 31;
constexpr int kColumnHypotheses = 3;
constexpr int kPlainCapacity = 3;
constexpr double kTripleLo = 0.95, kTripleHi = 1.05;
constexpr double kAgree = 0.055;
constexpr int kSelectPitchDisagreement = 5;  // modes from here on select only on disagreement
constexpr int kModeSignal = 2;
constexpr int kModeSimilarTrial = 3;
constexpr int kModeFilter = 4;
constexpr int kModeReseed = 6;
constexpr double kSelectMarginMin = 2.0;
// Stands for "no score": it lies far below the usable scores, so a candidate holding it cannot
// pass the strict comparison that starts from the same value.
constexpr double kNoValue = -1e30;
constexpr int kPixelCounted = 3;
constexpr int kPixelInferred = 2;
constexpr int kMinClassSide = 32;  // values needed on each side of the threshold for a signal score
constexpr double kSimilarPitch = 0.08;
constexpr double kSimilarComb = 0.12;
// These go in the argument that otherwise carries a hypothesis score; the negative values tell
// where a pitch came from.
constexpr double kSourceRuler = -1.0, kSourceShort = -2.0, kSourceSeed = -3.0;

PitchTriple tripleOf(double p) { return {kTripleLo * p, p, kTripleHi * p}; }

// State of a single call. The object keeps a reference to the call, so the call must outlive it,
// and run is meant to be entered once because the candidates accumulate in a member.
class LRulerRoute {
public:
    explicit LRulerRoute(DecoderCall& call) : call_(call), stop_(call.stopPredicate()) {}

    std::optional<RectRelaxedFResult> run();

private:
    DecoderCall& call_;
    const StopPredicate stop_;
    LRulerFit ruler_;
    // True while the short side's spacing and the estimated pitch differ too much. It is set only
    // for the modes from kSelectPitchDisagreement on, where it decides whether selection happens,
    // and is cleared once the search is repeated around the estimated pitch.
    bool pitchDisagreement_ = false;
    PeakList peaks0_;
    // The schedules hold raw pointers into this vector, so it must not grow or be cleared while
    // such pointers are still in use.
    std::vector<SolidGridCandidate> candidates_;

    const RectRelaxedFOptions& opt() const { return call_.options; }
    RectRelaxedFStats& st() { return call_.work; }
    bool pastDeadline() const { return call_.elapsed() >= opt().deadlineMs; }
    // A pixel read has to start earlier than a heatmap read: with a deadline of 100 and a guard of
    // 20 the last start is just before 80, while heatmap reads may start until just before 100.
    bool pixelTimeLeft() const { return call_.elapsed() + opt().pixelStartGuardMs < opt().deadlineMs; }

    // Needs ruler_ and peaks0_ to be filled already; only the triple, the variant and the capacity
    // differ between calls.
    std::vector<PitchTrial> search(const PitchTriple& triple, bool inferred, int capacity) {
        return searchPitchTrials(call_.channel0(), call_.heatmap.height, call_.heatmap.width, call_.box, peaks0_,
                                 ruler_, inferred, capacity, triple, stop_);
    }
    // Counted trials go in before inferred ones, and this order carries through to the reading
    // order. The context takes pitchDisagreement_ as it stands now, so the flag has to be settled
    // before the call.
    void collect(const std::vector<PitchTrial>& a, const std::vector<PitchTrial>& b) {
        SolidGridContext ctx{ruler_, stop_, opt(), pitchDisagreement_, st(), candidates_};
        for (const auto& t : a) collectSolidGridCandidates(t, false, ctx);
        for (const auto& t : b) collectSolidGridCandidates(t, true, ctx);
    }
    TrialTrace& traceOf(const SolidGridCandidate& c) { return st().trials[static_cast<size_t>(c.traceIndex)]; }

    // The trace is marked as tried before the outcome is known, so a failed read also counts and
    // scheduleRobust does not repeat it.
    CandidateDecode decodeCh0(const SolidGridCandidate& c) {
        ++st().ch0Attempts;
        traceOf(c).ch0Tried = true;
        CandidateDecode d = decodeCh0Grid(call_.channel0(), call_.heatmap.height, call_.heatmap.width, call_.box,
                                          c.fit.centres, call_.profile, c.fit.mirrored);
        traceOf(c).ch0Ok = d.decoded;
        return d;
    }
    CandidateDecode decodePixel(const SolidGridCandidate& c, const PixelImages& images) {
        ++st().pixelAttempts;
        traceOf(c).pixelTried = true;
        CandidateDecode d = decodePixelGrid(images, c.fit.centres, call_.profile, c.fit.mirrored);
        traceOf(c).pixelOk = d.decoded;
        return d;
    }
    std::optional<RectRelaxedFResult> success(CandidateDecode&& d, const SolidGridCandidate& c, const char* route) {
        return call_.finishWith(std::move(d), c.fit.corners, c.fit.centres, route);
    }

    std::optional<RectRelaxedFResult> schedulePlain();
    std::optional<RectRelaxedFResult> scheduleRobust();
    // Heatmap reads of `order` until the deadline; a result when one decodes.
    std::optional<RectRelaxedFResult> heatmapPass(const std::vector<const SolidGridCandidate*>& order);
    double signalScore(const PixelImages& images, const ModuleGrid& grid) const;
};

// Each stage can end the call with an empty result. A ruler search that was stopped is also
// reported as a missed deadline, which tells it apart from points that simply hold no L.
std::optional<RectRelaxedFResult> LRulerRoute::run() {
    ruler_ = fitLRuler(call_.peaks, call_.angleDeg, call_.pitchPx, stop_);
    if (!ruler_.ok) {
        if (ruler_.reason == "stopped") st().deadlineHit = true;
        return call_.finishEmpty();
    }
    call_.checkpoint();

    st().seedPitch = ruler_.pitchPx;
    st().shortSidePitch = ruler_.shortSpacing;
    st().longSidePitch = ruler_.longSpacing;
    st().summaryLongPitch = opt().summaryLongPitch;
    const bool robust = opt().robustPitchHypotheses;
    if (robust) {
        // The column hypotheses are recorded in the statistics and leave the ruler alone; its long
        // spacing changes only through the override, which must come before the searches because
        // they receive the ruler.
        const PitchHypotheses hyp =
            pitchHypothesesAlongAxis(ruler_.longPoints, ruler_.longDir, kColumnMultiples, kColumnHypotheses);
        for (const auto& h : hyp.hypotheses) {
            if (st().columnPitchCount >= kColumnHypotheses) break;
            st().columnPitches[st().columnPitchCount] = h.pitch;
            st().columnPitchScores[st().columnPitchCount] = h.score;
            ++st().columnPitchCount;
        }
        if (opt().colPitchOverride > 1e-6) ruler_.longSpacing = opt().colPitchOverride;
    }
    st().columnPitch = ruler_.longSpacing;
    st().robustPitch = robust;

    std::vector<PitchTriple> triples;
    // A triple from the caller bypasses the estimation, and its middle value serves as the pitch.
    // In robust mode the reduction below still applies to it and may replace it.
    if (call_.pitchTriple) {
        triples.push_back(*call_.pitchTriple);
        st().pitchCount = 1;
        st().pitch = st().pitches[0] = (*call_.pitchTriple)[1];
    } else {
        const RulerPitch rp = estimateRulerPitch(call_.heatmap, call_.box, ruler_, stop_);
        st().rulerPitchOk = rp.ok;
        st().rulerPitch = rp.pitch;
        st().rulerPitchMedian = rp.medianPitch;
        // Without a ruler estimate the caller's own pitch takes over. The negated comparison also
        // turns away NaN, which a plain "p <= 1e-6" would let through.
        const double p = rp.ok ? rp.pitch : st().seedPitch;
        if (!(p > 1e-6)) return call_.finishEmpty();
        st().pitch = p;
        if (robust) {
            const int k = std::clamp(opt().robustPitchTopK, kRobustPitchTopKMin, kRobustPitchTopKMax);
            const PitchHypotheses ch = rowPitchHypotheses(call_.heatmap, call_.box, ruler_, k, stop_);
            // The order matters: robust mode may cut the list to its first one or two entries, so
            // the ruler estimate and the short side's spacing are offered before the seed and the
            // heatmap hypotheses.
            if (rp.ok) addPitchHypothesis(st(), triples, rp.pitch, kSourceRuler);
            addPitchHypothesis(st(), triples, st().shortSidePitch, kSourceShort);
            addPitchHypothesis(st(), triples, st().seedPitch, kSourceSeed);
            for (const auto& h : ch.hypotheses) addPitchHypothesis(st(), triples, h.pitch, h.score);
        } else {
            triples.push_back(tripleOf(p));
            st().pitchCount = 1;
            st().pitches[0] = p;
        }
    }
    call_.checkpoint();

    if (robust) {
        const double s = st().shortSidePitch, p = st().pitch;
        // The tolerance is relative to the smaller pitch. With s = 4.0 it is 0.22, so p = 4.2
        // agrees and p = 4.3 does not.
        const bool agree = std::fabs(s - p) < kAgree * std::min(s, p);
        if (opt().geometrySelectOne < kSelectPitchDisagreement) {
            // Agreement makes a second triple redundant, so one is enough; on disagreement the
            // next one gets its chance too.
            const size_t keep = agree ? 1 : 2;
            if (triples.size() > keep) triples.resize(keep);
        } else {
            pitchDisagreement_ = !agree;
            // Here the short side's spacing wins a disagreement: s = 4.0 against p = 4.3 gives the
            // triple 3.8, 4.0, 4.2. The estimate p stays in the statistics, from where the reseed
            // mode takes it up again.
            triples.assign(1, tripleOf(agree ? p : s));
        }
    }

    peaks0_ = heatmapPeaksInImage(call_.heatmap, 0, kCh0PeakThreshold, call_.box);
    const int capacity =
        robust ? std::clamp(opt().robustCandidateCapacity, kRobustCapacityMin, kRobustCapacityMax) : kPlainCapacity;
    std::vector<std::vector<PitchTrial>> aLists, bLists;
    for (const auto& t : triples) aLists.push_back(search(t, false, capacity));
    for (const auto& t : triples) bLists.push_back(search(t, true, capacity));
    // Interleaves the lists by position, so that the best trials of every triple come before the
    // second best of any, provided each list is sorted best first. Lists {a1, a2, a3} and {b1}
    // give a1, b1, a2, a3.
    auto mergeByRank = [](const std::vector<std::vector<PitchTrial>>& lists) {
        std::vector<PitchTrial> out;
        size_t longest = 0;
        for (const auto& l : lists) longest = std::max(longest, l.size());
        for (size_t i = 0; i < longest; ++i)
            for (const auto& l : lists)
                if (i < l.size()) out.push_back(l[i]);
        return out;
    };
    std::vector<PitchTrial> A = mergeByRank(aLists), B = mergeByRank(bLists);
    // The triple around the short spacing produced nothing at all, so the search is repeated
    // around the estimated pitch. Clearing the flag makes scheduleRobust treat the outcome as
    // agreed, without selection.
    if (opt().geometrySelectOne == kModeReseed && pitchDisagreement_ && A.empty() && B.empty()) {
        const PitchTriple t = tripleOf(st().pitch);
        A = search(t, false, kPlainCapacity);
        B = search(t, true, kPlainCapacity);
        pitchDisagreement_ = false;
    }
    st().trialCountA = static_cast<int>(A.size());
    st().trialCountB = static_cast<int>(B.size());
    call_.checkpoint();

    candidates_.reserve(A.size() + B.size());
    collect(A, B);
    if (pastDeadline()) st().deadlineHit = true;

    return robust ? scheduleRobust() : schedulePlain();
}

// Two passes in candidate order: heatmap reads of all candidates, then pixel reads of a few, since
// the images are prepared only once the heatmap has failed everywhere.
std::optional<RectRelaxedFResult> LRulerRoute::schedulePlain() {
    if (candidates_.empty()) return call_.finishEmpty();
    for (const auto& c : candidates_) {
        if (pastDeadline()) {
            st().deadlineHit = true;
            return call_.finishEmpty();
        }
        call_.checkpoint();
        CandidateDecode d = decodeCh0(c);
        if (d.decoded) return success(std::move(d), c, "ch0");
    }
    // Each variant has its own quota, so a long counted list cannot crowd out the inferred one.
    // From 4 counted and 3 inferred candidates the first 3 and the first 2 are taken.
    std::vector<const SolidGridCandidate*> picks;
    int counted = 0, inferred = 0;
    for (const auto& c : candidates_) {
        if (c.inferred && inferred < kPixelInferred) {
            picks.push_back(&c);
            ++inferred;
        } else if (!c.inferred && counted < kPixelCounted) {
            picks.push_back(&c);
            ++counted;
        }
    }
    if (!picks.empty()) {
        if (pastDeadline()) {
            st().deadlineHit = true;
        } else {
            std::vector<ModuleGrid> grids;
            for (const auto* c : picks) grids.push_back(c->fit.centres);
            const PixelImages images = preparePixelImages(call_.crop, grids);
            if (images.ready) {
                for (const auto* c : picks) {
                    if (!pixelTimeLeft()) {
                        st().deadlineHit = true;
                        break;
                    }
                    call_.checkpoint();
                    CandidateDecode d = decodePixel(*c, images);
                    if (d.decoded) return success(std::move(d), *c, "pixel");
                }
            }
        }
    }
    return call_.finishEmpty();
}

std::optional<RectRelaxedFResult> LRulerRoute::heatmapPass(const std::vector<const SolidGridCandidate*>& order) {
    for (const auto* c : order) {
        if (pastDeadline()) {
            st().deadlineHit = true;
            break;
        }
        CandidateDecode d = decodeCh0(*c);
        if (d.decoded) return success(std::move(d), *c, "ch0");
    }
    return std::nullopt;
}

// Separation of dark and light modules: squared distance of the class means, weighted by balance,
// over the mean squared spread. The divisors fit the 256 modules of an 8x32 symbol. Means 50 and
// 150 with 128 modules each and a mean squared spread of 100 score about 100; a 64 to 192 split
// halves that.
double LRulerRoute::signalScore(const PixelImages& images, const ModuleGrid& grid) const {
    const std::vector<FeatureGrid> features = pixelFeatureGrids(images, grid);
    const ValueGrid& v = features.front().values;
    const double t = gridOtsuThreshold(v);
    double sumLo = 0, sumHi = 0;
    int nLo = 0, nHi = 0;
    for (double x : v) {
        if (x <= t) {
            sumLo += x;
            ++nLo;
        } else {
            sumHi += x;
            ++nHi;
        }
    }
    // A very lopsided split says little about a symbol and gets no score. The check also keeps the
    // two divisions below away from zero counts.
    if (nLo < kMinClassSide || nHi < kMinClassSide) return kNoValue;
    const double mLo = sumLo / nLo, mHi = sumHi / nHi;
    double S = 0;
    for (double x : v) {
        const double m = x <= t ? mLo : mHi;
        S += (x - m) * (x - m);
    }
    // The small addend keeps the quotient finite when both classes are perfectly uniform.
    return (mHi - mLo) * (mHi - mLo) * (std::min(nLo, nHi) / 128.0) / (S / 256.0 + 1e-6);
}

std::optional<RectRelaxedFResult> LRulerRoute::scheduleRobust() {
    if (candidates_.empty() || st().deadlineHit) return call_.finishEmpty();
    const int mode = opt().geometrySelectOne;
    // Mode 0 reads without selecting, the modes below kSelectPitchDisagreement select every time,
    // and the later ones only when the pitches disagreed.
    const bool select = mode == 0 ? false : (mode < kSelectPitchDisagreement ? true : pitchDisagreement_);

    std::vector<const SolidGridCandidate*> order;
    for (const auto& c : candidates_) order.push_back(&c);
    std::vector<int> cls(candidates_.size());
    for (size_t i = 0; i < candidates_.size(); ++i) cls[i] = trialClass(st(), ruler_, candidates_[i].traceIndex);
    // Finds the class by the pointer's offset in candidates_, so it is valid only for pointers
    // into the present contents; after a reseed it must not be used.
    auto classOf = [&](const SolidGridCandidate* c) { return cls[static_cast<size_t>(c - candidates_.data())]; };
    // Stability keeps the candidate order within a class, so rank still decides between equals.
    std::stable_sort(order.begin(), order.end(),
                     [&](const SolidGridCandidate* a, const SolidGridCandidate* b) { return classOf(a) < classOf(b); });

    // Class 0 gets its heatmap reads before any image is prepared. The sorted order allows
    // stopping at the first other class; those candidates wait for the final loop.
    if (!select) {
        for (const auto* c : order) {
            if (classOf(c) != 0) break;
            if (pastDeadline()) {
                st().deadlineHit = true;
                break;
            }
            CandidateDecode d = decodeCh0(*c);
            if (d.decoded) return success(std::move(d), *c, "ch0");
        }
    }
    if (st().deadlineHit) return call_.finishEmpty();

    std::vector<ModuleGrid> grids;
    for (const auto* c : order) grids.push_back(c->fit.centres);
    const PixelImages images = preparePixelImages(call_.crop, grids);

    if (select && images.ready) {
        // Tracks the two highest values in one sweep. Values 5, 8, 7 end with best 8 and second 7,
        // a margin of 1. Ties keep the earlier candidate. If no candidate has a score, chosen
        // stays null and the whole order is read below.
        double best = kNoValue, second = kNoValue;
        const SolidGridCandidate* chosen = nullptr;
        for (const auto* c : order) {
            const double finder = finderContrast(images, c->fit.centres);
            const double signal = signalScore(images, c->fit.centres);
            traceOf(*c).finder = finder;
            traceOf(*c).signal = signal;
            const double value = mode == kModeSignal ? signal : finder;
            if (value > best) {
                second = best;
                best = value;
                chosen = c;
            } else {
                second = std::max(second, value);
            }
        }
        if (chosen) {
            bool single = true;
            if (mode == kModeSimilarTrial) {
                // Moves from the winner by finder contrast to the best-scoring trial that
                // resembles it. R stays fixed, so the window does not drift as chosen changes: a
                // row pitch of 5 admits 4.6 to 5.4. The 1e-9 keeps rounding noise from causing a
                // switch.
                const TrialTrace R = traceOf(*chosen);
                for (const auto* c : order) {
                    const TrialTrace& T = traceOf(*c);
                    if (T.rowSign != R.rowSign || T.colSign != R.colSign || T.parity != R.parity) continue;
                    if (!(std::fabs(T.rowPitch - R.rowPitch) <= kSimilarPitch * R.rowPitch)) continue;
                    if (!(std::fabs(T.comb[0] - R.comb[0]) <= kSimilarComb * R.comb[0])) continue;
                    if (traceOf(*chosen).score + 1e-9 < T.score) chosen = c;
                }
                // Several candidates can share practically the same trial; among those the one
                // with the highest finder contrast is taken.
                const TrialTrace E = traceOf(*chosen);
                double f = kNoValue;
                for (const auto* c : order) {
                    const TrialTrace& T = traceOf(*c);
                    if (T.inferred != E.inferred || T.rowSign != E.rowSign || T.colSign != E.colSign ||
                        T.parity != E.parity)
                        continue;
                    if (!(std::fabs(T.rowPitch - E.rowPitch) <= 1e-6) || !(std::fabs(T.score - E.score) <= 1e-6))
                        continue;
                    if (T.finder > f) {
                        chosen = c;
                        f = T.finder;
                    }
                }
                // The margin still uses the runner-up of the first sweep, so it can be negative: a
                // final contrast of 6 against a runner-up of 7 gives -1.
                best = f;
                st().margin = best - second;
            } else {
                st().margin = best - second;
                // A lead below 2 is too thin to stake everything on one grid. A lone scored
                // candidate passes easily, because its runner-up is kNoValue and the margin is
                // huge.
                if (mode == kModeFilter && st().margin < kSelectMarginMin) {
                    single = false;
                    std::vector<const SolidGridCandidate*> kept;
                    const double p = st().pitch;
                    for (const auto* c : order) {
                        const TrialTrace& T = traceOf(*c);
                        // Keeps trials with zero row phase whose pitch lies within 0.02 px of a
                        // triple value; for p = 5 those are 4.75, 5 and 5.25.
                        if (!(std::fabs(T.rowPhase) < 1e-6)) continue;
                        const double q = T.rowPitch;
                        if (std::min({std::fabs(q - kTripleLo * p), std::fabs(q - p), std::fabs(q - kTripleHi * p)}) <=
                            0.02)
                            kept.push_back(c);
                    }
                    order = kept;
                    if (order.empty()) return call_.finishEmpty();
                    if (auto r = heatmapPass(order)) return r;
                } else if (mode == kModeReseed && st().margin < kSelectMarginMin) {
                    // The candidates so far came from the short side's spacing, so they are
                    // replaced by ones from the estimated pitch. Clearing the vector invalidates
                    // order and chosen: order is rebuilt, and single being false keeps chosen from
                    // being used again.
                    single = false;
                    const PitchTriple t = tripleOf(st().pitch);
                    const std::vector<PitchTrial> a = search(t, false, kPlainCapacity);
                    const std::vector<PitchTrial> b = search(t, true, kPlainCapacity);
                    candidates_.clear();
                    pitchDisagreement_ = false;
                    collect(a, b);
                    order.clear();
                    for (const auto& c : candidates_) order.push_back(&c);
                    if (order.empty()) return call_.finishEmpty();
                    if (auto r = heatmapPass(order)) return r;
                }
            }
            if (single) {
                st().finderScore = best;
                st().rowPhase = traceOf(*chosen).rowPhase;
                order.assign(1, chosen);
            }
        }
    }

    // Here each candidate gets both kinds of read before the next one's turn. Candidates already
    // tried on the heatmap go straight to pixels, and when too little time is left for a pixel
    // read, heatmap reads continue up to the deadline.
    for (const auto* c : order) {
        if (pastDeadline()) {
            st().deadlineHit = true;
            break;
        }
        call_.checkpoint();
        if (!traceOf(*c).ch0Tried) {
            CandidateDecode d = decodeCh0(*c);
            if (d.decoded) return success(std::move(d), *c, "ch0");
        }
        if (images.ready && pixelTimeLeft()) {
            CandidateDecode d = decodePixel(*c, images);
            if (d.decoded) return success(std::move(d), *c, "pixel");
        }
    }
    return call_.finishEmpty();
}

}  // namespace

std::optional<RectRelaxedFResult> lRulerRoute(DecoderCall& call) {
    LRulerRoute route(call);
    return route.run();
}

}  // namespace tarvel::localizer::rect_relaxed_f
