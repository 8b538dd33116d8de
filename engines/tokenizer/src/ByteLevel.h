#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tokenizer::bytelevel {

// The GPT-2 byte-to-character table: every byte stands for one printable
// character, so a token of raw bytes is a plain string in the vocabulary.
std::string encode(std::string_view bytes);
// Inverse of encode. Characters outside the table are kept as their UTF-8.
std::string decode(std::string_view text);
// The character that stands for `byte`, as UTF-8.
const std::string &charFor(unsigned char byte);

} // namespace tokenizer::bytelevel
