/*
 * Loads a model in a fixed order. A request for a separate tokenizer repository is refused first.
 * Then the repository files matching filePatterns() are fetched, the tokenizer is built from that
 * folder, and the Qwen2 weights are read. Both go into a container that uses this factory's
 * containerOptions. The pattern list and the shared factory are function-local statics, built once
 * on first use.
 */
#include "lm/LanguageModelFactory.h"

#include "lm/Errors.h"

namespace lm {

const std::vector<std::string> &LanguageModelFactory::filePatterns()
{
    static const std::vector<std::string> patterns{"*.safetensors", "*.json", "*.jinja"};
    return patterns;
}

LanguageModelFactory &LanguageModelFactory::shared()
{
    static LanguageModelFactory factory;
    return factory;
}

std::shared_ptr<ModelContainer> LanguageModelFactory::load(Downloader &downloader, TokenizerLoader &tokenizerLoader,
                                                           const ModelConfiguration &configuration, bool useLatest,
                                                           const ProgressCallback &progress) const
{
    if (configuration.tokenizerId)
        throw UnsupportedModelError("a tokenizer from a separate repository");
    // An empty progress callback becomes a no-op, so the downloader always gets a callable one.
    const ProgressCallback report = progress ? progress : [](const Progress &) {};
    const auto folder = downloader.download(configuration.id, configuration.revision, filePatterns(), useLatest,
                                            report);
    auto tokenizer = tokenizerLoader.load(folder);
    // A loader that returns null is a ModelLoadError naming the folder.
    if (!tokenizer)
        throw ModelLoadError(folder.string() + ": the tokenizer loader returned no tokenizer");
    // Default load options, so the weights take the affine4 layout.
    auto model = Qwen2Model::load(folder);
    return std::make_shared<ModelContainer>(std::move(model), std::move(tokenizer), configuration.extraEOSTokens,
                                            containerOptions);
}

} // namespace lm
