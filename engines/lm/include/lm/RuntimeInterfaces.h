#pragma once

// What the language-model runtime asks of its caller: a downloader that fetches
// a model repository into a local folder, and a tokenizer loader that turns the
// folder into a tokenizer. Plain C++; every call blocks its (worker) thread and
// reports failure by throwing an exception derived from std::exception whose
// what() is a message a person can act on.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace lm {

using TokenId = int32_t;

struct Progress {
    double fractionCompleted = 0.0; // 0 … 1 over all bytes of the snapshot
};
using ProgressCallback = std::function<void(const Progress &)>;

class Downloader {
public:
    virtual ~Downloader() = default;
    // Fetches the files of repository `id` at `revision` whose names match any
    // of `patterns` (glob) and returns the local folder that holds them.
    // `useLatest` is passed through from the runtime's caller.
    virtual std::filesystem::path download(const std::string &id, const std::optional<std::string> &revision,
                                           const std::vector<std::string> &patterns, bool useLatest,
                                           const ProgressCallback &progress) = 0;
};

// A chat message, tool description or extra template context: a JSON object.
using Message = nlohmann::ordered_json; // objects keep their keys in insertion order, as the template sees them

class Tokenizer {
public:
    virtual ~Tokenizer() = default;
    virtual std::vector<TokenId> encode(const std::string &text, bool addSpecialTokens) const = 0;
    // Text of `ids`. Bytes of a character that is not complete yet (a partial
    // byte-level token at the end) are left out, never replaced by broken text.
    virtual std::string decode(const std::vector<TokenId> &ids, bool skipSpecialTokens) const = 0;
    virtual std::optional<TokenId> tokenToId(const std::string &token) const = 0;
    virtual std::optional<std::string> idToToken(TokenId id) const = 0;
    virtual std::optional<std::string> bosToken() const = 0;
    virtual std::optional<std::string> eosToken() const = 0;
    virtual std::optional<std::string> unknownToken() const = 0;
    // Renders the chat template (with the generation prompt) and encodes it.
    // Throws MissingChatTemplateError when the tokenizer has none.
    virtual std::vector<TokenId> applyChatTemplate(const std::vector<Message> &messages,
                                                   const std::optional<std::vector<Message>> &tools,
                                                   const std::optional<Message> &additionalContext) const = 0;
};

class TokenizerLoader {
public:
    virtual ~TokenizerLoader() = default;
    virtual std::shared_ptr<Tokenizer> load(const std::filesystem::path &modelFolder) = 0;
};

// The runtime's own error for a tokenizer without a chat template; the runtime
// then prompts with the plain message texts instead.
class MissingChatTemplateError : public std::runtime_error {
public:
    MissingChatTemplateError()
        : std::runtime_error("This tokenizer does not have a chat template.")
    {
    }
};

} // namespace lm
