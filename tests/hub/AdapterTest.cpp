// The runtime's adapters: HubDownloader on a fake hub client, TokenizerBridge
// on a fake library tokenizer, HubTokenizerLoader on a fake library load; and
// the three together on the stand-in hub and a real tokenizer folder.

#include "StandInHub.h"

#include "../tokenizer/TokenizerFixture.h"

#include "HubDownloader.h"
#include "HubTokenizerLoader.h"
#include "TokenizerBridge.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

namespace fs = std::filesystem;
using json = nlohmann::ordered_json; // as messages are: keys in insertion order

namespace {

// ---- HubDownloader ------------------------------------------------------------

class FakeHubClient : public hub::Client {
public:
    // One recorded snapshot request, holding the repository, revision and globs exactly as
    // HubDownloader handed them to the client.
    struct Call {
        hub::Repo repo;
        std::string revision;
        std::vector<std::string> globs;
    };
    // Mutable because snapshot is const. Each call appends its entry before reporting progress or
    // throwing, so a call that fails is still recorded.
    mutable std::vector<Call> calls;
    // Fractions sent in this order on every snapshot call. The downloader test compares what
    // reaches the runtime callback against this exact vector, so any dropped, added or rescaled
    // report shows up.
    std::vector<double> reports = {0.0, 0.25, 1.0};
    // When set, snapshot throws this error after all progress has been reported. Tests use it to
    // check that kind and message cross HubDownloader intact.
    std::optional<hub::HubError> failure;

    // Records the call, then reports each fraction with zero byte counts, but only when a callback
    // was given. It then throws the stored failure or returns "/snapshots/" plus the repo id; for
    // example, id "a/b" gives "/snapshots/a/b".
    fs::path snapshot(const hub::Repo &repo, const std::string &revision, const std::vector<std::string> &globs,
                      const hub::ProgressCallback &progress) const override
    {
        calls.push_back({repo, revision, globs});
        for (double f : reports)
            if (progress)
                progress(hub::Progress{f, 0, 0});
        if (failure)
            throw *failure;
        return "/snapshots/" + repo.id;
    }
};

TEST(HubDownloader, AsksTheClientForTheModelSnapshot)
{
    // revision nullopt stands for a caller that gave no revision. expectedRevision is what the
    // client must receive in that case.
    struct Case {
        const char *name;
        std::optional<std::string> revision;
        std::vector<std::string> patterns;
        bool useLatest;
        std::string expectedRevision;
    };
    // Setting the useLatest flag with no revision still yields "main". An empty pattern list
    // reaches the client as an empty glob list and is not replaced by a default.
    const Case cases[] = {
        {"NoRevisionMeansMain", std::nullopt, {"*.safetensors", "*.json"}, false, "main"},
        {"GivenRevisionExactly", "a1b2c3", {"*.json"}, false, "a1b2c3"},
        {"FlagChangesNothing", std::nullopt, {"*.safetensors", "*.json"}, true, "main"},
        {"EmptyPatternsPassedOn", "main", {}, false, "main"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new client per case, so calls holds only this case's request and the size check below
        // is exact.
        auto client = std::make_shared<FakeHubClient>();
        HubDownloader downloader(client);
        std::vector<double> seen;
        // The callback receives lm::Progress, the runtime's type, and records only
        // fractionCompleted for comparison with the client's reports.
        const fs::path folder = downloader.download("mlx-community/Qwen2.5-0.5B-Instruct-4bit", c.revision, c.patterns,
                                                    c.useLatest, [&](const lm::Progress &p) { seen.push_back(p.fractionCompleted); });
        // The folder is whatever the client returned, passed back without any path rewriting.
        EXPECT_EQ(folder, "/snapshots/mlx-community/Qwen2.5-0.5B-Instruct-4bit");
        // ASSERT rather than EXPECT, so the checks below never index calls[0] unless exactly one
        // call was made.
        ASSERT_EQ(client->calls.size(), 1u);
        EXPECT_EQ(client->calls[0].repo.id, "mlx-community/Qwen2.5-0.5B-Instruct-4bit");
        EXPECT_EQ(client->calls[0].repo.kind, hub::RepoKind::Model);
        EXPECT_EQ(client->calls[0].revision, c.expectedRevision);
        EXPECT_EQ(client->calls[0].globs, c.patterns);
        EXPECT_EQ(seen, client->reports) << "progress reaches the runtime's callback unchanged";
    }
}

TEST(HubDownloader, ClientFailureReachesTheRuntimeUnchanged)
{
    auto client = std::make_shared<FakeHubClient>();
    // Kind, message and HTTP status 404 are all set, so the test can compare the caught error
    // field by field.
    client->failure = hub::HubError(hub::HubError::Kind::RevisionNotFound, "The revision \"x\" was not found.", 404);
    HubDownloader downloader(client);
    try {
        // An empty progress function is passed. The fake's null check then skips reporting, and
        // the thrown error is the only outcome.
        downloader.download("a/b", std::string("x"), {"*"}, false, {});
        // Reached only if download returned normally instead of throwing.
        FAIL();
    } catch (const hub::HubError &e) {
        EXPECT_EQ(e.kind(), hub::HubError::Kind::RevisionNotFound);
        EXPECT_STREQ(e.what(), "The revision \"x\" was not found.");
    }
}

// ---- TokenizerBridge -----------------------------------------------------------

class FakeLibraryTokenizer : public tokenizer::Tokenizer {
public:
    // Every encode and decode call is logged as "op(arg,flag)". This lets a single assertion check
    // the order, arguments and flags of all forwarded calls.
    mutable std::vector<std::string> calls;
    // Replaceable result of applyChatTemplate. Tests swap in lambdas that throw, to drive the
    // bridge's error translation one error kind at a time.
    std::function<std::vector<tokenizer::TokenId>()> chatTemplate = [] { return std::vector<tokenizer::TokenId>{7, 8}; };
    // The last template arguments, stored as json. An absent optional is stored as the string
    // "absent", so absent can be told apart from an empty list or object.
    mutable json lastMessages, lastTools, lastContext;

    // Returns {text length, 1 or 0 for add}, so the result shows both arguments. For example,
    // "hello" with true gives {5, 1}, and "hi" with false gives {2, 0}.
    std::vector<tokenizer::TokenId> encode(std::string_view text, bool add) const override
    {
        calls.push_back(fmt("encode", text, add));
        return {static_cast<int>(text.size()), add ? 1 : 0};
    }
    // Logs the id count and the skip flag, then returns a fixed string. The test can therefore
    // check forwarding through the log alone.
    std::string decode(const std::vector<tokenizer::TokenId> &ids, bool skip) const override
    {
        calls.push_back(fmt("decode", std::to_string(ids.size()), skip));
        return "decoded";
    }
    // Only "known" maps to id 42, and idToToken is its inverse. Every other input yields nullopt,
    // so both the found path and the not-found path are exercised.
    std::optional<tokenizer::TokenId> tokenToId(std::string_view token) const override
    {
        if (token == "known")
            return 42;
        return std::nullopt;
    }
    std::optional<std::string> idToToken(tokenizer::TokenId id) const override
    {
        if (id == 42)
            return "known";
        return std::nullopt;
    }
    // bos and unknown are absent while eos is present. The bridge test therefore covers both
    // states of the optional results.
    std::optional<std::string> bosToken() const override { return std::nullopt; }
    std::optional<std::string> eosToken() const override { return "<eos>"; }
    std::optional<std::string> unknownToken() const override { return std::nullopt; }
    // Captures the three arguments, converting them to json for later comparison, then delegates
    // to chatTemplate. That is where a test can make it throw.
    std::vector<tokenizer::TokenId> applyChatTemplate(const std::vector<tokenizer::Message> &messages,
                                                      const std::optional<std::vector<tokenizer::Message>> &tools,
                                                      const std::optional<tokenizer::Message> &context) const override
    {
        lastMessages = messages;
        lastTools = tools ? json(*tools) : json("absent");
        lastContext = context ? *context : json("absent");
        return chatTemplate();
    }

private:
    // Builds the log entry, for example fmt("encode", "hi", false) gives "encode(hi,false)".
    static std::string fmt(const char *op, std::string_view arg, bool flag)
    {
        return std::string(op) + "(" + std::string(arg) + "," + (flag ? "true" : "false") + ")";
    }
};

// Covers the seven plain operations: encode, decode, tokenToId, idToToken, bosToken, eosToken and
// unknownToken.
TEST(TokenizerBridge, OperationsOneToSevenForwardUnchanged)
{
    auto fake = std::make_shared<FakeLibraryTokenizer>();
    const TokenizerBridge bridge(fake);
    EXPECT_EQ(bridge.encode("hello", true), (std::vector<lm::TokenId>{5, 1}));
    EXPECT_EQ(bridge.encode("hi", false), (std::vector<lm::TokenId>{2, 0}));
    EXPECT_EQ(bridge.decode({1, 2, 3}, true), "decoded");
    // One call reaches the library per bridge call, in the same order. The decode entry shows "3"
    // because three ids were passed.
    EXPECT_EQ(fake->calls, (std::vector<std::string>{"encode(hello,true)", "encode(hi,false)", "decode(3,true)"}));
    EXPECT_EQ(bridge.tokenToId("known"), 42);
    EXPECT_EQ(bridge.tokenToId("unknown"), std::nullopt);
    EXPECT_EQ(bridge.idToToken(42), "known");
    EXPECT_EQ(bridge.idToToken(43), std::nullopt);
    EXPECT_EQ(bridge.bosToken(), std::nullopt);
    EXPECT_EQ(bridge.eosToken(), "<eos>");
    EXPECT_EQ(bridge.unknownToken(), std::nullopt);
}

TEST(TokenizerBridge, ChatTemplatePassesArgumentsAndTranslatesOnlyTheMissingTemplate)
{
    auto fake = std::make_shared<FakeLibraryTokenizer>();
    const TokenizerBridge bridge(fake);
    const std::vector<json> messages = {{{"role", "user"}, {"content", "x"}}};
    // Both optionals are absent here, so the fake should record "absent" for tools and for
    // context.
    EXPECT_EQ(bridge.applyChatTemplate(messages, std::nullopt, std::nullopt), (std::vector<lm::TokenId>{7, 8}));
    EXPECT_EQ(fake->lastMessages, json(messages));
    EXPECT_EQ(fake->lastTools, json("absent"));
    EXPECT_EQ(fake->lastContext, json("absent"));
    bridge.applyChatTemplate(messages, std::vector<json>{{{"name", "t"}}}, json{{"k", 1}});
    // The tool list arrives as a one-element json array, and the context object arrives unchanged.
    EXPECT_EQ(fake->lastTools, json::array({{{"name", "t"}}}));
    EXPECT_EQ(fake->lastContext, (json{{"k", 1}}));

    // The library reports a missing template. The bridge must turn this into the runtime's
    // MissingChatTemplateError, which carries its own message.
    fake->chatTemplate = []() -> std::vector<tokenizer::TokenId> { throw tokenizer::Error::missingChatTemplate(); };
    try {
        bridge.applyChatTemplate(messages, std::nullopt, std::nullopt);
        FAIL();
    } catch (const lm::MissingChatTemplateError &e) {
        EXPECT_STREQ(e.what(), "This tokenizer does not have a chat template.");
    }

    // A different tokenizer error kind must pass through as tokenizer::Error, with its kind and
    // message kept.
    fake->chatTemplate = []() -> std::vector<tokenizer::TokenId> {
        throw tokenizer::Error(tokenizer::Error::Kind::TemplateRender, "cannot render");
    };
    try {
        bridge.applyChatTemplate(messages, std::nullopt, std::nullopt);
        FAIL();
    } catch (const lm::MissingChatTemplateError &) {
        // This catch comes before the general tokenizer::Error catch, so a render error that was
        // wrongly translated lands here and fails the test.
        FAIL() << "a render error is not a missing template";
    } catch (const tokenizer::Error &e) {
        EXPECT_EQ(e.kind(), tokenizer::Error::Kind::TemplateRender);
        EXPECT_STREQ(e.what(), "cannot render");
    }

    // Exceptions that are not tokenizer errors propagate unchanged.
    fake->chatTemplate = []() -> std::vector<tokenizer::TokenId> { throw std::logic_error("elsewhere"); };
    EXPECT_THROW(bridge.applyChatTemplate(messages, std::nullopt, std::nullopt), std::logic_error);
}

// ---- HubTokenizerLoader --------------------------------------------------------

TEST(HubTokenizerLoader, LoadsThroughTheLibraryWithTheSharedClientAndStrictChecking)
{
    auto fake = std::make_shared<FakeLibraryTokenizer>();
    // Compared by address below, which checks that the loader passes the shared client itself.
    const hub::Client *clientSeen = nullptr;
    // An optional, so a load function that was never called differs from one called with false.
    std::optional<bool> strictSeen;
    fs::path folderSeen;
    // The loader is built around an injected library-load function. The lambda records what it
    // receives and returns the fake tokenizer.
    HubTokenizerLoader loader([&](const fs::path &folder, const hub::Client &client, bool strict) {
        folderSeen = folder;
        clientSeen = &client;
        strictSeen = strict;
        return fake;
    });
    const auto tok = loader.load("/models/x");
    EXPECT_EQ(folderSeen, "/models/x");
    // Address equality means the loader passed hub::Client::shared() by reference and did not pass
    // a copy or a new client.
    EXPECT_EQ(clientSeen, &hub::Client::shared());
    EXPECT_EQ(strictSeen, true);
    // The result must be a TokenizerBridge, and its upstream must be the very shared_ptr the load
    // function returned.
    const auto *bridge = dynamic_cast<const TokenizerBridge *>(tok.get());
    ASSERT_NE(bridge, nullptr);
    EXPECT_EQ(bridge->upstream, fake);

    HubTokenizerLoader failing([](const fs::path &, const hub::Client &, bool) -> std::shared_ptr<tokenizer::Tokenizer> {
        throw tokenizer::Error(tokenizer::Error::Kind::MissingFile, "There is no tokenizer.json in /x.");
    });
    try {
        // The MissingFile error thrown by the load function propagates from load with its kind and
        // message kept.
        failing.load("/x");
        FAIL();
    } catch (const tokenizer::Error &e) {
        EXPECT_EQ(e.kind(), tokenizer::Error::Kind::MissingFile);
        EXPECT_STREQ(e.what(), "There is no tokenizer.json in /x.");
    }
}

// A default-constructed loader uses the library's own load, so this test exercises the strict
// checking for real.
TEST(HubTokenizerLoader, RealLibraryChecksStrictly)
{
    QTemporaryDir dir;
    const fs::path folder = dir.path().toStdString();
    json config = fixture::tokenizerConfig();
    // The config declares a tokenizer_class other than the fixture's, and strict loading is
    // expected to reject the folder with tokenizer::Error.
    config["tokenizer_class"] = "BertTokenizer";
    fixture::writeFolder(folder, fixture::tokenizerJson(), config);
    EXPECT_THROW(HubTokenizerLoader().load(folder), tokenizer::Error);
}

// ---- together ----------------------------------------------------------------

TEST(RuntimeAdapters, DownloadAndLoadATokenizerFromTheStandInHub)
{
    StandInHub server;
    // Builds a StandInHub::File, leaving every other field at its default.
    auto file = [](const std::string &path, const std::string &content) {
        StandInHub::File f;
        f.path = path;
        f.content = content;
        return f;
    };
    // The repository is pinned at a fixed commit. README.md is served but is not selected by the
    // globs used below.
    server.setRepo("mlx-community/Tiny-Instruct-4bit", "feedfacefeedfacefeedfacefeedfacefeedface",
                   {file("tokenizer.json", fixture::tokenizerJson().dump()),
                    file("tokenizer_config.json", fixture::tokenizerConfig().dump()), file("README.md", "readme")});
    QTemporaryDir dir;
    hub::ClientOptions options;
    // Downloads go under the temporary directory, and the endpoint directs the client to the local
    // server.
    options.downloadBase = dir.path().toStdString();
    options.endpoint = server.endpoint();
    // Here HubDownloader is given a client value, whereas the unit tests above pass a shared_ptr.
    HubDownloader downloader{hub::Client(options)};
    std::vector<double> progress;
    const fs::path folder = downloader.download("mlx-community/Tiny-Instruct-4bit", std::nullopt, {"*.json", "*.jinja"}, false,
                                                [&](const lm::Progress &p) { progress.push_back(p.fractionCompleted); });
    // The snapshot lands at downloadBase/models/owner/name, split at the slash in the repository
    // id.
    EXPECT_EQ(folder, fs::path(dir.path().toStdString()) / "models" / "mlx-community" / "Tiny-Instruct-4bit");
    // "*.json" and "*.jinja" do not match README.md, so it is never written.
    EXPECT_FALSE(fs::exists(folder / "README.md"));
    // The last report signals completion.
    EXPECT_EQ(progress.back(), 1.0);

    const auto tok = HubTokenizerLoader().load(folder);
    EXPECT_EQ(tok->encode("hello the", true), (std::vector<lm::TokenId>{260, 'o', 258}));
    // Decoding the same ids without skipping special tokens round-trips to the input text.
    EXPECT_EQ(tok->decode({260, 'o', 258}, false), "hello the");
    const auto ids = tok->applyChatTemplate({{{"role", "user"}, {"content", "hi"}}}, std::nullopt, std::nullopt);
    // Decoding without skipping shows the full rendered prompt. This includes the system message
    // that the fixture's template adds when the conversation has none.
    EXPECT_EQ(tok->decode(ids, false),
              "<|im_start|>system\nYou are Qwen, created by Alibaba Cloud. You are a helpful assistant.<|im_end|>\n"
              "<|im_start|>user\nhi<|im_end|>\n<|im_start|>assistant\n");
    // With skip set, the special markers are removed from the decoded text.
    EXPECT_EQ(tok->decode(ids, true).find("<|im_start|>"), std::string::npos);

    // Without a template the runtime gets its own error.
    fixture::writeFile(folder / "tokenizer_config.json", fixture::tokenizerConfig(nullptr).dump());
    // Loading itself must still succeed. Only applying the template, here with an empty message
    // list, throws the runtime's error.
    EXPECT_THROW(HubTokenizerLoader().load(folder)->applyChatTemplate({}, std::nullopt, std::nullopt),
                 lm::MissingChatTemplateError);
}

} // namespace
