#pragma once

// Normalizer and pre-tokenizer of a tokenizer.json: text in, the pieces that
// BPE works on out (already in the byte-level alphabet).

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tokenizer {

class Regex {
public:
    // PCRE2 in UTF + UCP mode, so \s, \p{L} and \w follow Unicode.
    Regex(const std::string &pattern, bool literal);
    // Calls onPiece for every match and, when keepGaps, every stretch between.
    // `isMatch` tells them apart.
    void split(std::string_view text, const std::function<void(std::string_view piece, bool isMatch)> &onPiece) const;

private:
    std::shared_ptr<void> m_code;
};

class Normalizer {
public:
    // `spec` is the "normalizer" member of tokenizer.json (may be null).
    Normalizer(const nlohmann::json &spec, bool strict);
    std::string apply(std::string_view text) const;

private:
    std::vector<int> m_forms; // utf8proc option sets, applied in order
};

class PreTokenizer {
public:
    PreTokenizer(const nlohmann::json &spec, bool strict);
    // Pieces of `text` in the byte-level alphabet.
    std::vector<std::string> apply(std::string_view text) const;
    bool isByteLevel() const { return m_byteLevel; }

private:
    struct Step {
        enum class Kind { Split, ByteLevelRegex } kind;
        std::shared_ptr<Regex> regex;
        bool removeMatches = false;
    };
    void addStep(const nlohmann::json &spec, bool strict);
    std::vector<Step> m_steps;
    bool m_byteLevel = false;
    bool m_addPrefixSpace = false;
};

} // namespace tokenizer
