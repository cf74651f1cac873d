/*
 * Checks the DBF image of a register card byte by byte: the header, field table and record of an
 * empty card, the text conversion to CP866, a filled card whose fields are joined, cut and padded,
 * and the file on disk. The image tests share one layout, a header of 545 bytes, one record of
 * 1235 and a closing byte, and find a field by its offset in the record.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

#include "cli/dbf.h"

namespace tarvel {
namespace cli {
namespace {

// Spaced hex pairs keep a mismatch readable in the test output. The loop variable is unsigned
// because a negative char would index before the start of the digits.
std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty()) out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// 32 header bytes, 16 descriptors of 32 and the 0D terminator make 545. The field lengths add up
// to 1234, the deletion mark makes the record 1235, and the 1A end mark brings the file to 1781.
constexpr std::size_t kRecord = 545;
constexpr std::size_t kFileSize = 1781;

TEST(CliDbf, DefaultCardImage) {
    const std::string img = writeDbf(giis::LookupResult(), "0104650000000017", 2026, 1, 15);
    ASSERT_EQ(img.size(), kFileSize);
    // The year is stored less 1900, so 2026 gives 7E. After month and day come a record count of
    // 1, the header length 0221 (545) and the record length 04D3 (1235), low byte first.
    EXPECT_EQ(hex(img.substr(0, 12)), "03 7E 01 0F 01 00 00 00 21 02 D3 04");
    EXPECT_EQ(img.substr(12, 17), std::string(17, '\0'));
    EXPECT_EQ(static_cast<unsigned char>(img[29]), 0x65);
    EXPECT_EQ(img.substr(30, 2), std::string(2, '\0'));

    // Every field descriptor: name padded with zeros, 'C', zeros, length, no decimals, zeros.
    const struct {
        const char* name;
        int length;
    } fields[] = {{"UIN", 16},      {"OK", 1},         {"STATUS", 60},     {"STATUSOK", 1},
                  {"ITEMNAME", 120}, {"METAL", 20},     {"PROBE", 10},      {"MASS", 20},
                  {"METALS", 120},  {"SELLER", 120},   {"SELLERINN", 12},  {"SELLERADR", 200},
                  {"MAKER", 120},   {"COUNTRY", 40},   {"INSERTS", 254},   {"ERROR", 120}};
    for (int i = 0; i < 16; ++i) {
        std::string expected = fields[i].name;
        expected.resize(11, '\0');
        expected += 'C';
        expected += std::string(4, '\0');
        expected += static_cast<char>(fields[i].length);
        expected += std::string(15, '\0');
        EXPECT_EQ(img.substr(32 + 32 * i, 32), expected) << fields[i].name;
    }
    EXPECT_EQ(static_cast<unsigned char>(img[544]), 0x0D);

    // The leading blank is the deletion mark of a live record. An empty card still has F in both
    // flag columns, at offsets 17 and 78; blanks fill the rest.
    const std::string expectedRecord = " 0104650000000017F" + std::string(60, ' ') + "F" +
                                       std::string(1780 - kRecord - 79, ' ');
    EXPECT_EQ(img.substr(kRecord, 1780 - kRecord), expectedRecord);
    EXPECT_EQ(static_cast<unsigned char>(img[1780]), 0x1A);

    EXPECT_EQ(static_cast<unsigned char>(writeDbf(giis::LookupResult(), "", 2156, 12, 31)[1]), 0);  // modulo 256
}

// A character with no place in CP866 gives one ?, even the three-byte €. After a broken sequence
// decoding resumes at the next byte, so the z behind a lone D0 survives.
TEST(CliDbf, Cp866Conversion) {
    const struct {
        const char* utf8;
        const char* cp866hex;
    } table[] = {
        {"Продано", "8F E0 AE A4 A0 AD AE"},
        {"Ёё", "F0 F1"},
        {"585°", "35 38 35 F8"},
        {"«x»", "22 78 22"},
        {"№\xC2\xA0–—−", "FC FF 2D 2D 2D"},
        {"АЯапря", "80 9F A0 AF E0 EF"},
        {"a\tb\nc\x7F", "61 3F 62 3F 63 3F"},
        {"€", "3F"},
        {"x\xD0", "78 3F"},           // a two-byte character cut short
        {"\x80y", "3F 79"},           // a stray continuation byte
        {"\xD0z", "3F 7A"},           // a lead byte followed by no continuation
        {"\xF8\xFF", "3F 3F"},
        {"\xC0\xB0", "30"},           // overlong forms decode to their code point
    };
    for (const auto& row : table) {
        EXPECT_EQ(hex(utf8ToCp866(row.utf8)), row.cp866hex) << row.utf8;
    }
}

TEST(CliDbf, FieldsJoinedCutAndPadded) {
    giis::LookupResult card;
    card.ok = true;
    card.statusGood = true;
    card.statusText = "Продано";
    std::string longName;
    // 130 letters are 260 bytes in UTF-8 but 130 in CP866, so a cut at 120 bytes before the
    // conversion would keep just 60 of them.
    for (int i = 0; i < 130; ++i) longName += "Ж";
    card.itemName = longName;
    card.metals = {{"Золото", "585"}, {"Серебро", ""}};
    card.inserts = {{"", {}}, {"Бриллиант", {{"Кол-во", "3"}, {"Вес", "0.1"}}}, {"Фианит", {}}};
    card.error = "x";
    const std::string img = writeDbf(card, "0104650000000017", 2026, 1, 15);
    ASSERT_EQ(img.size(), kFileSize);
    const std::string rec = img.substr(kRecord);
    EXPECT_EQ(rec[17], 'T');
    EXPECT_EQ(rec.substr(18, 7), utf8ToCp866("Продано"));
    EXPECT_EQ(rec[78], 'T');
    EXPECT_EQ(rec.substr(79, 120), std::string(120, '\x86'));  // cut at 120 characters
    EXPECT_EQ(rec[199], ' ');
    const std::string metals = utf8ToCp866("Золото 585; Серебро");
    EXPECT_EQ(rec.substr(249, 120), metals + std::string(120 - metals.size(), ' '));
    // An entry with an empty title adds nothing and no separator goes before the next one.
    const std::string inserts = utf8ToCp866("Бриллиант (Кол-во=3, Вес=0.1); Фианит");
    EXPECT_EQ(rec.substr(861, 254), inserts + std::string(254 - inserts.size(), ' '));
    EXPECT_EQ(rec.substr(1115, 120), "x" + std::string(119, ' '));
}

TEST(CliDbf, FileIsReplacedWhole) {
    char tmpl[] = "/tmp/dbf-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string target = dir + "/result.dbf";
    { std::ofstream(target) << "old content"; }
    ASSERT_TRUE(writeDbfFile(giis::LookupResult(), "0104650000000017", target));
    ASSERT_TRUE(writeDbfFile(giis::LookupResult(), "0104650000000018", target));
    std::ifstream in(target, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size(), kFileSize);
    // The UIN of the second write must be there; the + 1 steps over the deletion mark.
    EXPECT_EQ(bytes.substr(kRecord + 1, 16), "0104650000000018");
    EXPECT_NE(::access((target + ".tmp").c_str(), F_OK), 0);
    EXPECT_FALSE(writeDbfFile(giis::LookupResult(), "0104650000000017", dir + "/missing/result.dbf"));
    std::remove(target.c_str());
    ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace cli
}  // namespace tarvel
