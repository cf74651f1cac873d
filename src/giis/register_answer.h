#pragma once
// What the register's answer to one query (the search form's HTML fragment, or the proxy's "html"
// member) says about the item.

#include <string>

#include "giis/lookup_result.h"

namespace tarvel {
namespace giis {

// Parses the register's answer into a card. An answer without a card (the parser's kNoCardError) is
// the register saying it does not know the item, and gets notInRegister, only when it is a result
// fragment such as the search form shows that says "не найден"; a whole web page (a site's own
// "Страница не найдена" served with 200, a login wall, a maintenance page) says nothing about the
// item and stays a plain failure. Hand it only answers the register gave to the query itself (a 2xx
// form answer, the proxy's 200).
LookupResult readRegisterAnswer(const std::string& answer);

}  // namespace giis
}  // namespace tarvel
