/*
 * Turns raw text into the pieces that BPE works on, configured from the "normalizer" and
 * "pre_tokenizer" members of tokenizer.json. Normalizer flattens nested Sequence specs into an
 * ordered list of utf8proc option sets and applies each to the previous output. PreTokenizer
 * builds an ordered list of regex split steps. Its apply runs every step over every piece left by
 * the step before, then maps each piece into the byte-level alphabet. Regex wraps a compiled PCRE2
 * pattern that steps share through shared_ptr, and reports matches and the gaps between them in
 * text order.
 */
#include "TextPipeline.h"

#include "ByteLevel.h"
#include "tokenizer/Error.h"

// Must come before pcre2.h so that the 8-bit code unit API is the one declared.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <utf8proc.h>

#include <fmt/format.h>

namespace tokenizer {
namespace {

// The regex GPT-2 style byte-level pre-tokenizers use when "use_regex" is set.
const char *const kGpt2Pattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

std::string typeOf(const nlohmann::json &spec)
{
    // Every component spec must be an object with a string "type"; anything else stops loading
    // rather than being skipped.
    if (!spec.is_object() || !spec.contains("type") || !spec["type"].is_string())
        throw Error(Error::Kind::InvalidFile, "tokenizer.json: a component has no \"type\".");
    return spec["type"].get<std::string>();
}

} // namespace

Regex::Regex(const std::string &pattern, bool literal)
{
    int errorCode = 0;
    PCRE2_SIZE errorOffset = 0;
    uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_NO_UTF_CHECK;
    if (literal)
        options |= PCRE2_LITERAL;
    // NO_UTF_CHECK is stripped for compiling, so an invalid UTF-8 pattern is rejected here; only
    // matching skips the check. With `literal` the pattern is matched as plain text, which is how
    // a Split "String" pattern is handled.
    pcre2_code *code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                     options & ~PCRE2_NO_UTF_CHECK, &errorCode, &errorOffset, nullptr);
    if (!code) {
        PCRE2_UCHAR buffer[256];
        pcre2_get_error_message(errorCode, buffer, sizeof buffer);
        throw Error(Error::Kind::InvalidFile,
                    fmt::format("tokenizer.json: the pre-tokenizer regex does not compile at offset {}: {}.",
                                errorOffset, reinterpret_cast<const char *>(buffer)));
    }
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE); // optional speed-up; interpreted matching still works
    // A shared_ptr<void> with a custom deleter keeps PCRE2 types out of the header and frees the
    // compiled code when the last Regex copy goes.
    m_code = std::shared_ptr<void>(code, [](void *p) { pcre2_code_free(static_cast<pcre2_code *>(p)); });
}

void Regex::split(std::string_view text,
                  const std::function<void(std::string_view piece, bool isMatch)> &onPiece) const
{
    auto *code = static_cast<pcre2_code *>(m_code.get());
    std::unique_ptr<pcre2_match_data, void (*)(pcre2_match_data *)> md(
        pcre2_match_data_create_from_pattern(code, nullptr), pcre2_match_data_free);
    const auto *subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    std::size_t offset = 0;
    std::size_t gapStart = 0;
    // The <= allows a match attempt at the very end of the text, where only an empty match can
    // occur.
    while (offset <= text.size()) {
        // The text was checked to be valid UTF-8 before it got here.
        const int rc = pcre2_match(code, subject, text.size(), offset, PCRE2_NO_UTF_CHECK, md.get(), nullptr);
        if (rc == PCRE2_ERROR_NOMATCH)
            break;
        if (rc < 0) {
            PCRE2_UCHAR buffer[256];
            pcre2_get_error_message(rc, buffer, sizeof buffer);
            throw Error(Error::Kind::InvalidText,
                        fmt::format("The pre-tokenizer regex failed: {}.", reinterpret_cast<const char *>(buffer)));
        }
        const PCRE2_SIZE *ov = pcre2_get_ovector_pointer(md.get());
        const std::size_t start = ov[0], end = ov[1];
        // Without this the next search would start at the same offset and loop forever.
        if (end == start) {
            // An empty match: step over one character so the loop advances.
            if (start >= text.size())
                break;
            std::size_t step = 1;
            // Skips UTF-8 continuation bytes (10xxxxxx) so the next search starts on a character
            // boundary. For "é" (C3 A9), step becomes 2.
            while (start + step < text.size() && (static_cast<unsigned char>(text[start + step]) & 0xC0) == 0x80)
                ++step;
            offset = start + step;
            continue;
        }
        // The stretch before each match is reported first, so pieces arrive in text order and
        // cover every byte of `text`.
        if (start > gapStart)
            onPiece(text.substr(gapStart, start - gapStart), false);
        onPiece(text.substr(start, end - start), true);
        gapStart = offset = end;
    }
    // Text after the last match, or all of it when nothing matched, is reported as a gap.
    if (gapStart < text.size())
        onPiece(text.substr(gapStart), false);
}

Normalizer::Normalizer(const nlohmann::json &spec, bool strict)
{
    // A null spec adds no forms, so apply returns the text unchanged.
    if (spec.is_null())
        return;
    const std::string type = typeOf(spec);
    if (type == "Sequence") {
        // Nested Sequences are flattened in order, so "Sequence[NFD, NFKC]" applies NFD and then
        // NFKC.
        for (const auto &inner : spec.value("normalizers", nlohmann::json::array())) {
            Normalizer n(inner, strict);
            m_forms.insert(m_forms.end(), n.m_forms.begin(), n.m_forms.end());
        }
        return;
    }
    if (type == "NFC")
        m_forms.push_back(UTF8PROC_STABLE | UTF8PROC_COMPOSE);
    else if (type == "NFD")
        m_forms.push_back(UTF8PROC_STABLE | UTF8PROC_DECOMPOSE);
    else if (type == "NFKC")
        m_forms.push_back(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT);
    else if (type == "NFKD")
        m_forms.push_back(UTF8PROC_STABLE | UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT);
    else if (strict)
        throw Error(Error::Kind::Unsupported, fmt::format("tokenizer.json: the normalizer \"{}\" is not supported.", type));
}

std::string Normalizer::apply(std::string_view text) const
{
    std::string current(text);
    for (const int form : m_forms) {
        utf8proc_uint8_t *out = nullptr;
        // utf8proc_map allocates the output with malloc. The result length is returned, or a
        // negative error code on invalid input.
        const utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t *>(current.data()),
                                                static_cast<utf8proc_ssize_t>(current.size()), &out,
                                                static_cast<utf8proc_option_t>(form));
        if (n < 0)
            throw Error(Error::Kind::InvalidText,
                        fmt::format("Unicode normalization failed: {}.", utf8proc_errmsg(n)));
        current.assign(reinterpret_cast<const char *>(out), static_cast<std::size_t>(n));
        // Released with free because utf8proc allocated it.
        free(out);
    }
    return current;
}

PreTokenizer::PreTokenizer(const nlohmann::json &spec, bool strict)
{
    if (!spec.is_null())
        addStep(spec, strict);
}

void PreTokenizer::addStep(const nlohmann::json &spec, bool strict)
{
    const std::string type = typeOf(spec);
    if (type == "Sequence") {
        // Nested Sequences append their steps in order, so every split runs as one flat list.
        for (const auto &inner : spec.value("pretokenizers", nlohmann::json::array()))
            addStep(inner, strict);
        return;
    }
    if (type == "Split") {
        const auto &pattern = spec.value("pattern", nlohmann::json::object());
        std::shared_ptr<Regex> regex;
        // When both keys are present, "Regex" wins. "String" is compiled literally, so its
        // characters carry no regex meaning.
        if (pattern.contains("Regex") && pattern["Regex"].is_string())
            regex = std::make_shared<Regex>(pattern["Regex"].get<std::string>(), false);
        else if (pattern.contains("String") && pattern["String"].is_string())
            regex = std::make_shared<Regex>(pattern["String"].get<std::string>(), true);
        else
            throw Error(Error::Kind::InvalidFile, "tokenizer.json: a Split pre-tokenizer has no pattern.");
        const std::string behavior = spec.value("behavior", std::string("Isolated"));
        // Only Isolated and Removed map onto split's output. Isolated keeps matches and gaps as
        // separate pieces, while Removed drops the matches. An inverted pattern is refused.
        if (spec.value("invert", false) || (behavior != "Isolated" && behavior != "Removed"))
            throw Error(Error::Kind::Unsupported,
                        fmt::format("tokenizer.json: the Split behaviour \"{}\"{} is not supported.", behavior,
                                    spec.value("invert", false) ? " (inverted)" : ""));
        m_steps.push_back({Step::Kind::Split, regex, behavior == "Removed"});
        return;
    }
    if (type == "ByteLevel") {
        // The byte-level mapping in apply happens even when use_regex is false; in that case no
        // split step is added.
        m_byteLevel = true;
        m_addPrefixSpace = spec.value("add_prefix_space", false);
        if (spec.value("use_regex", true))
            m_steps.push_back({Step::Kind::ByteLevelRegex, std::make_shared<Regex>(kGpt2Pattern, false), false});
        return;
    }
    // Any other pre-tokenizer changes the pieces BPE sees; skipping it would give
    // wrong ids, so it is refused whatever the strictness.
    throw Error(Error::Kind::Unsupported, fmt::format("tokenizer.json: the pre-tokenizer \"{}\" is not supported.", type));
}

std::vector<std::string> PreTokenizer::apply(std::string_view text) const
{
    std::vector<std::string> pieces;
    // The prefix space is added only when the text is non-empty and does not already start with a
    // space. For example, "hi" becomes " hi".
    if (m_addPrefixSpace && !text.empty() && text.front() != ' ')
        pieces.push_back(" " + std::string(text));
    else
        pieces.emplace_back(text);
    // Each step splits every piece the previous step produced. For a Split on "-" over "a-b",
    // Isolated gives "a", "-", "b" and Removed gives "a", "b".
    for (const Step &step : m_steps) {
        std::vector<std::string> next;
        next.reserve(pieces.size() * 2);
        for (const std::string &piece : pieces) {
            step.regex->split(piece, [&](std::string_view part, bool isMatch) {
                if (isMatch && step.removeMatches)
                    return;
                next.emplace_back(part);
            });
        }
        pieces = std::move(next);
    }
    // Byte-level encoding comes after every split, so the regexes see the original Unicode text
    // and not the mapped alphabet.
    if (m_byteLevel) {
        for (std::string &piece : pieces)
            piece = bytelevel::encode(piece);
    }
    return pieces;
}

} // namespace tokenizer
