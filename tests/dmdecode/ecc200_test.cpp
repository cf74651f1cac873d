#include "dmdecode/ecc200.h"

#include "dmdecode/grid_ops.h"
#include "kit/dm_symbols.h"

#include <gtest/gtest.h>

namespace tarvel::dmdecode {
namespace {

using testkit::DmSize;

TEST(Ecc200Test, LibdmtxSymbolsOfBothSizesDecode) {
    for (DmSize size : {DmSize::Square14x14, DmSize::Rect8x32}) {
        const Profile& p = size == DmSize::Square14x14 ? squareProfile() : rectProfile();
        for (uint32_t seed = 1; seed <= 50; ++seed) {
            const std::string uin = testkit::randomUin(seed);
            const testkit::DmSymbol sym = testkit::encodeDm(uin, size);
            const DecodeResult r = decodeGrid(sym.toBitGrid(), p);
            ASSERT_TRUE(r.ok) << p.name << " " << uin << " " << r.error;
            EXPECT_EQ(r.payload, uin);
            EXPECT_EQ(r.corrected, 0);
            EXPECT_EQ(r.codewords, r.rawCodewords);
            EXPECT_EQ(r.rawCodewords, sym.codewords);
        }
    }
}

}  // namespace
}  // namespace tarvel::dmdecode
