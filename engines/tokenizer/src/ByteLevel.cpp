/*
 * Builds, once and on first use, a two-way table between the 256 byte values and the characters
 * that stand for them, then converts whole strings with it in either direction.
 */
#include "ByteLevel.h"

#include "Utf8.h"

#include <array>
#include <unordered_map>

namespace tokenizer::bytelevel {
namespace {

struct Tables {
    std::array<std::string, 256> toChar;
    std::unordered_map<char32_t, unsigned char> toByte;

    // Printable bytes map to the same code point. The rest get code points from 256 upward in byte
    // order: 0x00 becomes U+0100, and the space byte 0x20, the 33rd non-printable, becomes U+0120.
    Tables()
    {
        char32_t extra = 256;
        for (int b = 0; b < 256; ++b) {
            const bool printable = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
            const char32_t cp = printable ? static_cast<char32_t>(b) : extra++;
            utf8::append(toChar[b], cp);
            toByte[cp] = static_cast<unsigned char>(b);
        }
    }
};

const Tables &tables()
{
    static const Tables t;
    return t;
}

} // namespace

const std::string &charFor(unsigned char byte)
{
    return tables().toChar[byte];
}

std::string encode(std::string_view bytes)
{
    const Tables &t = tables();
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes)
        out += t.toChar[static_cast<unsigned char>(c)];
    return out;
}

std::string decode(std::string_view text)
{
    const Tables &t = tables();
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = i;
        const char32_t cp = utf8::next(text, i);
        const auto it = t.toByte.find(cp);
        // A code point outside the table is copied through as its original UTF-8 bytes.
        if (it != t.toByte.end())
            out += static_cast<char>(it->second);
        else
            out.append(text.substr(start, i - start));
    }
    return out;
}

} // namespace tokenizer::bytelevel
