/*
 * Turns the BPE model object of tokenizer.json into the vocabulary (token to id and id to token),
 * a merge table keyed by id pair, and the unknown-token settings, then encodes pieces of text with
 * them. encodePiece splits a piece into one symbol per UTF-8 character and hands the ids to
 * mergeLoop, which applies merges lowest rank first; the result is kept in a cache shared by every
 * caller under m_cacheMutex. The constructor must finish before encoding, since addMerge and the
 * unknown id both read the vocabulary it fills.
 */
#include "Bpe.h"

#include "Utf8.h"
#include "tokenizer/Error.h"

#include <fmt/format.h>

#include <queue>

namespace tokenizer {

Bpe::Bpe(const nlohmann::json &model)
{
    const std::string type = model.value("type", std::string("BPE"));
    if (type != "BPE")
        throw Error(Error::Kind::Unsupported,
                    fmt::format("tokenizer.json holds a \"{}\" model; only byte-level BPE tokenizers are supported.", type));
    if (!model.contains("vocab") || !model["vocab"].is_object())
        throw Error(Error::Kind::InvalidFile, "tokenizer.json: the BPE model has no \"vocab\" object.");
    if (model.value("byte_fallback", false))
        throw Error(Error::Kind::Unsupported, "tokenizer.json: BPE with byte fallback is not supported (only byte-level BPE).");
    if (!model.value("continuing_subword_prefix", nlohmann::json()).is_null()
        && !model["continuing_subword_prefix"].get<std::string>().empty())
        throw Error(Error::Kind::Unsupported, "tokenizer.json: a continuing-subword prefix is not supported.");

    // Bounds every id so that m_tokens, which grows to the largest id plus one, stays below 16M
    // entries however large an id the file names.
    constexpr int64_t kMaxVocab = 16 * 1024 * 1024;
    for (const auto &[token, idValue] : model["vocab"].items()) {
        if (!idValue.is_number_integer() || idValue.get<int64_t>() < 0 || idValue.get<int64_t>() >= kMaxVocab)
            throw Error(Error::Kind::InvalidFile, fmt::format("tokenizer.json: the vocabulary id of \"{}\" is not valid.", token));
        const auto id = static_cast<int32_t>(idValue.get<int64_t>());
        m_vocab[token] = id;
        // Ids need not be dense: slots no vocabulary entry fills stay empty strings, which tokenOf
        // reports as absent.
        if (static_cast<std::size_t>(id) >= m_tokens.size())
            m_tokens.resize(static_cast<std::size_t>(id) + 1);
        m_tokens[static_cast<std::size_t>(id)] = token;
    }

    const auto &merges = model.value("merges", nlohmann::json::array());
    if (!merges.is_array())
        throw Error(Error::Kind::InvalidFile, "tokenizer.json: \"merges\" is not a list.");
    // Rank is the merge's position in the list, counted for every entry, so a lower rank means an
    // earlier merge and a higher priority.
    int32_t rank = 0;
    for (const auto &m : merges) {
        if (m.is_string()) {
            // Old form "left right": the split is at the first space (byte-level
            // tokens never hold a plain space).
            const std::string s = m.get<std::string>();
            // The search starts at index 1, so a piece must have at least one character before the
            // separating space.
            const auto space = s.find(' ', 1);
            if (space == std::string::npos)
                throw Error(Error::Kind::InvalidFile, fmt::format("tokenizer.json: the merge \"{}\" is not two tokens.", s));
            addMerge(s.substr(0, space), s.substr(space + 1), rank);
        } else if (m.is_array() && m.size() == 2 && m[0].is_string() && m[1].is_string()) {
            addMerge(m[0].get<std::string>(), m[1].get<std::string>(), rank);
        } else {
            throw Error(Error::Kind::InvalidFile, fmt::format("tokenizer.json: merge {} is neither \"a b\" nor [\"a\", \"b\"].", rank));
        }
        ++rank;
    }

    const auto &unk = model.value("unk_token", nlohmann::json());
    if (unk.is_string()) {
        m_unkToken = unk.get<std::string>();
        // An unk_token missing from the vocabulary leaves m_unkId empty, and encodePiece then
        // fails on characters it cannot map.
        m_unkId = idOf(*m_unkToken);
    }
    m_ignoreMerges = model.value("ignore_merges", false);
}

void Bpe::addMerge(const std::string &left, const std::string &right, int32_t rank)
{
    // A merge is accepted only when both parts and their concatenation are tokens, so every result
    // id that mergeLoop writes exists.
    const auto a = m_vocab.find(left), b = m_vocab.find(right), r = m_vocab.find(left + right);
    if (a == m_vocab.end() || b == m_vocab.end() || r == m_vocab.end())
        throw Error(Error::Kind::InvalidFile,
                    fmt::format("tokenizer.json: merge {} (\"{}\" + \"{}\") uses a token that is not in the vocabulary.",
                                rank, left, right));
    // The first (lowest-ranked) occurrence of a pair wins.
    m_merges.try_emplace(key(a->second, b->second), Merge{rank, r->second});
}

std::optional<int32_t> Bpe::idOf(std::string_view token) const
{
    const auto it = m_vocab.find(std::string(token));
    if (it == m_vocab.end())
        return std::nullopt;
    return it->second;
}

const std::string *Bpe::tokenOf(int32_t id) const
{
    // Covers negative ids, ids past the largest known one, and gaps in the vocabulary.
    if (id < 0 || static_cast<std::size_t>(id) >= m_tokens.size() || m_tokens[static_cast<std::size_t>(id)].empty())
        return nullptr;
    return &m_tokens[static_cast<std::size_t>(id)];
}

void Bpe::encodePiece(const std::string &piece, std::vector<int32_t> &out) const
{
    if (piece.empty())
        return;
    // With ignore_merges a piece that is itself a vocabulary token is emitted whole, before the
    // cache and the merges are consulted.
    if (m_ignoreMerges) {
        if (const auto id = idOf(piece)) {
            out.push_back(*id);
            return;
        }
    }
    {
        // The lock covers only the lookup; the merging runs unlocked, so a piece that is not
        // cached yet may be worked out by several threads at once.
        std::lock_guard lock(m_cacheMutex);
        const auto it = m_cache.find(piece);
        if (it != m_cache.end()) {
            out.insert(out.end(), it->second.begin(), it->second.end());
            return;
        }
    }

    // One symbol per character; a character outside the vocabulary becomes the
    // unknown token, or is an error when there is none.
    std::vector<int32_t> symbols;
    std::size_t i = 0;
    while (i < piece.size()) {
        const std::size_t start = i;
        utf8::next(piece, i);
        const auto id = idOf(std::string_view(piece).substr(start, i - start));
        if (id)
            symbols.push_back(*id);
        else if (m_unkId)
            symbols.push_back(*m_unkId);
        else
            throw Error(Error::Kind::InvalidFile,
                        fmt::format("The vocabulary has no token for the character \"{}\" and no unknown token.",
                                    piece.substr(start, i - start)));
    }
    mergeLoop(symbols);
    out.insert(out.end(), symbols.begin(), symbols.end());

    std::lock_guard lock(m_cacheMutex);
    // The cache is emptied as a whole once it holds kCacheLimit pieces, which bounds its memory
    // without tracking use.
    if (m_cache.size() >= kCacheLimit)
        m_cache.clear();
    m_cache.emplace(piece, std::move(symbols));
}

void Bpe::mergeLoop(std::vector<int32_t> &symbols) const
{
    // Linked list of symbols plus a queue of candidate merges ordered by rank,
    // then position: O(n log n) even for a long run of one character.
    const int n = static_cast<int>(symbols.size());
    if (n < 2)
        return;
    std::vector<int> prev(n), next(n);
    std::vector<bool> alive(n, true);
    for (int i = 0; i < n; ++i) {
        prev[i] = i - 1;
        next[i] = i + 1 < n ? i + 1 : -1;
    }
    struct Candidate {
        int32_t rank;
        int left;
        int32_t leftId, rightId;
        // Orders by rank, then by position, so among equal ranks the leftmost pair merges first.
        bool operator>(const Candidate &o) const { return rank != o.rank ? rank > o.rank : left > o.left; }
    };
    std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> queue;
    auto consider = [&](int left) {
        if (left < 0 || next[left] < 0)
            return;
        const auto it = m_merges.find(key(symbols[left], symbols[next[left]]));
        if (it != m_merges.end())
            queue.push({it->second.rank, left, symbols[left], symbols[next[left]]});
    };
    for (int i = 0; i + 1 < n; ++i)
        consider(i);
    while (!queue.empty()) {
        const Candidate c = queue.top();
        queue.pop();
        const int left = c.left;
        // A dead left index was absorbed as the right side of an earlier merge; a left with no
        // successor has nothing to merge with.
        if (!alive[left] || next[left] < 0)
            continue;
        const int right = next[left];
        // Stale entry: one side changed since it was queued.
        if (symbols[left] != c.leftId || symbols[right] != c.rightId)
            continue;
        // Index 0 is never removed (only right sides die), which is why the walk that collects the
        // result starts there. Example: a a a with the merge a+a: pairs at 0 and 1 are queued; 0
        // merges into aa, index 1 dies, and its queued entry is skipped, giving aa a.
        symbols[left] = m_merges.at(key(c.leftId, c.rightId)).result;
        alive[right] = false;
        next[left] = next[right];
        if (next[right] >= 0)
            prev[next[right]] = left;
        // Only the pairs around the new symbol changed, so only they are queued again; older
        // entries for them are caught by the stale check.
        consider(prev[left]);
        consider(left);
    }
    std::vector<int32_t> merged;
    for (int i = 0; i >= 0; i = next[i])
        merged.push_back(symbols[i]);
    symbols = std::move(merged);
}

} // namespace tokenizer
