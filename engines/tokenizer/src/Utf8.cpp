/*
 * Validates, repairs, decodes and encodes UTF-8 using the table of well-formed byte sequences.
 * sequenceLength does the checking for isValid, lossy and next, classifying the bytes at a
 * position as one whole character, an invalid prefix of a given length, or a character cut off by
 * the end of the input. append goes the other way, encoding a code point into one to four bytes.
 */
#include "Utf8.h"

namespace tokenizer::utf8 {

std::size_t sequenceLength(std::string_view s, std::size_t *invalidLength)
{
    // Empty input returns 0 without setting *invalidLength.
    if (s.empty())
        return 0;
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = b(0);
    if (c < 0x80)
        return 1;
    std::size_t need = 0;
    // The allowed range for the second byte is narrowed to reject overlong forms (E0, F0),
    // surrogates (ED) and values beyond U+10FFFF (F4).
    unsigned char lo = 0x80, hi = 0xBF; // range allowed for the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        need = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 3;
        if (c == 0xE0)
            lo = 0xA0;
        if (c == 0xED)
            hi = 0x9F; // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 4;
        if (c == 0xF0)
            lo = 0x90;
        if (c == 0xF4)
            hi = 0x8F;
    } else {
        if (invalidLength)
            *invalidLength = 1;
        return 0;
    }
    for (std::size_t i = 1; i < need; ++i) {
        // Input that ends mid-sequence with all earlier bytes in range may still be completed by
        // more bytes. For example, "E2 82" returns kIncomplete.
        if (i >= s.size())
            return kIncomplete;
        const unsigned char x = b(i);
        const unsigned char l = i == 1 ? lo : 0x80;
        const unsigned char h = i == 1 ? hi : 0xBF;
        // For "E2 82 41", the third byte fails, so *invalidLength becomes 2. For "E0 80", the
        // second byte fails, giving 1.
        if (x < l || x > h) {
            // The maximal subpart that looked valid is replaced as one unit.
            if (invalidLength)
                *invalidLength = i;
            return 0;
        }
    }
    return need;
}

bool isValid(std::string_view s)
{
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t n = sequenceLength(s.substr(i));
        // A trailing incomplete sequence also makes the text invalid. An empty string is valid.
        if (n == 0 || n == kIncomplete)
            return false;
        i += n;
    }
    return true;
}

std::string lossy(std::string_view bytes, bool holdIncompleteTail, std::string *tail)
{
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        // The default of 1 covers an invalid case where sequenceLength leaves the value unset.
        std::size_t bad = 1;
        const std::size_t n = sequenceLength(bytes.substr(i), &bad);
        if (n == kIncomplete) {
            // With hold set, the cut-off bytes go to *tail and are left out of the result. For
            // example, "A E2 82" gives "A" and a tail of "E2 82".
            if (holdIncompleteTail) {
                if (tail)
                    *tail = std::string(bytes.substr(i));
                return out;
            }
            // Without hold, the whole cut-off tail becomes one U+FFFD and decoding stops.
            out += "\xEF\xBF\xBD";
            break;
        }
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i += bad;
            continue;
        }
        out.append(bytes.substr(i, n));
        i += n;
    }
    // The tail is cleared whenever nothing was held back, so a stale tail does not carry over.
    if (tail)
        tail->clear();
    return out;
}

void append(std::string &out, char32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

char32_t next(std::string_view s, std::size_t &i)
{
    // Requires i < s.size().
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n = sequenceLength(s.substr(i));
    // An invalid or cut-off sequence consumes one byte and yields U+FFFD, so the caller always
    // advances.
    if (n == 0 || n == kIncomplete) {
        ++i;
        return 0xFFFD;
    }
    // The lead byte's payload bits depend on the length. For C3 A9, this gives (0x03 << 6) | 0x29
    // = 0xE9.
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < n; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    return cp;
}

} // namespace tokenizer::utf8
