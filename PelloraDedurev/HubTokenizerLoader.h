#pragma once

// The runtime's tokenizer loader on the tokenizer library: loads the tokenizer
// of a downloaded model folder, with strict checking, and wraps it in a
// TokenizerBridge.

#include "hub/HubClient.h"
#include "lm/RuntimeInterfaces.h"
#include "tokenizer/Tokenizer.h"

#include <functional>
#include <memory>

class HubTokenizerLoader : public lm::TokenizerLoader {
public:
    // The library's load operation: model folder, model-hub client, strict checking.
    using LibraryLoad = std::function<std::shared_ptr<tokenizer::Tokenizer>(
        const std::filesystem::path &modelFolder, const hub::Client &hubClient, bool strict)>;

    HubTokenizerLoader();
    // Tests hand in a stand-in for the library.
    explicit HubTokenizerLoader(LibraryLoad libraryLoad);

    // Library failures reach the caller unchanged.
    std::shared_ptr<lm::Tokenizer> load(const std::filesystem::path &modelFolder) override;

    // The tokenizer library's own load. The folder is already local, so the
    // hub client has nothing to fetch.
    static std::shared_ptr<tokenizer::Tokenizer> loadFromLibrary(const std::filesystem::path &modelFolder,
                                                                 const hub::Client &hubClient, bool strict);

private:
    LibraryLoad m_libraryLoad;
};
