/*
 * Loads a byte-level BPE tokenizer from tokenizer.json, with an optional tokenizer_config.json and
 * chat_template.jinja, and implements encoding, decoding, token lookups and chat-template
 * rendering on top of the loaded Data. Loading fills Data in a fixed order: normalizer,
 * pre-tokenizer and BPE model from tokenizer.json; then added tokens, first from tokenizer.json
 * and then from the config's added_tokens_decoder; then a first-byte index over those tokens; then
 * framing ids; then special-token texts; and finally chat templates. Encoding cuts added tokens
 * out of the raw text first and sends only the text between them through normalizer, pre-tokenizer
 * and BPE. Decoding turns each id back into bytes and joins them into UTF-8. Every BpeTokenizer
 * method reads Data through a const shared pointer.
 */
#include "tokenizer/Tokenizer.h"

#include "Bpe.h"
#include "ByteLevel.h"
#include "TemplateParser.h"
#include "TextPipeline.h"
#include "Utf8.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <map>
#include <set>
#include <unordered_map>

namespace tokenizer {

using json = nlohmann::json;

// One added token from tokenizer.json or tokenizer_config.json. When encode matches it, lstrip
// drops whitespace from the plain text just before the match and rstrip skips whitespace just
// after it. Decoding with skipSpecialTokens leaves out tokens marked special.
struct AddedToken {
    TokenId id;
    std::string content;
    bool special = false;
    bool lstrip = false;
    bool rstrip = false;
};

// Three indexes point into `added` by position: addedByContent, addedById and the addedByFirstByte
// buckets. Entries are only ever appended to `added`, so every stored index stays valid.
struct BpeTokenizer::Data {
    Normalizer normalizer;
    PreTokenizer preTokenizer;
    Bpe bpe;
    std::vector<AddedToken> added;
    std::unordered_map<std::string, std::size_t> addedByContent;
    std::unordered_map<TokenId, std::size_t> addedById;
    // Added tokens by first byte, longest first (leftmost-longest matching).
    std::array<std::vector<std::size_t>, 256> addedByFirstByte;
    // Filled by readPostProcessor. When the post-processor adds nothing, they are filled from the
    // config's add_bos_token and add_eos_token flags instead.
    std::vector<TokenId> prefix, suffix; // framing when special tokens are added
    std::optional<std::string> bos, eos, unk, pad;
    std::map<std::string, std::string> chatTemplates; // name -> source ("default" for a plain one)

    // The normalizer and pre-tokenizer receive JSON null when their key is absent. loadTokenizer
    // has already rejected a file without a "model" object, so the empty-object default for bpe is
    // never used from there.
    Data(const json &tokenizerJson, bool strict)
        : normalizer(tokenizerJson.value("normalizer", json()), strict)
        , preTokenizer(tokenizerJson.value("pre_tokenizer", json()), strict)
        , bpe(tokenizerJson.value("model", json::object()))
    {
    }
};

namespace {

// Consulted only in strict mode, against tokenizer_config.json's "tokenizer_class". A class name
// outside this set fails the load as Unsupported, while a missing or non-string class passes.
const std::set<std::string> kKnownTokenizerClasses = {
    "Qwen2Tokenizer",    "Qwen2TokenizerFast",   "GPT2Tokenizer",       "GPT2TokenizerFast",
    "PreTrainedTokenizerFast", "GPTNeoXTokenizerFast", "CodeGenTokenizer", "CodeGenTokenizerFast",
    "LlamaTokenizerFast", "CohereTokenizerFast", "SmolLM2Tokenizer",
};

// 512 * 1024 * 1024 = 536,870,912 bytes, the largest file readFile will load.
constexpr std::uintmax_t kMaxFileSize = 512ull * 1024 * 1024;

// Returns nullopt when the path is not a regular file, which includes a missing file, so callers
// can treat absence as optional. Once the file exists, a size error, an oversized file or a short
// read throws InvalidFile. The string is sized to file_size and filled with one binary read.
std::optional<std::string> readFile(const std::filesystem::path &path)
{
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec))
        return std::nullopt;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec)
        throw Error(Error::Kind::InvalidFile, fmt::format("{} cannot be read: {}.", path.string(), ec.message()));
    if (size > kMaxFileSize)
        throw Error(Error::Kind::InvalidFile, fmt::format("{} is too large ({} bytes).", path.string(), size));
    std::ifstream in(path, std::ios::binary);
    std::string data(static_cast<std::size_t>(size), '\0');
    if (!in.read(data.data(), static_cast<std::streamsize>(size)))
        throw Error(Error::Kind::InvalidFile, fmt::format("{} cannot be read.", path.string()));
    return data;
}

// Turns nlohmann's parse exception into an InvalidFile Error that names the file.
json parseJson(const std::string &text, const std::string &name)
{
    try {
        return json::parse(text);
    } catch (const json::exception &e) {
        throw Error(Error::Kind::InvalidFile, fmt::format("{} is not valid JSON: {}", name, e.what()));
    }
}

// A token in tokenizer_config.json: a string, {"content": ...}, or null.
std::optional<std::string> tokenText(const json &config, const char *key)
{
    // The config is null when tokenizer_config.json is absent, so every lookup here then yields
    // nullopt.
    if (!config.is_object() || !config.contains(key))
        return std::nullopt;
    const json &v = config[key];
    if (v.is_string())
        return v.get<std::string>();
    if (v.is_object() && v.contains("content") && v["content"].is_string())
        return v["content"].get<std::string>();
    return std::nullopt;
}

// With idOverride, the id comes from the key of added_tokens_decoder. Otherwise "id" must be an
// integer in [0, INT32_MAX]. Empty content is rejected, which is what lets the first-byte index
// read content[0].
void addAddedToken(BpeTokenizer::Data &d, const json &t, std::optional<TokenId> idOverride = std::nullopt)
{
    if (!t.is_object() || !t.contains("content") || !t["content"].is_string())
        throw Error(Error::Kind::InvalidFile, "tokenizer.json: an added token has no \"content\".");
    AddedToken a;
    if (idOverride) {
        a.id = *idOverride;
    } else {
        if (!t.contains("id") || !t["id"].is_number_integer() || t["id"].get<int64_t>() < 0
            || t["id"].get<int64_t>() > INT32_MAX)
            throw Error(Error::Kind::InvalidFile, "tokenizer.json: an added token has no valid \"id\".");
        a.id = static_cast<TokenId>(t["id"].get<int64_t>());
    }
    a.content = t["content"].get<std::string>();
    if (a.content.empty())
        throw Error(Error::Kind::InvalidFile, "tokenizer.json: an added token is empty.");
    a.special = t.value("special", false);
    a.lstrip = t.value("lstrip", false);
    a.rstrip = t.value("rstrip", false);
    // A token whose content or id is already present is dropped silently. Because tokenizer.json's
    // list is loaded before the config's, its definitions take precedence over the config's.
    if (d.addedByContent.count(a.content) || d.addedById.count(a.id))
        return; // the first definition wins
    // The indexes are taken before push_back, so both equal the new element's position.
    d.addedByContent[a.content] = d.added.size();
    d.addedById[a.id] = d.added.size();
    d.added.push_back(std::move(a));
}

// ByteLevel processors add nothing here, and Sequence processors recurse into their members. For
// TemplateProcessing only the "single" template is read: the ids of special tokens before the
// Sequence piece are appended to prefix, and those after it to suffix. For example, single =
// [SpecialToken X, Sequence A, SpecialToken Y] puts X's ids in prefix and Y's ids in suffix. Any
// other type throws only in strict mode and is ignored otherwise.
void readPostProcessor(BpeTokenizer::Data &d, const json &spec, bool strict)
{
    if (spec.is_null())
        return;
    const std::string type = spec.value("type", std::string());
    if (type == "ByteLevel")
        return;
    if (type == "Sequence") {
        for (const auto &p : spec.value("processors", json::array()))
            readPostProcessor(d, p, strict);
        return;
    }
    if (type == "TemplateProcessing") {
        const json &specials = spec.value("special_tokens", json::object());
        bool beforeSequence = true;
        for (const auto &piece : spec.value("single", json::array())) {
            if (piece.contains("Sequence")) {
                beforeSequence = false;
                continue;
            }
            if (!piece.contains("SpecialToken"))
                throw Error(Error::Kind::InvalidFile, "tokenizer.json: a TemplateProcessing piece is neither Sequence nor SpecialToken.");
            const std::string name = piece["SpecialToken"].value("id", std::string());
            if (!specials.contains(name) || !specials[name].contains("ids"))
                throw Error(Error::Kind::InvalidFile,
                            fmt::format("tokenizer.json: the post-processor names \"{}\" but does not list its ids.", name));
            for (const auto &id : specials[name]["ids"])
                (beforeSequence ? d.prefix : d.suffix).push_back(id.get<TokenId>());
        }
        return;
    }
    if (strict)
        throw Error(Error::Kind::Unsupported, fmt::format("tokenizer.json: the post-processor \"{}\" is not supported.", type));
}

// Returns true when the decoder, or any member of a Sequence at any depth, is ByteLevel.
bool decoderIsByteLevel(const json &spec, bool strict)
{
    if (spec.is_null())
        return false;
    const std::string type = spec.value("type", std::string());
    if (type == "ByteLevel")
        return true;
    if (type == "Sequence") {
        bool any = false;
        for (const auto &inner : spec.value("decoders", json::array()))
            any = decoderIsByteLevel(inner, strict) || any;
        return any;
    }
    if (strict)
        throw Error(Error::Kind::Unsupported, fmt::format("tokenizer.json: the decoder \"{}\" is not supported.", type));
    return false;
}

} // namespace

// Validates from the outside in: the file must be an object, it must have a model, the model type
// must be BPE, and in strict mode the tokenizer class must be known. Only then does it build Data.
std::shared_ptr<BpeTokenizer> loadTokenizer(const json &tokenizerJson, const json &config,
                                            const std::optional<std::string> &chatTemplateFile, const LoadOptions &options)
{
    if (!tokenizerJson.is_object())
        throw Error(Error::Kind::InvalidFile, "tokenizer.json does not hold a JSON object.");
    const json &model = tokenizerJson.value("model", json());
    if (!model.is_object())
        throw Error(Error::Kind::InvalidFile, "tokenizer.json has no \"model\".");
    // A model without "type" counts as BPE.
    if (model.value("type", std::string("BPE")) != "BPE")
        throw Error(Error::Kind::Unsupported,
                    fmt::format("tokenizer.json holds a \"{}\" model; only byte-level BPE tokenizers are supported.",
                                model.value("type", std::string())));
    if (options.strict && config.is_object() && config.contains("tokenizer_class") && config["tokenizer_class"].is_string()
        && !kKnownTokenizerClasses.count(config["tokenizer_class"].get<std::string>()))
        throw Error(Error::Kind::Unsupported,
                    fmt::format("tokenizer_config.json names the tokenizer class \"{}\", which is not supported.",
                                config["tokenizer_class"].get<std::string>()));

    auto d = std::make_shared<BpeTokenizer::Data>(tokenizerJson, options.strict);
    const bool byteLevelDecoder = decoderIsByteLevel(tokenizerJson.value("decoder", json()), options.strict);
    // Together with the next check, this requires a ByteLevel pre-tokenizer. The decoder only
    // decides which of the two messages is shown.
    if (!d->preTokenizer.isByteLevel() && !byteLevelDecoder)
        throw Error(Error::Kind::Unsupported, "tokenizer.json is not a byte-level BPE tokenizer (no ByteLevel pre-tokenizer or decoder).");
    if (!d->preTokenizer.isByteLevel())
        throw Error(Error::Kind::Unsupported, "tokenizer.json has a ByteLevel decoder but no ByteLevel pre-tokenizer.");

    const json &added = tokenizerJson.value("added_tokens", json::array());
    if (!added.is_array())
        throw Error(Error::Kind::InvalidFile, "tokenizer.json: \"added_tokens\" is not a list.");
    for (const auto &t : added)
        addAddedToken(*d, t);
    // Keys are decimal token ids, and a key std::stol cannot parse fails as InvalidFile. Entries
    // that repeat an id or content already loaded from tokenizer.json are dropped by
    // addAddedToken.
    if (config.is_object() && config.contains("added_tokens_decoder") && config["added_tokens_decoder"].is_object()) {
        for (const auto &[key, t] : config["added_tokens_decoder"].items()) {
            TokenId id = 0;
            try {
                id = static_cast<TokenId>(std::stol(key));
            } catch (const std::exception &) {
                throw Error(Error::Kind::InvalidFile, fmt::format("tokenizer_config.json: \"{}\" is not a token id.", key));
            }
            addAddedToken(*d, t, id);
        }
    }
    // Buckets are built only after both sources are loaded, so they cover every added token.
    for (std::size_t i = 0; i < d->added.size(); ++i)
        d->addedByFirstByte[static_cast<unsigned char>(d->added[i].content[0])].push_back(i);
    // Sorts each bucket longest first, and stable_sort keeps load order among tokens of equal
    // length. encode therefore takes the first match as the longest one: with "ab" and "abc" in
    // bucket 'a', the text "abcd" matches "abc".
    for (auto &bucket : d->addedByFirstByte)
        std::stable_sort(bucket.begin(), bucket.end(),
                         [&](std::size_t a, std::size_t b) { return d->added[a].content.size() > d->added[b].content.size(); });

    readPostProcessor(*d, tokenizerJson.value("post_processor", json()), options.strict);

    d->bos = tokenText(config, "bos_token");
    d->eos = tokenText(config, "eos_token");
    d->unk = tokenText(config, "unk_token");
    d->pad = tokenText(config, "pad_token");
    // When the config names no unk_token, the model's own unk_token is used.
    if (!d->unk)
        d->unk = d->bpe.unkToken();
    // Framing from the config flags when the post-processor adds none.
    if (d->prefix.empty() && d->suffix.empty() && config.is_object()) {
        auto idOf = [&](const std::optional<std::string> &t) -> std::optional<TokenId> {
            if (!t)
                return std::nullopt;
            if (const auto it = d->addedByContent.find(*t); it != d->addedByContent.end())
                return d->added[it->second].id;
            return d->bpe.idOf(*t);
        };
        if (config.value("add_bos_token", false) && idOf(d->bos))
            d->prefix.push_back(*idOf(d->bos));
        if (config.value("add_eos_token", false) && idOf(d->eos))
            d->suffix.push_back(*idOf(d->eos));
    }

    // chat_template.jinja takes precedence over the config. A string becomes the "default"
    // template, and a list gives named templates where a repeated name overwrites the earlier one.
    // A null chat_template leaves the tokenizer with none.
    if (chatTemplateFile) {
        d->chatTemplates["default"] = *chatTemplateFile;
    } else if (config.is_object() && config.contains("chat_template")) {
        const json &t = config["chat_template"];
        if (t.is_string()) {
            d->chatTemplates["default"] = t.get<std::string>();
        } else if (t.is_array()) {
            for (const auto &named : t) {
                if (!named.is_object() || !named.value("name", json()).is_string() || !named.value("template", json()).is_string())
                    throw Error(Error::Kind::InvalidFile,
                                "tokenizer_config.json: each named chat template needs a \"name\" and a \"template\".");
                d->chatTemplates[named["name"].get<std::string>()] = named["template"].get<std::string>();
            }
        } else if (!t.is_null()) {
            throw Error(Error::Kind::InvalidFile, "tokenizer_config.json: \"chat_template\" is neither text nor a list.");
        }
    }
    return std::make_shared<BpeTokenizer>(d);
}

// Only tokenizer.json is required. tokenizer_config.json, when present, must parse to an object,
// and chat_template.jinja is passed on as nullopt when it is absent.
std::shared_ptr<BpeTokenizer> loadTokenizer(const std::filesystem::path &folder, const LoadOptions &options)
{
    const auto tokenizerText = readFile(folder / "tokenizer.json");
    if (!tokenizerText)
        throw Error(Error::Kind::MissingFile, fmt::format("There is no tokenizer.json in {}.", folder.string()));
    const json tokenizerJson = parseJson(*tokenizerText, "tokenizer.json");
    json config;
    if (const auto configText = readFile(folder / "tokenizer_config.json")) {
        config = parseJson(*configText, "tokenizer_config.json");
        if (!config.is_object())
            throw Error(Error::Kind::InvalidFile, "tokenizer_config.json does not hold a JSON object.");
    }
    return loadTokenizer(tokenizerJson, config, readFile(folder / "chat_template.jinja"), options);
}

BpeTokenizer::BpeTokenizer(std::shared_ptr<const Data> data)
    : d(std::move(data))
{
}

BpeTokenizer::~BpeTokenizer() = default;

// Rejects non-UTF-8 input before any work is done. With addSpecialTokens, the output starts as a
// copy of prefix and ends with suffix appended.
std::vector<TokenId> BpeTokenizer::encode(std::string_view text, bool addSpecialTokens) const
{
    if (!utf8::isValid(text))
        throw Error(Error::Kind::InvalidText, "The text to encode is not valid UTF-8.");
    std::vector<TokenId> ids;
    if (addSpecialTokens)
        ids = d->prefix;

    // Empty spans, such as the gap between two adjacent added tokens or one emptied by stripping,
    // produce no ids.
    auto encodePlain = [&](std::string_view plain) {
        if (plain.empty())
            return;
        const std::string normalized = d->normalizer.apply(plain);
        for (const std::string &piece : d->preTokenizer.apply(normalized))
            d->bpe.encodePiece(piece, ids);
    };
    auto isWs = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };

    // Added tokens are cut out first, leftmost-longest; the text between them
    // goes through normalizer, pre-tokenizer and BPE.
    std::size_t plainStart = 0, i = 0;
    // Matching runs on the raw text, before normalization. A byte that begins no added token just
    // advances i and stays in the pending plain span [plainStart, i).
    while (i < text.size()) {
        const AddedToken *hit = nullptr;
        for (const std::size_t k : d->addedByFirstByte[static_cast<unsigned char>(text[i])]) {
            const AddedToken &a = d->added[k];
            if (text.compare(i, a.content.size(), a.content) == 0) {
                hit = &a;
                break;
            }
        }
        if (!hit) {
            ++i;
            continue;
        }
        std::size_t plainEnd = i;
        // lstrip trims only the pending plain span and never goes below plainStart, so it cannot
        // reach back past the previous added token. For example, "a <x> b" with lstrip and rstrip
        // on <x> encodes "a", then <x>, then "b".
        if (hit->lstrip)
            while (plainEnd > plainStart && isWs(text[plainEnd - 1]))
                --plainEnd;
        encodePlain(text.substr(plainStart, plainEnd - plainStart));
        ids.push_back(hit->id);
        i += hit->content.size();
        // Whitespace skipped by rstrip is dropped: plainStart moves past it, so it is never
        // encoded.
        if (hit->rstrip)
            while (i < text.size() && isWs(text[i]))
                ++i;
        plainStart = i;
    }
    encodePlain(text.substr(plainStart));
    if (addSpecialTokens)
        ids.insert(ids.end(), d->suffix.begin(), d->suffix.end());
    return ids;
}

// Added tokens are checked first, so an id found in both tables yields the added content as raw
// text. Vocabulary tokens are stored in byte-level characters and are converted back to raw bytes
// here. An unknown id gives nullopt.
std::optional<std::string> BpeTokenizer::tokenBytes(TokenId id) const
{
    if (const auto it = d->addedById.find(id); it != d->addedById.end())
        return d->added[it->second].content;
    if (const std::string *token = d->bpe.tokenOf(id))
        return bytelevel::decode(*token);
    return std::nullopt;
}

bool BpeTokenizer::isSpecial(TokenId id) const
{
    const auto it = d->addedById.find(id);
    return it != d->addedById.end() && d->added[it->second].special;
}

// Ids with no bytes are skipped without error. All bytes are joined before the UTF-8 conversion,
// so a character split across tokens is rebuilt. Whatever utf8::lossy writes to `held` is not
// added to the result.
std::string BpeTokenizer::decode(const std::vector<TokenId> &ids, bool skipSpecialTokens) const
{
    std::string bytes;
    for (const TokenId id : ids) {
        if (skipSpecialTokens && isSpecial(id))
            continue;
        if (const auto b = tokenBytes(id))
            bytes += *b;
    }
    std::string held;
    return utf8::lossy(bytes, true, &held);
}

// Added tokens shadow vocabulary entries with the same text.
std::optional<TokenId> BpeTokenizer::tokenToId(std::string_view token) const
{
    if (const auto it = d->addedByContent.find(std::string(token)); it != d->addedByContent.end())
        return d->added[it->second].id;
    return d->bpe.idOf(token);
}

// Unlike tokenBytes, this returns vocabulary tokens in their byte-level spelling, not as raw
// bytes.
std::optional<std::string> BpeTokenizer::idToToken(TokenId id) const
{
    if (const auto it = d->addedById.find(id); it != d->addedById.end())
        return d->added[it->second].content;
    if (const std::string *token = d->bpe.tokenOf(id))
        return *token;
    return std::nullopt;
}

std::optional<std::string> BpeTokenizer::bosToken() const
{
    return d->bos;
}

std::optional<std::string> BpeTokenizer::eosToken() const
{
    return d->eos;
}

std::optional<std::string> BpeTokenizer::unknownToken() const
{
    return d->unk;
}

bool BpeTokenizer::hasChatTemplate() const
{
    return !d->chatTemplates.empty();
}

// Template choice: "tool_use" when tools are given and that template exists; otherwise "default";
// otherwise the only template there is. Several templates with no "default" throw TemplateRender.
// Given tools but no "tool_use", the default template is used.
std::string BpeTokenizer::renderChatTemplate(const std::vector<Message> &messages,
                                             const std::optional<std::vector<Message>> &tools,
                                             const std::optional<Message> &additionalContext,
                                             bool addGenerationPrompt) const
{
    if (d->chatTemplates.empty())
        throw Error::missingChatTemplate();
    const std::string *source = nullptr;
    if (tools && d->chatTemplates.count("tool_use"))
        source = &d->chatTemplates.at("tool_use");
    else if (d->chatTemplates.count("default"))
        source = &d->chatTemplates.at("default");
    else if (d->chatTemplates.size() == 1)
        source = &d->chatTemplates.begin()->second;
    else
        throw Error(Error::Kind::TemplateRender, "The tokenizer has several named chat templates and none is called \"default\".");

    // Insertion order throughout: tojson prints messages and tools as given.
    nlohmann::ordered_json context = nlohmann::ordered_json::object();
    // Token texts go in only when known. additionalContext is copied afterwards, so it can replace
    // them, but messages, tools and add_generation_prompt are written last and always win.
    if (d->bos)
        context["bos_token"] = *d->bos;
    if (d->eos)
        context["eos_token"] = *d->eos;
    if (d->unk)
        context["unk_token"] = *d->unk;
    if (d->pad)
        context["pad_token"] = *d->pad;
    if (additionalContext && additionalContext->is_object())
        for (const auto &[k, v] : additionalContext->items())
            context[k] = v;
    context["messages"] = messages;
    // Absent tools render as null.
    context["tools"] = tools ? nlohmann::ordered_json(*tools) : nlohmann::ordered_json();
    context["add_generation_prompt"] = addGenerationPrompt;
    // The source is parsed again on every call.
    return jinja::render(jinja::parse(*source), context);
}

// Always asks for the generation prompt. It encodes with addSpecialTokens false, so prefix and
// suffix are not added around the rendered text.
std::vector<TokenId> BpeTokenizer::applyChatTemplate(const std::vector<Message> &messages,
                                                     const std::optional<std::vector<Message>> &tools,
                                                     const std::optional<Message> &additionalContext) const
{
    return encode(renderChatTemplate(messages, tools, additionalContext, true), false);
}

} // namespace tokenizer
