#pragma once

// The runtime's tokenizer on a tokenizer-library tokenizer: every operation is
// forwarded unchanged; only the library's missing-chat-template error becomes
// the runtime's own, so that the runtime falls back to plain text.

#include "lm/RuntimeInterfaces.h"
#include "tokenizer/Tokenizer.h"

#include <memory>

class TokenizerBridge : public lm::Tokenizer {
public:
    explicit TokenizerBridge(std::shared_ptr<const tokenizer::Tokenizer> upstream);

    std::vector<lm::TokenId> encode(const std::string &text, bool addSpecialTokens) const override;
    std::string decode(const std::vector<lm::TokenId> &ids, bool skipSpecialTokens) const override;
    std::optional<lm::TokenId> tokenToId(const std::string &token) const override;
    std::optional<std::string> idToToken(lm::TokenId id) const override;
    std::optional<std::string> bosToken() const override;
    std::optional<std::string> eosToken() const override;
    std::optional<std::string> unknownToken() const override;
    std::vector<lm::TokenId> applyChatTemplate(const std::vector<lm::Message> &messages,
                                               const std::optional<std::vector<lm::Message>> &tools,
                                               const std::optional<lm::Message> &additionalContext) const override;

    const std::shared_ptr<const tokenizer::Tokenizer> upstream;
};
