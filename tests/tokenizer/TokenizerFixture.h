/*
 * Builds in memory the tokenizer.json and tokenizer_config.json that the tests load, and can write
 * them to a folder for the file-based loader. byteChar gives the character that byte-level BPE
 * uses for each byte. tokenizerJson keys its vocabulary by those characters so that each id equals
 * its byte value, then adds six ranked merges and three added tokens. tokenizerConfig sets the
 * token names and attaches a chat template unless it is given null. writeFolder and writeFile put
 * the result on disk for loadTokenizer(folder).
 */
#pragma once

// A tiny byte-level BPE tokenizer in the Qwen2 layout, written by the tests.
// Ids 0..255 are the 256 single bytes (id == byte value), then a handful of
// merges, then three added tokens:
//   256 "Ġt" (Ġ+t)  257 "he" (h+e)  258 "Ġthe" (Ġt+he)  259 "ll" (l+l)
//   260 "hell" (he+ll)  261 "el" (e+l, ranked last)
//   300 "<|im_start|>" special  301 "<|im_end|>" special  302 "<tool_call>" not special

#include <nlohmann/json.hpp>

#include <QTemporaryDir>

#include <filesystem>
#include <fstream>
#include <string>

namespace fixture {

using json = nlohmann::json;

// The GPT-2 byte-to-character table, written out independently of the library.
inline std::string byteChar(int b)
{
    // Bytes in these ranges map to the character with the same code point.
    const bool printable = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
    int cp = b;
    if (!printable) {
        // Every other byte is numbered by its position among the non-mapped bytes. For example,
        // space (0x20) has the 32 bytes 0x00-0x1F below it, giving 256 + 32 = 288, which is
        // U+0120.
        int n = 0;
        for (int x = 0; x < b; ++x)
            if (!((x >= 0x21 && x <= 0x7E) || (x >= 0xA1 && x <= 0xAC) || (x >= 0xAE && x <= 0xFF)))
                ++n;
        cp = 256 + n;
    }
    std::string s;
    // The highest code point produced is 256 + 67 = 323, because 68 bytes are not mapped to
    // themselves. Two-byte UTF-8 is therefore always enough for anything at or above 0x80.
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else {
        s += static_cast<char>(0xC0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return s;
}

// Used as the Split pre-tokenizer regex with Isolated behaviour, so each match becomes its own
// piece before BPE.
inline const char *kQwenPattern =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

// Qwen2.5-Instruct's chat template (ChatML with a default system prompt and tools).
inline const char *kQwenTemplate = R"JINJA({%- if tools %}
    {{- '<|im_start|>system\n' }}
    {%- if messages[0]['role'] == 'system' %}
        {{- messages[0]['content'] }}
    {%- else %}
        {{- 'You are Qwen, created by Alibaba Cloud. You are a helpful assistant.' }}
    {%- endif %}
    {{- "\n\n# Tools\n\nYou may call one or more functions to assist with the user query.\n\nYou are provided with function signatures within <tools></tools> XML tags:\n<tools>" }}
    {%- for tool in tools %}
        {{- "\n" }}
        {{- tool | tojson }}
    {%- endfor %}
    {{- "\n</tools>\n\nFor each function call, return a json object with function name and arguments within <tool_call></tool_call> XML tags:\n<tool_call>\n{\"name\": <function-name>, \"arguments\": <args-json-object>}\n</tool_call><|im_end|>\n" }}
{%- else %}
    {%- if messages[0]['role'] == 'system' %}
        {{- '<|im_start|>system\n' + messages[0]['content'] + '<|im_end|>\n' }}
    {%- else %}
        {{- '<|im_start|>system\nYou are Qwen, created by Alibaba Cloud. You are a helpful assistant.<|im_end|>\n' }}
    {%- endif %}
{%- endif %}
{%- for message in messages %}
    {%- if (message.role == "user") or (message.role == "system" and not loop.first) or (message.role == "assistant" and not message.tool_calls) %}
        {{- '<|im_start|>' + message.role + '\n' + message.content + '<|im_end|>' + '\n' }}
    {%- elif message.role == "assistant" %}
        {{- '<|im_start|>' + message.role }}
        {%- if message.content %}
            {{- '\n' + message.content }}
        {%- endif %}
        {%- for tool_call in message.tool_calls %}
            {%- if tool_call.function is defined %}
                {%- set tool_call = tool_call.function %}
            {%- endif %}
            {{- '\n<tool_call>\n{"name": "' }}
            {{- tool_call.name }}
            {{- '", "arguments": ' }}
            {{- tool_call.arguments | tojson }}
            {{- '}\n</tool_call>' }}
        {%- endfor %}
        {{- '<|im_end|>\n' }}
    {%- elif message.role == "tool" %}
        {%- if (loop.index0 == 0) or (messages[loop.index0 - 1].role != "tool") %}
            {{- '<|im_start|>user' }}
        {%- endif %}
        {{- '\n<tool_response>\n' }}
        {{- message.content }}
        {{- '\n</tool_response>' }}
        {%- if loop.last or (messages[loop.index0 + 1].role != "tool") %}
            {{- '<|im_end|>\n' }}
        {%- endif %}
    {%- endif %}
{%- endfor %}
{%- if add_generation_prompt %}
    {{- '<|im_start|>assistant\n' }}
{%- endif %}
)JINJA";

// arrayMerges writes each merge as a [left, right] pair instead of a "left right" string.
// EncodeTest requires both forms to give the same ids.
inline json tokenizerJson(bool arrayMerges = false)
{
    json vocab = json::object();
    for (int b = 0; b < 256; ++b)
        vocab[byteChar(b)] = b;
    // The byte-level character for a space, written as Ġ in the table above.
    const std::string G = byteChar(' ');
    vocab[G + "t"] = 256;
    vocab["he"] = 257;
    vocab[G + "the"] = 258;
    vocab["ll"] = 259;
    vocab["hell"] = 260;
    vocab["el"] = 261;
    // The order here is the merge rank, lowest first. Because e+l comes last, "hello" merges h+e
    // and l+l before e+l could apply.
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {G, "t"}, {"h", "e"}, {G + "t", "he"}, {"l", "l"}, {"he", "ll"}, {"e", "l"}};
    json merges = json::array();
    for (const auto &[a, b] : pairs)
        merges.push_back(arrayMerges ? json::array({a, b}) : json(a + " " + b));
    // Only the "special" flag differs among the three added tokens. It decides whether decode may
    // skip them and whether a chat template's markers count as special.
    auto added = [](int id, const char *content, bool special) {
        return json{{"id", id},          {"content", content}, {"single_word", false}, {"lstrip", false},
                    {"rstrip", false},   {"normalized", false}, {"special", special}};
    };
    // The ByteLevel pre-tokenizer has use_regex false, so the Split step above is the only regex
    // applied to the text.
    return json{
        {"version", "1.0"},
        {"added_tokens", json::array({added(300, "<|im_start|>", true), added(301, "<|im_end|>", true),
                                      added(302, "<tool_call>", false)})},
        {"normalizer", {{"type", "NFC"}}},
        {"pre_tokenizer",
         {{"type", "Sequence"},
          {"pretokenizers",
           json::array({json{{"type", "Split"},
                             {"pattern", {{"Regex", kQwenPattern}}},
                             {"behavior", "Isolated"},
                             {"invert", false}},
                        json{{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", false}, {"use_regex", false}}})}}},
        {"post_processor", {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", false}, {"use_regex", false}}},
        {"decoder", {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", false}, {"use_regex", false}}},
        {"model",
         {{"type", "BPE"}, {"dropout", nullptr}, {"unk_token", nullptr}, {"continuing_subword_prefix", ""},
          {"end_of_word_suffix", ""}, {"fuse_unk", false}, {"byte_fallback", false}, {"vocab", vocab}, {"merges", merges}}},
    };
}

// bos_token is null, so bosToken() reports nothing. eos_token is "<|im_end|>", and templates can
// read it as eos_token.
inline json tokenizerConfig(const json &chatTemplate = kQwenTemplate)
{
    json config = {{"tokenizer_class", "Qwen2Tokenizer"}, {"bos_token", nullptr},      {"eos_token", "<|im_end|>"},
                   {"pad_token", "<|endoftext|>"},      {"unk_token", nullptr},        {"add_prefix_space", false}};
    // A null template leaves out the key, which tests use to exercise a missing template or one
    // read from chat_template.jinja.
    if (!chatTemplate.is_null())
        config["chat_template"] = chatTemplate;
    return config;
}

inline void writeFile(const std::filesystem::path &path, const std::string &text)
{
    // Binary mode writes the bytes unchanged, with no newline translation.
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Writes a model folder: tokenizer.json and, unless null, tokenizer_config.json.
inline void writeFolder(const std::filesystem::path &folder, const json &tok, const json &config)
{
    // create_directories does nothing if the folder already exists, so a test can write into a
    // folder from QTemporaryDir.
    std::filesystem::create_directories(folder);
    writeFile(folder / "tokenizer.json", tok.dump());
    // Leaving out tokenizer_config.json lets tests load a tokenizer without token names or a
    // template.
    if (!config.is_null())
        writeFile(folder / "tokenizer_config.json", config.dump());
}

} // namespace fixture
