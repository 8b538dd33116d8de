#pragma once

// The language-model runtime's downloader on the model-hub client: fetches a
// model repository's snapshot into the client's download folder.

#include "hub/HubClient.h"
#include "lm/RuntimeInterfaces.h"

#include <memory>

class HubDownloader : public lm::Downloader {
public:
    // The client is immutable and safe to share between threads, so copies of
    // the downloader share one instance.
    explicit HubDownloader(std::shared_ptr<const hub::Client> hubClient);
    explicit HubDownloader(const hub::Client &hubClient);

    // Snapshot of model repository `id` at `revision` ("main" when absent),
    // restricted to `patterns`. `useLatest` changes nothing. Client failures
    // (hub::HubError) reach the caller unchanged.
    std::filesystem::path download(const std::string &id, const std::optional<std::string> &revision,
                                   const std::vector<std::string> &patterns, bool useLatest,
                                   const lm::ProgressCallback &progress) override;

    std::shared_ptr<const hub::Client> hubClient;
};
