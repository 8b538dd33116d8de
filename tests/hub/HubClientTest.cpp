// The model-hub client against a stand-in hub on 127.0.0.1.

#include "StandInHub.h"

#include "hub/Glob.h"
#include "hub/HubClient.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

namespace fs = std::filesystem;
using hub::HubError;

namespace {

// The commit the server pins "owner/model" to. Tests look for it in every file request path and
// use it for an offline lookup by commit.
const char *kCommit = "0123456789abcdef0123456789abcdef01234567";

// Deterministic for a given seed. Each modelFiles() call therefore produces identical weights, and
// comparisons against a new modelFiles() hold.
std::string randomBytes(std::size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto &c : s)
        c = static_cast<char>(rng() & 0xFF);
    return s;
}

std::string readFile(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    // Reads the whole file in binary mode. A missing file yields an empty string and does not
    // throw.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

StandInHub::File file(const std::string &path, const std::string &content, bool lfs = false)
{
    StandInHub::File f;
    f.path = path;
    f.content = content;
    f.lfs = lfs;
    return f;
}

// Tests index into this list: [0] is config.json, [1] is tokenizer.json and [2] is the 600 KiB lfs
// weights file. README.md is left out by the usual globs. sub/extra.json shows that "*" matches
// across directories.
std::vector<StandInHub::File> modelFiles()
{
    return {
        file("config.json", R"({"model_type": "qwen2"})"),
        file("tokenizer.json", R"({"model": {}})"),
        file("model.safetensors", randomBytes(600 * 1024, 1), true),
        file("chat_template.jinja", "{{ messages }}"),
        file("README.md", "# readme"),
        file("sub/extra.json", "{}"),
    };
}

class HubClientTest : public ::testing::Test {
protected:
    // An ASSERT in SetUp ends the test when the temporary directory could not be created.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // Every test starts from the same repository at kCommit.
        hubServer.setRepo("owner/model", kCommit, modelFiles());
    }

    // Each call builds a new client. A missing token is stored as an empty string. The transfer
    // timeout defaults to 10 s, and the stall test lowers it to 1.5 s.
    hub::Client client(bool offline = false, std::optional<std::string> token = std::nullopt,
                       std::chrono::milliseconds transferTimeout = std::chrono::seconds(10)) const
    {
        hub::ClientOptions o;
        o.downloadBase = base();
        o.endpoint = hubServer.endpoint();
        o.useOfflineMode = offline;
        o.token = token ? token : std::optional<std::string>("");
        o.transferTimeout = transferTimeout;
        return hub::Client(o);
    }

    // Kept one level below the temporary directory, so tests can check that nothing escapes into
    // its parent.
    fs::path base() const { return fs::path(dir.path().toStdString()) / "base"; }
    // Where a snapshot of "owner/model" lands: base/models/owner/model.
    fs::path folder() const { return base() / "models" / "owner" / "model"; }

    // Always asks for "main". Fractions are recorded only when a vector is supplied.
    fs::path snapshot(const std::vector<std::string> &globs, std::vector<double> *fractions = nullptr) const
    {
        return client().snapshot({"owner/model"}, "main", globs, [&](const hub::Progress &p) {
            if (fractions)
                fractions->push_back(p.fractionCompleted);
        });
    }

    // After an interrupted call: the partial file is kept, and the next call
    // asks only for the rest of it.
    void expectTheNextCallResumesThePartialFile()
    {
        // Partial data lives under .hub/files with an ".incomplete" suffix, apart from the file's
        // real name.
        const fs::path partial = folder() / ".hub" / "files" / "model.safetensors.incomplete";
        ASSERT_TRUE(fs::exists(partial));
        // The byte count already on disk. The next request must begin exactly at this offset.
        const auto have = fs::file_size(partial);
        EXPECT_GT(have, 0u);
        // Clears the request log, so only requests from the resuming call are counted.
        hubServer.clearRequests();
        snapshot({"*.safetensors"});
        EXPECT_EQ(readFile(folder() / "model.safetensors"), modelFiles()[2].content);
        const auto requests = hubServer.fileRequests();
        ASSERT_EQ(requests.size(), 1u);
        // For example, 1000 bytes kept gives the header "bytes=1000-".
        EXPECT_EQ(requests[0].header("range"), "bytes=" + std::to_string(have) + "-");
    }

    QTemporaryDir dir;
    StandInHub hubServer;
};

// Runs call and returns the kind of the HubError it throws, storing the message if asked. When
// nothing is thrown it records a failure and returns Io. A test expecting "not Io" therefore also
// fails on a call that did not throw. Other exception types propagate.
HubError::Kind kindOf(const std::function<void()> &call, std::string *message = nullptr)
{
    try {
        call();
    } catch (const HubError &e) {
        if (message)
            *message = e.what();
        return e.kind();
    }
    ADD_FAILURE() << "no HubError";
    return HubError::Kind::Io;
}

TEST_F(HubClientTest, SnapshotFetchesMatchingFilesWithMonotoneProgress)
{
    std::vector<double> fractions;
    // Three globs select five of the six files, including the nested sub/extra.json.
    const fs::path got = snapshot({"*.safetensors", "*.json", "*.jinja"}, &fractions);
    EXPECT_EQ(got, folder());
    for (const auto &f : modelFiles()) {
        if (f.path == "README.md")
            EXPECT_FALSE(fs::exists(got / f.path));
        else
            EXPECT_EQ(readFile(got / f.path), f.content) << f.path; // "*" crosses "/": sub/extra.json too
    }
    // At least the start, one step and the end.
    ASSERT_GE(fractions.size(), 3u);
    EXPECT_EQ(fractions.front(), 0.0);
    EXPECT_EQ(fractions.back(), 1.0);
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
    // Completion is reported exactly once. The sorted check also rules out progress going
    // backwards.
    EXPECT_EQ(std::count(fractions.begin(), fractions.end(), 1.0), 1);
    // Nothing half-written is left beside the files.
    for (const auto &e : fs::recursive_directory_iterator(got))
        EXPECT_EQ(e.path().string().find(".incomplete"), std::string::npos) << e.path();
    // The pinned commit is what the files were fetched at.
    for (const auto &r : hubServer.fileRequests())
        EXPECT_NE(r.path.find(kCommit), std::string::npos) << r.path;
}

TEST_F(HubClientTest, EmptyPatternListFetchesNothing)
{
    std::vector<double> fractions;
    // With no patterns, nothing is requested, yet the folder is still returned and progress still
    // ends at 1.0.
    EXPECT_EQ(snapshot({}, &fractions), folder());
    EXPECT_TRUE(hubServer.fileRequests().empty());
    EXPECT_EQ(fractions.back(), 1.0);
}

TEST(HubGlob, FollowsFnmatch)
{
    struct Case {
        const char *pattern, *name;
        bool match;
    };
    // "*" crosses "/" and matches a leading dot, while "?" matches exactly one character, so
    // model-10.bin fails. "[!a]" negates a class, a trailing "/" selects everything below it, a
    // backslash is literal, and the match covers the whole name, so xconfig.json fails.
    const Case cases[] = {
        {"*.json", "config.json", true},       {"*.json", "sub/deep/a.json", true}, {"*.json", "a.jsonl", false},
        {"*.safetensors", "model-00001-of-00002.safetensors", true},                {"model-?.bin", "model-1.bin", true},
        {"model-?.bin", "model-10.bin", false}, {"[!a]*", "b.txt", true},            {"[!a]*", "a.txt", false},
        {"[ab].txt", "b.txt", true},           {"sub/", "sub/x/y.bin", true},       {"a\\b", "a\\b", true},
        {"config.json", "xconfig.json", false}, {"*", ".hidden", true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(hub::globMatch(c.pattern, c.name), c.match) << c.pattern << " vs " << c.name;
    // An empty pattern list matches no name.
    EXPECT_FALSE(hub::matchesAny({}, "anything"));
}

TEST_F(HubClientTest, CutTransferIsResumedWithRange)
{
    // A single cut, so the client should resume within the same snapshot call.
    hubServer.cutFile("model.safetensors", 1);
    snapshot({"*.safetensors"});
    EXPECT_EQ(readFile(folder() / "model.safetensors"), modelFiles()[2].content);
    const auto requests = hubServer.fileRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("range"), "");
    // The second request resumes at half the file: 614400 / 2 = 307200 bytes. The first request
    // carried no range.
    EXPECT_EQ(requests[1].header("range"), "bytes=" + std::to_string(600 * 1024 / 2) + "-");
}

TEST_F(HubClientTest, TransferCutAgainAndAgainResumesOnTheNextCall)
{
    hubServer.cutFile("model.safetensors", 1000); // every attempt of this call is cut
    std::string message;
    // Every retry is cut, so the call ends as Interrupted, and its message names the file.
    EXPECT_EQ(kindOf([&] { snapshot({"*.safetensors"}); }, &message), HubError::Kind::Interrupted);
    EXPECT_NE(message.find("model.safetensors"), std::string::npos) << message;
    EXPECT_FALSE(fs::exists(folder() / "model.safetensors")) << "only complete files carry the real name";
    // Removes the cuts, so the next call can finish from the kept partial file.
    hubServer.cutFile("model.safetensors", 0);
    expectTheNextCallResumesThePartialFile();
}

// A server that stops sending mid-file but keeps the connection open: the
// download gives up after the silence bound and resumes on the next call.
TEST_F(HubClientTest, StalledTransferFailsAfterItsSilenceAndResumesLater)
{
    // Silent before answering at all: no byte of the file arrives.
    hubServer.stallFile("model.safetensors", 1000, true);
    // Timed so that a silence bound that was never applied would show up as a run of more than 30
    // s.
    auto started = std::chrono::steady_clock::now();
    // kindOf returns Io when nothing is thrown, so EXPECT_NE also fails when the call hangs and
    // then returns normally.
    EXPECT_NE(kindOf([&] {
                  client(false, std::nullopt, std::chrono::milliseconds(1500))
                      .snapshot({"owner/model"}, "main", {"*.safetensors"}, {});
              }),
              HubError::Kind::Io);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    // With no byte received, no file appears under its real name.
    EXPECT_FALSE(fs::exists(folder() / "model.safetensors"));

    // Silent halfway through the file.
    hubServer.stallFile("model.safetensors", 1000);
    started = std::chrono::steady_clock::now();
    // Silence after part of the file has arrived counts as an interruption, and the received part
    // is kept for resuming.
    EXPECT_EQ(kindOf([&] {
                  client(false, std::nullopt, std::chrono::milliseconds(1500))
                      .snapshot({"owner/model"}, "main", {"*.safetensors"}, {});
              }),
              HubError::Kind::Interrupted);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    hubServer.stallFile("model.safetensors", 0);
    expectTheNextCallResumesThePartialFile();
}

TEST_F(HubClientTest, CompleteFilesAreNotFetchedAgain)
{
    snapshot({"*.json", "*.safetensors"});
    hubServer.clearRequests();
    snapshot({"*.json", "*.safetensors"});
    // All local files match the listing, so the second call makes no file request.
    EXPECT_TRUE(hubServer.fileRequests().empty());

    // A damaged local file (wrong size) is fetched again; so is a file whose
    // blob changed upstream with the same size.
    fs::resize_file(folder() / "config.json", 3);
    // The new tokenizer.json content has the same byte length as the old one, and only its blobId
    // changes. This means the size alone cannot show the change.
    auto files = modelFiles();
    files[1].content = R"({"model": []})";
    files[1].blobId = "blob-2";
    hubServer.setFiles(files);
    hubServer.clearRequests();
    snapshot({"*.json", "*.safetensors"});
    // Exactly two files are fetched again: config.json, whose size is wrong, and tokenizer.json,
    // whose blob changed. The other selected files are untouched.
    EXPECT_EQ(hubServer.fileRequests().size(), 2u);
    EXPECT_EQ(readFile(folder() / "config.json"), files[0].content);
    EXPECT_EQ(readFile(folder() / "tokenizer.json"), files[1].content);
}

TEST_F(HubClientTest, OfflineOrUnreachableHubIsServedFromACompleteLocalCopy)
{
    const std::vector<std::string> globs = {"*.json", "*.safetensors"};
    // Nothing local yet: offline is a clear error, unreachable is the network error.
    std::string message;
    // Offline mode with nothing stored locally gives Offline, and its message explains why.
    EXPECT_EQ(kindOf([&] { client(true).snapshot({"owner/model"}, "main", globs); }, &message), HubError::Kind::Offline);
    EXPECT_NE(message.find("no complete local copy"), std::string::npos) << message;

    // Fills the local copy online, so the offline and unreachable cases below have something to
    // serve.
    snapshot(globs);
    hubServer.clearRequests();
    std::vector<double> fractions;
    EXPECT_EQ(client(true).snapshot({"owner/model"}, "main", globs, [&](const hub::Progress &p) { fractions.push_back(p.fractionCompleted); }),
              folder());
    EXPECT_TRUE(hubServer.requests().empty()) << "offline mode touches no network";
    // An offline call served from the local copy reports a single 1.0.
    EXPECT_EQ(fractions, std::vector<double>{1.0});
    // By commit, too.
    EXPECT_EQ(client(true).snapshot({"owner/model"}, kCommit, globs), folder());

    // These options have no reachable endpoint, so the client falls back to the complete local
    // copy.
    hub::ClientOptions o;
    o.downloadBase = base();
    o.endpoint = "http://127.0.0.1:1"; // nothing listens there
    EXPECT_EQ(hub::Client(o).snapshot({"owner/model"}, "main", globs), folder());
    // A listing that answers 503 is also served from the local copy.
    hubServer.setListingStatus(503);
    EXPECT_EQ(client().snapshot({"owner/model"}, "main", globs), folder());

    // A pattern whose files were never fetched is not served as complete.
    EXPECT_EQ(kindOf([&] { client(true).snapshot({"owner/model"}, "main", {"*.md"}); }), HubError::Kind::Offline);
    // A local file that lost bytes is not complete either.
    fs::resize_file(folder() / "model.safetensors", 10);
    EXPECT_EQ(kindOf([&] { client(true).snapshot({"owner/model"}, "main", globs); }), HubError::Kind::Offline);
    EXPECT_EQ(kindOf([&] { hub::Client(o).snapshot({"owner/model"}, "main", globs); }), HubError::Kind::Network);
}

TEST_F(HubClientTest, OfflineModeFromTheEnvironment)
{
    // The variable is unset right after reading, before any assertion, so a failing expectation
    // cannot leave it set for other tests.
    qputenv("HF_HUB_OFFLINE", "1");
    const bool offline = client().isOffline();
    qunsetenv("HF_HUB_OFFLINE");
    EXPECT_TRUE(offline);
    qputenv("HF_ENDPOINT", "http://127.0.0.1:9/");
    hub::ClientOptions o;
    o.downloadBase = base();
    const std::string endpoint = hub::Client(o).endpoint();
    qunsetenv("HF_ENDPOINT");
    EXPECT_EQ(endpoint, "http://127.0.0.1:9");
    // With the variable gone, the default endpoint applies again.
    EXPECT_EQ(hub::Client(o).endpoint(), "https://huggingface.co");
}

TEST_F(HubClientTest, HostileFileNamesAreRefusedBeforeAnythingIsWritten)
{
    // The names cover parent traversal, absolute paths, backslash traversal, an embedded NUL (the
    // string is 8 bytes long), the client's own .hub area, an empty segment, a "." segment and a
    // trailing "..".
    const std::vector<std::string> names = {"../evil", "/etc/evil", "a/../../evil", "a\\..\\evil", std::string("ok\0.json", 8),
                                            ".hub/files/x", "a//b", "./x", "sub/.."};
    for (const auto &name : names) {
        SCOPED_TRACE(name);
        // A new server per name, so exactly one hostile name is listed in each round.
        StandInHub server;
        server.setRepo("owner/model", kCommit, modelFiles());
        server.addListedName(name);
        hub::ClientOptions o;
        o.downloadBase = base();
        o.endpoint = server.endpoint();
        std::string message;
        EXPECT_EQ(kindOf([&] { hub::Client(o).snapshot({"owner/model"}, "main", {"*"}); }, &message),
                  HubError::Kind::RefusedFileName);
        EXPECT_NE(message.find("refused"), std::string::npos) << message;
        // The name is refused at listing time, before any file request is made.
        EXPECT_TRUE(server.fileRequests().empty()) << "no file was fetched";
    }
    // Nothing was written beside the target folder, in base, or in the temporary directory above
    // it.
    EXPECT_FALSE(fs::exists(base() / "models" / "owner" / "evil"));
    EXPECT_FALSE(fs::exists(base() / "evil"));
    EXPECT_FALSE(fs::exists(fs::path(dir.path().toStdString()) / "evil"));
    // A hostile name that the patterns do not select does not stop the snapshot.
    hubServer.addListedName("../evil");
    // The hostile name is listed but only config.json is selected, so the snapshot completes.
    EXPECT_EQ(snapshot({"config.json"}), folder());
}

// One failure scenario. setUp changes the server, and messagePart is a substring the error message
// must contain.
struct ErrorCase {
    const char *name;
    std::function<void(StandInHub &)> setUp;
    std::string revision;
    HubError::Kind kind;
    const char *messagePart;
};

TEST_F(HubClientTest, FailuresAreClearErrors)
{
    const std::vector<ErrorCase> cases = {
        {"UnknownRepository", [](StandInHub &h) { h.setListingStatus(401, "RepoNotFound"); }, "main",
         HubError::Kind::RepositoryNotFound, "repository \"owner/model\" was not found"},
        {"UnknownRevision", [](StandInHub &) {}, "v9", HubError::Kind::RevisionNotFound, "revision \"v9\""},
        {"ListingServerError", [](StandInHub &h) { h.setListingStatus(500); }, "main", HubError::Kind::HttpStatus,
         "HTTP 500"},
        {"ListingNotJson", [](StandInHub &h) { h.setListingBody("<html>"); }, "main", HubError::Kind::InvalidResponse,
         "not JSON"},
        {"ListingWithoutSiblings", [](StandInHub &h) { h.setListingBody("{\"sha\": \"x\"}"); }, "main",
         HubError::Kind::InvalidResponse, "siblings"},
        {"FileMissing", [](StandInHub &h) { h.setFileStatus("config.json", 404); }, "main", HubError::Kind::FileNotFound,
         "config.json"},
        {"FileServerError", [](StandInHub &h) { h.setFileStatus("config.json", 500); }, "main", HubError::Kind::HttpStatus,
         "HTTP 500"},
        {"ShorterThanListed",
         [](StandInHub &h) {
             auto f = modelFiles();
             // The listing claims five more bytes than are served, so the download ends short.
             f[0].listedSize = f[0].content.size() + 5;
             h.setFiles(f);
         },
         "main", HubError::Kind::SizeMismatch, "config.json"},
        {"LongerThanListed",
         [](StandInHub &h) {
             auto f = modelFiles();
             // The listing claims 4 bytes while the server sends more, and the message quotes the
             // listed size.
             f[0].listedSize = 4;
             h.setFiles(f);
         },
         "main", HubError::Kind::SizeMismatch, "more than the 4 bytes"},
        {"WrongChecksum",
         [](StandInHub &h) {
             auto f = modelFiles();
             // Sixty-four 'a' characters give a well-formed digest that does not match the
             // weights' content.
             f[2].listedSha = std::string(64, 'a');
             h.setFiles(f);
         },
         "main", HubError::Kind::ChecksumMismatch, "SHA-256"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory and server per case, so files left by one case cannot affect the next.
        QTemporaryDir fresh;
        StandInHub server;
        server.setRepo("owner/model", kCommit, modelFiles());
        c.setUp(server);
        hub::ClientOptions o;
        o.downloadBase = fresh.path().toStdString();
        o.endpoint = server.endpoint();
        // A token is set so that every error message can be checked for it.
        o.token = "hf_secret_token_value";
        std::string message;
        EXPECT_EQ(kindOf([&] { hub::Client(o).snapshot({"owner/model"}, c.revision, {"*.json", "*.safetensors"}); }, &message),
                  c.kind);
        EXPECT_NE(message.find(c.messagePart), std::string::npos) << message;
        EXPECT_EQ(message.find("hf_secret"), std::string::npos) << "the token never appears in an error";
        // A file that failed its checks does not stay under its real name.
        if (c.kind == HubError::Kind::SizeMismatch || c.kind == HubError::Kind::ChecksumMismatch) {
            // The file checked is config.json for the size cases and model.safetensors for the
            // checksum case.
            const fs::path f = fs::path(fresh.path().toStdString()) / "models" / "owner" / "model";
            EXPECT_FALSE(fs::exists(f / (c.kind == HubError::Kind::ChecksumMismatch ? "model.safetensors" : "config.json")));
        }
    }
}

TEST_F(HubClientTest, RedirectsAreFollowedAndTheTokenStaysWithTheHub)
{
    // With this setting the file resolve answers with a redirect to a "/cdn/" path, which the
    // client treats as another host.
    hubServer.setRedirect(true, true);
    client(false, "hf_secret").snapshot({"owner/model"}, "main", {"config.json"});
    EXPECT_EQ(readFile(folder() / "config.json"), modelFiles()[0].content);
    const auto requests = hubServer.requests();
    // Three requests: the listing, the resolve on the hub and the redirect target.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].header("authorization"), "Bearer hf_secret"); // listing
    EXPECT_EQ(requests[1].header("authorization"), "Bearer hf_secret"); // resolve on the hub
    EXPECT_EQ(requests[2].path.rfind("/cdn/", 0), 0u);
    EXPECT_EQ(requests[2].header("authorization"), "") << "no token for another host";

    // A relative redirect stays on the hub.
    hubServer.setRedirect(true, false);
    hubServer.clearRequests();
    // Removing the file forces a new fetch, so the relative redirect is actually followed.
    fs::remove(folder() / "config.json");
    client(false, "hf_secret").snapshot({"owner/model"}, "main", {"config.json"});
    EXPECT_EQ(hubServer.requests().back().header("authorization"), "Bearer hf_secret");
}

TEST_F(HubClientTest, ListingAndSingleFileFetch)
{
    const hub::Listing listing = client().listFiles({"owner/model"}, "main");
    EXPECT_EQ(listing.commit, kCommit);
    const hub::RepoFile *weights = listing.find("model.safetensors");
    ASSERT_NE(weights, nullptr);
    // 600 × 1024 = 614400 bytes, taken from the listing.
    EXPECT_EQ(weights->size, 600u * 1024);
    EXPECT_EQ(weights->sha256->size(), 64u);
    // Only the lfs file carries a SHA-256 in the listing, and a name that is not listed gives a
    // null pointer.
    EXPECT_EQ(listing.find("config.json")->sha256, std::nullopt);
    EXPECT_EQ(listing.find("nope"), nullptr);

    // fetchFile writes to any destination path, outside the snapshot layout.
    const fs::path destination = base() / "speech" / "weights.bin";
    // One cut, so fetchFile also has to resume with a range within the call.
    hubServer.cutFile("model.safetensors", 1);
    std::vector<double> fractions;
    client().fetchFile({"owner/model"}, "main", "model.safetensors", destination,
                       [&](const hub::Progress &p) { fractions.push_back(p.fractionCompleted); });
    EXPECT_EQ(readFile(destination), modelFiles()[2].content);
    // The partial file beside the destination is gone once it completes.
    EXPECT_FALSE(fs::exists(destination.string() + ".incomplete"));
    EXPECT_EQ(fractions.back(), 1.0);
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));

    hubServer.clearRequests();
    // The destination already matches the listing, so no request is sent.
    client().fetchFile({"owner/model"}, "main", "model.safetensors", destination);
    EXPECT_TRUE(hubServer.fileRequests().empty()) << "a complete file is kept";
    EXPECT_EQ(kindOf([&] { client().fetchFile({"owner/model"}, "main", "absent.bin", base() / "x"); }),
              HubError::Kind::FileNotFound);
    // fetchFile applies the same file-name refusal as snapshot.
    EXPECT_EQ(kindOf([&] { client().fetchFile({"owner/model"}, "main", "../x", base() / "x"); }),
              HubError::Kind::RefusedFileName);
}

TEST_F(HubClientTest, TwoSnapshotsAtOnceBothEndComplete)
{
    // Two loads of the same repository from two threads: one waits for the
    // other instead of both writing the same partial file.
    std::vector<std::string> errors(2);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&, i] {
            try {
                snapshot({"*.safetensors", "*.json"});
            } catch (const std::exception &e) {
                errors[static_cast<std::size_t>(i)] = e.what();
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(errors, (std::vector<std::string>{"", ""}));
    EXPECT_EQ(readFile(folder() / "model.safetensors"), modelFiles()[2].content);
    // The globs select four files: config.json, tokenizer.json, model.safetensors and
    // sub/extra.json. Four requests in total means each file was fetched once, by one call only.
    EXPECT_EQ(hubServer.fileRequests().size(), 4u) << "the second call found the files complete";
}

TEST_F(HubClientTest, RepositoryIdsThatCouldEscapeAreRejected)
{
    // The ids cover traversal, an absolute path, three segments, an empty id and a dot-led name.
    // Each must be rejected as InvalidArgument.
    for (const char *id : {"../x", "owner/../x", "/abs", "a/b/c", "", "owner/.hidden"})
        EXPECT_EQ(kindOf([&] { client().snapshot({id}, "main", {"*"}); }), HubError::Kind::InvalidArgument) << id;
}

} // namespace
