/*
 * Turns text into one token id per byte, with ids 256–258 for the three special tokens, and back
 * again. decode drops a trailing incomplete UTF-8 sequence, so a decoded prefix of ids never ends
 * mid-character. applyChatTemplate wraps each message in im_start and im_end and ends with an open
 * assistant turn, or throws when the tokenizer was built without a template.
 */
#pragma once

// A tokenizer for the tiny test models: one id per byte (0–255) and three
// special tokens, with the chat layout of Qwen models. Enough to drive the
// runtime end to end without a vocabulary file.

#include <lm/RuntimeInterfaces.h>

#include <stdexcept>

namespace lmtest {

class ByteTokenizer : public lm::Tokenizer {
public:
    static constexpr lm::TokenId endOfText = 256, imStart = 257, imEnd = 258;

    explicit ByteTokenizer(bool hasTemplate = true) : m_hasTemplate(hasTemplate) {}

    // The flag is ignored; no special tokens are ever added.
    std::vector<lm::TokenId> encode(const std::string &text, bool) const override
    {
        return encode(text);
    }
    std::vector<lm::TokenId> encode(const std::string &text) const
    {
        std::vector<lm::TokenId> ids;
        // Reading as unsigned char maps bytes 0x80–0xFF to ids 128–255 instead of negative ids.
        for (unsigned char c : text)
            ids.push_back(c);
        return ids;
    }
    std::string decode(const std::vector<lm::TokenId> &ids, bool skipSpecial) const override
    {
        std::string out;
        for (lm::TokenId id : ids) {
            // An id outside 0–258 decodes to nothing, since idToToken gives no value for it.
            if (id >= 0 && id < 256)
                out += static_cast<char>(id);
            else if (!skipSpecial)
                out += idToToken(id).value_or("");
        }
        // Leave out an incomplete UTF-8 character at the end.
        size_t cut = out.size();
        // Example: text ending in 0xE2 0x82 sees continuation 0x82 at back 1, then lead byte 0xE2
        // at back 2; it needs 3 bytes, 3 > 2, so both are cut. A final ASCII byte needs 1 and cuts
        // nothing.
        for (size_t back = 1; back <= 4 && back <= out.size(); ++back) {
            const unsigned char c = out[out.size() - back];
            if ((c & 0xC0) == 0x80)
                continue;
            const size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
            if (need > back)
                cut = out.size() - back;
            break;
        }
        out.resize(cut);
        return out;
    }
    std::optional<lm::TokenId> tokenToId(const std::string &token) const override
    {
        if (token == "<|endoftext|>")
            return endOfText;
        if (token == "<|im_start|>")
            return imStart;
        if (token == "<|im_end|>")
            return imEnd;
        // Any other single character is its own byte; longer unknown strings have no id.
        if (token.size() == 1)
            return static_cast<unsigned char>(token[0]);
        return std::nullopt;
    }
    std::optional<std::string> idToToken(lm::TokenId id) const override
    {
        if (id >= 0 && id < 256)
            return std::string(1, static_cast<char>(id));
        if (id == endOfText)
            return "<|endoftext|>";
        if (id == imStart)
            return "<|im_start|>";
        if (id == imEnd)
            return "<|im_end|>";
        return std::nullopt;
    }
    std::optional<std::string> bosToken() const override { return std::nullopt; }
    std::optional<std::string> eosToken() const override { return "<|im_end|>"; }
    std::optional<std::string> unknownToken() const override { return std::nullopt; }
    std::vector<lm::TokenId> applyChatTemplate(const std::vector<lm::Message> &messages,
                                               const std::optional<std::vector<lm::Message>> &,
                                               const std::optional<lm::Message> &) const override
    {
        if (!m_hasTemplate)
            throw lm::MissingChatTemplateError();
        std::vector<lm::TokenId> ids;
        for (const auto &m : messages) {
            ids.push_back(imStart);
            // For role user and content hi this adds "user\nhi" between imStart and imEnd, then a
            // newline byte.
            for (lm::TokenId t : encode(m.value("role", "") + "\n" + m.value("content", "")))
                ids.push_back(t);
            ids.push_back(imEnd);
            ids.push_back('\n');
        }
        // The prompt ends with an open assistant header for the model to continue; tools and the
        // third argument are ignored.
        ids.push_back(imStart);
        for (lm::TokenId t : encode(std::string("assistant\n")))
            ids.push_back(t);
        return ids;
    }

private:
    bool m_hasTemplate;
};

} // namespace lmtest
