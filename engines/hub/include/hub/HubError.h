#pragma once

#include <stdexcept>
#include <string>

namespace hub {

// The one error type of the hub client. what() is a sentence a person can act
// on; it never carries the access token.
class HubError : public std::runtime_error {
public:
    enum class Kind {
        InvalidArgument,    // a repository id or revision that cannot be used
        RepositoryNotFound, // the hub does not know the repository (or it needs a token)
        RevisionNotFound,   // the repository has no such branch, tag or commit
        FileNotFound,       // a listed or named file is not there
        AccessDenied,       // the hub refuses access (gated or private)
        HttpStatus,         // any other HTTP failure; httpStatus() holds the code
        Network,            // the hub cannot be reached
        Offline,            // offline (or unreachable) and no complete local copy
        Interrupted,        // a transfer stopped early; the next attempt resumes it
        DiskFull,           // no space left for a download
        Io,                 // another local file error
        RefusedFileName,    // a listed name that would write outside the download folder
        SizeMismatch,       // a download's size differs from the listing
        ChecksumMismatch,   // a download's SHA-256 differs from the listing
        InvalidResponse,    // the hub answered something that is not a valid listing
    };

    HubError(Kind kind, const std::string &message, int httpStatus = 0);

    Kind kind() const noexcept { return m_kind; }
    int httpStatus() const noexcept { return m_httpStatus; }

private:
    Kind m_kind;
    int m_httpStatus;
};

} // namespace hub
