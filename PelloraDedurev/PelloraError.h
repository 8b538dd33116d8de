#pragma once

#include <QNetworkReply>
#include <QString>

#include <optional>
#include <utility>
#include <variant>

// The account service's own failures. Printed, a value shows its case name.
enum class PelloraError {
    notConnected,    // capture or delete without an API key
    unauthorized,    // the "me" request got a status other than 200
    serverError,     // capture or delete got a status other than 200
    invalidResponse, // the reply was not an HTTP reply
};

QString toString(PelloraError error);

// Everything a call to the account service can fail with: one of its own
// errors, or a failure it passes on from the transfer or from JSON.
//
// Compare with a PelloraError to tell the service's cases apart:
//     if (failure == PelloraError::notConnected) ...
// No description ever holds the API key.
class PelloraFailure {
public:
    enum class Kind {
        service,  // a PelloraError
        transfer, // no reply: refused, reset, time-out, TLS failure, cancelled
        encoding, // the request could not be formed
        decoding, // a status-200 body that is not the expected JSON object
        keyring,  // a confirmed key that the keyring would not store
    };

    PelloraFailure(PelloraError error); // NOLINT: a PelloraError is a failure
    static PelloraFailure transfer(QNetworkReply::NetworkError code, QString description);
    static PelloraFailure encoding(QString description);
    static PelloraFailure decoding(QString description);
    static PelloraFailure keyring(QString description);

    Kind kind() const { return m_kind; }
    // The service's own error; absent for the other kinds.
    std::optional<PelloraError> error() const;
    // For transfer failures, the network layer's code; NoError otherwise.
    QNetworkReply::NetworkError networkError() const { return m_networkError; }
    // The default textual form: the case name for the service's own errors,
    // else a sentence saying what failed.
    QString description() const;

    friend bool operator==(const PelloraFailure &failure, PelloraError error)
    {
        return failure.m_kind == Kind::service && failure.m_error == error;
    }

private:
    PelloraFailure(Kind kind, QString description, QNetworkReply::NetworkError code = QNetworkReply::NoError);

    Kind m_kind;
    PelloraError m_error = PelloraError::invalidResponse;
    QNetworkReply::NetworkError m_networkError = QNetworkReply::NoError;
    QString m_description;
};

// The outcome of a call to the account service: a value or a failure.
// PelloraResult<void> carries no value.
template <typename T>
class PelloraResult {
public:
    PelloraResult(T value) // NOLINT: implicit, so a coroutine can co_return a value
        : m_outcome(std::in_place_index<0>, std::move(value))
    {
    }
    PelloraResult(PelloraFailure failure) // NOLINT
        : m_outcome(std::in_place_index<1>, std::move(failure))
    {
    }
    PelloraResult(PelloraError error) // NOLINT
        : PelloraResult(PelloraFailure(error))
    {
    }

    bool ok() const { return m_outcome.index() == 0; }
    explicit operator bool() const { return ok(); }
    const T &value() const & { return std::get<0>(m_outcome); }
    T &&value() && { return std::get<0>(std::move(m_outcome)); }
    const PelloraFailure &failure() const { return std::get<1>(m_outcome); }

private:
    std::variant<T, PelloraFailure> m_outcome;
};

template <>
class PelloraResult<void> {
public:
    PelloraResult() = default;
    PelloraResult(PelloraFailure failure) // NOLINT
        : m_failure(std::move(failure))
    {
    }
    PelloraResult(PelloraError error) // NOLINT
        : m_failure(PelloraFailure(error))
    {
    }

    bool ok() const { return !m_failure.has_value(); }
    explicit operator bool() const { return ok(); }
    const PelloraFailure &failure() const { return *m_failure; }

private:
    std::optional<PelloraFailure> m_failure;
};
