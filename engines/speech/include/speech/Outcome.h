#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace speech {

// What went wrong, in words a person can act on.
struct Error {
    std::string message;
};

// A value or an Error. The engine's calls never throw across this boundary.
template <typename T>
class Outcome {
public:
    Outcome(T value)
        : m_state(std::move(value))
    {
    }
    Outcome(Error error)
        : m_state(std::move(error))
    {
    }

    bool ok() const { return std::holds_alternative<T>(m_state); }
    explicit operator bool() const { return ok(); }

    T &value() & { return std::get<T>(m_state); }
    const T &value() const & { return std::get<T>(m_state); }
    T &&value() && { return std::get<T>(std::move(m_state)); }
    const Error &error() const { return std::get<Error>(m_state); }

private:
    std::variant<T, Error> m_state;
};

// For calls whose only result is success or an error.
struct Done {
};
using Status = Outcome<Done>;

inline Error makeError(std::string message)
{
    return Error{std::move(message)};
}

} // namespace speech
