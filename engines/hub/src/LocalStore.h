#pragma once

// The on-disk side of the hub client: name checks, bookkeeping records and
// file writing with clear errors.

#include "hub/HubClient.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace hub::detail {

// Refuses a listed name that is absolute, has an empty, "." or ".." part, a
// backslash or a NUL, names our bookkeeping folder, or would land outside
// `base` after joining.
void checkFileName(const std::string &name, const std::filesystem::path &base);
// "owner/name" with letters, digits, "-", "_" and "."; no "." or ".." parts.
void checkRepoId(const std::string &id);
void checkRevision(const std::string &revision);

// A name with every byte outside [A-Za-z0-9._-] percent-escaped: one path part.
std::string escapePart(const std::string &text);
// Percent-escapes each "/"-separated part of a repository path for a URL.
std::string escapePath(const std::string &path);

std::optional<nlohmann::json> readJson(const std::filesystem::path &path);
// Written to a temporary name and renamed: a reader never sees half a record.
void writeJson(const std::filesystem::path &path, const nlohmann::json &value);

nlohmann::json toJson(const Listing &listing);
Listing listingFromJson(const nlohmann::json &json);

// An open file that is appended to; write errors become HubError (DiskFull for
// ENOSPC/EDQUOT).
class AppendFile {
public:
    AppendFile(const std::filesystem::path &path, bool truncate);
    ~AppendFile();
    AppendFile(const AppendFile &) = delete;
    AppendFile &operator=(const AppendFile &) = delete;
    void write(const char *data, std::size_t size);
    void close();

private:
    std::filesystem::path m_path;
    int m_fd = -1;
};

std::optional<uint64_t> fileSize(const std::filesystem::path &path);
// Lower-case hex SHA-256 of the file.
std::string sha256Of(const std::filesystem::path &path);
void createDirectories(const std::filesystem::path &dir);
void renameFile(const std::filesystem::path &from, const std::filesystem::path &to);
void removeFile(const std::filesystem::path &path);

// An exclusive advisory lock on a file, held for the object's life: one
// snapshot per repository folder at a time, across threads and processes.
class FolderLock {
public:
    explicit FolderLock(const std::filesystem::path &lockFile);
    ~FolderLock();
    FolderLock(const FolderLock &) = delete;
    FolderLock &operator=(const FolderLock &) = delete;

private:
    int m_fd = -1;
};

} // namespace hub::detail
