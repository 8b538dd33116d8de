/*
 * Builds the hub's exception from a message, its kind and an HTTP status.
 */
#include "hub/HubError.h"

namespace hub {

HubError::HubError(Kind kind, const std::string &message, int httpStatus)
    : std::runtime_error(message)
    , m_kind(kind)
    , m_httpStatus(httpStatus)
{
}

} // namespace hub
