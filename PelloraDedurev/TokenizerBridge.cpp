/*
 * Forwards each call to the shared upstream tokenizer and returns its result unchanged; the bridge
 * keeps the upstream through a shared pointer, so it stays valid for as long as the bridge exists.
 * Only applyChatTemplate does extra work, translating a single error kind.
 */
#include "TokenizerBridge.h"

TokenizerBridge::TokenizerBridge(std::shared_ptr<const tokenizer::Tokenizer> upstream)
    : upstream(std::move(upstream))
{
}

std::vector<lm::TokenId> TokenizerBridge::encode(const std::string &text, bool addSpecialTokens) const
{
    return upstream->encode(text, addSpecialTokens);
}

std::string TokenizerBridge::decode(const std::vector<lm::TokenId> &ids, bool skipSpecialTokens) const
{
    return upstream->decode(ids, skipSpecialTokens);
}

std::optional<lm::TokenId> TokenizerBridge::tokenToId(const std::string &token) const
{
    return upstream->tokenToId(token);
}

std::optional<std::string> TokenizerBridge::idToToken(lm::TokenId id) const
{
    return upstream->idToToken(id);
}

std::optional<std::string> TokenizerBridge::bosToken() const
{
    return upstream->bosToken();
}

std::optional<std::string> TokenizerBridge::eosToken() const
{
    return upstream->eosToken();
}

std::optional<std::string> TokenizerBridge::unknownToken() const
{
    return upstream->unknownToken();
}

std::vector<lm::TokenId> TokenizerBridge::applyChatTemplate(const std::vector<lm::Message> &messages,
                                                            const std::optional<std::vector<lm::Message>> &tools,
                                                            const std::optional<lm::Message> &additionalContext) const
{
    try {
        return upstream->applyChatTemplate(messages, tools, additionalContext);
    } catch (const tokenizer::Error &e) {
        // Only the missing-template kind is translated. Every other library error, and any
        // exception of another type, propagates as thrown, since the bare throw rethrows the
        // original object with its type intact.
        if (e.kind() == tokenizer::Error::Kind::MissingChatTemplate)
            throw lm::MissingChatTemplateError();
        throw;
    }
}
