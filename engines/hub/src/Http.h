#pragma once

// A blocking HTTP GET on Qt's network stack, run in the calling thread with a
// private event loop. Redirects are followed here (not by Qt) so that the
// access token goes only to the hub's own origin and never to a CDN, and an
// https -> http downgrade is refused.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace hub::detail {

struct HttpResponse {
    int status = 0;                            // 0 when no HTTP answer arrived
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;                           // non-streamed answers (capped)
    bool transportFailed = false;               // connection refused, cut, timed out, ...
    std::string transportError;
    uint64_t streamedBytes = 0;                 // bytes handed to the sink
};

struct StreamSink {
    // Called once the final (non-redirect) answer's headers are in; returning
    // true streams its body to onData instead of keeping it in memory. May throw
    // like onData.
    std::function<bool(int status, const std::map<std::string, std::string> &headers)> accept;
    // May throw: the transfer is aborted and the exception rethrown by get().
    std::function<void(const char *data, std::size_t size)> onData;
};

class Http {
public:
    Http(std::string endpoint, std::optional<std::string> token, std::chrono::milliseconds timeout);

    // GET `url`; with `rangeStart` > 0 asks for the bytes from there on.
    HttpResponse get(const std::string &url, std::optional<uint64_t> rangeStart = std::nullopt,
                     const StreamSink *sink = nullptr, std::size_t maxBody = 64 * 1024 * 1024) const;

private:
    std::string m_endpoint;
    std::optional<std::string> m_token;
    std::chrono::milliseconds m_timeout;
};

} // namespace hub::detail
