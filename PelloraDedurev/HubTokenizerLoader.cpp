/*
 * Loads a model folder's tokenizer through a replaceable load function and wraps the result in a
 * TokenizerBridge, so the runtime receives an lm::Tokenizer. The default constructor binds
 * loadFromLibrary, while the other accepts any function with the same signature.
 */
#include "HubTokenizerLoader.h"

#include "TokenizerBridge.h"

HubTokenizerLoader::HubTokenizerLoader()
    : m_libraryLoad(&HubTokenizerLoader::loadFromLibrary)
{
}

HubTokenizerLoader::HubTokenizerLoader(LibraryLoad libraryLoad)
    : m_libraryLoad(std::move(libraryLoad))
{
}

std::shared_ptr<lm::Tokenizer> HubTokenizerLoader::load(const std::filesystem::path &modelFolder)
{
    // The shared default client, not the application's download client.
    std::shared_ptr<tokenizer::Tokenizer> loaded = m_libraryLoad(modelFolder, hub::Client::shared(), true);
    return std::make_shared<TokenizerBridge>(std::move(loaded));
}

std::shared_ptr<tokenizer::Tokenizer> HubTokenizerLoader::loadFromLibrary(const std::filesystem::path &modelFolder,
                                                                          const hub::Client & /*hubClient*/, bool strict)
{
    // The hub client argument is ignored; only the folder and the strict flag reach the library's
    // loader.
    return tokenizer::loadTokenizer(modelFolder, tokenizer::LoadOptions{strict});
}
