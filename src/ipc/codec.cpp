#include "ipc/codec.h"

#include <cstdint>
#include <utility>

#include "core/json_parse.h"
#include "core/json_read.h"
#include "ipc/card_json.h"

namespace tarvel {
namespace ipc {
namespace {

using nlohmann::json;

constexpr std::int32_t kDefaultTimeoutMs = 30000;

DecodeResult reject(std::string text) { return DecodeResult{false, std::move(text)}; }
DecodeResult accept() { return DecodeResult{true, std::string()}; }

// Numbers on the wire are clamped into the field's range instead of wrapping, so an oversized
// version or time limit can never turn into an accepted or negative value. Any other type, a
// boolean included (true is no time limit of 1 ms), raises the library's own type error.
template <typename T>
T clampedNumber(const json& v) {
    if (!v.is_number()) {
        throw json::type_error::create(302, std::string("type must be number, but is ") + v.type_name(), &v);
    }
    return jsonNumberClampedAs<T>(v).value_or(T{0});  // only NaN has no nearest value
}

template <typename T>
T numberOr(const json& obj, const char* key, T fallback) {
    const auto it = obj.find(key);
    return it == obj.end() ? fallback : clampedNumber<T>(*it);
}

// A ping's version is only reported back, never checked, so one of any type still gets its answer.
std::int32_t pingVersion(const json& obj) {
    const auto it = obj.find("v");
    return it != obj.end() && it->is_number() ? clampedNumber<std::int32_t>(*it) : kProtocolVersion;
}

std::string textOr(const json& obj, const char* key) { return obj.value(key, std::string()); }

bool parseObject(const std::string& text, json& value, DecodeResult& failure) {
    // A number too large for a double ("1e309") and nesting past the parser's bound are malformed
    // JSON too.
    std::string error;
    if (!parseJson(text, value, &error)) {
        failure = reject("malformed JSON: " + error);
        return false;
    }
    if (!value.is_object()) {
        failure = reject("frame is not a JSON object");
        return false;
    }
    return true;
}

std::string dumpCompact(const json& obj) { return obj.dump(-1, ' ', false, json::error_handler_t::strict); }

}  // namespace

std::string encodeRequest(const Request& request) {
    json obj{{"v", request.v}, {"cmd", commandName(request.cmd)}, {"req_id", request.req_id}};
    if (request.cmd == Command::scan) {
        obj["timeout_ms"] = request.timeout_ms;
        obj["auto_confirm"] = request.auto_confirm;
        obj["giis"] = request.giis;
        if (request.file) obj["file"] = *request.file;
    }
    return dumpCompact(obj);
}

std::string encodeResponse(const Response& response) {
    json obj{{"v", response.v},
             {"req_id", response.req_id},
             {"status", statusName(response.status)},
             {"daemon_state", daemonStateName(response.daemon_state)}};
    if (!response.uin.empty()) obj["uin"] = response.uin;
    if (!response.error.empty()) obj["error"] = response.error;
    if (response.has_giis) {
        obj["giis"] = lookupResultToJson(response.giis);
        obj["giis_ok"] = response.giis_ok;
    }
    if (response.has_ping_info) {
        obj["min_v"] = response.min_v;
        obj["max_v"] = response.max_v;
        obj["session_id"] = response.session_id;
        obj["pid"] = response.pid;
    }
    return dumpCompact(obj);
}

DecodeResult checkVersion(const json& message) {
    if (!message.is_object()) return accept();
    const auto it = message.find("v");
    if (it == message.end()) return accept();
    if (!it->is_number_integer()) return reject("field 'v' is not an integer");
    const std::int32_t v = clampedNumber<std::int32_t>(*it);
    if (v != kProtocolVersion) {
        return reject("protocol version mismatch: frame v=" + std::to_string(v) +
                      ", daemon v=" + std::to_string(kProtocolVersion));
    }
    return accept();
}

DecodeResult decodeRequest(const std::string& text, Request& out) {
    json obj;
    DecodeResult failure;
    if (!parseObject(text, obj, failure)) return failure;

    const auto cmdIt = obj.find("cmd");
    if (cmdIt == obj.end() || !cmdIt->is_string()) return reject("missing or non-string 'cmd'");
    const auto& cmdText = cmdIt->get_ref<const std::string&>();
    const auto cmd = parseCommand(cmdText);
    if (!cmd) return reject("unknown cmd: " + cmdText);

    // A ping must always get an answer, whatever version the caller speaks: that is how a client
    // learns the daemon's version range.
    if (*cmd != Command::ping) {
        DecodeResult version = checkVersion(obj);
        if (!version.ok) return version;
    }

    out = Request();
    out.v = *cmd == Command::ping ? pingVersion(obj) : numberOr<std::int32_t>(obj, "v", kProtocolVersion);
    out.cmd = *cmd;
    out.req_id = textOr(obj, "req_id");

    if (*cmd == Command::scan) {
        out.timeout_ms = numberOr<std::int32_t>(obj, "timeout_ms", kDefaultTimeoutMs);
        out.auto_confirm = obj.value("auto_confirm", false);
        if (out.timeout_ms <= 0) return reject("timeout_ms must be positive");
        const auto giisIt = obj.find("giis");
        if (giisIt != obj.end()) {
            if (!giisIt->is_boolean()) return reject("field 'giis' is not a boolean");
            out.giis = giisIt->get<bool>();
        }
        const auto fileIt = obj.find("file");
        if (fileIt != obj.end() && fileIt->is_string()) out.file = fileIt->get<std::string>();
    }
    return accept();
}

DecodeResult decodeResponse(const std::string& text, Response& out) {
    json obj;
    DecodeResult failure;
    if (!parseObject(text, obj, failure)) return failure;

    // A ping reply carries its own version range, so it is readable whatever its "v".
    if (!obj.contains("min_v")) {
        DecodeResult version = checkVersion(obj);
        if (!version.ok) return version;
    }
    const auto status = parseStatus(textOr(obj, "status"));
    if (!status) return reject("missing or unknown 'status'");
    const auto state = parseDaemonState(textOr(obj, "daemon_state"));
    if (!state) return reject("missing or unknown 'daemon_state'");

    out = Response();
    out.v = numberOr<std::int32_t>(obj, "v", kProtocolVersion);
    out.req_id = textOr(obj, "req_id");
    out.status = *status;
    out.daemon_state = *state;
    out.uin = textOr(obj, "uin");
    out.error = textOr(obj, "error");

    const auto giisIt = obj.find("giis");
    if (giisIt != obj.end() && giisIt->is_object()) {
        out.has_giis = true;
        out.giis_ok = obj.value("giis_ok", false);
        giis::LookupResult card;
        lookupResultFromJson(*giisIt, card);
        out.giis = std::move(card);
    }
    if (obj.contains("min_v")) {
        out.has_ping_info = true;
        out.min_v = numberOr<std::int32_t>(obj, "min_v", kProtocolVersion);
        out.max_v = numberOr<std::int32_t>(obj, "max_v", kProtocolVersion);
        out.session_id = numberOr<std::uint32_t>(obj, "session_id", 0);
        out.pid = numberOr<std::uint64_t>(obj, "pid", 0);
    }
    return accept();
}

}  // namespace ipc
}  // namespace tarvel
