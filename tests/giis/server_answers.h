#pragma once
// A register site and a lookup proxy on loopback HTTPS that answer a lookup in every way the register
// can (a card, its own "not found") and in the ways a register that is down, changed or not itself
// can, each with the verdict the window must show. The lookup's tests and the test of the card's trip
// over the daemon's socket both go through this one table.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "giis/lookup.h"
#include "kit/http_server.h"

namespace tarvel {
namespace giis {
namespace served {

constexpr const char* kUin = "1234567890123456";
constexpr const char* kNotFound = "Could not parse response (item not found?)";

// An https address on a loopback port.
std::string httpsOn(int port);
// The site's start page with the given token field in its search form.
std::string startPage(const std::string& tokenField);
testkit::HttpReply ok(std::string body, std::vector<std::pair<std::string, std::string>> headers = {});
testkit::HttpReply status(int code, std::string body = {});
// The proxy's answer around the register's HTML.
std::string jsonCard(const std::string& html);

struct ServerAnswer {
    std::string label;
    bool viaProxy;                          // the site cannot be reached; `answer` is the proxy's
    testkit::HttpReply page;                // the site's start page
    testkit::HttpReply answer;              // the site's form answer, or the proxy's answer
    testkit::ServerCertificate certificate; // of the server the row is about
    std::string error;                      // empty: a card
    int verdict;                            // in the normal table
    std::size_t requests;                   // that server saw (0: refused before anything was sent)
    testkit::HttpReply elsewhere = {};      // what that server answers at /login
};

std::vector<ServerAnswer> serverAnswers();

struct AnsweredLookup {
    LookupResult result;
    std::size_t siteRequests = 0;
    std::size_t proxyRequests = 0;
};

// The lookup the application runs (the site first, the proxy when the site cannot be reached),
// against fresh servers that answer as the row says.
AnsweredLookup lookUp(const ServerAnswer& row);

}  // namespace served
}  // namespace giis
}  // namespace tarvel
