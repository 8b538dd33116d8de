/*
 * Checks names from the hub and does the client's disk work. Listed file names and repository ids
 * are checked before any path or URL is built from them, and every refusal or I/O failure becomes
 * a HubError with a readable message. JSON records go through AppendFile to a ".tmp" sibling,
 * which is fsynced, closed and then renamed into place. readJson treats a missing or unparsable
 * record as absent. FolderLock holds an exclusive flock on a lock file for as long as the object
 * lives.
 */
#include "LocalStore.h"

#include <QCryptographicHash>
#include <QFile>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/file.h>
#include <unistd.h>

namespace hub::detail {
namespace {

// Renders a name for an error message. NUL becomes "\0" and other bytes below 0x20 become "\xNN",
// so a tab (0x09) shows as "\x09"; other bytes pass unchanged.
std::string printable(const std::string &name)
{
    std::string out;
    for (const char c : name) {
        if (c == '\0')
            out += "\\0";
        else if (static_cast<unsigned char>(c) < 0x20)
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        else
            out += c;
    }
    return out;
}

// Throws RefusedFileName with the printable name and the reason; it never returns.
[[noreturn]] void refuse(const std::string &name, const char *why)
{
    throw HubError(HubError::Kind::RefusedFileName,
                   fmt::format("The model hub listed the file name \"{}\", which was refused ({}); nothing was written.",
                               printable(name), why));
}

// ENOSPC and EDQUOT become DiskFull, so a full disk can be told apart; any other errno becomes Io
// with the strerror text.
[[noreturn]] void ioError(const char *action, const std::filesystem::path &path, int err)
{
    if (err == ENOSPC || err == EDQUOT)
        throw HubError(HubError::Kind::DiskFull,
                       fmt::format("Not enough disk space to {} {}.", action, path.string()));
    throw HubError(HubError::Kind::Io, fmt::format("Cannot {} {}: {}.", action, path.string(), std::strerror(err)));
}

} // namespace

void checkFileName(const std::string &name, const std::filesystem::path &base)
{
    if (name.empty())
        refuse(name, "it is empty");
    if (name.find('\0') != std::string::npos)
        refuse(name, "it contains a NUL byte");
    if (name.find('\\') != std::string::npos)
        refuse(name, "it contains a backslash");
    // front() needs a non-empty string, which the empty check above ensures.
    if (name.front() == '/')
        refuse(name, "it is an absolute path");
    std::size_t start = 0;
    bool first = true;
    // Splits on '/'. With "a/", the first part is "a"; start then becomes 2, equal to size, so the
    // loop runs once more and takes the empty part "", which is refused. "a//b" is refused the
    // same way.
    while (start <= name.size()) {
        const std::size_t slash = name.find('/', start);
        const std::string part = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part.empty())
            refuse(name, "it has an empty path part");
        if (part == "." || part == "..")
            refuse(name, "it contains \"..\" or \".\"");
        // Only the first part is compared, so "sub/.hub" passes while ".hub/x" is refused.
        if (first && part == ".hub")
            refuse(name, "it names the client's own bookkeeping folder");
        first = false;
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    // A lexical check that follows no symlinks. It refuses an empty relative result, which means
    // the base itself. It also refuses any result starting with "..", which includes a top-level
    // name such as "..x".
    const auto baseNorm = base.lexically_normal();
    const auto joined = (base / name).lexically_normal();
    const auto rel = joined.lexically_relative(baseNorm);
    if (rel.empty() || rel.native().rfind("..", 0) == 0)
        refuse(name, "it would resolve outside the download folder");
}

// Accepts one or two parts, so both "name" and "owner/name" pass and "a/b/c" fails on the count.
void checkRepoId(const std::string &id)
{
    // The lambda throws, so each fail() call ends the check.
    auto fail = [&] {
        throw HubError(HubError::Kind::InvalidArgument,
                       fmt::format("\"{}\" is not a repository id (expected \"owner/name\").", printable(id)));
    };
    if (id.empty() || id.size() > 200)
        fail();
    int parts = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = id.find('/', start);
        const std::string part = id.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        // A leading '.' refuses a part such as ".git" as well as "." and "..".
        if (part.empty() || part == "." || part == ".." || part.front() == '.')
            fail();
        // The cast to unsigned char keeps std::isalnum defined for bytes above 0x7F.
        for (const char c : part)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.')
                fail();
        ++parts;
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    if (parts > 2)
        fail();
}

// Only the length (1 to 256) and the absence of NUL are enforced; no character set is checked
// here.
void checkRevision(const std::string &revision)
{
    if (revision.empty() || revision.size() > 256 || revision.find('\0') != std::string::npos)
        throw HubError(HubError::Kind::InvalidArgument, fmt::format("\"{}\" is not a revision.", printable(revision)));
}

// Uses upper-case hex, so "a b" becomes "a%20b" and UTF-8 "é" becomes "%C3%A9".
std::string escapePart(const std::string &text)
{
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) || c == '.' || c == '_' || c == '-')
            out += c;
        else
            out += fmt::format("%{:02X}", u);
    }
    // A lone "." or ".." would act as a path step in a URL, so its first dot is escaped and ".."
    // becomes "%2E.".
    if (out == "." || out == "..")
        out = fmt::format("%2E{}", out.substr(1));
    return out;
}

// Slashes stay as separators and each part goes through escapePart, so "a/b c" becomes "a/b%20c".
std::string escapePath(const std::string &path)
{
    std::string out;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = path.find('/', start);
        out += escapePart(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos)
            break;
        out += '/';
        start = slash + 1;
    }
    return out;
}

// A file that cannot be opened gives nullopt, the same as malformed JSON.
std::optional<nlohmann::json> readJson(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    try {
        return nlohmann::json::parse(in);
    } catch (const nlohmann::json::exception &) {
        return std::nullopt; // a damaged record counts as absent: the file is checked again
    }
}

void writeJson(const std::filesystem::path &path, const nlohmann::json &value)
{
    createDirectories(path.parent_path());
    const auto temp = std::filesystem::path(path.string() + ".tmp");
    {
        AppendFile out(temp, true);
        const std::string text = value.dump(1);
        out.write(text.data(), text.size());
        out.close();
    }
    renameFile(temp, path);
}

// Optional fields are written only when set, so listingFromJson reads them back as absent rather
// than as zero or empty.
nlohmann::json toJson(const Listing &listing)
{
    nlohmann::json files = nlohmann::json::array();
    for (const auto &f : listing.files) {
        nlohmann::json j = {{"path", f.path}};
        if (f.size)
            j["size"] = *f.size;
        if (f.sha256)
            j["sha256"] = *f.sha256;
        if (f.blobId)
            j["blobId"] = *f.blobId;
        files.push_back(std::move(j));
    }
    return {{"commit", listing.commit}, {"files", files}};
}

// Missing keys give an empty commit, file list or path. A "size" that is not an unsigned number
// (e.g. -1 or "12"), or a hash that is not a string, is dropped instead of throwing.
Listing listingFromJson(const nlohmann::json &j)
{
    Listing listing;
    listing.commit = j.value("commit", std::string());
    for (const auto &f : j.value("files", nlohmann::json::array())) {
        RepoFile file;
        file.path = f.value("path", std::string());
        if (f.contains("size") && f["size"].is_number_unsigned())
            file.size = f["size"].get<uint64_t>();
        if (f.contains("sha256") && f["sha256"].is_string())
            file.sha256 = f["sha256"].get<std::string>();
        if (f.contains("blobId") && f["blobId"].is_string())
            file.blobId = f["blobId"].get<std::string>();
        listing.files.push_back(std::move(file));
    }
    return listing;
}

AppendFile::AppendFile(const std::filesystem::path &path, bool truncate)
    : m_path(path)
{
    // With truncate, O_TRUNC starts a fresh file; otherwise O_APPEND writes after any existing
    // bytes. A failed open throws, so a constructed object always holds a descriptor.
    m_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : O_APPEND), 0644);
    if (m_fd < 0)
        ioError("create", path, errno);
}

AppendFile::~AppendFile()
{
    // Closes without fsync and ignores errors; only close() makes data durable and reports
    // failures.
    if (m_fd >= 0)
        ::close(m_fd);
}

// ::write may write fewer bytes than asked, so the loop advances by n. For 10 bytes, if the first
// call returns 4, the next call gets data+4 and size 6. EINTR retries.
void AppendFile::write(const char *data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(m_fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ioError("write", m_path, errno);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void AppendFile::close()
{
    if (m_fd < 0)
        return;
    const int fd = m_fd;
    // Cleared before anything can throw, so the destructor never closes this descriptor a second
    // time.
    m_fd = -1;
    // EINVAL means the file cannot be synced and is not treated as an error. errno is saved
    // because ::close may overwrite it.
    if (::fsync(fd) != 0 && errno != EINVAL) {
        const int err = errno;
        ::close(fd);
        ioError("write", m_path, err);
    }
    if (::close(fd) != 0)
        ioError("write", m_path, errno);
}

std::optional<uint64_t> fileSize(const std::filesystem::path &path)
{
    std::error_code ec;
    // Anything that is not a regular file, or whose size cannot be read, gives nullopt; the
    // error_code overloads never throw.
    if (!std::filesystem::is_regular_file(path, ec))
        return std::nullopt;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec)
        return std::nullopt;
    return static_cast<uint64_t>(size);
}

std::string sha256Of(const std::filesystem::path &path)
{
    QFile file(QString::fromStdString(path.string()));
    if (!file.open(QIODevice::ReadOnly))
        throw HubError(HubError::Kind::Io, fmt::format("Cannot read {} to check it.", path.string()));
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // addData reads the whole device; toHex then gives 64 lower-case hex digits.
    if (!hash.addData(&file))
        throw HubError(HubError::Kind::Io, fmt::format("Cannot read {} to check it.", path.string()));
    return hash.result().toHex().toStdString();
}

void createDirectories(const std::filesystem::path &dir)
{
    std::error_code ec;
    // An existing folder leaves ec clear, so repeated calls succeed.
    std::filesystem::create_directories(dir, ec);
    if (ec)
        ioError("create the folder", dir, ec.value());
}

void renameFile(const std::filesystem::path &from, const std::filesystem::path &to)
{
    // Creates the destination folder first. std::filesystem::rename replaces an existing target,
    // which is what lets writeJson overwrite a record.
    createDirectories(to.parent_path());
    std::error_code ec;
    std::filesystem::rename(from, to, ec);
    if (ec)
        ioError("move the finished download to", to, ec.value());
}

void removeFile(const std::filesystem::path &path)
{
    std::error_code ec;
    // Errors, including a missing file, are ignored.
    std::filesystem::remove(path, ec);
}

FolderLock::FolderLock(const std::filesystem::path &lockFile)
{
    createDirectories(lockFile.parent_path());
    m_fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (m_fd < 0)
        ioError("create", lockFile, errno);
    // Blocks until any other holder releases the lock. Separate open() calls get separate locks,
    // so two FolderLocks on one file also exclude each other within a process. EINTR retries;
    // other errors close and throw.
    while (::flock(m_fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            const int err = errno;
            ::close(m_fd);
            m_fd = -1;
            ioError("lock", lockFile, err);
        }
    }
}

FolderLock::~FolderLock()
{
    // Closing the descriptor releases the lock.
    if (m_fd >= 0)
        ::close(m_fd);
}

} // namespace hub::detail
