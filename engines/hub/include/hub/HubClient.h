#pragma once

// Client of a Hugging Face compatible model hub.
//
// Every call blocks its thread until done and reports failure by throwing
// hub::HubError. Call it from a worker thread: it runs a private Qt event loop
// for the network, so a QCoreApplication must exist in the process. A Client
// holds only its settings; copies are independent and may be used from
// several threads at once.
//
// Layout below the download base (each repository kind in its own folder):
//   {base}/models/{owner}/{name}/{file}            the snapshot's files, as listed
//   {base}/models/{owner}/{name}/.hub/revisions/   the listing of each fetched revision
//                                                  (what an offline call serves from)
//   {base}/models/{owner}/{name}/.hub/files/       per file: {file}.json (size, ETag,
//                                                  blob id) and {file}.incomplete, a
//                                                  partial download resumed with Range
// Files are written under a temporary name and renamed when complete and
// checked (size against the listing; SHA-256 too where the hub lists one).

#include "hub/HubError.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace hub {

enum class RepoKind { Model, Dataset, Space };

struct Repo {
    std::string id; // "owner/name"
    RepoKind kind = RepoKind::Model;
};

struct RepoFile {
    std::string path;                  // name within the repository ("rfilename")
    std::optional<uint64_t> size;      // bytes, when listed
    std::optional<std::string> sha256; // lower-case hex, for large (LFS) files
    std::optional<std::string> blobId; // the git blob id, when listed
};

struct Listing {
    std::string commit; // the commit the revision resolved to
    std::vector<RepoFile> files;

    const RepoFile *find(const std::string &path) const;
};

struct Progress {
    double fractionCompleted = 0.0; // 0 … 1 over all bytes of the request; never goes back
    uint64_t completedBytes = 0;
    uint64_t totalBytes = 0;
};
using ProgressCallback = std::function<void(const Progress &)>;

struct ClientOptions {
    // Where snapshots go; empty: defaultDownloadBase().
    std::filesystem::path downloadBase;
    // Bearer token for the hub; absent: HF_TOKEN from the environment, if set.
    std::optional<std::string> token;
    // Base URL of the hub; absent: HF_ENDPOINT, else "https://huggingface.co".
    std::optional<std::string> endpoint;
    // Never touch the network; also switched on by HF_HUB_OFFLINE=1.
    bool useOfflineMode = false;
    // A transfer that receives nothing for this long fails.
    std::chrono::milliseconds transferTimeout{30000};
};

class Client {
public:
    explicit Client(ClientOptions options = {});
    virtual ~Client();
    Client(const Client &) = default;
    Client &operator=(const Client &) = default;

    // The process-wide client with default settings.
    static const Client &shared();
    // ${XDG_CACHE_HOME:-~/.cache}/pellora-hub
    static std::filesystem::path defaultDownloadBase();

    const std::filesystem::path &downloadBase() const { return m_base; }
    const std::string &endpoint() const { return m_endpoint; }
    bool isOffline() const { return m_offline; }

    // The local folder of a repository's snapshot (it may not exist yet).
    std::filesystem::path localRepoFolder(const Repo &repo) const;

    // The repository's files at `revision` (branch, tag or commit).
    virtual Listing listFiles(const Repo &repo, const std::string &revision) const;

    // Makes the files of `repo` at `revision` whose names match any of `globs`
    // present in localRepoFolder(repo) and returns that folder. Files already
    // complete are not fetched again; an interrupted one is resumed. When the
    // hub is offline or unreachable, a complete local copy of that revision is
    // served instead.
    virtual std::filesystem::path snapshot(const Repo &repo, const std::string &revision,
                                           const std::vector<std::string> &globs,
                                           const ProgressCallback &progress = {}) const;

    // Fetches one named file of the repository into `destination` (written
    // as destination + ".incomplete", resumed from there, renamed when complete
    // and checked against the listing). An existing complete destination is kept.
    virtual void fetchFile(const Repo &repo, const std::string &revision, const std::string &path,
                           const std::filesystem::path &destination, const ProgressCallback &progress = {}) const;

private:
    std::filesystem::path m_base;
    std::optional<std::string> m_token;
    std::string m_endpoint;
    bool m_offline;
    std::chrono::milliseconds m_timeout;
};

} // namespace hub
