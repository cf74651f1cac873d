/*
 * Pins the JSON wire format of the scanner protocol: the exact text of encoded frames, the error
 * text for refused ones, and what a decoded record holds afterwards. Decoding has two ways to
 * fail, and the tests keep them apart: a DecodeResult with ok false and a message, or a
 * json::type_error that escapes to the caller. Requests and responses are written and read by
 * encodeRequest, decodeRequest and their response twins, while the card inside a response is also
 * tested alone through lookupResultToJson and lookupResultFromJson. Several tests decode
 * repeatedly into one record, which also shows that values from an earlier frame do not linger.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json_parse.h"
#include "ipc/card_json.h"
#include "kit/deep_json.h"
#include "ipc/codec.h"

namespace tarvel {
namespace ipc {
namespace {

using nlohmann::json;

// Fills the card with values that differ from the defaults, apart from the empty error, so a field
// lost on the way shows up in a comparison. The two rate fields are set as well, because the tests
// check that they do not travel in the JSON.
giis::LookupResult fullCard() {
    giis::LookupResult c;
    c.ok = true;
    c.error = "";
    c.rateLimited = true;
    c.retryAfterSec = 30;
    c.statusColor = "#1F8E42";
    c.statusText = "Продано";
    c.statusGood = true;
    c.itemName = "Кольцо «Тест»";
    c.metal = "Золото";
    c.probe = "585";
    c.mass = "2.15";
    c.metals = {{"Золото", "585"}, {"Серебро", ""}};
    c.alloy = {{"Золото", "1.26"}};
    c.sellerName = "ООО Ромашка";
    c.sellerInn = "7701234567";
    c.sellerAddress = "Москва";
    c.manufacturer = "Завод";
    c.country = "Россия";
    c.inserts = {{"Бриллиант", {{"Кол-во", "3"}, {"Вес", "0.1"}}}, {"Фианит", {}}};
    return c;
}

// Compares what the JSON carries and leaves out rateLimited and retryAfterSec, which the callers
// check themselves. A new card field needs a line here, or its loss goes unnoticed.
void expectCardsEqualExceptRate(const giis::LookupResult& a, const giis::LookupResult& b) {
    EXPECT_EQ(a.ok, b.ok);
    EXPECT_EQ(a.error, b.error);
    EXPECT_EQ(a.statusColor, b.statusColor);
    EXPECT_EQ(a.statusText, b.statusText);
    EXPECT_EQ(a.statusGood, b.statusGood);
    EXPECT_EQ(a.itemName, b.itemName);
    EXPECT_EQ(a.metal, b.metal);
    EXPECT_EQ(a.probe, b.probe);
    EXPECT_EQ(a.mass, b.mass);
    EXPECT_EQ(a.metals, b.metals);
    EXPECT_EQ(a.alloy, b.alloy);
    EXPECT_EQ(a.sellerName, b.sellerName);
    EXPECT_EQ(a.sellerInn, b.sellerInn);
    EXPECT_EQ(a.sellerAddress, b.sellerAddress);
    EXPECT_EQ(a.manufacturer, b.manufacturer);
    EXPECT_EQ(a.country, b.country);
    // Stops this helper before the loop could index past the shorter list; the calling test itself
    // goes on.
    ASSERT_EQ(a.inserts.size(), b.inserts.size());
    for (std::size_t i = 0; i < a.inserts.size(); ++i) {
        EXPECT_EQ(a.inserts[i].title, b.inserts[i].title);
        EXPECT_EQ(a.inserts[i].props, b.inserts[i].props);
    }
}

TEST(IpcCodec, ExactRequestEncodings) {
    // Keys come out in alphabetical order because nlohmann's default object is a sorted map, which
    // is what makes comparing the whole text possible.
    EXPECT_EQ(encodeRequest(Request()), R"({"cmd":"ping","req_id":"","v":1})");

    Request scan;
    scan.cmd = Command::scan;
    scan.timeout_ms = 5000;
    scan.auto_confirm = true;
    scan.giis = false;
    scan.req_id = "r1";
    scan.file = "/видео.avi";
    EXPECT_EQ(encodeRequest(scan),
              R"({"auto_confirm":true,"cmd":"scan","file":"/видео.avi","giis":false,"req_id":"r1","timeout_ms":5000,"v":1})");
    // A file that is set but empty is still written, so the encoder looks at whether the optional
    // holds a value, not at its length.
    scan.file = std::string();
    EXPECT_NE(encodeRequest(scan).find(R"("file":"")"), std::string::npos);

    // Scan fields belong to scans only, whatever the record holds.
    Request cancel = scan;
    cancel.cmd = Command::cancel;
    EXPECT_EQ(encodeRequest(cancel), R"({"cmd":"cancel","req_id":"r1","v":1})");
    // A number that is no command is encoded as a ping, and the scan fields still held by the
    // record stay out of the frame.
    cancel.cmd = static_cast<Command>(17);
    EXPECT_EQ(encodeRequest(cancel), R"({"cmd":"ping","req_id":"r1","v":1})");
}

TEST(IpcCodec, ExactResponseEncodings) {
    Response ping;
    ping.status = Status::ok;
    ping.daemon_state = DaemonState::ready;
    // This flag brings min_v, max_v, pid and session_id into the frame; the plain response below
    // has none of them.
    ping.has_ping_info = true;
    ping.session_id = 3;
    ping.pid = 1234;
    EXPECT_EQ(encodeResponse(ping),
              R"({"daemon_state":"ready","max_v":1,"min_v":1,"pid":1234,"req_id":"","session_id":3,"status":"ok","v":1})");

    Response plain;
    // Empty uin and error are left out of the frame, while an empty req_id is still written.
    EXPECT_EQ(encodeResponse(plain), R"({"daemon_state":"starting","req_id":"","status":"error","v":1})");

    Response card;
    card.status = Status::ok;
    card.daemon_state = DaemonState::ready;
    card.uin = "0104650000000017";
    // The flag writes both the giis object and giis_ok. Inside the card empty values are kept,
    // unlike the empty error of the response itself.
    card.has_giis = true;
    EXPECT_EQ(encodeResponse(card),
              R"({"daemon_state":"ready","giis":{"alloy":[],"country":"","error":"","inserts":[],"item_name":"",)"
              R"("manufacturer":"","mass":"","metal":"","metals":[],"ok":false,"probe":"","seller_address":"",)"
              R"("seller_inn":"","seller_name":"","status_color":"","status_good":false,"status_text":""},)"
              R"("giis_ok":false,"req_id":"","status":"ok","uin":"0104650000000017","v":1})");
}

TEST(IpcCodec, NonAsciiIsWrittenAsUtf8AndInvalidUtf8Throws) {
    Response r;
    r.has_giis = true;
    r.giis.statusText = "Продано";
    const std::string text = encodeResponse(r);
    EXPECT_NE(text.find("\"status_text\":\"Продано\""), std::string::npos);
    EXPECT_EQ(text.find("\\u"), std::string::npos);

    // 0xC3 starts a two-byte UTF-8 sequence and its second byte is absent, so the library refuses
    // to serialise the string. Callers of encodeResponse must expect this exception when text
    // comes from outside.
    r.giis.statusText = "\xC3";
    EXPECT_THROW(encodeResponse(r), json::type_error);
}

// One row of the rejection tables, used for requests and responses alike.
struct Rejection {
    const char* text;
    const char* error;  // exact text, or a prefix when it ends with ": "
};

TEST(IpcCodec, RequestRejections) {
    // 4294967297 is 2^32 + 1 and would become a valid version 1 if it were cut to 32 bits; the
    // expected message shows it held at 2147483647 instead. Likewise -1e30 must be seen as
    // negative before any conversion to int. A version of 1.0 is refused although its value is
    // whole, because the JSON type decides.
    const Rejection table[] = {
        {R"({"cmd":"scan","v":7})", "protocol version mismatch: frame v=7, daemon v=1"},
        {R"({"cmd":"cancel","v":-2})", "protocol version mismatch: frame v=-2, daemon v=1"},
        {R"({"cmd":"scan","v":4294967297})", "protocol version mismatch: frame v=2147483647, daemon v=1"},
        {R"({"cmd":"scan","v":1.0})", "field 'v' is not an integer"},
        {R"({"cmd":"scan","v":"1"})", "field 'v' is not an integer"},
        {R"({"cmd":"scan","timeout_ms":0})", "timeout_ms must be positive"},
        {R"({"cmd":"scan","timeout_ms":-5})", "timeout_ms must be positive"},
        {R"({"cmd":"scan","timeout_ms":-1e30})", "timeout_ms must be positive"},
        {R"({"cmd":"scan","giis":null})", "field 'giis' is not a boolean"},
        {R"({"cmd":"scan","giis":1})", "field 'giis' is not a boolean"},
        {"[1,2]", "frame is not a JSON object"},
        {"\"scan\"", "frame is not a JSON object"},
        {"5", "frame is not a JSON object"},
        {"", "malformed JSON: "},
        {R"({"cmd":"ping"} {})", "malformed JSON: "},
        {R"({"cmd":"ping"} // note)", "malformed JSON: "},
        // Found by the fuzzer: a number beyond a double escaped as the library's out-of-range error.
        {"1e309", "malformed JSON: "},
        {R"({"cmd":"ping","v":1e400})", "malformed JSON: "},
        {R"({"cmd":3})", "missing or non-string 'cmd'"},
        {"{}", "missing or non-string 'cmd'"},
        {R"({"cmd":"jump"})", "unknown cmd: jump"},
        {R"({"cmd":"Scan"})", "unknown cmd: Scan"},
    };
    // The third text is the boundary case: the outer object adds one level to kJsonMaxDepth
    // arrays, so it is one level too deep. RequestAcceptance holds the matching text with one
    // array fewer, which passes.
    const std::string deep[] = {testkit::nestedArrays(100000), testkit::nestedObjects(60000),
                                R"({"cmd":"ping","x":)" + testkit::nestedArrays(kJsonMaxDepth) + "}"};
    for (const std::string& text : deep) {
        Request out;
        DecodeResult r;
        // The assignment sits inside the macro so that an escaping exception ends the test here
        // and r is not judged without a result.
        ASSERT_NO_THROW(r = decodeRequest(text, out)) << text.size();
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error.rfind("malformed JSON: ", 0), 0u) << r.error;
        EXPECT_NE(r.error.find("nesting deeper than 64 levels"), std::string::npos) << r.error;
        Response response;
        ASSERT_NO_THROW(r = decodeResponse(text, response)) << text.size();
        EXPECT_EQ(r.error.rfind("malformed JSON: ", 0), 0u) << r.error;
    }
    for (const auto& row : table) {
        Request out;
        DecodeResult r;
        ASSERT_NO_THROW(r = decodeRequest(row.text, out)) << row.text;
        EXPECT_FALSE(r.ok) << row.text;
        const std::string expected = row.error;
        // The size check comes first because size() - 2 would wrap around for a shorter string and
        // compare would throw out_of_range.
        if (expected.size() >= 2 && expected.compare(expected.size() - 2, 2, ": ") == 0) {
            EXPECT_EQ(r.error.compare(0, expected.size(), expected), 0) << row.text << " -> " << r.error;
            // The prefix alone is not enough; some parser text must come after it.
            EXPECT_GT(r.error.size(), expected.size()) << "the parser's message follows";
        } else {
            EXPECT_EQ(r.error, expected) << row.text;
        }
    }
}

// A false result says nothing about the state of out: a version mismatch leaves the old record,
// while a bad timeout leaves a partly filled new one. Callers should not read out after a failure
// as if it were either.
TEST(IpcCodec, EarlyRejectionLeavesOutAlone) {
    Request out;
    out.req_id = "keep";
    EXPECT_FALSE(decodeRequest(R"({"cmd":"scan","v":2,"req_id":"x"})", out).ok);
    EXPECT_EQ(out.req_id, "keep");
    EXPECT_FALSE(decodeRequest(R"({"cmd":"scan","timeout_ms":0,"req_id":"x"})", out).ok);
    EXPECT_EQ(out.req_id, "x");  // the scan checks run after the record was reset and partly set
}

TEST(IpcCodec, RequestAcceptance) {
    Request out;
    // A ping passes with a foreign version and reports it in v, while a scan with the same v of 7
    // is refused in RequestRejections.
    ASSERT_TRUE(decodeRequest(R"({"cmd":"ping","v":7})", out).ok);
    EXPECT_EQ(out.v, 7);

    // The record still holds v = 7 from the ping above, so reading 1 here proves that decoding
    // resets it before filling it.
    ASSERT_TRUE(decodeRequest(R"({"cmd":"scan"})", out).ok);
    EXPECT_EQ(out.cmd, Command::scan);
    EXPECT_EQ(out.v, 1);
    EXPECT_EQ(out.timeout_ms, 30000);
    EXPECT_FALSE(out.auto_confirm);
    EXPECT_TRUE(out.giis);
    EXPECT_TRUE(out.req_id.empty());
    EXPECT_FALSE(out.file.has_value());

    // A file that is no string is dropped without an error, and a fractional timeout loses its
    // fraction, so 1500.9 becomes 1500. Compare giis, where a wrong type is refused.
    ASSERT_TRUE(decodeRequest(R"({"cmd":"scan","file":5,"timeout_ms":1500.9,"auto_confirm":true})", out).ok);
    EXPECT_FALSE(out.file.has_value());
    EXPECT_EQ(out.timeout_ms, 1500);
    EXPECT_TRUE(out.auto_confirm);

    // A ping is answered whatever its version, of any type.
    for (const char* text : {R"({"cmd":"ping","v":"1"})", R"({"cmd":"ping","v":true})", R"({"cmd":"ping","v":null})",
                             R"({"cmd":"ping","v":[2]})", R"({"cmd":"ping","v":{"major":1}})"}) {
        ASSERT_TRUE(decodeRequest(text, out).ok) << text;
        EXPECT_EQ(out.cmd, Command::ping) << text;
        // A version that is no integer cannot be reported, so v holds the daemon's own version
        // instead.
        EXPECT_EQ(out.v, kProtocolVersion) << text;
    }

    // Nested just at the parser's bound is a request like any other.
    ASSERT_TRUE(decodeRequest(R"({"cmd":"ping","x":)" + testkit::nestedArrays(kJsonMaxDepth - 1) + "}", out).ok);

    // A cancel does not look at scan fields of any type.
    ASSERT_TRUE(decodeRequest(R"({"cmd":"cancel","timeout_ms":0,"giis":null,"auto_confirm":"x","req_id":"r"})", out).ok);
    EXPECT_EQ(out.cmd, Command::cancel);
    EXPECT_EQ(out.req_id, "r");
    // The 0 in the frame was not read; for a scan it would have been refused.
    EXPECT_EQ(out.timeout_ms, 30000);
}

// These frames are valid JSON objects with a value of the wrong type, and they raise an exception
// instead of giving ok = false. Whoever calls the decoders has to handle both, or one such frame
// ends the caller's work.
TEST(IpcCodec, WronglyTypedValuesRaiseTheLibraryError) {
    Request req;
    Response resp;
    EXPECT_THROW(decodeRequest(R"({"cmd":"scan","auto_confirm":"true"})", req), json::type_error);
    EXPECT_THROW(decodeRequest(R"({"cmd":"scan","req_id":7})", req), json::type_error);
    // A boolean is no number: "timeout_ms": true is no time limit of 1 ms.
    EXPECT_THROW(decodeRequest(R"({"cmd":"scan","timeout_ms":true})", req), json::type_error);
    // nlohmann's get<int>() turns false into 0, which would end as "timeout_ms must be positive"
    // and not as the type error wanted here.
    EXPECT_THROW(decodeRequest(R"({"cmd":"scan","timeout_ms":false})", req), json::type_error);
    EXPECT_THROW(decodeResponse(R"({"status":"ok","daemon_state":"ready","min_v":true})", resp), json::type_error);
    EXPECT_THROW(decodeResponse(R"({"status":5,"daemon_state":"ready"})", resp), json::type_error);
    EXPECT_THROW(decodeResponse(R"({"status":"ok","daemon_state":"ready","min_v":1,"pid":true})", resp),
                 json::type_error);
    EXPECT_THROW(decodeResponse(R"({"status":"ok","daemon_state":"ready","giis":{"ok":"yes"}})", resp),
                 json::type_error);
}

// The rows also fix the order of the checks: with v 2 and a nonsense daemon_state, the version is
// what gets reported. "error" is a valid status but no daemon state, so the two name sets must not
// be mixed.
TEST(IpcCodec, ResponseRejections) {
    const Rejection table[] = {
        {R"({"status":"ok"})", "missing or unknown 'daemon_state'"},
        {R"({"daemon_state":"ready"})", "missing or unknown 'status'"},
        {R"({"status":"fine","daemon_state":"ready"})", "missing or unknown 'status'"},
        {R"({"status":"ok","daemon_state":"error"})", "missing or unknown 'daemon_state'"},
        {R"({"v":2,"daemon_state":"nonsense"})", "protocol version mismatch: frame v=2, daemon v=1"},
        {R"({"v":true,"status":"ok","daemon_state":"ready"})", "field 'v' is not an integer"},
        {"[]", "frame is not a JSON object"},
        {R"({"status":"ok","daemon_state":"ready","pid":-1e309})", "malformed JSON: "},
    };
    for (const auto& row : table) {
        Response out;
        DecodeResult r;
        ASSERT_NO_THROW(r = decodeResponse(row.text, out)) << row.text;
        EXPECT_FALSE(r.ok) << row.text;
        const std::string expected = row.error;
        if (expected.size() >= 2 && expected.compare(expected.size() - 2, 2, ": ") == 0) {
            EXPECT_EQ(r.error.compare(0, expected.size(), expected), 0) << row.text << " -> " << r.error;
        } else {
            EXPECT_EQ(r.error, expected) << row.text;
        }
    }
}

TEST(IpcCodec, ResponseDefaultsAndPingInfo) {
    Response out;
    // Version 9 is accepted here because the frame carries min_v, the mark of a ping reply; in
    // ResponseRejections, v 2 without it is a mismatch. The ping fields that are absent take their
    // defaults.
    ASSERT_TRUE(decodeResponse(R"({"v":9,"min_v":1,"status":"ok","daemon_state":"warming"})", out).ok);
    EXPECT_TRUE(out.has_ping_info);
    EXPECT_EQ(out.v, 9);
    EXPECT_EQ(out.max_v, 1);
    EXPECT_EQ(out.session_id, 0u);
    EXPECT_EQ(out.pid, 0u);
    EXPECT_EQ(out.daemon_state, DaemonState::warming);

    // A null card counts as no card, and giis_ok is then ignored even though the frame says true.
    // The ping info from the previous frame must be gone too.
    ASSERT_TRUE(decodeResponse(R"({"status":"ok","daemon_state":"ready","giis":null,"giis_ok":true})", out).ok);
    EXPECT_FALSE(out.has_giis);
    EXPECT_FALSE(out.giis_ok);
    EXPECT_FALSE(out.has_ping_info);
}

TEST(IpcCodec, RoundTrips) {
    Request scan;
    scan.cmd = Command::scan;
    // The scan values differ from the defaults (30000, false, true), so a field that is not
    // carried cannot pass by luck.
    scan.timeout_ms = 12345;
    scan.auto_confirm = true;
    scan.giis = false;
    scan.req_id = "abc";
    scan.file = "/tmp/clip.avi";
    Request back;
    ASSERT_TRUE(decodeRequest(encodeRequest(scan), back).ok);
    EXPECT_EQ(back.cmd, scan.cmd);
    EXPECT_EQ(back.timeout_ms, scan.timeout_ms);
    EXPECT_EQ(back.auto_confirm, scan.auto_confirm);
    EXPECT_EQ(back.giis, scan.giis);
    EXPECT_EQ(back.req_id, scan.req_id);
    EXPECT_EQ(back.file, scan.file);

    Response reply;
    reply.req_id = "abc";
    reply.status = Status::giis_partial;
    reply.daemon_state = DaemonState::scanning;
    reply.uin = "0104650000000017";
    reply.error = "partial";
    reply.has_giis = true;
    reply.giis_ok = true;
    reply.giis = fullCard();
    reply.has_ping_info = true;
    // 4000000000 does not fit a signed 32-bit integer, whose limit is 2147483647, and the pid of
    // 2^40 needs more than 32 bits. A narrower type on either side would change them.
    reply.session_id = 4000000000u;
    reply.pid = 1ull << 40;
    Response got;
    ASSERT_TRUE(decodeResponse(encodeResponse(reply), got).ok);
    EXPECT_EQ(got.req_id, reply.req_id);
    EXPECT_EQ(got.status, reply.status);
    EXPECT_EQ(got.daemon_state, reply.daemon_state);
    EXPECT_EQ(got.uin, reply.uin);
    EXPECT_EQ(got.error, reply.error);
    EXPECT_TRUE(got.has_giis);
    EXPECT_TRUE(got.giis_ok);
    EXPECT_EQ(got.session_id, reply.session_id);
    EXPECT_EQ(got.pid, reply.pid);
    expectCardsEqualExceptRate(got.giis, reply.giis);
    EXPECT_FALSE(got.giis.rateLimited);  // not carried
    EXPECT_EQ(got.giis.retryAfterSec, 0);
}

TEST(IpcCardJson, DefaultCardHasAllKeys) {
    const json j = lookupResultToJson(giis::LookupResult());
    // fullCard sets nineteen fields; the two rate fields are not written, which leaves 17 keys.
    EXPECT_EQ(j.size(), 17u);
    EXPECT_EQ(j.at("ok"), false);
    EXPECT_EQ(j.at("status_good"), false);
    EXPECT_EQ(j.at("metals"), json::array());
    EXPECT_EQ(j.at("inserts"), json::array());
    EXPECT_EQ(j.at("country"), "");

    giis::LookupResult card = fullCard();
    // An empty object clears a filled card back to defaults, so absent keys do not mean "keep the
    // old value". The rate fields are the exception, and a caller reusing a card must reset them
    // itself.
    lookupResultFromJson(json::object(), card);
    expectCardsEqualExceptRate(card, giis::LookupResult());
    EXPECT_TRUE(card.rateLimited);  // left as it was
    EXPECT_EQ(card.retryAfterSec, 30);
}

TEST(IpcCardJson, ListsAreLenientOnlyWhereAllowed) {
    giis::LookupResult card;
    // Props that are absent, null or an object give an empty list. In the list of D the number 1
    // is skipped, and the label without a value is kept with an empty one.
    lookupResultFromJson(json::parse(R"({"inserts":[{"name":"A"},{"name":"B","props":null},
        {"name":"C","props":{"label":"x"}},{"name":"D","props":[1,{"label":"a"}]}]})"),
                         card);
    ASSERT_EQ(card.inserts.size(), 4u);
    EXPECT_TRUE(card.inserts[0].props.empty());
    EXPECT_TRUE(card.inserts[1].props.empty());
    EXPECT_TRUE(card.inserts[2].props.empty());
    ASSERT_EQ(card.inserts[3].props.size(), 1u);
    EXPECT_EQ(card.inserts[3].props[0].first, "a");
    EXPECT_EQ(card.inserts[3].props[0].second, "");

    lookupResultFromJson(json::parse(R"({"metals":[{"name":"X"}]})"), card);
    ASSERT_EQ(card.metals.size(), 1u);
    EXPECT_EQ(card.metals[0].first, "X");
    EXPECT_EQ(card.metals[0].second, "");

    // Leniency ends outside props: a bare string among the metals throws, while a bare number
    // among props is skipped. An absent value reads as empty, but one that is present must be a
    // string, so a mass of 1.5 throws.
    const char* throwing[] = {
        R"({"metals":["X"]})",
        R"({"alloy":[{"name":"X","pure_mass_grams":1.5}]})",
        R"({"inserts":{"name":"X"}})",
        R"({"metals":"X"})",
        R"({"status_good":1})",
        R"({"inserts":[{"name":"A","props":[{"label":3}]}]})",
    };
    for (const char* text : throwing) {
        giis::LookupResult c;
        EXPECT_THROW(lookupResultFromJson(json::parse(text), c), json::type_error) << text;
    }
    giis::LookupResult c;
    // Even an empty array is refused, whereas an empty object is a valid card of defaults.
    EXPECT_THROW(lookupResultFromJson(json::array(), c), json::type_error);
}

}  // namespace
}  // namespace ipc
}  // namespace tarvel
