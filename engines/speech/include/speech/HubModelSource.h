#pragma once

#include "speech/ModelSource.h"

#include <memory>

namespace hub {
class Client;
}

namespace speech {

// Model files from the model hub (engines/hub). Blocks its thread; needs a
// QCoreApplication in the process, as the hub client does.
class HubModelSource final : public ModelFileSource {
public:
    // A client with the hub's defaults (endpoint from HF_ENDPOINT or the
    // public hub, token from HF_TOKEN, offline with HF_HUB_OFFLINE).
    HubModelSource();
    explicit HubModelSource(std::unique_ptr<hub::Client> client);
    ~HubModelSource() override;

    Outcome<RemoteFile> lookUp(const std::string &repository, const std::string &revision,
                               const std::string &fileName) override;
    Status download(const std::string &repository, const std::string &revision, const std::string &fileName,
                    const std::filesystem::path &destination) override;

private:
    std::unique_ptr<hub::Client> m_client;
};

} // namespace speech
