// Encoding, decoding and loading of the byte-level BPE tokenizer on a small
// fixture whose ids are checked by hand (see TokenizerFixture.h).

#include "TokenizerFixture.h"

#include "tokenizer/Tokenizer.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <atomic>
#include <functional>
#include <thread>

using tokenizer::Error;
using json = nlohmann::json;
using tokenizer::TokenId;
using Ids = std::vector<TokenId>;

namespace {

// arrayMerges selects the pair form of the merges in the fixture.
std::shared_ptr<tokenizer::BpeTokenizer> makeTokenizer(bool arrayMerges = false)
{
    return tokenizer::loadTokenizer(fixture::tokenizerJson(arrayMerges), fixture::tokenizerConfig(), std::nullopt);
}

struct EncodeCase {
    const char *name;
    std::string text;
    Ids ids;
};

class EncodeTest : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeTest, GivesHandCheckedIds)
{
    const auto &c = GetParam();
    // The same ids are expected from both merge formats in the fixture.
    EXPECT_EQ(makeTokenizer()->encode(c.text, true), c.ids);
    EXPECT_EQ(makeTokenizer(true)->encode(c.text, true), c.ids) << "merges written as pairs";
}

// "hello" goes h+e (rank 1) and l+l (rank 3), then he+ll gives 260; " the" goes Ġ+t, h+e, then
// Ġt+he gives 258. "tea" and "the" with no space before them never form Ġt, so "tea" stays bytes
// and "the" gives 't', 257. "<|im_end" is not a whole special token, so it stays plain text.
INSTANTIATE_TEST_SUITE_P(
    Tokenizer, EncodeTest,
    ::testing::Values(
        // Merges apply by rank, not left to right: h+e (1) and l+l (3) before e+l (5).
        EncodeCase{"MergesByRank", "hello the", {260, 'o', 258}},
        EncodeCase{"LoneWordPieceStaysBytes", "tea", {'t', 'e', 'a'}},
        // "\s+(?!\S)" leaves the last space to the word that follows.
        EncodeCase{"LeadingSpacesSplitBeforeWord", "  the", {' ', 258}},
        EncodeCase{"DigitsOneByOne", "2025", {'2', '0', '2', '5'}},
        EncodeCase{"NewlinesKeptTogether", "a\r\n\nb", {'a', '\r', '\n', '\n', 'b'}},
        // NFC: e + U+0301 becomes U+00E9 (bytes C3 A9) before BPE.
        EncodeCase{"NfcComposesAccents", "e\xCC\x81", {0xC3, 0xA9}},
        EncodeCase{"SpecialTokensWhole", "<|im_start|>user\nhi<|im_end|>", {300, 'u', 's', 'e', 'r', '\n', 'h', 'i', 301}},
        EncodeCase{"SpecialTokenBetweenWords", "the<|im_end|>the", {'t', 257, 301, 't', 257}},
        EncodeCase{"NonSpecialAddedToken", "x<tool_call>", {'x', 302}},
        EncodeCase{"BrokenSpecialIsPlainText", "<|im_end", {'<', '|', 'i', 'm', '_', 'e', 'n', 'd'}},
        EncodeCase{"Empty", "", {}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Tokenizer, RoundTripsTrickyTexts)
{
    const auto tok = makeTokenizer();
    // Every text is already in NFC form, so the normalizer leaves it unchanged and an exact round
    // trip is possible.
    const std::vector<std::string> texts = {
        "Hello, world!",
        "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD thumbs up",        // emoji with skin-tone modifier
        "caf\xC3\xA9 na\xC3\xAFve \xE1\xBB\x87",            // precomposed accents (NFC-stable)
        "\xE6\xBC\xA2\xE5\xAD\x97\xE3\x81\xA8\xE3\x82\xAB\xE3\x83\x8A", // CJK and kana
        "line one\r\nline two\n\n",
        "   leading and trailing   ",
        "\ttab\tseparated",
        "<|im_start|>assistant\nok<|im_end|>",
        "it's we're they'll I'D",
        "",
    };
    for (const auto &text : texts) {
        // The empty text must encode to no ids and decode back to an empty string.
        const Ids ids = tok->encode(text, false);
        EXPECT_EQ(tok->decode(ids, false), text) << text;
    }
}

TEST(Tokenizer, DecodeSkipsSpecialTokensOnlyWhenAsked)
{
    const auto tok = makeTokenizer();
    // 300 and 301 are special added tokens, and 302 is an added token that is not special.
    const Ids ids = {300, 'h', 'i', 301, 302};
    EXPECT_EQ(tok->decode(ids, false), "<|im_start|>hi<|im_end|><tool_call>");
    // With skipping on, only the special tokens disappear.
    EXPECT_EQ(tok->decode(ids, true), "hi<tool_call>") << "a non-special added token stays";
}

TEST(Tokenizer, DecodeHoldsBackIncompleteCharacters)
{
    const auto tok = makeTokenizer();
    // U+6F22 is E6 BC A2: three single-byte tokens.
    EXPECT_EQ(tok->decode({'h', 0xE6, 0xBC}, false), "h");
    // Once the third byte arrives, the held-back character comes out whole.
    EXPECT_EQ(tok->decode({'h', 0xE6, 0xBC, 0xA2}, false), "h\xE6\xBC\xA2");
    // An invalid byte in the middle is replaced, not dropped or passed through.
    EXPECT_EQ(tok->decode({0xE6, 'h'}, false), "\xEF\xBF\xBDh");
    // 0xFF can never appear in UTF-8, so on its own it also becomes one U+FFFD.
    EXPECT_EQ(tok->decode({0xFF}, false), "\xEF\xBF\xBD");
    // Ids beyond the vocabulary (padding rows of a model) add nothing.
    EXPECT_EQ(tok->decode({'a', 99999, 'b'}, false), "ab");
}

TEST(Tokenizer, StreamDecoderEmitsOnlyWholeCharacters)
{
    const auto tok = makeTokenizer();
    // With the second argument true, the special ids 300 and 301 give empty pieces.
    tokenizer::StreamDecoder stream(tok, true);
    std::vector<std::string> pieces;
    // The four emoji bytes give empty pieces until the fourth completes the character. 258 gives "
    // the" as one piece.
    for (const TokenId id : Ids{300, 'a', 0xF0, 0x9F, 0x91, 0x8D, 258, 301})
        pieces.push_back(stream.push(id));
    EXPECT_EQ(pieces, (std::vector<std::string>{"", "a", "", "", "", "\xF0\x9F\x91\x8D", " the", ""}));
    // Nothing is pending, so finish adds nothing.
    EXPECT_EQ(stream.finish(), "");

    // A stream that ends inside a character gives one replacement character.
    EXPECT_EQ(stream.push(0xE6), "");
    // The 0xE6 lead byte waits for continuation bytes, which pendingBytes reports.
    EXPECT_EQ(stream.pendingBytes(), 1u);
    // finish turns the unfinished byte into one U+FFFD and clears it.
    EXPECT_EQ(stream.finish(), "\xEF\xBF\xBD");
    // After finish, the same decoder keeps working for new tokens.
    EXPECT_EQ(stream.push('z'), "z");
}

TEST(Tokenizer, LookupsAndSpecialTokenNames)
{
    const auto tok = makeTokenizer();
    // Vocabulary entries are keyed by byte-level characters, so " the" must be looked up as the
    // space's character followed by "the".
    EXPECT_EQ(tok->tokenToId(fixture::byteChar(' ') + "the"), 258);
    EXPECT_EQ(tok->tokenToId("<|im_end|>"), 301);
    EXPECT_EQ(tok->tokenToId("nope"), std::nullopt);
    EXPECT_EQ(tok->idToToken(258), fixture::byteChar(' ') + "the");
    EXPECT_EQ(tok->idToToken(300), "<|im_start|>");
    // Ids past the vocabulary and negative ids both give nullopt rather than failing.
    EXPECT_EQ(tok->idToToken(99999), std::nullopt);
    EXPECT_EQ(tok->idToToken(-1), std::nullopt);
    // The config sets bos_token and unk_token to null, so both come back empty.
    EXPECT_EQ(tok->bosToken(), std::nullopt);
    EXPECT_EQ(tok->eosToken(), "<|im_end|>");
    EXPECT_EQ(tok->unknownToken(), std::nullopt);
}

TEST(Tokenizer, InvalidUtf8InputIsAClearError)
{
    try {
        // 0xC3 is a lead byte with no continuation byte after it, so the input is not valid UTF-8.
        makeTokenizer()->encode("ab\xC3", true);
        FAIL() << "expected an error";
    } catch (const Error &e) {
        EXPECT_EQ(e.kind(), Error::Kind::InvalidText);
    }
}

TEST(Tokenizer, TemplateProcessingAddsFramingOnlyWithSpecialTokens)
{
    auto tok = fixture::tokenizerJson();
    // The "single" template puts <|im_start|> (id 300) before the encoded sequence A.
    tok["post_processor"] = {
        {"type", "TemplateProcessing"},
        {"single", json::array({json{{"SpecialToken", {{"id", "<|im_start|>"}, {"type_id", 0}}}},
                                json{{"Sequence", {{"id", "A"}, {"type_id", 0}}}}})},
        {"special_tokens", {{"<|im_start|>", {{"id", "<|im_start|>"}, {"ids", {300}}, {"tokens", {"<|im_start|>"}}}}}}};
    const auto t = tokenizer::loadTokenizer(tok, fixture::tokenizerConfig(), std::nullopt);
    // With special tokens requested, the framing id comes first.
    EXPECT_EQ(t->encode("hi", true), (Ids{300, 'h', 'i'}));
    // Without them, only the text's own ids come out.
    EXPECT_EQ(t->encode("hi", false), (Ids{'h', 'i'}));
}

// ---- loading ----------------------------------------------------------------

struct LoadCase {
    const char *name;
    // Edits the fixture JSON before it is written to disk.
    std::function<void(json &tok, json &config)> change;
    // Passed to loadTokenizer as the strict option.
    bool strict;
    std::optional<Error::Kind> error; // absent: loads
    // A substring the error text must contain. It is ignored when the case should load.
    const char *messagePart;
};

class LoadTest : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadTest, AcceptsOrRejectsWithAClearError)
{
    const auto &c = GetParam();
    json tok = fixture::tokenizerJson(), config = fixture::tokenizerConfig();
    // Each case edits fresh copies, so no case sees another's changes.
    c.change(tok, config);
    QTemporaryDir dir;
    const std::filesystem::path folder = dir.path().toStdString();
    fixture::writeFolder(folder, tok, config);
    try {
        // Loads through the folder path, which reads the files just written.
        const auto t = tokenizer::loadTokenizer(folder, {c.strict});
        EXPECT_FALSE(c.error) << "loaded, but expected an error containing " << c.messagePart;
        // A tokenizer that loads must still give the fixture's ids: "hello" becomes 260 ("hell"),
        // 'o'.
        EXPECT_EQ(t->encode("hello", false), (Ids{260, 'o'}));
    } catch (const Error &e) {
        // ASSERT stops the test here, so an unexpected error does not also fail the kind and
        // message checks.
        ASSERT_TRUE(c.error) << e.what();
        EXPECT_EQ(e.kind(), *c.error) << e.what();
        EXPECT_NE(std::string(e.what()).find(c.messagePart), std::string::npos) << e.what();
    }
}

// An unknown class or normalizer is rejected only in strict mode, while the WordPiece and
// Metaspace cases fail even when not strict. MalformedMerge appends 42 as the seventh merge, so
// the error names it as merge 6, counting from zero.
INSTANTIATE_TEST_SUITE_P(
    Tokenizer, LoadTest,
    ::testing::Values(
        LoadCase{"Fixture", [](json &, json &) {}, true, std::nullopt, ""},
        LoadCase{"WordPieceModel", [](json &t, json &) { t["model"]["type"] = "WordPiece"; }, false,
                 Error::Kind::Unsupported, "\"WordPiece\" model"},
        LoadCase{"UnknownClassStrict", [](json &, json &c) { c["tokenizer_class"] = "BertTokenizer"; }, true,
                 Error::Kind::Unsupported, "BertTokenizer"},
        LoadCase{"UnknownClassLenient", [](json &, json &c) { c["tokenizer_class"] = "BertTokenizer"; }, false,
                 std::nullopt, ""},
        LoadCase{"UnknownNormalizerStrict", [](json &t, json &) { t["normalizer"] = {{"type", "Lowercase"}}; }, true,
                 Error::Kind::Unsupported, "Lowercase"},
        LoadCase{"UnknownNormalizerLenient", [](json &t, json &) { t["normalizer"] = {{"type", "Lowercase"}}; }, false,
                 std::nullopt, ""},
        LoadCase{"MetaspaceIsNotByteLevel",
                 [](json &t, json &) {
                     t["pre_tokenizer"] = {{"type", "Metaspace"}, {"replacement", "_"}};
                     t["decoder"] = {{"type", "Metaspace"}};
                 },
                 false, Error::Kind::Unsupported, "Metaspace"},
        LoadCase{"MergeOfUnknownToken", [](json &t, json &) { t["model"]["merges"].push_back("q z"); }, true,
                 Error::Kind::InvalidFile, "not in the vocabulary"},
        LoadCase{"MalformedMerge", [](json &t, json &) { t["model"]["merges"].push_back(42); }, true,
                 Error::Kind::InvalidFile, "merge 6"},
        LoadCase{"BadRegex",
                 [](json &t, json &) { t["pre_tokenizer"]["pretokenizers"][0]["pattern"]["Regex"] = "(unclosed"; }, true,
                 Error::Kind::InvalidFile, "regex does not compile"},
        LoadCase{"NoModel", [](json &t, json &) { t.erase("model"); }, true, Error::Kind::InvalidFile, "no \"model\""},
        LoadCase{"BadChatTemplateType", [](json &, json &c) { c["chat_template"] = 7; }, true,
                 Error::Kind::InvalidFile, "chat_template"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(TokenizerLoad, MissingOrCorruptFilesAreNamed)
{
    QTemporaryDir dir;
    const std::filesystem::path folder = dir.path().toStdString();
    // An empty folder fails with MissingFile, and the message names tokenizer.json.
    try {
        tokenizer::loadTokenizer(folder);
        FAIL();
    } catch (const Error &e) {
        EXPECT_EQ(e.kind(), Error::Kind::MissingFile);
        EXPECT_NE(std::string(e.what()).find("tokenizer.json"), std::string::npos);
    }
    // A truncated JSON document must give InvalidFile, not a crash.
    fixture::writeFile(folder / "tokenizer.json", "{\"model\": {\"vocab\": ");
    try {
        tokenizer::loadTokenizer(folder);
        FAIL();
    } catch (const Error &e) {
        EXPECT_EQ(e.kind(), Error::Kind::InvalidFile);
        EXPECT_NE(std::string(e.what()).find("tokenizer.json is not valid JSON"), std::string::npos) << e.what();
    }
    // Without tokenizer_config.json the tokenizer works but has no names or template.
    fixture::writeFolder(folder, fixture::tokenizerJson(), nullptr);
    const auto t = tokenizer::loadTokenizer(folder);
    // "the" has no space before it, so Ġ+t cannot form and the result is 't', 257 ("he").
    EXPECT_EQ(t->encode("the", false), (Ids{'t', 257}));
    EXPECT_EQ(t->eosToken(), std::nullopt);
    EXPECT_FALSE(t->hasChatTemplate());
}

TEST(Tokenizer, SharedAcrossThreads)
{
    const auto tok = makeTokenizer();
    const std::string text = "hello the world, hello the tea \xE6\xBC\xA2";
    // The single-threaded result is the reference that each thread must reproduce.
    const Ids expected = tok->encode(text, false);
    std::vector<std::thread> threads;
    // Atomic, because all four threads may increment it at the same time.
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // Each thread runs 200 encode/decode round trips on the same shared tokenizer, and any
            // difference from the reference is counted.
            for (int i = 0; i < 200; ++i)
                if (tok->encode(text, false) != expected || tok->decode(expected, false) != text)
                    ++mismatches;
        });
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(mismatches.load(), 0);
}

} // namespace
