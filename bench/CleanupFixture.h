/*
 * Gives the clean-up benchmarks a shared prompt, ten thirty-word dictations with one edited pair,
 * a word-level tokenizer, and a helper that writes a random-weight model folder when it is
 * missing. The tokenizer builds its vocabulary as it goes: each new piece it encodes gets the next
 * free id, and decode can only return pieces that the same object encoded earlier. Its chat
 * template wraps each message between the fixed start and end ids, so a prompt costs one id per
 * space-prefixed word or punctuation byte, plus the markers.
 */
#pragma once

// What the clean-up benchmarks share: the cleaner's instruction, thirty-word
// dictations, a stand-in tokenizer, and the random-weight model of the real
// Qwen2.5-0.5B shapes (written on first use by scripts/make_qwen2_mlx.py).

#include <lm/RuntimeInterfaces.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace bench {

using lm::TokenId;

// The prompt ends in "Transcript: ", so a dictation appended directly after it follows the colon
// and space.
inline const std::string instruction =
    "Clean up this speech transcript. Remove filler words (um, uh, like, you know, so, okay). Fix basic grammar "
    "and add punctuation. Keep the original meaning and tone. Return only the cleaned text, nothing else.\n\n"
    "Transcript: ";

// Thirty spoken words, as a dictation would give them.
inline const std::string transcripts[] = {
    "um so I was thinking that we could uh maybe move the meeting to Thursday afternoon because you know the "
    "team has a lot going on this week okay",
    "so basically the report is like almost done and I just need to uh check the numbers one more time before "
    "I send it to you tomorrow morning",
    "okay so uh can you remind me to call the dentist on Monday and also um pick up the dry cleaning before "
    "the shop closes at six you know thanks",
    "I think the new design looks really good but uh the buttons on the settings page are like a bit too small "
    "for most people to tap with one thumb",
    "um we need to order more paper for the printer and uh maybe some coffee too because we ran out of both "
    "yesterday afternoon so yeah please order today",
    "so the flight lands at around nine thirty and I will uh take a taxi straight to the hotel and then um "
    "meet you for dinner at the usual place",
    "like I was wondering if you had a chance to look at the budget because um the numbers for March seem a "
    "little bit off compared to what we planned together",
    "uh please send the updated contract to the client by Friday and let me know if they have any questions "
    "about the new payment terms okay thanks",
    "so um the kids have a school play next Wednesday evening and I really want to be there so can we move "
    "our call earlier in the day please",
    "you know what I think we should just uh go with the second option because it is cheaper and um the "
    "team already knows it pretty well by now",
};

// A dictation and its clean-up: the fillers dropped, a full stop added, the
// rest copied. No word of the answer comes twice, so a model that maps each
// token to the next one can give it exactly.
inline const std::string editedTranscript =
    "um so I was thinking we could uh maybe move our meeting to Thursday afternoon because you know the team has "
    "a lot going on this week okay";
// Begins with a space because the tokenizer attaches the leading space to each word, so the
// answer's first token is " I", not "I".
inline const std::string editedAnswer =
    " I was thinking we could maybe move our meeting to Thursday afternoon because the team has a lot going on "
    "this week.";

class WordTokenizer : public lm::Tokenizer {
public:
    // Fixed ids of the three special tokens, the only strings tokenToId recognises; ordinary
    // pieces get ids from 1000 upward.
    static constexpr TokenId endOfText = 151643, imStart = 151644, imEnd = 151645;

    // Splits into an optional single leading space plus a run of ASCII letters and digits; any
    // other byte is a token on its own. For "so um, ok" this gives "so", " um", ",", " ok"; a
    // space followed by punctuation or by another space becomes a lone " " token.
    std::vector<TokenId> encode(const std::string &text, bool) const override
    {
        std::vector<TokenId> ids;
        size_t i = 0;
        while (i < text.size()) {
            size_t j = i;
            if (text[j] == ' ')
                ++j;
            while (j < text.size() && std::isalnum(static_cast<unsigned char>(text[j])))
                ++j;
            if (j == i || (j == i + 1 && text[i] == ' '))
                j = i + 1;
            ids.push_back(idOf(text.substr(i, j - i)));
            i = j;
        }
        return ids;
    }
    // Ids this object never assigned add nothing to the output, and the skip flag is ignored.
    std::string decode(const std::vector<TokenId> &ids, bool) const override
    {
        std::lock_guard lock(m_mutex);
        std::string out;
        for (TokenId id : ids)
            if (auto it = m_pieces.find(id); it != m_pieces.end())
                out += it->second;
        return out;
    }
    std::optional<TokenId> tokenToId(const std::string &token) const override
    {
        if (token == "<|endoftext|>")
            return endOfText;
        if (token == "<|im_start|>")
            return imStart;
        if (token == "<|im_end|>")
            return imEnd;
        return std::nullopt;
    }
    std::optional<std::string> idToToken(TokenId) const override { return std::nullopt; }
    std::optional<std::string> bosToken() const override { return std::nullopt; }
    std::optional<std::string> eosToken() const override { return "<|im_end|>"; }
    std::optional<std::string> unknownToken() const override { return std::nullopt; }
    // Tools and additional context are ignored; the result ends with the assistant's start marker,
    // so generation continues as the reply.
    std::vector<TokenId> applyChatTemplate(const std::vector<lm::Message> &messages,
                                           const std::optional<std::vector<lm::Message>> &,
                                           const std::optional<lm::Message> &) const override
    {
        // Qwen2.5's template: the default system message, the user turn, the assistant's start.
        std::vector<TokenId> ids{imStart};
        append(ids, encode("system\nYou are Qwen, created by Alibaba Cloud. You are a helpful assistant.", false));
        ids.push_back(imEnd);
        append(ids, encode("\n", false));
        for (const auto &m : messages) {
            ids.push_back(imStart);
            // A message without a role or content contributes an empty string for it, but still
            // gets its markers and line break.
            append(ids, encode(m.value("role", "") + "\n" + m.value("content", ""), false));
            ids.push_back(imEnd);
            append(ids, encode("\n", false));
        }
        ids.push_back(imStart);
        append(ids, encode("assistant\n", false));
        return ids;
    }

private:
    static void append(std::vector<TokenId> &to, const std::vector<TokenId> &ids)
    {
        to.insert(to.end(), ids.begin(), ids.end());
    }
    // Assigns ids on first sight under the mutex, since encode is const yet grows both maps; a
    // piece keeps the same id for this object's lifetime.
    TokenId idOf(const std::string &piece) const
    {
        std::lock_guard lock(m_mutex);
        auto it = m_ids.find(piece);
        if (it != m_ids.end())
            return it->second;
        // With empty maps the first piece gets 1000 and the second 1001.
        const TokenId id = 1000 + static_cast<TokenId>(m_ids.size());
        m_ids.emplace(piece, id);
        m_pieces.emplace(id, piece);
        return id;
    }
    mutable std::mutex m_mutex;
    mutable std::map<std::string, TokenId> m_ids;
    mutable std::map<TokenId, std::string> m_pieces;
};

// Writes the model only when model.safetensors is missing from the folder under the benchmark
// directory, passing extra on the command line; a failed script ends the whole process with status
// 1.
inline std::filesystem::path ensureModel(const std::string &name, const std::string &extra)
{
    const std::filesystem::path folder = std::filesystem::path(PELLORA_BENCH_DIR) / name;
    if (!std::filesystem::exists(folder / "model.safetensors")) {
        std::printf("writing %s ...\n", folder.c_str());
        std::fflush(stdout);
        const std::string cmd = std::string(PELLORA_PYTHON3) + " " + PELLORA_MODEL_SCRIPT + " " + folder.string() +
                                " --shape qwen2.5-0.5b --random-q " + extra;
        if (std::system(cmd.c_str()) != 0) {
            std::fprintf(stderr, "could not write the model (%s)\n", cmd.c_str());
            std::exit(1);
        }
    }
    return folder;
}

} // namespace bench
