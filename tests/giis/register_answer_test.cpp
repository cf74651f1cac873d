#include "giis/register_answer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "giis/html_parser.h"
#include "giis_fixture.h"

namespace tarvel {
namespace giis {
namespace {

TEST(ReadRegisterAnswer, OnlyTheRegistersOwnFragmentSaysNotInRegister) {
    struct Case {
        const char* label;
        std::string answer;
        const char* error;  // empty: a card
        int verdict;
    };
    const std::string notFound = fixture("not_found.html");
    const Case cases[] = {
        {"register's not found", notFound, kNoCardError, kVerdictNotInRegister},
        {"capitalised words", "<div class=\"alert\">Не найдено изделие</div>", kNoCardError, kVerdictNotInRegister},
        {"card", fixture("card_full.html"), "", kVerdictBad},
        // A site's own page served with 200 is no answer of the register's search form.
        {"site's page not found",
         "<html><head><title>404</title></head><body><h1>Страница не найдена</h1></body></html>", kNoCardError,
         kVerdictFailed},
        {"doctype only", "<!DOCTYPE html><h1>Страница не найдена</h1>", kNoCardError, kVerdictFailed},
        {"upper-case body tag", "<BODY><p>Страница не найдена</p></BODY>", kNoCardError, kVerdictFailed},
        {"title only", "<title>Страница не найдена</title>", kNoCardError, kVerdictFailed},
        {"fragment without the words", "<div class=\"alert\">Технические работы</div>", kNoCardError, kVerdictFailed},
        {"words after a NUL byte", std::string("<div>Ошибка</div>") + std::string(1, '\0') + "не найдено",
         kNoCardError, kVerdictFailed},
        {"too large", notFound + std::string(kMaxAnswerBytes, ' '), "Response too large", kVerdictFailed},
    };
    for (const auto& c : cases) {
        const LookupResult r = readRegisterAnswer(c.answer);
        EXPECT_EQ(r.error, c.error) << c.label;
        EXPECT_EQ(r.ok, *c.error == '\0') << c.label;
        EXPECT_EQ(classifyStatus(r, 0), c.verdict) << c.label;
        EXPECT_EQ(classifyStatus(r, 1), c.verdict == kVerdictBad ? kVerdictGood : c.verdict) << c.label;
    }
}

}  // namespace
}  // namespace giis
}  // namespace tarvel
