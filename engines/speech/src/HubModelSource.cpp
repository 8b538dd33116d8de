/*
 * Adapts hub::Client to ModelFileSource: lookUp turns a repository listing entry into a
 * RemoteFile, and download passes the fetch to the client. Any std::exception from the client
 * becomes an Error, so neither call throws.
 */
#include "speech/HubModelSource.h"

#include <hub/HubClient.h>

namespace speech {

HubModelSource::HubModelSource()
    : HubModelSource(nullptr)
{
}

// A null client is replaced by one built with the hub's defaults.
HubModelSource::HubModelSource(std::unique_ptr<hub::Client> client)
    : m_client(client ? std::move(client) : std::make_unique<hub::Client>())
{
}

HubModelSource::~HubModelSource() = default;

Outcome<RemoteFile> HubModelSource::lookUp(const std::string &repository, const std::string &revision,
                                           const std::string &fileName)
{
    try {
        const hub::Listing listing = m_client->listFiles(hub::Repo{repository}, revision);
        const hub::RepoFile *file = listing.find(fileName);
        // A missing file is an error that names the file, the repository and the revision.
        if (!file)
            return makeError("the hub does not list " + fileName + " in " + repository + " at " + revision);
        RemoteFile remote;
        // Size and hash are copied as the listing gives them; either may be absent.
        remote.size = file->size;
        remote.sha256 = file->sha256;
        return remote;
    } catch (const std::exception &e) {
        return makeError(e.what());
    }
}

Status HubModelSource::download(const std::string &repository, const std::string &revision,
                                const std::string &fileName, const std::filesystem::path &destination)
{
    try {
        m_client->fetchFile(hub::Repo{repository}, revision, fileName, destination);
        return Done{};
    } catch (const std::exception &e) {
        return makeError(e.what());
    }
}

} // namespace speech
