#pragma once

#include <optional>
#include <string>
#include <utility>

namespace platform {

// The outcome of one request to the X server: a value, or a message a person
// can act on ("cannot open X display ':9'"). Never both.
template <typename T>
class XResult {
public:
    static XResult success(T value) { return XResult(std::move(value), {}); }
    static XResult failure(std::string message) { return XResult(std::nullopt, std::move(message)); }

    bool ok() const { return m_value.has_value(); }
    const T &value() const { return *m_value; }
    const std::string &error() const { return m_error; }

private:
    XResult(std::optional<T> value, std::string error)
        : m_value(std::move(value)), m_error(std::move(error)) {}
    std::optional<T> m_value;
    std::string m_error;
};

// The outcome of a request that returns nothing: empty error means done.
struct XStatus {
    std::string error;
    // Refused because someone else holds what was asked for (another
    // client's grab of the same key combination, say).
    bool taken = false;
    bool ok() const { return error.empty(); }
};

} // namespace platform
