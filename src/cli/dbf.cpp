/*
 * Builds the complete table image in memory and then hands it to the file writer in one piece.
 * writeDbfFile supplies the local date, writeDbf lays out prolog, field descriptors, one record
 * and the end mark, and every value passes through fitField and utf8ToCp866 on its way into the
 * record. The field table drives the descriptors, the record length and the padding, so these
 * agree with each other, but the list of values in writeDbf must be kept in the same order by
 * hand.
 */
#include "cli/dbf.h"

#include <ctime>
#include <cstdint>

#include "core/file_write.h"

namespace tarvel {
namespace cli {
namespace {

// The descriptor stores the length in a single byte, so a field can't exceed 255. It gives the
// name 11 bytes including the closing zero, which leaves 10 usable characters.
struct DbfField {
    const char* name;
    unsigned char length;
};

// The one table both the header and the record are generated from.
constexpr DbfField kFields[] = {
    {"UIN", 16},      {"OK", 1},       {"STATUS", 60},     {"STATUSOK", 1},  {"ITEMNAME", 120}, {"METAL", 20},
    {"PROBE", 10},    {"MASS", 20},    {"METALS", 120},    {"SELLER", 120},  {"SELLERINN", 12}, {"SELLERADR", 200},
    {"MAKER", 120},   {"COUNTRY", 40}, {"INSERTS", 254},   {"ERROR", 120},
};
constexpr std::size_t kFieldCount = sizeof(kFields) / sizeof(kFields[0]);

constexpr unsigned char kDbase3NoMemo = 0x03;
constexpr unsigned char kLanguageCp866 = 0x65;
constexpr unsigned char kFieldTypeCharacter = 'C';
constexpr unsigned char kHeaderEnd = 0x0D;
constexpr unsigned char kRecordNotDeleted = 0x20;
constexpr unsigned char kEndOfFile = 0x1A;
constexpr std::size_t kPrologBytes = 32;
constexpr std::size_t kDescriptorBytes = 32;
constexpr std::size_t kFieldNameBytes = 11;
constexpr int kYearBase = 1900;
// Mode 0644: the owner may rewrite the result, everyone else may only read it.
constexpr auto kResultFileMode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                 std::filesystem::perms::group_read | std::filesystem::perms::others_read;

// The field lengths add up to 1234, and the deletion flag makes it 1235. Changing a length in the
// table changes the size of the file.
constexpr std::size_t recordLength() {
    std::size_t n = 1;  // deletion flag
    for (const auto& f : kFields) n += f.length;
    return n;
}
// 32 + 16 * 32 + 1 = 545, where the last byte is the header end mark. Readers find the record at
// this offset, so it must equal the number of bytes written before the record.
constexpr std::size_t kHeaderLength = kPrologBytes + kFieldCount * kDescriptorBytes + 1;
constexpr std::size_t kRecordLength = recordLength();

// Lowest byte first: the header length 545 is 0x0221 and goes out as 0x21, 0x02.
void putLe(std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void putZeros(std::string& out, std::size_t n) { out.append(n, '\0'); }

// Code points outside the Cyrillic letters that the register's texts commonly hold.
struct Cp866Extra {
    std::uint32_t codePoint;
    unsigned char byte;
};
// Quotation marks and dashes that the code page lacks are replaced by their plain ASCII
// counterparts rather than by a question mark.
constexpr Cp866Extra kCp866Extras[] = {
    {0x0401, 0xF0}, {0x0451, 0xF1}, {0x00B0, 0xF8}, {0x2116, 0xFC}, {0x00A0, 0xFF},
    {0x00AB, '"'},  {0x00BB, '"'},  {0x2013, '-'},  {0x2014, '-'},  {0x2212, '-'},
};

// Control characters match none of the ranges, so a line break inside a card text comes out as
// "?".
char cp866Byte(std::uint32_t cp) {
    if (cp >= 0x20 && cp <= 0x7E) return static_cast<char>(cp);
    // The code page splits the Cyrillic letters into two runs, hence two offsets: 0x0410 to 0x043F
    // land on 0x80 to 0xAF, and 0x0440 to 0x044F land on 0xE0 to 0xEF.
    if (cp >= 0x0410 && cp <= 0x043F) return static_cast<char>(cp - 0x390);
    if (cp >= 0x0440 && cp <= 0x044F) return static_cast<char>(cp - 0x360);
    for (const auto& e : kCp866Extras) {
        if (e.codePoint == cp) return static_cast<char>(e.byte);
    }
    return '?';
}

// Converting comes first, because the length counts code page bytes, not UTF-8 bytes. The resize
// then pads a short value with spaces and silently cuts a long one: "585" in a field of 10 gets
// seven spaces.
std::string fitField(const std::string& utf8, std::size_t length) {
    std::string bytes = utf8ToCp866(utf8);
    bytes.resize(length, ' ');
    return bytes;
}

// A metal without a second part is listed by name alone: {"A", "1.5"} and {"B", ""} give "A 1.5;
// B".
std::string joinMetals(const std::vector<std::pair<std::string, std::string>>& metals) {
    std::string out;
    for (const auto& m : metals) {
        if (!out.empty()) out += "; ";
        out += m.first;
        if (!m.second.empty()) out += " " + m.second;
    }
    return out;
}

// A block titled "X" with properties a=1 and b=2 becomes "X (a=1, b=2)"; a block without
// properties is its bare title, without brackets.
std::string joinInserts(const std::vector<giis::InsertBlock>& inserts) {
    std::string out;
    for (const auto& block : inserts) {
        if (!out.empty()) out += "; ";
        out += block.title;
        if (block.props.empty()) continue;
        out += " (";
        for (std::size_t i = 0; i < block.props.size(); ++i) {
            if (i > 0) out += ", ";
            out += block.props[i].first + "=" + block.props[i].second;
        }
        out += ")";
    }
    return out;
}

}  // namespace

std::string utf8ToCp866(const std::string& utf8) {
    std::string out;
    out.reserve(utf8.size());
    const std::size_t n = utf8.size();
    std::size_t i = 0;
    while (i < n) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        if (lead < 0x80) {
            out.push_back(cp866Byte(lead));
            ++i;
            continue;
        }
        std::size_t extra = 0;
        std::uint32_t cp = 0;
        if ((lead & 0xE0) == 0xC0) {
            extra = 1;
            cp = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2;
            cp = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3;
            cp = lead & 0x07;
        }
        // Still zero when the byte can't start a sequence, such as a stray continuation byte.
        bool valid = extra > 0;
        for (std::size_t k = 1; valid && k <= extra; ++k) {
            if (i + k >= n) {
                valid = false;
                break;
            }
            const auto c = static_cast<unsigned char>(utf8[i + k]);
            // Each continuation byte adds six bits: 0xD0 0x90 gives 0x10, then 0x10 << 6 | 0x10 =
            // 0x0410, which is written as 0x80.
            if ((c & 0xC0) != 0x80) valid = false;
            else cp = (cp << 6) | (c & 0x3F);
        }
        if (!valid) {
            out.push_back('?');
            // Skips only the offending lead byte, so a valid character right after it survives:
            // 0xD0 0x41 becomes "?A".
            ++i;
            continue;
        }
        out.push_back(cp866Byte(cp));
        i += extra + 1;
    }
    return out;
}

std::string writeDbf(const giis::LookupResult& card, const std::string& uin, int year, int month, int day) {
    std::string out;
    out.reserve(kHeaderLength + kRecordLength + 1);
    out.push_back(static_cast<char>(kDbase3NoMemo));
    // The year is held as an offset from 1900 in one byte, so 2025 is stored as 125.
    out.push_back(static_cast<char>(static_cast<unsigned>(year - kYearBase) & 0xFF));
    out.push_back(static_cast<char>(month));
    out.push_back(static_cast<char>(day));
    putLe(out, 1, 4);  // one record
    putLe(out, static_cast<std::uint32_t>(kHeaderLength), 2);
    putLe(out, static_cast<std::uint32_t>(kRecordLength), 2);
    // Twelve bytes are written so far; 17 zeros bring the language byte to offset 29, and two more
    // zeros complete the 32-byte prolog.
    putZeros(out, 17);
    out.push_back(static_cast<char>(kLanguageCp866));
    putZeros(out, 2);

    for (const auto& f : kFields) {
        std::string name(f.name);
        name.resize(kFieldNameBytes, '\0');
        out += name;
        out.push_back(static_cast<char>(kFieldTypeCharacter));
        putZeros(out, 4);
        out.push_back(static_cast<char>(f.length));
        out.push_back('\0');  // no decimals
        // Completes the descriptor: 11 + 1 + 4 + 1 + 1 + 14 = 32 bytes.
        putZeros(out, 14);
    }
    out.push_back(static_cast<char>(kHeaderEnd));

    // Matched to the field table by position only. An extra value fails to compile, but a missing
    // one leaves the last field blank and shifts everything after the gap.
    const std::string values[kFieldCount] = {
        uin,
        card.ok ? "T" : "F",
        card.statusText,
        card.statusGood ? "T" : "F",
        card.itemName,
        card.metal,
        card.probe,
        card.mass,
        joinMetals(card.metals),
        card.sellerName,
        card.sellerInn,
        card.sellerAddress,
        card.manufacturer,
        card.country,
        joinInserts(card.inserts),
        card.error,
    };
    out.push_back(static_cast<char>(kRecordNotDeleted));
    for (std::size_t i = 0; i < kFieldCount; ++i) out += fitField(values[i], kFields[i].length);
    out.push_back(static_cast<char>(kEndOfFile));
    return out;
}

bool writeDbfFile(const giis::LookupResult& card, const std::string& uin, const std::string& target) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    // tm_year counts from 1900 and tm_mon from 0, while writeDbf expects the calendar year and a
    // month from 1 to 12.
    return writeFileReplacing(target, writeDbf(card, uin, local.tm_year + kYearBase, local.tm_mon + 1, local.tm_mday),
                              kResultFileMode)
        .ok();
}

}  // namespace cli
}  // namespace tarvel
