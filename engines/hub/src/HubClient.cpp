/*
 * Implements the hub client on top of Http and the LocalStore helpers. listFiles fetches and
 * validates a revision's JSON file list. snapshot and fetchFile pick the files to download and
 * hand each one to transfer, which writes an .incomplete file, resumes it with Range, checks its
 * size and SHA-256, and returns the ETag. snapshot then renames each file into place and writes a
 * per-file record, and at the end a revision record, which completeLocalCopy reads when offline.
 * Within one call, one Tracker turns byte counts into progress that never goes back.
 */
#include "hub/HubClient.h"

#include "Http.h"
#include "LocalStore.h"
#include "hub/Glob.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace hub {

using namespace detail;
namespace fs = std::filesystem;

// Linear search by exact path. The returned pointer points into files and stays valid while the
// listing is not changed.
const RepoFile *Listing::find(const std::string &path) const
{
    for (const auto &f : files)
        if (f.path == path)
            return &f;
    return nullptr;
}

namespace {

// A transfer cut after making progress is restarted at most twice within one call; a cut with no
// progress fails on the first attempt.
constexpr int kAttemptsPerFile = 3; // a cut transfer that made progress is resumed at once, twice

// An unset or empty variable counts as absent, so an empty HF_TOKEN behaves like no token at all.
std::optional<std::string> env(const char *name)
{
    const char *v = std::getenv(name);
    if (!v || !*v)
        return std::nullopt;
    return std::string(v);
}

// Case-insensitive: 1, on, yes and true switch the flag on; anything else, including 0 and false,
// leaves it off.
bool envTruthy(const char *name)
{
    auto v = env(name);
    if (!v)
        return false;
    std::string s = *v;
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s == "1" || s == "on" || s == "yes" || s == "true";
}

// Names the folder and API path segment for each kind; Model takes the default branch.
const char *kindPath(RepoKind kind)
{
    switch (kind) {
    case RepoKind::Dataset: return "datasets";
    case RepoKind::Space: return "spaces";
    default: return "models";
    }
}

// Resolve URLs carry no prefix for models and "datasets/" or "spaces/" for the other kinds, unlike
// the /api/ path, which always names the kind.
std::string resolvePrefix(RepoKind kind)
{
    return kind == RepoKind::Model ? std::string() : std::string(kindPath(kind)) + "/";
}

// Http stores header names in lower case, so callers pass lower-case names; a missing header reads
// as an empty string.
std::string header(const HttpResponse &r, const char *name)
{
    const auto it = r.headers.find(name);
    return it == r.headers.end() ? std::string() : it->second;
}

// Progress over all bytes of one request; reported values never go back.
class Tracker {
public:
    // Keeps a reference to the callback, so a Tracker must not outlive it; here each lives on the
    // stack of the call that received the callback.
    explicit Tracker(const ProgressCallback &cb)
        : m_cb(cb)
    {
    }
    void setTotal(uint64_t total) { m_total = total; }
    void addDone(uint64_t bytes) { m_done += bytes; }
    void setCurrent(uint64_t bytes) { m_current = bytes; }
    // Moves the current file's bytes into the done count. transfer calls setCurrent(got) first, so
    // a checked file adds its real size even when none was listed.
    void fileFinished()
    {
        m_done += m_current;
        m_current = 0;
    }
    // Example: total 1000, done 400, current 100 gives 0.5. A following 0.5005 is skipped because
    // the rise is under 0.001. A lower value, such as after a server restarts a file from byte 0,
    // is never sent. Reaching 1 is held at 0.9999 until finish().
    void report()
    {
        if (!m_cb)
            return;
        const uint64_t done = m_done + m_current;
        double f = m_total > 0 ? std::min(1.0, static_cast<double>(done) / static_cast<double>(m_total)) : 0.0;
        if (f >= 1.0)
            f = 0.9999; // exactly 1 only once everything is in place
        if (m_last >= 0.0 && f - m_last < 0.001)
            return;
        m_last = std::max(m_last, f);
        m_cb(Progress{m_last, done, m_total});
    }
    // Sends 1.0 with completed equal to total once per tracker, even when no byte moved.
    void finish()
    {
        if (m_cb && m_last < 1.0) {
            m_last = 1.0;
            m_cb(Progress{1.0, m_total, m_total});
        }
    }

private:
    const ProgressCallback &m_cb;
    uint64_t m_total = 0, m_done = 0, m_current = 0;
    // -1 means nothing has been reported yet, so the first report always goes out.
    double m_last = -1.0;
};

// Prefers the hub's x-error-code header over the status, and the order of the checks matters. A
// 403 is AccessDenied even without a code, and a 401 is RepositoryNotFound. A bare 404 is
// FileNotFound when a file was asked for, but RepositoryNotFound for a file list.
HubError statusError(const HttpResponse &r, const std::string &endpoint, const std::string &repoId,
                     const std::string &revision, const std::optional<std::string> &file)
{
    const std::string code = header(r, "x-error-code");
    const std::string what = file ? fmt::format("\"{}\" of \"{}\"", *file, repoId) : fmt::format("the file list of \"{}\"", repoId);
    if (code == "RevisionNotFound")
        return HubError(HubError::Kind::RevisionNotFound,
                        fmt::format("The revision \"{}\" of \"{}\" was not found on {}.", revision, repoId, endpoint), r.status);
    if (code == "EntryNotFound" || (file && r.status == 404 && code.empty()))
        return HubError(HubError::Kind::FileNotFound,
                        fmt::format("The file \"{}\" is not in \"{}\" at revision \"{}\".", file.value_or("?"), repoId, revision),
                        r.status);
    if (code == "GatedRepo" || r.status == 403)
        return HubError(HubError::Kind::AccessDenied,
                        fmt::format("The model hub refused access to {} (HTTP {}): the repository is gated or private; "
                                    "accept its terms and set an access token (HF_TOKEN).",
                                    what, r.status),
                        r.status);
    if (code == "RepoNotFound" || r.status == 401)
        return HubError(HubError::Kind::RepositoryNotFound,
                        fmt::format("The repository \"{}\" was not found on {} (or it is private and needs an access token).",
                                    repoId, endpoint),
                        r.status);
    if (r.status == 404)
        return HubError(HubError::Kind::RepositoryNotFound,
                        fmt::format("The repository \"{}\" or its revision \"{}\" was not found on {}.", repoId, revision, endpoint),
                        r.status);
    return HubError(HubError::Kind::HttpStatus, fmt::format("The model hub answered HTTP {} for {}.", r.status, what), r.status);
}

// These are the errors after which a local copy may be served: no connection, 5xx server errors
// and 429 rate limiting. Other 4xx answers mean the hub did answer and stay errors.
bool isUnreachable(const HubError &e)
{
    return e.kind() == HubError::Kind::Network
        || (e.kind() == HubError::Kind::HttpStatus && (e.httpStatus() >= 500 || e.httpStatus() == 429));
}

std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// One download: its URL, the .incomplete path it grows in, a name for messages, and the listed
// size and SHA-256; an unset size or hash skips that check.
struct FileJob {
    std::string url;
    fs::path temp;
    std::string name; // for messages
    std::optional<uint64_t> size;
    std::optional<std::string> sha256;
};

// Downloads `job.url` into job.temp, resuming what is there, and checks the
// result. Returns the answer's ETag (may be empty).
std::string transfer(const Http &http, const FileJob &job, Tracker &tracker, const std::string &endpoint,
                     const std::string &repoId, const std::string &revision)
{
    createDirectories(job.temp.parent_path());
    std::string etag;
    for (int attempt = 1;; ++attempt) {
        // Each attempt reads the partial file's size again, so bytes from an earlier attempt or an
        // earlier run are asked for with Range instead of being downloaded again.
        uint64_t have = fileSize(job.temp).value_or(0);
        // A partial file larger than the listed size cannot be the start of that file and is
        // discarded.
        if (job.size && have > *job.size) {
            removeFile(job.temp);
            have = 0;
        }
        if (job.size && have == *job.size && have > 0)
            break; // every byte is there already; checked below
        // startedWith lets the failure branch below tell whether this attempt added bytes.
        const uint64_t startedWith = have;
        tracker.setCurrent(have);
        tracker.report();

        std::unique_ptr<AppendFile> out;
        StreamSink sink;
        // Chooses by status. A 206 appends after its Content-Range is checked. A 200 truncates and
        // writes from byte 0. Any other status streams nothing, so its body stays in memory for
        // statusError.
        sink.accept = [&](int status, const std::map<std::string, std::string> &headers) {
            if (status == 206) {
                const auto it = headers.find("content-range");
                uint64_t start = 0;
                // Example: with have 5000, "bytes 5000-9999/10000" is accepted and "bytes
                // 0-9999/10000" is refused. The partial file is removed before the throw, which
                // leaves transfer, so a later call starts from zero.
                if (it == headers.end() || std::sscanf(it->second.c_str(), "bytes %lu-", &start) != 1 || start != have) {
                    removeFile(job.temp);
                    throw HubError(HubError::Kind::InvalidResponse,
                                   fmt::format("The model hub resumed \"{}\" at the wrong offset; the partial file was "
                                               "discarded and the next attempt starts over.",
                                               job.name));
                }
                out = std::make_unique<AppendFile>(job.temp, false);
                return true;
            }
            if (status == 200) {
                // A server that ignores Range answers 200. Resetting have keeps the overflow check
                // in onData and the progress figures relative to the fresh file.
                have = 0; // the server sends the whole file: start over
                tracker.setCurrent(0);
                out = std::make_unique<AppendFile>(job.temp, true);
                return true;
            }
            return false;
        };
        sink.onData = [&](const char *data, std::size_t n) {
            // Stops as soon as a chunk would pass the listed size, without waiting for the final
            // size check. Example: listed 1000, have 990 and a chunk of 20.
            if (job.size && have + n > *job.size) {
                out.reset();
                removeFile(job.temp);
                throw HubError(HubError::Kind::SizeMismatch,
                               fmt::format("The model hub sent more than the {} bytes it lists for \"{}\"; the download "
                                           "was discarded.",
                                           *job.size, job.name));
            }
            out->write(data, n);
            have += n;
            tracker.setCurrent(have);
            tracker.report();
        };
        const HttpResponse r = http.get(job.url, have > 0 ? std::optional<uint64_t>(have) : std::nullopt, &sink);
        // Closed before the file's size is read again, either by the next attempt or by the checks
        // after the loop.
        if (out)
            out->close();
        if (r.transportFailed) {
            // streamedBytes also counts as progress when a 200 restarted the file, because have
            // may then end below startedWith.
            const bool progressed = have > startedWith || (r.streamedBytes > 0);
            if (progressed && attempt < kAttemptsPerFile)
                continue;
            // No HTTP answer and no bytes means the hub was not reached at all. Any other cut
            // becomes Interrupted and keeps the partial file for the next call.
            if (!progressed && r.status == 0)
                throw HubError(HubError::Kind::Network,
                               fmt::format("Cannot reach the model hub at {}: {}.", endpoint, r.transportError));
            throw HubError(HubError::Kind::Interrupted,
                           fmt::format("The download of \"{}\" stopped after {} of {} bytes ({}); the next attempt "
                                       "resumes it.",
                                       job.name, have, job.size ? fmt::format("{}", *job.size) : std::string("?"),
                                       r.transportError));
        }
        if (r.status == 416) {
            // The range starts at or past the end: either done, or a stale partial file.
            if (job.size && have == *job.size)
                break;
            // A 416 without a matching listed size drops the partial file and retries from zero.
            // On the last attempt it falls through to statusError.
            removeFile(job.temp);
            if (attempt < kAttemptsPerFile)
                continue;
        }
        // Only 200 and 206 count as success here; any other status, including a 416 on the last
        // attempt, becomes a classified HubError.
        if (r.status != 200 && r.status != 206)
            throw statusError(r, endpoint, repoId, revision, job.name);
        // The linked ETag wins over the plain one. Quotes are stripped before the weak prefix, so
        // W/"abc" becomes abc, a form isComplete can compare with a listed SHA-256.
        etag = header(r, "x-linked-etag");
        if (etag.empty())
            etag = header(r, "etag");
        etag.erase(std::remove(etag.begin(), etag.end(), '"'), etag.end());
        if (etag.rfind("W/", 0) == 0)
            etag.erase(0, 2);
        break;
    }

    // Also runs when the loop broke without downloading, so a partial file of the right size is
    // still checked against the listed hash.
    const uint64_t got = fileSize(job.temp).value_or(0);
    if (job.size && got != *job.size) {
        removeFile(job.temp);
        throw HubError(HubError::Kind::SizeMismatch,
                       fmt::format("\"{}\" arrived with {} bytes, but the model hub lists {}; the download was discarded.",
                                   job.name, got, *job.size));
    }
    // A file that fails a check is removed, so the next call downloads it from scratch instead of
    // resuming corrupt bytes.
    if (job.sha256 && sha256Of(job.temp) != lower(*job.sha256)) {
        removeFile(job.temp);
        throw HubError(HubError::Kind::ChecksumMismatch,
                       fmt::format("\"{}\" does not match the SHA-256 the model hub lists; the download was discarded.",
                                   job.name));
    }
    tracker.setCurrent(got);
    tracker.fileFinished();
    return etag;
}

} // namespace

// Explicit options win over environment variables. An explicitly given empty token stays empty
// instead of falling back to HF_TOKEN, and Http then sends no Authorization header.
Client::Client(ClientOptions options)
    : m_base(options.downloadBase.empty() ? defaultDownloadBase() : options.downloadBase)
    , m_token(options.token ? options.token : env("HF_TOKEN"))
    , m_endpoint(options.endpoint ? *options.endpoint : env("HF_ENDPOINT").value_or("https://huggingface.co"))
    , m_offline(options.useOfflineMode || envTruthy("HF_HUB_OFFLINE"))
    , m_timeout(options.transferTimeout)
{
    // Trailing slashes are trimmed because every URL is built as endpoint + "/...", which would
    // otherwise give a double slash.
    while (!m_endpoint.empty() && m_endpoint.back() == '/')
        m_endpoint.pop_back();
}

Client::~Client() = default;

// Built once, on first use, from the environment as it is at that moment; C++ makes the
// initialisation of this local static safe across threads.
const Client &Client::shared()
{
    static const Client instance;
    return instance;
}

// Without XDG_CACHE_HOME and HOME, the cache ends up below /tmp/.cache.
fs::path Client::defaultDownloadBase()
{
    if (const auto cache = env("XDG_CACHE_HOME"))
        return fs::path(*cache) / "pellora-hub";
    return fs::path(env("HOME").value_or("/tmp")) / ".cache" / "pellora-hub";
}

// The id is checked before it is joined to the base, giving for example base/models/owner/name for
// a model.
fs::path Client::localRepoFolder(const Repo &repo) const
{
    checkRepoId(repo.id);
    return m_base / kindPath(repo.kind) / repo.id;
}

// Offline mode fails here instead of serving a recorded list; snapshot reads recorded lists on its
// own.
Listing Client::listFiles(const Repo &repo, const std::string &revision) const
{
    checkRepoId(repo.id);
    checkRevision(revision);
    if (m_offline)
        throw HubError(HubError::Kind::Offline,
                       fmt::format("The model hub is switched off (offline mode); the file list of \"{}\" cannot be fetched.",
                                   repo.id));
    const Http http(m_endpoint, m_token, m_timeout);
    // The revision goes through escapePart as a single URL segment; the query asks for the
    // per-file details read below.
    const std::string url =
        fmt::format("{}/api/{}/{}/revision/{}?blobs=true", m_endpoint, kindPath(repo.kind), repo.id, escapePart(revision));
    const HttpResponse r = http.get(url);
    // Unlike in transfer, any transport failure here is a Network error, which snapshot and
    // fetchFile treat as unreachable.
    if (r.transportFailed)
        throw HubError(HubError::Kind::Network, fmt::format("Cannot reach the model hub at {}: {}.", m_endpoint, r.transportError));
    if (r.status != 200)
        throw statusError(r, m_endpoint, repo.id, revision, std::nullopt);

    auto invalid = [&](const std::string &why) {
        return HubError(HubError::Kind::InvalidResponse,
                        fmt::format("The model hub's file list for \"{}\" is not valid: {}.", repo.id, why));
    };
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(r.body);
    } catch (const nlohmann::json::exception &) {
        throw invalid("it is not JSON");
    }
    // The answer must be an object with a siblings array, and each entry needs a string rfilename.
    // sha, size, blobId and lfs are optional and ignored when they have the wrong type.
    if (!j.is_object() || !j.contains("siblings") || !j["siblings"].is_array())
        throw invalid("it has no \"siblings\" list");
    Listing listing;
    if (j.contains("sha") && j["sha"].is_string())
        listing.commit = j["sha"].get<std::string>();
    for (const auto &s : j["siblings"]) {
        if (!s.is_object() || !s.contains("rfilename") || !s["rfilename"].is_string())
            throw invalid("an entry has no \"rfilename\"");
        RepoFile f;
        f.path = s["rfilename"].get<std::string>();
        if (s.contains("size") && s["size"].is_number_unsigned())
            f.size = s["size"].get<uint64_t>();
        if (s.contains("blobId") && s["blobId"].is_string())
            f.blobId = s["blobId"].get<std::string>();
        // For LFS files, the lfs size replaces the top-level size, and the hash comes from sha256,
        // else from oid. It is kept only as exactly 64 hex digits, lower-cased, so a malformed
        // value turns off the hash check instead of failing every download.
        if (s.contains("lfs") && s["lfs"].is_object()) {
            const auto &lfs = s["lfs"];
            const std::string sha = lfs.contains("sha256") && lfs["sha256"].is_string() ? lfs["sha256"].get<std::string>()
                                  : lfs.contains("oid") && lfs["oid"].is_string()       ? lfs["oid"].get<std::string>()
                                                                                        : std::string();
            if (sha.size() == 64 && std::all_of(sha.begin(), sha.end(), [](unsigned char c) { return std::isxdigit(c); }))
                f.sha256 = lower(sha);
            if (lfs.contains("size") && lfs["size"].is_number_unsigned())
                f.size = lfs["size"].get<uint64_t>();
        }
        listing.files.push_back(std::move(f));
    }
    return listing;
}

namespace {

fs::path bookkeeping(const fs::path &folder)
{
    return folder / ".hub";
}

fs::path revisionRecord(const fs::path &folder, const std::string &revision)
{
    return bookkeeping(folder) / "revisions" / (escapePart(revision) + ".json");
}

fs::path fileRecord(const fs::path &folder, const std::string &path)
{
    // The record path follows the repository path, so sub/model.bin gets
    // .hub/files/sub/model.bin.json beside its .incomplete file.
    return bookkeeping(folder) / "files" / (path + ".json");
}

// The files of a recorded revision matching `globs`, if every one is on disk
// with its listed size.
std::optional<fs::path> completeLocalCopy(const fs::path &folder, const std::string &revision,
                                          const std::vector<std::string> &globs)
{
    // Reads the file list that an earlier snapshot recorded under this revision or commit name;
    // without it no offline copy exists.
    const auto record = readJson(revisionRecord(folder, revision));
    if (!record)
        return std::nullopt;
    const Listing listing = listingFromJson(*record);
    for (const auto &f : listing.files) {
        if (!matchesAny(globs, f.path))
            continue;
        // Names from the record are checked again before they are joined to the folder.
        checkFileName(f.path, folder);
        const auto size = fileSize(folder / f.path);
        // A file with a listed size must have exactly that size; one without a listed size only
        // needs to exist. If the globs match no file, the folder is still returned.
        if (!size || (f.size && *size != *f.size))
            return std::nullopt;
    }
    return folder;
}

// Decides whether a file on disk may be kept without downloading. With a listed size, the sizes
// must agree, and a recorded blob id that differs from the listed one marks the file as changed.
// Without a size, the recorded blob id must match, or else the recorded ETag must equal the listed
// SHA-256; with neither record the file is fetched again.
bool isComplete(const fs::path &folder, const RepoFile &f)
{
    const auto size = fileSize(folder / f.path);
    if (!size)
        return false;
    const auto meta = readJson(fileRecord(folder, f.path));
    const auto recordedBlob = meta && meta->contains("blobId") && (*meta)["blobId"].is_string()
                                ? std::optional((*meta)["blobId"].get<std::string>())
                                : std::nullopt;
    const auto recordedEtag = meta && meta->contains("etag") && (*meta)["etag"].is_string()
                                ? std::optional((*meta)["etag"].get<std::string>())
                                : std::nullopt;
    if (f.size) {
        if (*size != *f.size)
            return false;
        // Same size but another blob upstream: the file changed.
        if (f.blobId && recordedBlob && *f.blobId != *recordedBlob)
            return false;
        return true;
    }
    // No size listed: only what we recorded ourselves can vouch for the file.
    if (f.blobId && recordedBlob)
        return *f.blobId == *recordedBlob;
    if (f.sha256 && recordedEtag)
        return *f.sha256 == *recordedEtag;
    return false;
}

} // namespace

fs::path Client::snapshot(const Repo &repo, const std::string &revision, const std::vector<std::string> &globs,
                          const ProgressCallback &progress) const
{
    checkRevision(revision);
    const fs::path folder = localRepoFolder(repo);
    Tracker tracker(progress);

    // Serves a complete recorded copy when there is one. Otherwise it rethrows the network error
    // that led here, or throws Offline when there was no such error.
    auto serveLocal = [&](const HubError *cause) -> fs::path {
        if (auto local = completeLocalCopy(folder, revision, globs)) {
            tracker.finish();
            return *local;
        }
        if (cause)
            throw *cause;
        throw HubError(HubError::Kind::Offline,
                       fmt::format("The model hub is switched off (offline mode) and there is no complete local copy of "
                                   "\"{}\" at revision \"{}\" in {}.",
                                   repo.id, revision, folder.string()));
    };
    if (m_offline)
        return serveLocal(nullptr);

    Listing listing;
    try {
        listing = listFiles(repo, revision);
    } catch (const HubError &e) {
        // Only unreachable errors fall back to the local copy; a 404 or a refused access is
        // rethrown even when a copy exists.
        if (isUnreachable(e))
            return serveLocal(&e);
        throw;
    }

    std::vector<RepoFile> wanted;
    for (const auto &f : listing.files)
        if (matchesAny(globs, f.path))
            wanted.push_back(f);
    for (const auto &f : wanted) // every name is checked before anything is written
        checkFileName(f.path, folder);

    createDirectories(folder);
    // Held until snapshot returns, covering the completeness checks, the downloads and the record
    // writes; the file list and name checks run before it.
    FolderLock lock(bookkeeping(folder) / "lock");
    // Files without a listed size add 0 to the total, so progress can reach the 0.9999 cap early,
    // and only finish() reports 1.
    uint64_t total = 0;
    for (const auto &f : wanted)
        total += f.size.value_or(0);
    tracker.setTotal(total);
    std::vector<const RepoFile *> missing;
    for (const auto &f : wanted) {
        if (isComplete(folder, f))
            tracker.addDone(f.size.value_or(0));
        else
            missing.push_back(&f);
    }
    tracker.report();

    const Http http(m_endpoint, m_token, m_timeout);
    // Files are resolved at the commit the list named rather than at the branch, so every file of
    // one snapshot comes from the same commit.
    const std::string pinned = listing.commit.empty() ? revision : listing.commit;
    for (const RepoFile *f : missing) {
        FileJob job;
        job.url = fmt::format("{}/{}{}/resolve/{}/{}", m_endpoint, resolvePrefix(repo.kind), repo.id, escapePart(pinned),
                              escapePath(f->path));
        // Partial files stay under .hub/files, outside the snapshot's visible tree, until they are
        // renamed into place.
        job.temp = bookkeeping(folder) / "files" / (f->path + ".incomplete");
        job.name = f->path;
        job.size = f->size;
        job.sha256 = f->sha256;
        const std::string etag = transfer(http, job, tracker, m_endpoint, repo.id, revision);
        renameFile(job.temp, folder / f->path);
        // Written after the rename; isComplete later compares this blobId and etag with a newer
        // list to decide whether the file is still current.
        nlohmann::json meta = {{"commit", listing.commit}, {"etag", etag}};
        if (f->size)
            meta["size"] = *f->size;
        if (f->blobId)
            meta["blobId"] = *f->blobId;
        if (f->sha256)
            meta["sha256"] = *f->sha256;
        writeJson(fileRecord(folder, f->path), meta);
    }

    // Written only after every wanted file is in place, so an interrupted snapshot leaves no new
    // record. A copy is also stored under the commit id, so offline calls that name the commit
    // find it.
    const nlohmann::json record = toJson(listing);
    writeJson(revisionRecord(folder, revision), record);
    if (!listing.commit.empty() && listing.commit != revision)
        writeJson(revisionRecord(folder, listing.commit), record);
    tracker.finish();
    return folder;
}

void Client::fetchFile(const Repo &repo, const std::string &revision, const std::string &path,
                       const fs::path &destination, const ProgressCallback &progress) const
{
    checkRepoId(repo.id);
    checkRevision(revision);
    // checkFileName needs a folder; a fixed one is passed because the file goes to destination,
    // not below a repository folder.
    checkFileName(path, fs::path("/repository"));
    Tracker tracker(progress);
    // Offline, or when the hub is unreachable, an existing destination is accepted at any size,
    // since there is no list to compare it with.
    const auto existing = fileSize(destination);
    if (m_offline) {
        if (existing) {
            tracker.finish();
            return;
        }
        throw HubError(HubError::Kind::Offline,
                       fmt::format("The model hub is switched off (offline mode) and {} is not there yet.", destination.string()));
    }
    Listing listing;
    try {
        listing = listFiles(repo, revision);
    } catch (const HubError &e) {
        if (isUnreachable(e) && existing) {
            tracker.finish();
            return;
        }
        throw;
    }
    const RepoFile *f = listing.find(path);
    if (!f)
        throw HubError(HubError::Kind::FileNotFound,
                       fmt::format("The file \"{}\" is not in \"{}\" at revision \"{}\".", path, repo.id, revision));
    // Online, an existing file is kept only when the list gives a size and the sizes match;
    // otherwise a new download replaces it on rename.
    if (existing && f->size && *existing == *f->size) {
        tracker.finish();
        return;
    }
    createDirectories(destination.parent_path());
    // The lock is a hidden file beside the destination, so model.bin is locked through
    // .model.bin.lock in the same folder.
    FolderLock lock(destination.parent_path() / ("." + destination.filename().string() + ".lock"));
    tracker.setTotal(f->size.value_or(0));
    const Http http(m_endpoint, m_token, m_timeout);
    FileJob job;
    job.url = fmt::format("{}/{}{}/resolve/{}/{}", m_endpoint, resolvePrefix(repo.kind), repo.id,
                          escapePart(listing.commit.empty() ? revision : listing.commit), escapePath(path));
    // The partial file sits beside the destination, so a later call for the same destination
    // resumes it.
    job.temp = fs::path(destination.string() + ".incomplete");
    job.name = path;
    job.size = f->size;
    job.sha256 = f->sha256;
    // The returned ETag is dropped: a single fetched file gets no metadata record, unlike a
    // snapshot's files.
    transfer(http, job, tracker, m_endpoint, repo.id, revision);
    renameFile(job.temp, destination);
    tracker.finish();
}

} // namespace hub
