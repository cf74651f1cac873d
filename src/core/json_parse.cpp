/*
 * Parses JSON text into a value while bounding how deeply containers may nest. parseInto feeds the
 * library's parser events to DepthLimitedBuilder and hands back either a finished value or the
 * stored exception. parseJson reduces that exception to a message, and parseJsonOrThrow rethrows
 * it.
 */
#include "core/json_parse.h"

#include <exception>
#include <utility>
#include <vector>

namespace tarvel {

namespace {

using json = nlohmann::json;

// Builds the value from the parser's events (the library's parser itself keeps no recursion) and
// stops the parse at the first container past the depth bound, before any of it is built.
class DepthLimitedBuilder {
public:
    explicit DepthLimitedBuilder(json& root) : root_(root) {}

    bool null() { return put(nullptr); }
    bool boolean(bool v) { return put(v); }
    bool number_integer(json::number_integer_t v) { return put(v); }
    bool number_unsigned(json::number_unsigned_t v) { return put(v); }
    bool number_float(json::number_float_t v, const json::string_t& /*text*/) { return put(v); }
    bool string(json::string_t& v) { return put(std::move(v)); }
    bool binary(json::binary_t& v) { return put(json::binary(std::move(v))); }
    // One key is enough to remember: the value that follows uses it at once, before a nested
    // object can bring its own keys.
    bool key(json::string_t& k) {
        key_ = std::move(k);
        return true;
    }
    bool start_object(std::size_t /*size*/) { return open(json::object()); }
    bool start_array(std::size_t /*size*/) { return open(json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    template <class Exception>
    bool parse_error(std::size_t /*position*/, const std::string& /*token*/, const Exception& e) {
        // Copied under its concrete type, so a rethrow gives callers the library's own exception
        // class.
        failure_ = std::make_exception_ptr(e);
        return false;
    }

    std::exception_ptr failure() const { return failure_; }

private:
    // Puts the value at the root, at the end of the open array or under the pending key, and
    // returns its address. The addresses in open_ stay valid because a container gains no new
    // element while one of its children is open; a growing array moves only closed ones.
    json* place(json v) {
        if (open_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        json& parent = *open_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(v));
            return &parent.back();
        }
        json& slot = parent[key_];  // a repeated key keeps its last value, as the library's own parse
        slot = std::move(v);
        return &slot;
    }
    bool put(json v) {
        place(std::move(v));
        return true;
    }
    bool open(json container) {
        // Checked before the container is placed: with kJsonMaxDepth containers open, the next is
        // refused, and returning false stops the parser. Scalars add no depth.
        if (open_.size() >= kJsonMaxDepth) {
            failure_ = std::make_exception_ptr(json::parse_error::create(
                101, 0, "nesting deeper than " + std::to_string(kJsonMaxDepth) + " levels", nullptr));
            return false;
        }
        open_.push_back(place(std::move(container)));
        return true;
    }
    bool close() {
        open_.pop_back();
        return true;
    }

    json& root_;
    std::vector<json*> open_;  // the containers being filled, outermost first
    json::string_t key_;
    std::exception_ptr failure_;
};

// The value, or the reason there is none.
std::exception_ptr parseInto(std::string_view text, json& value, JsonTail tail) {
    // Built in a local, so a failed parse never leaves a half-filled tree in value; the caller
    // gets a discarded value instead.
    json parsed;
    DepthLimitedBuilder builder(parsed);
    const bool ok = json::sax_parse(text.data(), text.data() + text.size(), &builder, json::input_format_t::json,
                                    tail == JsonTail::Refused, /*ignore_comments=*/false);
    if (ok && !builder.failure()) {
        value = std::move(parsed);
        return nullptr;
    }
    value = json(json::value_t::discarded);
    if (builder.failure()) return builder.failure();
    // Covers a parse that stops without the builder having recorded a reason, so failure is never
    // reported as a null pointer, which means success.
    return std::make_exception_ptr(json::parse_error::create(101, 0, "syntax error", nullptr));
}

}  // namespace

bool parseJson(std::string_view text, json& value, std::string* error, JsonTail tail) {
    const std::exception_ptr failure = parseInto(text, value, tail);
    if (!failure) return true;
    if (error != nullptr) {
        // An exception_ptr gives no access to its message, so it is thrown and caught here to read
        // it.
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            *error = e.what();
        }
    }
    return false;
}

json parseJsonOrThrow(std::string_view text, JsonTail tail) {
    json value;
    if (const std::exception_ptr failure = parseInto(text, value, tail)) std::rethrow_exception(failure);
    return value;
}

}  // namespace tarvel
