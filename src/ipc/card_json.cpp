/*
 * Converts a register card to a JSON object and back. Writing builds the whole object in one
 * expression; reading fetches the same keys one by one, so a key renamed in one direction must be
 * renamed in the other. Lists of text pairs go through pairsToJson and pairsFromJson, whose
 * callers supply the two key names.
 */
#include "ipc/card_json.h"

#include <string>
#include <utility>
#include <vector>

namespace tarvel {
namespace ipc {
namespace {

using nlohmann::json;
using TextPairs = std::vector<std::pair<std::string, std::string>>;

json pairsToJson(const TextPairs& pairs, const char* firstKey, const char* secondKey) {
    json arr = json::array();
    // The library turns a braced list into an object when each element is a pair starting with a
    // string, which holds here.
    for (const auto& p : pairs) arr.push_back(json{{firstKey, p.first}, {secondKey, p.second}});
    return arr;
}

// The empty default covers a missing key only; a null or a number under the key, or an obj that is
// not an object, raises a type error.
std::string text(const json& obj, const char* key) { return obj.value(key, std::string()); }

// The wire lists must be arrays; anything else is the same type error the library raises for
// every other wrongly typed value.
const json* arrayOrNull(const json& obj, const char* key) {
    // A missing key gives nullptr, which callers treat as an empty list. The returned pointer
    // refers into obj and is valid only while obj lives unchanged.
    const auto it = obj.find(key);
    if (it == obj.end()) return nullptr;
    if (!it->is_array()) {
        throw json::type_error::create(302, std::string("type must be array, but is ") + it->type_name(), &*it);
    }
    return &*it;
}

TextPairs pairsFromJson(const json& obj, const char* key, const char* firstKey, const char* secondKey) {
    TextPairs out;
    if (const json* arr = arrayOrNull(obj, key)) {
        for (const auto& e : *arr) out.emplace_back(text(e, firstKey), text(e, secondKey));
    }
    return out;
}

}  // namespace

json lookupResultToJson(const giis::LookupResult& card) {
    json inserts = json::array();
    for (const auto& block : card.inserts) {
        inserts.push_back(json{{"name", block.title}, {"props", pairsToJson(block.props, "label", "value")}});
    }
    return json{
        {"ok", card.ok},
        {"error", card.error},
        {"status_color", card.statusColor},
        {"status_text", card.statusText},
        {"status_good", card.statusGood},
        {"item_name", card.itemName},
        {"metal", card.metal},
        {"probe", card.probe},
        {"mass", card.mass},
        {"metals", pairsToJson(card.metals, "name", "probe")},
        {"alloy", pairsToJson(card.alloy, "name", "pure_mass_grams")},
        {"seller_name", card.sellerName},
        {"seller_inn", card.sellerInn},
        {"seller_address", card.sellerAddress},
        {"manufacturer", card.manufacturer},
        {"country", card.country},
        {"inserts", std::move(inserts)},
    };
}

void lookupResultFromJson(const json& value, giis::LookupResult& card) {
    card.ok = value.value("ok", false);
    card.error = text(value, "error");
    // Needs ok and error from the two lines above. A card with ok set is not marked, whatever its
    // error text says.
    card.notInRegister = !card.ok && giis::errorSaysNotInRegister(card.error);
    card.statusColor = text(value, "status_color");
    card.statusText = text(value, "status_text");
    card.statusGood = value.value("status_good", false);
    card.itemName = text(value, "item_name");
    card.metal = text(value, "metal");
    card.probe = text(value, "probe");
    card.mass = text(value, "mass");
    card.metals = pairsFromJson(value, "metals", "name", "probe");
    card.alloy = pairsFromJson(value, "alloy", "name", "pure_mass_grams");
    card.sellerName = text(value, "seller_name");
    card.sellerInn = text(value, "seller_inn");
    card.sellerAddress = text(value, "seller_address");
    card.manufacturer = text(value, "manufacturer");
    card.country = text(value, "country");

    // Filled aside and moved in at the end, so a type error inside the list leaves the card's
    // previous inserts in place.
    std::vector<giis::InsertBlock> inserts;
    if (const json* arr = arrayOrNull(value, "inserts")) {
        for (const auto& e : *arr) {
            giis::InsertBlock block;
            block.title = text(e, "name");
            const auto props = e.find("props");
            // More lenient than the top-level lists: missing or non-array props give a block
            // without any, and entries that are not objects are skipped. A wrongly typed label or
            // value still raises.
            if (props != e.end() && props->is_array()) {
                for (const auto& p : *props) {
                    if (p.is_object()) block.props.emplace_back(text(p, "label"), text(p, "value"));
                }
            }
            inserts.push_back(std::move(block));
        }
    }
    card.inserts = std::move(inserts);
}

}  // namespace ipc
}  // namespace tarvel
