#pragma once

// The tokenizer library: byte-level BPE tokenizers loaded from a model folder
// (tokenizer.json, tokenizer_config.json, optional chat_template.jinja).
//
// A loaded tokenizer is immutable; every operation is const and may be called
// from several threads at once. Failures are tokenizer::Error.

#include "tokenizer/Error.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tokenizer {

using TokenId = int32_t;
// A chat message, a tool description or extra template context: a JSON object.
using Message = nlohmann::ordered_json; // objects keep their keys in insertion order, as the template sees them

class Tokenizer {
public:
    virtual ~Tokenizer() = default;

    // Token ids of `text`. Added and special tokens written in the text are
    // recognised as whole tokens. With `addSpecialTokens` the model's own
    // framing (for instance a beginning-of-sequence token) is added.
    virtual std::vector<TokenId> encode(std::string_view text, bool addSpecialTokens = true) const = 0;

    // Text of `ids`. Bytes at the end that do not yet form a whole UTF-8
    // character are left out (a later token completes them); invalid bytes
    // elsewhere become U+FFFD. Ids without a token (a model's padding rows
    // beyond the vocabulary) contribute nothing.
    virtual std::string decode(const std::vector<TokenId> &ids, bool skipSpecialTokens = false) const = 0;

    virtual std::optional<TokenId> tokenToId(std::string_view token) const = 0;
    virtual std::optional<std::string> idToToken(TokenId id) const = 0;

    virtual std::optional<std::string> bosToken() const = 0;
    virtual std::optional<std::string> eosToken() const = 0;
    virtual std::optional<std::string> unknownToken() const = 0;

    // Renders the chat template with the generation prompt and encodes the
    // result (without adding special tokens: the template writes them).
    // Throws Error(MissingChatTemplate) when there is no template.
    virtual std::vector<TokenId> applyChatTemplate(const std::vector<Message> &messages,
                                                   const std::optional<std::vector<Message>> &tools = std::nullopt,
                                                   const std::optional<Message> &additionalContext = std::nullopt) const = 0;
};

struct LoadOptions {
    // Strict: tokenizer_config.json must name a tokenizer class this library
    // implements, and every component of tokenizer.json must be known.
    // Otherwise unknown normalizer/decoder components are skipped.
    bool strict = true;
};

class BpeTokenizer;

// Loads the tokenizer of a local model folder.
std::shared_ptr<BpeTokenizer> loadTokenizer(const std::filesystem::path &modelFolder, const LoadOptions &options = {});

// Loads from JSON already in memory (tokenizerConfig may be null).
std::shared_ptr<BpeTokenizer> loadTokenizer(const nlohmann::json &tokenizerJson, const nlohmann::json &tokenizerConfig,
                                            const std::optional<std::string> &chatTemplateFile,
                                            const LoadOptions &options = {});

class BpeTokenizer : public Tokenizer {
public:
    struct Data;
    explicit BpeTokenizer(std::shared_ptr<const Data> data);
    ~BpeTokenizer() override;

    std::vector<TokenId> encode(std::string_view text, bool addSpecialTokens = true) const override;
    std::string decode(const std::vector<TokenId> &ids, bool skipSpecialTokens = false) const override;
    std::optional<TokenId> tokenToId(std::string_view token) const override;
    std::optional<std::string> idToToken(TokenId id) const override;
    std::optional<std::string> bosToken() const override;
    std::optional<std::string> eosToken() const override;
    std::optional<std::string> unknownToken() const override;
    std::vector<TokenId> applyChatTemplate(const std::vector<Message> &messages,
                                           const std::optional<std::vector<Message>> &tools = std::nullopt,
                                           const std::optional<Message> &additionalContext = std::nullopt) const override;

    // The rendered chat template (what applyChatTemplate encodes).
    std::string renderChatTemplate(const std::vector<Message> &messages,
                                   const std::optional<std::vector<Message>> &tools = std::nullopt,
                                   const std::optional<Message> &additionalContext = std::nullopt,
                                   bool addGenerationPrompt = true) const;

    bool hasChatTemplate() const;
    bool isSpecial(TokenId id) const;
    // The raw bytes a token stands for (byte-level decoded), or the text of an
    // added token. Absent for an unknown id.
    std::optional<std::string> tokenBytes(TokenId id) const;

private:
    std::shared_ptr<const Data> d;
};

// Incremental decoding for streamed generation: feed ids one at a time and get
// back only text made of whole characters; bytes of a character that is not
// complete yet are held until the token that completes it arrives.
class StreamDecoder {
public:
    explicit StreamDecoder(std::shared_ptr<const BpeTokenizer> tokenizer, bool skipSpecialTokens = false);

    // Text that became complete with `id` (possibly empty).
    std::string push(TokenId id);
    // Ends the stream: bytes still held are returned as U+FFFD per invalid
    // sequence, and the decoder is ready for a new stream.
    std::string finish();
    // Bytes held back waiting for the rest of a character.
    std::size_t pendingBytes() const { return m_pending.size(); }

private:
    std::shared_ptr<const BpeTokenizer> m_tokenizer;
    bool m_skipSpecial;
    std::string m_pending;
};

} // namespace tokenizer
