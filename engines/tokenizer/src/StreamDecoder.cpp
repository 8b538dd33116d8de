/*
 * Decodes ids one at a time. push appends a token's bytes to m_pending, returns what utf8::lossy
 * releases, and keeps the tail it reports for the next push. finish flushes the rest and clears
 * it. Skipped or unknown ids return "" and leave m_pending as it was.
 */
#include "tokenizer/Tokenizer.h"

#include "Utf8.h"

namespace tokenizer {

StreamDecoder::StreamDecoder(std::shared_ptr<const BpeTokenizer> tokenizer, bool skipSpecialTokens)
    : m_tokenizer(std::move(tokenizer))
    , m_skipSpecial(skipSpecialTokens)
{
}

std::string StreamDecoder::push(TokenId id)
{
    if (m_skipSpecial && m_tokenizer->isSpecial(id))
        return {};
    const auto bytes = m_tokenizer->tokenBytes(id);
    if (!bytes)
        return {};
    m_pending += *bytes;
    std::string tail;
    std::string out = utf8::lossy(m_pending, true, &tail);
    m_pending = std::move(tail);
    return out;
}

std::string StreamDecoder::finish()
{
    std::string out = utf8::lossy(m_pending, false);
    m_pending.clear();
    return out;
}

} // namespace tokenizer
