/*
 * Names the service's own errors and builds PelloraFailure values. The service kind keeps the enum
 * and gets its text from toString; the other kinds keep the description they were given.
 */
#include "PelloraError.h"

QString toString(PelloraError error)
{
    switch (error) {
    case PelloraError::notConnected:
        return QStringLiteral("notConnected");
    case PelloraError::unauthorized:
        return QStringLiteral("unauthorized");
    case PelloraError::serverError:
        return QStringLiteral("serverError");
    case PelloraError::invalidResponse:
        return QStringLiteral("invalidResponse");
    }
    // Reached only for a value outside the four enumerators.
    return QStringLiteral("invalidResponse");
}

PelloraFailure::PelloraFailure(PelloraError error)
    : m_kind(Kind::service)
    , m_error(error)
{
}

PelloraFailure::PelloraFailure(Kind kind, QString description, QNetworkReply::NetworkError code)
    : m_kind(kind)
    , m_networkError(code)
    , m_description(std::move(description))
{
}

PelloraFailure PelloraFailure::transfer(QNetworkReply::NetworkError code, QString description)
{
    return PelloraFailure(Kind::transfer, std::move(description), code);
}

PelloraFailure PelloraFailure::encoding(QString description)
{
    return PelloraFailure(Kind::encoding, std::move(description));
}

PelloraFailure PelloraFailure::decoding(QString description)
{
    return PelloraFailure(Kind::decoding, std::move(description));
}

PelloraFailure PelloraFailure::keyring(QString description)
{
    return PelloraFailure(Kind::keyring, std::move(description));
}

std::optional<PelloraError> PelloraFailure::error() const
{
    // Transfer, encoding, decoding and keyring failures have no service error.
    if (m_kind != Kind::service)
        return std::nullopt;
    return m_error;
}

QString PelloraFailure::description() const
{
    // Service failures have no stored description; their text is the case name.
    if (m_kind == Kind::service)
        return toString(m_error);
    return m_description;
}
