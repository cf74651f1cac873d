// The register's HTML card parser and the verdict read from it: any page, any nesting, within the
// size and element caps.
#include <cstddef>
#include <cstdint>
#include <string>

#include "giis/html_parser.h"
#include "giis/register_answer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string html(reinterpret_cast<const char*>(data), size);
    const tarvel::giis::LookupResult r = tarvel::giis::parseLookupHtml(html);
    if (r.ok && !r.error.empty()) __builtin_trap();
    // Whoever reads only the card's text must come to the window's verdict.
    const tarvel::giis::LookupResult answer = tarvel::giis::readRegisterAnswer(html, "1234567890123456", "fuzz.test");
    // Only a page that leaves at once, or a card that is not this item's, loses its card.
    const bool leaves = answer.error.find("(a page that leaves at once)") != std::string::npos;
    const bool notOurs = answer.error.rfind("Unrecognised item card from fuzz.test (", 0) == 0;
    if (answer.ok != r.ok && !(r.ok && (leaves || notOurs))) __builtin_trap();
    if (!answer.ok && tarvel::giis::errorSaysNotInRegister(answer.error) != answer.notInRegister) __builtin_trap();
    return 0;
}
