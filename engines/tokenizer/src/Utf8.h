#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tokenizer::utf8 {

// Length of the well-formed UTF-8 sequence at the start of `s`, 0 when the
// bytes there are not one (the caller replaces one maximal invalid subpart),
// or kIncomplete when `s` ends inside a sequence that could still be valid.
constexpr std::size_t kIncomplete = static_cast<std::size_t>(-1);
std::size_t sequenceLength(std::string_view s, std::size_t *invalidLength = nullptr);

bool isValid(std::string_view s);

// Text of `bytes` with each invalid sequence replaced by U+FFFD. When
// `holdIncompleteTail` is set, a trailing incomplete character is not
// converted: its bytes are moved to `*tail` instead.
std::string lossy(std::string_view bytes, bool holdIncompleteTail, std::string *tail = nullptr);

void append(std::string &out, char32_t cp);
// Decodes one code point from valid UTF-8 at `i`, advancing `i`.
char32_t next(std::string_view s, std::size_t &i);

} // namespace tokenizer::utf8
