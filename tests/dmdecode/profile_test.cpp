/*
 * Checks the placement tables that map each codeword bit to a module of the 14x14 and 8x32
 * symbols. One test examines table structure and spot-checks the first and last codewords; another
 * writes libdmtx codewords through the table, adds the border pattern and compares whole symbols.
 * The last pins the sizes and the identity of the shared profile objects.
 */
#include "dmdecode/profile.h"

#include "dmdecode/grid_ops.h"
#include "kit/dm_symbols.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>
#include <vector>

namespace tarvel::dmdecode {
namespace {

// Expected (row, column) pairs for one profile, listed in bit order.
struct Telling {
    const Profile& (*get)();
    std::vector<std::pair<int, int>> first;  // bits 0..7 of codeword 0
    std::vector<std::pair<int, int>> last;   // bits 0..7 of the last codeword
};

TEST(ProfileTest, TablesCoverTheDataAreaInCodewordBitOrder) {
    const std::vector<Telling> cases = {
        {&squareProfile,
         {{7, 11}, {7, 12}, {8, 11}, {8, 12}, {4, 1}, {9, 11}, {9, 12}, {5, 1}},
         {{9, 9}, {9, 10}, {10, 9}, {10, 10}, {10, 11}, {11, 9}, {11, 10}, {11, 11}}},
        {&rectProfile,
         {{4, 1}, {5, 1}, {6, 1}, {1, 29}, {1, 30}, {2, 30}, {3, 30}, {4, 30}},
         {{4, 28}, {4, 29}, {5, 28}, {5, 29}, {5, 30}, {6, 28}, {6, 29}, {6, 30}}},
    };
    for (const auto& tc : cases) {
        const Profile& p = tc.get();
        SCOPED_TRACE(p.name);
        ASSERT_EQ(p.placementCount, 8 * p.totalCodewords);
        ASSERT_EQ(p.totalCodewords, p.dataCodewords + p.eccCodewords);
        std::set<std::pair<int, int>> modules;
        for (int i = 0; i < p.placementCount; ++i) {
            const PlacementEntry& e = p.placement[i];
            // The table is flat with eight entries per codeword, so entry 13 must be codeword 1,
            // bit 5.
            EXPECT_EQ(e.codeword, i / 8);
            EXPECT_EQ(e.bit, i % 8);
            EXPECT_GE(e.row, 1);
            // Rows and columns start at 1 and stop at size - 2 because the outermost ring holds
            // the fixed pattern.
            EXPECT_LE(e.row, p.rows - 2);
            EXPECT_GE(e.col, 1);
            EXPECT_LE(e.col, p.cols - 2);
            if (p.cols == 32) {
                // Columns 15 and 16 carry the alignment pattern between the two data regions.
                EXPECT_NE(e.col, 15);
                EXPECT_NE(e.col, 16);
            }
            modules.insert({e.row, e.col});
        }
        // No duplicates plus the range checks above prove full coverage: 18 * 8 = 144 entries fill
        // the 12 x 12 interior, and 21 * 8 = 168 fill 6 rows of 28 data columns.
        EXPECT_EQ(static_cast<int>(modules.size()), p.placementCount);
        for (int b = 0; b < 8; ++b) {
            EXPECT_EQ(std::make_pair(p.placement[b].row, p.placement[b].col), tc.first[b]) << "bit " << b;
            const PlacementEntry& e = p.placement[p.placementCount - 8 + b];
            EXPECT_EQ(std::make_pair(e.row, e.col), tc.last[b]) << "bit " << b;
        }
    }
}

// libdmtx's codewords written through our table, plus the fixed pattern, give libdmtx's symbol
// module for module.
TEST(ProfileTest, TablePlacementReproducesLibdmtxSymbols) {
    for (auto size : {testkit::DmSize::Square14x14, testkit::DmSize::Rect8x32}) {
        const Profile& p = size == testkit::DmSize::Square14x14 ? squareProfile() : rectProfile();
        for (uint32_t seed = 0; seed < 20; ++seed) {
            const testkit::DmSymbol sym = testkit::encodeDm(testkit::randomUin(seed), size);
            // A fatal check, since the loop below indexes the codewords by the table's numbers.
            ASSERT_EQ(static_cast<int>(sym.codewords.size()), p.totalCodewords);
            BitGrid g(static_cast<size_t>(p.rows), std::vector<bool>(static_cast<size_t>(p.cols), false));
            for (int i = 0; i < p.placementCount; ++i) {
                const PlacementEntry& e = p.placement[i];
                // Bit 0 is the most significant: it tests mask 128, and bit 7 tests mask 1.
                g[static_cast<size_t>(e.row)][static_cast<size_t>(e.col)] =
                    (sym.codewords[static_cast<size_t>(e.codeword)] & (128u >> e.bit)) != 0;
            }
            // The table never touches the border or alignment modules, so they remain light until
            // this call fills them in.
            forceFinderPattern(g);
            EXPECT_EQ(g, sym.toBitGrid()) << p.name << " seed " << seed;
        }
    }
}

TEST(ProfileTest, ProfilesAreSingletonsWithTheirSizes) {
    // Addresses are compared, not contents: repeated calls must return the same object.
    EXPECT_EQ(&squareProfile(), &squareProfile());
    EXPECT_EQ(&rectProfile(), &rectProfile());
    EXPECT_EQ(squareProfile().name, "14x14");
    EXPECT_EQ(squareProfile().rows, 14);
    EXPECT_EQ(squareProfile().dataCodewords, 8);
    EXPECT_EQ(squareProfile().eccCodewords, 10);
    EXPECT_EQ(rectProfile().name, "8x32");
    EXPECT_EQ(rectProfile().cols, 32);
    EXPECT_EQ(rectProfile().dataCodewords, 10);
    EXPECT_EQ(rectProfile().eccCodewords, 11);
}

}  // namespace
}  // namespace tarvel::dmdecode
