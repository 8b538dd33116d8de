/*
 * Adapts the hub client to the runtime's Downloader interface. Both constructors end with one
 * shared immutable client, and download() forwards to its snapshot call and converts the progress
 * type.
 */
#include "HubDownloader.h"

HubDownloader::HubDownloader(std::shared_ptr<const hub::Client> hubClient)
    : hubClient(std::move(hubClient))
{
}

HubDownloader::HubDownloader(const hub::Client &hubClient)
    : hubClient(std::make_shared<const hub::Client>(hubClient))
{
}

std::filesystem::path HubDownloader::download(const std::string &id, const std::optional<std::string> &revision,
                                              const std::vector<std::string> &patterns, bool /*useLatest*/,
                                              const lm::ProgressCallback &progress)
{
    hub::ProgressCallback forward;
    if (progress)
        forward = [&progress](const hub::Progress &p) { progress(lm::Progress{p.fractionCompleted}); };
    return hubClient->snapshot(hub::Repo{id, hub::RepoKind::Model}, revision.value_or("main"), patterns, forward);
}
