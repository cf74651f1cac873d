/*
 * Stores a copy of each request before a caller-supplied handler makes the reply, so a test can
 * run real calling code against a script and afterwards compare what was sent with what it
 * expected.
 */
#pragma once
// An HTTP client that records every request and answers from a script, for tests where the wire does
// not matter.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http.h"

namespace tarvel::testing {

class FakeHttpClient : public platform::IHttpClient {
public:
    using Handler = std::function<platform::HttpResponse(const platform::HttpRequest&)>;

    explicit FakeHttpClient(Handler handler) : handler_(std::move(handler)) {}

    platform::HttpResponse send(const platform::HttpRequest& request) override {
        {
            // The lock covers only the recording. A handler may therefore call requests() without
            // deadlocking on this non-recursive mutex, and a slow handler does not hold up other
            // senders.
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(request);
        }
        return handler_(request);
    }

    std::vector<platform::HttpRequest> requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

    static platform::HttpResponse answer(int status, std::string body = "") {
        platform::HttpResponse r;
        r.ok = true;
        r.status = status;
        r.body = std::move(body);
        return r;
    }
    // Sets only the error text; ok and status keep the defaults of HttpResponse.
    static platform::HttpResponse noAnswer(std::string error = "HttpSendRequest failed: 12029") {
        platform::HttpResponse r;
        r.error = std::move(error);
        return r;
    }

private:
    Handler handler_;
    mutable std::mutex mutex_;
    std::vector<platform::HttpRequest> requests_;
};

}  // namespace tarvel::testing
