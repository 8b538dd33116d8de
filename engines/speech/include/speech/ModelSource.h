#pragma once

#include "speech/Outcome.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace speech {

// A file as the model hub lists it.
struct RemoteFile {
    std::optional<uint64_t> size;      // when the hub lists it
    std::optional<std::string> sha256; // lower-case hex, when the hub lists one (large files)
};

// Where model files come from: the model hub, or a stand-in in tests. Both
// calls block their thread; the engine calls them off the main thread.
class ModelFileSource {
public:
    virtual ~ModelFileSource() = default;
    // The listing entry of `fileName` in `repository` at `revision`.
    virtual Outcome<RemoteFile> lookUp(const std::string &repository, const std::string &revision,
                                       const std::string &fileName) = 0;
    // Writes the file to `destination`: complete, or not at all.
    virtual Status download(const std::string &repository, const std::string &revision, const std::string &fileName,
                            const std::filesystem::path &destination) = 0;
};

// The SHA-256 of a file as lower-case hex.
Outcome<std::string> sha256OfFile(const std::filesystem::path &path);

// Downloads `fileName` to `destination` through `source` and checks it against
// the listing: the size and the SHA-256, each when the hub lists it. A file that
// does not match is deleted and the call fails.
Status downloadVerified(ModelFileSource &source, const std::string &repository, const std::string &revision,
                        const std::string &fileName, const std::filesystem::path &destination);

} // namespace speech
