#pragma once
// The scan result as a dBASE III table: one record of 16 character fields in code page 866.

#include <string>

#include "giis/lookup_result.h"

namespace tarvel {
namespace cli {

// One output byte per decoded character; malformed UTF-8 and characters code page 866 (as mapped
// here) cannot hold become "?".
std::string utf8ToCp866(const std::string& utf8);

// The whole 1781-byte file image for the card and UIN, dated year-month-day.
std::string writeDbf(const giis::LookupResult& card, const std::string& uin, int year, int month, int day);

// Writes the image dated today (local time) to target through "<target>.tmp".
bool writeDbfFile(const giis::LookupResult& card, const std::string& uin, const std::string& target);

}  // namespace cli
}  // namespace tarvel
