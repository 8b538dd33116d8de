#pragma once

// The BPE model: vocabulary, ranked merges and the merge loop.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tokenizer {

class Bpe {
public:
    // `model` is the "model" member of tokenizer.json (type "BPE").
    explicit Bpe(const nlohmann::json &model);

    // Appends the ids of one pre-tokenized piece (in the byte-level alphabet).
    void encodePiece(const std::string &piece, std::vector<int32_t> &out) const;

    std::optional<int32_t> idOf(std::string_view token) const;
    const std::string *tokenOf(int32_t id) const;
    int32_t maxId() const { return static_cast<int32_t>(m_tokens.size()) - 1; }
    const std::optional<std::string> &unkToken() const { return m_unkToken; }

private:
    struct Merge {
        int32_t rank;
        int32_t result;
    };
    static uint64_t key(int32_t a, int32_t b)
    {
        return (static_cast<uint64_t>(static_cast<uint32_t>(a)) << 32) | static_cast<uint32_t>(b);
    }
    void addMerge(const std::string &left, const std::string &right, int32_t rank);
    void mergeLoop(std::vector<int32_t> &symbols) const;

    std::unordered_map<std::string, int32_t> m_vocab;
    std::vector<std::string> m_tokens; // id -> token; empty for ids the vocabulary skips
    std::unordered_map<uint64_t, Merge> m_merges;
    std::optional<std::string> m_unkToken;
    std::optional<int32_t> m_unkId;
    bool m_ignoreMerges = false;

    // Pieces recur (" the", " and"): a bounded cache of their ids.
    static constexpr std::size_t kCacheLimit = 20000;
    mutable std::mutex m_cacheMutex;
    mutable std::unordered_map<std::string, std::vector<int32_t>> m_cache;
};

} // namespace tokenizer
