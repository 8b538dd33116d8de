#pragma once

// The runtime's entry point: fetch a model repository through the caller's
// downloader, load its tokenizer through the caller's tokenizer loader and its
// weights from the fetched folder, and hand back a container for the model.

#include "lm/ModelContainer.h"
#include "lm/RuntimeInterfaces.h"

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace lm {

struct ModelConfiguration {
    std::string id;                         // "mlx-community/Qwen2.5-0.5B-Instruct-4bit"
    std::string revision = "main";
    std::optional<std::string> tokenizerId; // a separate tokenizer repository (not supported yet)
    std::string defaultPrompt;
    std::set<std::string> extraEOSTokens;
    std::optional<std::string> toolCallFormat;
};

class LanguageModelFactory {
public:
    // The file names a model load fetches: weights, configuration and tokenizer, chat templates.
    static const std::vector<std::string> &filePatterns();

    static LanguageModelFactory &shared();

    // Blocks its (worker) thread. `useLatest` is handed to the downloader.
    // Throws whatever the downloader or the tokenizer loader throws, and
    // ModelLoadError / UnsupportedModelError for the weights.
    std::shared_ptr<ModelContainer> load(Downloader &downloader, TokenizerLoader &tokenizerLoader,
                                         const ModelConfiguration &configuration, bool useLatest,
                                         const ProgressCallback &progress) const;

    ContainerOptions containerOptions; // for the containers this factory makes
};

} // namespace lm
