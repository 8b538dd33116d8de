#pragma once

// A small HTTP server on 127.0.0.1 that answers like the model hub: the file
// listing of one repository and its files, with switches that cut a transfer
// halfway, answer an error status, redirect to another host, or list extra
// (hostile) names. It runs on its own thread, so a blocking client can call it
// from the test's thread.

#include <QByteArray>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class QThread;
class QObject;

class StandInHub {
public:
    struct File {
        std::string path;
        std::string content;
        bool lfs = false;                       // listed with an lfs block (size + sha256)
        std::optional<uint64_t> listedSize;     // overrides the size in the listing
        std::optional<std::string> listedSha;   // overrides the sha256 in the listing
        std::string blobId = "blob-1";
    };
    struct Request {
        std::string path; // with the query
        std::map<std::string, std::string> headers;
        std::string header(const std::string &name) const
        {
            const auto it = headers.find(name);
            return it == headers.end() ? std::string() : it->second;
        }
    };

    StandInHub();
    ~StandInHub();

    std::string endpoint() const;
    uint16_t port() const { return m_port; }

    void setRepo(const std::string &id, const std::string &commit, std::vector<File> files);
    void setFiles(std::vector<File> files);
    void addListedName(const std::string &name); // a sibling without content
    void setListingStatus(int status, const std::string &errorCode = {});
    void setListingBody(const std::string &body); // replaces the JSON listing
    void setFileStatus(const std::string &path, int status);
    void cutFile(const std::string &path, int times); // the next `times` transfers stop halfway
    // The next `times` transfers send half the body, then nothing more while
    // the connection stays open (a stalled server).
    void stallFile(const std::string &path, int times, bool beforeTheAnswer = false);
    void setRedirect(bool enabled, bool toOtherHost);

    std::vector<Request> requests() const;
    std::vector<Request> fileRequests() const; // resolve and CDN requests
    void clearRequests();

private:
    struct Response {
        int status = 200;
        std::map<std::string, std::string> headers;
        std::string body;
        std::optional<std::size_t> cutAt; // send this many body bytes, then close
        bool stall = false;               // after cutAt bytes keep the connection open, silent
        bool silent = false;              // send nothing at all, keep the connection open
    };
    Response answer(const Request &request);
    Response serveContent(const File &file, const Request &request);

    mutable std::mutex m_mutex;
    std::string m_repo = "owner/model";
    std::string m_commit = "0123456789abcdef0123456789abcdef01234567";
    std::vector<File> m_files;
    std::vector<std::string> m_extraNames;
    int m_listingStatus = 200;
    std::string m_listingErrorCode;
    std::optional<std::string> m_listingBody;
    std::map<std::string, int> m_fileStatus;
    std::map<std::string, int> m_cuts;
    std::map<std::string, int> m_stalls;
    bool m_stallBeforeAnswer = false;
    bool m_redirect = false, m_redirectOtherHost = false;
    std::vector<Request> m_requests;

    QThread *m_thread = nullptr;
    QObject *m_context = nullptr;
    uint16_t m_port = 0;
};
