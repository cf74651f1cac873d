// Registration refit: lattice growing, homography re-indexing, pattern window search and the
// quality verdict.

#include "localizer/reg_refit.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <queue>
#include <utility>

namespace tarvel::localizer {
namespace {

// Turns loose module peaks into an indexed square lattice and judges whether the registered
// outline can be replaced by the one that lattice implies. regRefit drives everything over one
// Lattice: it scales peaks and outline to crop pixels, picks a seed, grows outwards best match
// first, then alternates homography fits with re-assigning peaks to cells. An N x N window in four
// quarter turns is then scored against the border pattern, cells outside the best one are dropped,
// and a last fit yields corners and residuals. The homography belongs to the cell map it was
// fitted from, so a changed map needs another fit before it is used.
constexpr int32_t kMinRefitModules = 10;
constexpr double kMinAxisSine = 0.5;          // outline edges at least 30 degrees from parallel
constexpr double kMinStep = 1e-6;
constexpr double kSeedNearLow = 0.6;          // median nearest distance within (0.6, 1.5) module steps
constexpr double kSeedNearHigh = 1.5;
constexpr int kMinSeedLinks = 2;
constexpr int kGrowReach = 2;                 // candidates up to 2 lattice steps from their anchor
constexpr double kGrowStepPenalty = 0.01;
constexpr int kReindexPasses = 4;
constexpr double kMinDeterminant = 1e-12;
constexpr int kWindowSlack = 2;               // lattice may span the window plus 2
constexpr double kScoreStart = -1e9;
constexpr double kP90 = 0.9;
constexpr double kNeighbourhood = 3.5;        // local steps from placed peaks within 3.5 module steps
constexpr int kMinNeighbours = 5;
constexpr int kMinNeighbourSpan = 2;
constexpr double kMinNormalDet = 1e-6;
constexpr double kMaxStepChange = 0.35;
// Also keeps the later conversion of lattice coordinates to int within range.
constexpr double kMaxLatticeIndex = 1e6;      // beyond any lattice a crop can hold

double len(cv::Point2d v) { return std::sqrt(v.x * v.x + v.y * v.y); }
double crossd(cv::Point2d a, cv::Point2d b) { return a.x * b.y - a.y * b.x; }

// Projective mapping with division by w. A point with w = 0 comes out non-finite, so callers that
// go on to index with the result must test it first.
cv::Point2d apply(const cv::Matx33d& H, double x, double y) {
    const double w = H(2, 0) * x + H(2, 1) * y + H(2, 2);
    return {(H(0, 0) * x + H(0, 1) * y + H(0, 2)) / w, (H(1, 0) * x + H(1, 1) * y + H(1, 2)) / w};
}

bool finitePoint(cv::Point2d p) { return std::isfinite(p.x) && std::isfinite(p.y); }

// A proposal to put an unplaced peak at (row, col), predicted from the already placed peak
// `anchor`. Several proposals may name the same peak or the same cell; they are settled when
// popped, not when pushed.
struct Candidate {
    double priority;
    int peak;
    int row;
    int col;
    int anchor;
};

// Smallest priority first; ties by peak, row, column, anchor.
struct Later {
    // std::priority_queue keeps its greatest element on top, so the comparison is reversed:
    // returning true when a ranks behind b brings the smallest priority out first.
    bool operator()(const Candidate& a, const Candidate& b) const {
        if (a.priority != b.priority) return a.priority > b.priority;
        if (a.peak != b.peak) return a.peak > b.peak;
        if (a.row != b.row) return a.row > b.row;
        if (a.col != b.col) return a.col > b.col;
        return a.anchor > b.anchor;
    }
};

// The peaks bucketed on a square grid: the searches around a predicted position visit the peaks of
// a few buckets instead of every peak. A search returns a superset of the peaks within its radius;
// the caller applies its own distance test, so what it finds does not depend on the grid.
class PeakGrid {
public:
    // Builds the buckets by counting sort: count, running sum, then fill. Bucket counts 2, 0, 3
    // give start_ = 0, 2, 2, 5, and peaks keep ascending index order within a bucket.
    PeakGrid(const std::vector<cv::Point2d>& p, double cell) {
        double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        for (size_t k = 0; k < p.size(); ++k) {
            if (k == 0 || p[k].x < x0) x0 = p[k].x;
            if (k == 0 || p[k].y < y0) y0 = p[k].y;
            if (k == 0 || p[k].x > x1) x1 = p[k].x;
            if (k == 0 || p[k].y > y1) y1 = p[k].y;
        }
        ox_ = x0;
        oy_ = y0;
        // Never more than kMaxGridSide buckets a side, whatever the module size says; one bucket
        // when the extent or the cell is not a usable number.
        const double extent = std::max(x1 - x0, y1 - y0);
        const double wanted = std::max({std::isfinite(cell) ? cell : 0.0, extent / kMaxGridSide, kMinStep});
        if (std::isfinite(extent) && std::isfinite(wanted)) {
            cell_ = wanted;
            // The extra bucket takes the peak at the far edge: an extent of 9 with cells of 4.5
            // gives quotient 2 and therefore buckets 0, 1 and 2.
            gw_ = static_cast<int>(std::min(std::floor((x1 - x0) / cell_), kMaxGridSide)) + 1;
            gh_ = static_cast<int>(std::min(std::floor((y1 - y0) / cell_), kMaxGridSide)) + 1;
        } else {
            cell_ = std::numeric_limits<double>::infinity();
        }
        start_.assign(static_cast<size_t>(gw_) * gh_ + 1, 0);
        std::vector<int> bucket(p.size());
        for (size_t k = 0; k < p.size(); ++k) {
            bucket[k] = bucketOf(p[k]);
            // Counts go one slot to the right so that the running sum turns each slot into the
            // start of its own bucket, with the total left in the last slot.
            ++start_[static_cast<size_t>(bucket[k]) + 1];
        }
        for (size_t b = 1; b < start_.size(); ++b) start_[b] += start_[b - 1];
        // A copy serves as the write cursors, because start_ itself must stay unchanged for the
        // searches.
        std::vector<int> fill(start_.begin(), start_.end() - 1);
        index_.resize(p.size());
        for (size_t k = 0; k < p.size(); ++k) index_[static_cast<size_t>(fill[static_cast<size_t>(bucket[k])]++)] = static_cast<int>(k);
    }

    // Calls f(k) for every peak in the buckets that meet the square of half side `radius` around c.
    template <class F>
    void forNear(cv::Point2d c, double radius, F&& f) const {
        if (!finitePoint(c) || std::isnan(radius)) return;
        // Widened slightly so that rounding in the bucket arithmetic cannot lose a peak lying
        // right at the radius.
        const double r = radius * (1.0 + kSearchSlack) + kSearchSlack;
        if (std::isinf(r) || std::isinf(cell_)) {
            for (int k : index_) f(k);
            return;
        }
        // The bucket range stays in double until it has been checked and clamped, since a distant
        // prediction could exceed what an int holds.
        const double bx0 = std::floor((c.x - r - ox_) / cell_), bx1 = std::floor((c.x + r - ox_) / cell_);
        const double by0 = std::floor((c.y - r - oy_) / cell_), by1 = std::floor((c.y + r - oy_) / cell_);
        if (bx1 < 0 || by1 < 0 || bx0 >= gw_ || by0 >= gh_) return;
        const int ix0 = static_cast<int>(std::max(bx0, 0.0)), ix1 = static_cast<int>(std::min<double>(bx1, gw_ - 1));
        const int iy0 = static_cast<int>(std::max(by0, 0.0)), iy1 = static_cast<int>(std::min<double>(by1, gh_ - 1));
        for (int iy = iy0; iy <= iy1; ++iy) {
            const size_t row = static_cast<size_t>(iy) * gw_;
            for (size_t b = row + ix0; b <= row + ix1; ++b)
                for (int i = start_[b]; i < start_[b + 1]; ++i) f(index_[static_cast<size_t>(i)]);
        }
    }

private:
    static constexpr double kMaxGridSide = 256;
    static constexpr double kSearchSlack = 1e-6;  // far above the rounding of the bucket arithmetic

    // Must use the same origin and cell size as forNear, or searches would look in the wrong
    // buckets. The clamp keeps rounding at the edges from indexing past the table.
    int bucketOf(cv::Point2d q) const {
        if (std::isinf(cell_)) return 0;
        const int ix = std::clamp(static_cast<int>(std::floor((q.x - ox_) / cell_)), 0, gw_ - 1);
        const int iy = std::clamp(static_cast<int>(std::floor((q.y - oy_) / cell_)), 0, gh_ - 1);
        return iy * gw_ + ix;
    }

    double ox_ = 0, oy_ = 0, cell_ = 1;
    int gw_ = 1, gh_ = 1;
    std::vector<int> start_;  // bucket b holds index_[start_[b] .. start_[b + 1])
    std::vector<int> index_;
};

// Working state of one refit.
struct Lattice {
    // Peak positions in crop pixels. Peak numbers throughout the refit index this vector, not the
    // caller's list, because non-finite peaks are left out of it.
    std::vector<cv::Point2d> p;
    // Meaningful only while the peak is placed; clearing `placed` leaves the old values behind.
    std::vector<int> row, col;
    std::vector<char> placed;
    // Pixel vectors for one column and one row at each peak. They are set during growth only;
    // re-indexing relies on the homography and does not update them.
    std::vector<cv::Point2d> colStep, rowStep;
    // Maps (row, column) to a peak number, at most one peak per cell. Indices are relative to the
    // seed and can be negative.
    std::map<std::pair<int, int>, int> cells;
    // Pixel steps of one column (a) and one row (b) averaged over the outline, with m the mean of
    // their lengths.
    cv::Point2d a, b;
    double m = 0.0;
    // Takes lattice (column, row) to crop pixels. Cell centres sit at half-integers, so cell (row
    // 2, column 5) is centred at (5.5, 2.5).
    cv::Matx33d H;
    // The cells of the last fit and its verdict: re-indexing often settles before its last pass,
    // and the same cells give the same homography.
    std::map<std::pair<int, int>, int> fittedCells;
    bool fitted = false;
    bool fittedOk = false;

    int placedCount() const { return static_cast<int>(cells.size()); }

    // The cell must be free: placing over an occupied one would replace its map entry yet leave
    // the former peak marked as placed.
    void place(int k, int r, int c) {
        placed[static_cast<size_t>(k)] = 1;
        row[static_cast<size_t>(k)] = r;
        col[static_cast<size_t>(k)] = c;
        cells[{r, c}] = k;
    }

    // Refits H to the current cells, or returns the remembered verdict if they have not changed. A
    // failed fit leaves the earlier H in place, so the return value must be checked.
    bool fit() {
        if (fitted && cells == fittedCells) return fittedOk;
        std::vector<cv::Point2d> src, dst;
        src.reserve(cells.size());
        dst.reserve(cells.size());
        for (const auto& [rc, k] : cells) {
            src.emplace_back(rc.second + 0.5, rc.first + 0.5);
            dst.push_back(p[static_cast<size_t>(k)]);
        }
        fittedOk = fitHomography(src, dst, H);
        fittedCells = cells;
        fitted = true;
        return fittedOk;
    }

    // Local lattice steps of a newly placed peak from the placed peaks around it.
    void localSteps(int k) {
        const cv::Point2d pk = p[static_cast<size_t>(k)];
        std::vector<int> near;
        int rmin = 0, rmax = 0, cmin = 0, cmax = 0;
        for (const auto& [rc, j] : cells) {
            if (len(p[static_cast<size_t>(j)] - pk) > kNeighbourhood * m) continue;
            if (near.empty()) {
                rmin = rmax = rc.first;
                cmin = cmax = rc.second;
            }
            rmin = std::min(rmin, rc.first);
            rmax = std::max(rmax, rc.first);
            cmin = std::min(cmin, rc.second);
            cmax = std::max(cmax, rc.second);
            near.push_back(j);
        }
        // Both directions need spread: if all the neighbours shared one row, the row step could
        // not be told apart from the offset and the system would be singular.
        if (static_cast<int>(near.size()) < kMinNeighbours || rmax - rmin < kMinNeighbourSpan ||
            cmax - cmin < kMinNeighbourSpan)
            return;
        // Normal equations of position = alpha * dcol + beta * drow + gamma, one per coordinate.
        cv::Matx33d A = cv::Matx33d::zeros();
        cv::Vec3d bx(0, 0, 0), by(0, 0, 0);
        for (int j : near) {
            const cv::Vec3d f(col[static_cast<size_t>(j)] - col[static_cast<size_t>(k)],
                              row[static_cast<size_t>(j)] - row[static_cast<size_t>(k)], 1.0);
            A += f * f.t();
            bx += f * p[static_cast<size_t>(j)].x;
            by += f * p[static_cast<size_t>(j)].y;
        }
        if (std::fabs(cv::determinant(A)) < kMinNormalDet) return;
        // Each solution holds (column step, row step, offset) for one coordinate, so the step
        // vectors take their x from sx and their y from sy. The offset is not used.
        const cv::Vec3d sx = A.solve(bx, cv::DECOMP_LU), sy = A.solve(by, cv::DECOMP_LU);
        const cv::Point2d alpha(sx[0], sy[0]), beta(sx[1], sy[1]);
        // Lengths are compared with the outline's mean steps, so one bad neighbourhood cannot
        // derail growth: for a 10 pixel step, 6.5 to 13.5 is accepted.
        if (std::fabs(len(alpha) / len(a) - 1.0) <= kMaxStepChange &&
            std::fabs(len(beta) / len(b) - 1.0) <= kMaxStepChange) {
            colStep[static_cast<size_t>(k)] = alpha;
            rowStep[static_cast<size_t>(k)] = beta;
        }
    }
};

// Fixed pattern of an ECC200 border cell in pattern coordinates (P row, R column, L at P = N-1, R = 0).
bool patternDark(int P, int R, int N) {
    if (R == 0) return true;
    if (P == N - 1) return true;
    if (P == 0) return R % 2 == 0;
    if (R == N - 1) return P % 2 == 1;
    return false;
}

// Window cell (i, j) seen from quarter turn t, as pattern coordinates.
std::pair<int, int> toPattern(int t, int i, int j, int N) {
    switch (t) {
        case 0: return {N - 1 - j, i};
        case 1: return {N - 1 - i, N - 1 - j};
        case 2: return {j, N - 1 - i};
        default: return {i, j};
    }
}

}  // namespace

// Brings both point sets to a similar scale, which keeps the linear system well conditioned. For
// (0, 0) and (2, 0) the centre is (1, 0), the mean distance 1 and the scale about 1.414. Empty or
// coincident points use scale 1 instead of dividing by zero.
cv::Matx33d normalizePoints(const std::vector<cv::Point2d>& pts) {
    double cx = 0, cy = 0;
    for (const cv::Point2d& q : pts) {
        cx += q.x;
        cy += q.y;
    }
    const double n = pts.empty() ? 1.0 : static_cast<double>(pts.size());
    cx /= n;
    cy /= n;
    double mean = 0;
    for (const cv::Point2d& q : pts) mean += std::sqrt((q.x - cx) * (q.x - cx) + (q.y - cy) * (q.y - cy));
    mean /= n;
    const double s = mean > 1e-12 ? std::sqrt(2.0) / mean : 1.0;
    return {s, 0, -s * cx, 0, s, -s * cy, 0, 0, 1};
}

// Solves for the nine entries up to scale and returns them with H(2, 2) = 1. H is written only on
// success, so the caller's previous matrix survives a failure.
bool fitHomography(const std::vector<cv::Point2d>& src, const std::vector<cv::Point2d>& dst, cv::Matx33d& H) {
    if (src.size() < 4 || dst.size() != src.size()) return false;
    const cv::Matx33d Ts = normalizePoints(src), Td = normalizePoints(dst);
    cv::Mat A(static_cast<int>(2 * src.size()), 9, CV_64F);
    for (size_t i = 0; i < src.size(); ++i) {
        const cv::Vec3d s = Ts * cv::Vec3d(src[i].x, src[i].y, 1.0);
        const cv::Vec3d d = Td * cv::Vec3d(dst[i].x, dst[i].y, 1.0);
        const double x = s[0], y = s[1], u = d[0], v = d[1];
        double* r0 = A.ptr<double>(static_cast<int>(2 * i));
        double* r1 = A.ptr<double>(static_cast<int>(2 * i + 1));
        // Each pair gives two equations, from multiplying u = (h0 x + h1 y + h2) / (h6 x + h7 y +
        // h8), and likewise v, by the denominator and moving everything to one side.
        const double row0[9] = {-x, -y, -1, 0, 0, 0, u * x, u * y, u};
        const double row1[9] = {0, 0, 0, -x, -y, -1, v * x, v * y, v};
        std::copy(row0, row0 + 9, r0);
        std::copy(row1, row1 + 9, r1);
    }
    if (!cv::checkRange(A)) return false;
    // Only V is used: with at least as many rows as columns the thin decomposition gives the same
    // V without building the 2n x 2n U; four points (8 rows) need the full one for V's ninth row.
    cv::Mat w, u, vt;
    cv::SVD::compute(A, w, u, vt, A.rows >= A.cols ? 0 : cv::SVD::FULL_UV);
    if (vt.rows < 9) return false;
    cv::Matx33d Hn;
    // Singular values are sorted in descending order, so the last row of vt is the unit vector
    // that minimises the residual of A h = 0.
    for (int i = 0; i < 9; ++i) Hn.val[i] = vt.at<double>(8, i);
    // Hn links the normalised sets: the source normalisation goes first and the target one is
    // undone last.
    cv::Matx33d out = Td.inv() * Hn * Ts;
    // The negated comparison also rejects NaN, and it guards the division that follows.
    if (!(std::fabs(out(2, 2)) >= 1e-12)) return false;
    out *= 1.0 / out(2, 2);
    for (double e : out.val)
        if (!std::isfinite(e)) return false;
    H = out;
    return true;
}

// A forward difference, so it varies across the symbol under perspective. A plain scaling of 8
// pixels in x and 10 in y gives 9.
double localModuleSize(const cv::Matx33d& H, double x, double y) {
    const cv::Point2d o = apply(H, x, y);
    return (len(apply(H, x + 1, y) - o) + len(apply(H, x, y + 1) - o)) / 2.0;
}

// Result fields are filled stage by stage, so an early return keeps the counts reached so far
// along with the reason in `fail`. `ok` stays false until the final verdict.
void regRefit(RegRefitResult& r, const std::vector<cv::Point2f>& peaksIn, int32_t rows, int32_t cols,
              const RegisterLinesResult& reg, const RegRefitParams& prm) {
    r = RegRefitResult{};
    r.peaks = static_cast<int32_t>(peaksIn.size());
    if (!reg.ok || rows != cols || rows < kMinRefitModules) {
        r.fail = kRegFailNotApplicable;
        return;
    }
    const int N = rows;

    Lattice L;
    for (const cv::Point2f& q : peaksIn) {
        const cv::Point2d px(static_cast<double>(prm.scaleX) * q.x, static_cast<double>(prm.scaleY) * q.y);
        if (finitePoint(px)) L.p.push_back(px);
    }
    const int n = static_cast<int>(L.p.size());
    if (n < prm.minPeaks) {
        r.fail = kRegFailFewPeaks;
        return;
    }
    L.row.assign(static_cast<size_t>(n), 0);
    L.col.assign(static_cast<size_t>(n), 0);
    L.placed.assign(static_cast<size_t>(n), 0);
    L.colStep.assign(static_cast<size_t>(n), cv::Point2d());
    L.rowStep.assign(static_cast<size_t>(n), cv::Point2d());

    std::array<cv::Point2d, 4> Q;
    for (size_t k = 0; k < 4; ++k)
        Q[k] = cv::Point2d(static_cast<double>(prm.scaleX) * reg.quad[k].x, static_cast<double>(prm.scaleY) * reg.quad[k].y);
    // The factor averages two opposite edges and divides by the module count: with N = 14 and both
    // edges 140 pixels, 280 / 28 gives 10 pixels per module.
    L.a = ((Q[1] - Q[0]) + (Q[2] - Q[3])) * (1.0 / (2.0 * N));
    L.b = ((Q[3] - Q[0]) + (Q[2] - Q[1])) * (1.0 / (2.0 * N));
    L.m = (len(L.a) + len(L.b)) / 2.0;

    std::vector<double> nn(static_cast<size_t>(n), 1e18);
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j) {
            const double d = len(L.p[static_cast<size_t>(j)] - L.p[static_cast<size_t>(i)]);
            nn[static_cast<size_t>(i)] = std::min(nn[static_cast<size_t>(i)], d);
            nn[static_cast<size_t>(j)] = std::min(nn[static_cast<size_t>(j)], d);
        }
    std::vector<double> nnSorted = nn;
    std::sort(nnSorted.begin(), nnSorted.end());
    // The middle nearest-neighbour distance, so a few stray or doubled peaks do not sway it. With
    // 10 pixel modules it must lie between 6 and 15, otherwise peaks and outline disagree on
    // scale.
    const double dTilde = nnSorted[static_cast<size_t>(n / 2)];
    const double sine = std::fabs(crossd(L.a, L.b)) / std::max(len(L.a) * len(L.b), 1e-9);
    // Written so that a non-finite outline or scale fails here too.
    if (!(sine >= kMinAxisSine) || !(len(L.a) >= kMinStep) || !(len(L.b) >= kMinStep) ||
        !(dTilde >= kSeedNearLow * L.m) || !(dTilde <= kSeedNearHigh * L.m) || !std::isfinite(L.m)) {
        r.fail = kRegFailBadSeed;
        return;
    }

    // The match tolerance in pixels, for example 0.3 x 10 = 3. It doubles as the grid cell size,
    // so a search touches only a few buckets.
    const double tol = prm.matchTol * L.m;
    const PeakGrid grid(L.p, tol);
    const cv::Point2d centre = (Q[0] + Q[1] + Q[2] + Q[3]) * 0.25;
    int seed = -1, seedLinks = -1;
    double seedDist = 0;
    const cv::Point2d offsets[4] = {L.a, -L.a, L.b, -L.b};
    // A peak earns a link for each of its four expected neighbours that is present. The best
    // linked one becomes the seed, with ties going to the one nearest the outline's centre, where
    // the averaged steps should fit well.
    for (int i = 0; i < n; ++i) {
        int links = 0;
        for (const cv::Point2d& off : offsets) {
            const cv::Point2d target = L.p[static_cast<size_t>(i)] + off;
            bool linked = false;
            grid.forNear(target, tol, [&](int j) {
                if (!linked && j != i && len(L.p[static_cast<size_t>(j)] - target) < tol) linked = true;
            });
            if (linked) ++links;
        }
        const double dc = len(L.p[static_cast<size_t>(i)] - centre);
        if (links > seedLinks || (links == seedLinks && dc < seedDist)) {
            seed = i;
            seedLinks = links;
            seedDist = dc;
        }
    }
    if (seed < 0 || seedLinks < kMinSeedLinks) {
        r.fail = kRegFailBadSeed;
        return;
    }
    // The seed defines cell (0, 0); where the symbol begins on this lattice is settled later by
    // the window search.
    L.place(seed, 0, 0);
    L.colStep[static_cast<size_t>(seed)] = L.a;
    L.rowStep[static_cast<size_t>(seed)] = L.b;

    std::priority_queue<Candidate, std::vector<Candidate>, Later> queue;
    // The queue pops by a total order, so the order in which candidates are pushed does not matter.
    auto queueFrom = [&](int s) {
        const cv::Point2d ps = L.p[static_cast<size_t>(s)];
        for (int dr = -kGrowReach; dr <= kGrowReach; ++dr)
            for (int dc = -kGrowReach; dc <= kGrowReach; ++dc) {
                if (dr == 0 && dc == 0) continue;
                const cv::Point2d pred = ps + dr * L.rowStep[static_cast<size_t>(s)] + dc * L.colStep[static_cast<size_t>(s)];
                grid.forNear(pred, tol, [&](int k) {
                    if (L.placed[static_cast<size_t>(k)]) return;
                    const double e = len(L.p[static_cast<size_t>(k)] - pred) / L.m;
                    if (e < prm.matchTol)
                        queue.push({e + kGrowStepPenalty * (std::abs(dr) + std::abs(dc)), k,
                                    L.row[static_cast<size_t>(s)] + dr, L.col[static_cast<size_t>(s)] + dc, s});
                });
            }
    };
    queueFrom(seed);
    while (!queue.empty()) {
        const Candidate c = queue.top();
        queue.pop();
        // The peak was placed through a better proposal after this one was queued. Proposals are
        // pushed only when a peak is placed, and that happens once per peak, so the loop ends.
        if (L.placed[static_cast<size_t>(c.peak)]) continue;
        if (L.cells.count({c.row, c.col})) {
            // Counts rejected proposals, not peaks: the same peak may still be placed through
            // another queued one.
            ++r.conflicts;
            continue;
        }
        // The order matters: inherited steps are the fallback for localSteps, which needs the peak
        // placed, and queueFrom must come last to predict with the refined steps.
        L.colStep[static_cast<size_t>(c.peak)] = L.colStep[static_cast<size_t>(c.anchor)];
        L.rowStep[static_cast<size_t>(c.peak)] = L.rowStep[static_cast<size_t>(c.anchor)];
        L.place(c.peak, c.row, c.col);
        L.localSteps(c.peak);
        queueFrom(c.peak);
    }
    r.grown = L.placedCount();
    if (r.grown < prm.minPeaks) {
        r.fail = kRegFailIndex;
        return;
    }

    // Each pass fits H and then assigns all peaks afresh, including those growth never reached.
    // Errors gathered along the growth path can thus be corrected by the global fit.
    for (int pass = 0; pass < kReindexPasses; ++pass) {
        if (!L.fit()) {
            r.fail = kRegFailIndex;
            return;
        }
        bool invertible = false;
        const cv::Matx33d Hi = L.H.inv(cv::DECOMP_LU, &invertible);
        if (!invertible || std::fabs(cv::determinant(L.H)) < kMinDeterminant) {
            r.fail = kRegFailIndex;
            return;
        }
        // Cell to (peak, error). The closest peak keeps the cell, and on equal errors the lower
        // peak number does.
        std::map<std::pair<int, int>, std::pair<int, double>> claims;
        for (int i = 0; i < n; ++i) {
            const cv::Point2d uv = apply(Hi, L.p[static_cast<size_t>(i)].x, L.p[static_cast<size_t>(i)].y);
            // A peak that maps off any plausible lattice claims nothing.
            if (!finitePoint(uv) || std::fabs(uv.x) > kMaxLatticeIndex || std::fabs(uv.y) > kMaxLatticeIndex) continue;
            // Floor rather than a bare cast, as indices may be negative: (3.7, -0.2) belongs to
            // column 3, row -1, whereas truncation would give row 0.
            const int c = static_cast<int>(std::floor(uv.x)), rr = static_cast<int>(std::floor(uv.y));
            // Divided by the module size at that cell, so the limit means the same in the near and
            // far parts of a tilted symbol.
            const double e = len(apply(L.H, c + 0.5, rr + 0.5) - L.p[static_cast<size_t>(i)]) /
                             localModuleSize(L.H, c + 0.5, rr + 0.5);
            if (!(e < prm.cellTol)) continue;
            auto it = claims.find({rr, c});
            if (it != claims.end() && it->second.second <= e) continue;
            claims[{rr, c}] = {i, e};
        }
        // `placed` and `cells` describe the same assignment and have to be rebuilt together.
        std::fill(L.placed.begin(), L.placed.end(), 0);
        L.cells.clear();
        for (const auto& [rc, claim] : claims) L.place(claim.first, rc.first, rc.second);
    }
    // The last pass may have changed the cells after its fit, so H is brought in line with them
    // here.
    if (!L.fit()) {
        r.fail = kRegFailIndex;
        return;
    }
    r.indexed = L.placedCount();
    int minRow = 0, maxRow = 0, minCol = 0, maxCol = 0;
    bool firstCell = true;
    for (const auto& [rc, k] : L.cells) {
        (void)k;
        if (firstCell) {
            minRow = maxRow = rc.first;
            minCol = maxCol = rc.second;
            firstCell = false;
        }
        minRow = std::min(minRow, rc.first);
        maxRow = std::max(maxRow, rc.first);
        minCol = std::min(minCol, rc.second);
        maxCol = std::max(maxCol, rc.second);
    }
    // For N = 14 an index difference above 16 is refused, which also bounds the number of windows
    // tried below.
    if (maxRow - minRow > N + kWindowSlack || maxCol - minCol > N + kWindowSlack) {
        r.fail = kRegFailIndex;
        return;
    }

    double best = kScoreStart, second = kScoreStart;
    int bestR0 = 0, bestC0 = 0, bestT = 0;
    // Ordering the two limits covers both cases. With N = 14, rows 2 to 12 give starts -1 to 2,
    // all of which hold every row; rows 0 to 15 give starts 0 to 2, each of which leaves some out.
    const int rLo = std::min(maxRow - N + 1, minRow), rHi = std::max(maxRow - N + 1, minRow);
    const int cLo = std::min(maxCol - N + 1, minCol), cHi = std::max(maxCol - N + 1, minCol);
    for (int r0 = rLo; r0 <= rHi; ++r0)
        for (int c0 = cLo; c0 <= cHi; ++c0) {
            // Does not depend on the quarter turn, so it is counted once per window.
            int outside = 0;
            for (const auto& [rc, k] : L.cells) {
                (void)k;
                if (rc.first < r0 || rc.first >= r0 + N || rc.second < c0 || rc.second >= c0 + N) ++outside;
            }
            for (int t = 0; t < 4; ++t) {
                int match = 0;
                for (int i = 0; i < N; ++i)
                    for (int j = 0; j < N; ++j) {
                        if (i != 0 && i != N - 1 && j != 0 && j != N - 1) continue;
                        const auto [P, R] = toPattern(t, i, j, N);
                        // An indexed peak stands for a dark module and an empty cell for a light
                        // one, so missing peaks on the L and extra ones on light timing cells both
                        // cost a match.
                        const bool observed = L.cells.count({r0 + i, c0 + j}) != 0;
                        match += patternDark(P, R, N) == observed;
                    }
                // Divided by the number of border cells, 52 for N = 14: 50 matches with one peak
                // outside score 49 / 52, about 0.94. Peaks outside can push it below zero.
                const double score = static_cast<double>(match - outside) / (4.0 * (N - 1));
                // The runner-up may be another window or merely another turn. An exact tie lands
                // in `second`, giving a margin of zero.
                if (score > best) {
                    second = best;
                    best = score;
                    bestR0 = r0;
                    bestC0 = c0;
                    bestT = t;
                } else if (score > second) {
                    second = score;
                }
            }
        }
    r.patternBest = static_cast<float>(best);
    r.patternSecond = static_cast<float>(second);

    // Peaks outside the chosen window must go before the last fit, or they would still pull on the
    // corners.
    for (auto it = L.cells.begin(); it != L.cells.end();) {
        const auto [rr, cc] = it->first;
        if (rr < bestR0 || rr >= bestR0 + N || cc < bestC0 || cc >= bestC0 + N) {
            L.placed[static_cast<size_t>(it->second)] = 0;
            it = L.cells.erase(it);
        } else {
            ++it;
        }
    }
    r.inside = L.placedCount();
    // A homography needs four points. With three or fewer the previous H is kept, and the count
    // test in the verdict decides.
    if (r.inside > 3 && !L.fit()) {
        r.fail = kRegFailIndex;
        return;
    }

    r.occupancy.assign(static_cast<size_t>(N) * static_cast<size_t>(N), 0);
    std::vector<double> resid;
    for (const auto& [rc, k] : L.cells) {
        // Row-major from the window's top-left cell and not turned to the L: window row 5, column
        // 3 with N = 14 is entry 73.
        r.occupancy[static_cast<size_t>((rc.first - bestR0) * N + (rc.second - bestC0))] = 1;
        const double cx = rc.second + 0.5, cy = rc.first + 0.5;
        resid.push_back(len(apply(L.H, cx, cy) - L.p[static_cast<size_t>(k)]) / localModuleSize(L.H, cx, cy));
    }
    std::sort(resid.begin(), resid.end());
    if (!resid.empty()) {
        const size_t k = resid.size();
        r.residMedian = static_cast<float>(resid[k / 2]);
        // Nearest rank on a zero-based index: for 100 residuals, floor(99 x 0.9 + 0.5) = 89.
        const size_t i90 = std::min(k - 1, static_cast<size_t>(std::floor((k - 1) * kP90 + 0.5)));
        r.residP90 = static_cast<float>(resid[i90]);
    }

    // Outer corners lie on whole lattice coordinates, not cell centres. Their order matches both
    // the registered outline and the quarter turns.
    const cv::Point2d win[4] = {{static_cast<double>(bestC0), static_cast<double>(bestR0)},
                                {static_cast<double>(bestC0 + N), static_cast<double>(bestR0)},
                                {static_cast<double>(bestC0 + N), static_cast<double>(bestR0 + N)},
                                {static_cast<double>(bestC0), static_cast<double>(bestR0 + N)}};
    const double s = localModuleSize(L.H, bestC0 + N / 2.0, bestR0 + N / 2.0);
    double jump = 0;
    for (size_t k = 0; k < 4; ++k) {
        const cv::Point2d c = apply(L.H, win[k].x, win[k].y);
        // Back from crop pixels to heatmap cells, the units in which the registration quad came.
        r.quad[k] = cv::Point2f(static_cast<float>(c.x / prm.scaleX), static_cast<float>(c.y / prm.scaleY));
        // Corners are compared index by index, which works because columns were grown along a and
        // rows along b. The largest move counts, in module sizes at the window centre.
        jump = std::max(jump, len(c - Q[k]) / s);
    }
    r.jump = static_cast<float>(jump);
    // The window's quarter turn names its corner at the L: 0 (r0, c0), 1 (r0, c0 + N), ...
    r.lCorner = bestT;
    r.lChanged = r.lCorner != reg.lCorner;

    // The first failed test names the reason, from too few peaks through poor fit and weak or
    // ambiguous pattern to excessive corner movement. With 120 peaks and a fraction of 0.7, 83
    // inside fail and 84 pass.
    if (r.inside < prm.minPeaks || r.inside < n * prm.minInsideFraction) r.fail = kRegFailIndex;
    else if (r.residMedian > prm.maxResidMedian || r.residP90 > prm.maxResidP90) r.fail = kRegFailResid;
    else if (r.patternBest < prm.minPatternScore) r.fail = kRegFailPattern;
    else if (r.patternBest - r.patternSecond < prm.minPatternMargin) r.fail = kRegFailAmbiguous;
    else if (!(r.jump <= prm.maxJump)) r.fail = kRegFailJump;
    else r.fail = kRegFailNone;
    r.ok = r.fail == kRegFailNone;
}

}  // namespace tarvel::localizer
