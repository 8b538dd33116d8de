// The account service against a local stand-in for the Pellora web service,
// with the key kept in the session's real gnome-keyring.
#include "APIKeyStore.h"
#include "AppState.h"
#include "FakePelloraServer.h"
#include "PelloraService.h"
#include "SecretServiceReader.h"
#include "TestSupport.h"

#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <variant>

namespace {

using Reply = FakePelloraServer::Reply;
using namespace std::chrono_literals;

const QByteArray kMe = "/api/dedurev/me";
const QByteArray kCapture = "/api/dedurev/capture";
const QByteArray kMeReply = R"({"username":"ada","email":"ada@example.org"})";
// Distinctive, so a leak into an error text or the log is easy to spot.
const QString kKey = QStringLiteral("sk-SECRET-7f3a");

// Runs the event loop until `task` has finished and returns its result.
template <typename T>
T await(QCoro::Task<T> &&task)
{
    auto result = std::make_shared<std::optional<T>>();
    [](QCoro::Task<T> inner, std::shared_ptr<std::optional<T>> out) -> QCoro::Task<void> {
        out->emplace(co_await std::move(inner));
    }(std::move(task), result);
    // Longer than any time-out the service may run into.
    const bool finished = testsupport::waitUntil([&] { return result->has_value(); }, std::chrono::seconds(90));
    if (!finished)
        throw std::runtime_error("the call did not finish");
    return std::move(**result);
}

// What a call ended with: success, one of the service's errors, or another kind.
using Outcome = std::variant<std::monostate, PelloraError, PelloraFailure::Kind>;

template <typename T>
Outcome outcomeOf(const PelloraResult<T> &result)
{
    if (result.ok())
        return std::monostate{};
    if (const auto error = result.failure().error())
        return *error;
    return result.failure().kind();
}

std::string describe(const Outcome &outcome)
{
    if (std::holds_alternative<std::monostate>(outcome))
        return "ok";
    if (const auto *error = std::get_if<PelloraError>(&outcome))
        return "PelloraError::" + toString(*error).toStdString();
    switch (std::get<PelloraFailure::Kind>(outcome)) {
    case PelloraFailure::Kind::service:
        return "service";
    case PelloraFailure::Kind::transfer:
        return "transfer failure";
    case PelloraFailure::Kind::encoding:
        return "encoding failure";
    case PelloraFailure::Kind::decoding:
        return "decoding failure";
    case PelloraFailure::Kind::keyring:
        return "keyring failure";
    }
    return "?";
}

class PelloraServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!testsupport::inDesktopSession())
            GTEST_SKIP() << "needs the desktop session's keyring";
        secretservice::primeKeyring();
        deleteAPIKeyFromKeychain();
        server.setReply("GET", kMe, Reply::json(200, kMeReply));
    }
    void TearDown() override { deleteAPIKeyFromKeychain(); }

    // Connects with kKey and forgets the request it took.
    void connectAccount()
    {
        ASSERT_TRUE(await(service.connect(kKey)).ok());
        server.clearRequests();
    }

    QList<secretservice::Item> keyringItems()
    {
        return secretservice::itemsWithAttributeValues({QStringLiteral("app.pellora.dedurev"), QStringLiteral("pellora_api_key")});
    }

    testsupport::IsolatedHome home;
    AppState appState;
    FakePelloraServer server;
    PelloraService service{appState, server.url()};
};

TEST_F(PelloraServiceTest, ConnectChecksTheKeyAsGivenThenStoresItAndMarksTheAccountConnected)
{
    testsupport::StdoutCapture log;
    const QString key = QStringLiteral("  sk-spaced é  ");
    const PelloraResult<void> connected = await(service.connect(key));
    ASSERT_TRUE(connected.ok()) << connected.failure().description().toStdString();

    ASSERT_EQ(server.requests().size(), 1);
    const auto &request = server.requests().first();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.path, kMe);
    EXPECT_EQ(request.header("Authorization"), QByteArray("Bearer ") + key.toUtf8());
    EXPECT_TRUE(request.header("Content-Type").isNull());
    EXPECT_TRUE(request.body.isEmpty());

    EXPECT_EQ(service.apiKey(), key);
    EXPECT_TRUE(appState.pelloraConnected());
    EXPECT_EQ(appState.pelloraUsername(), QStringLiteral("ada"));
    EXPECT_TRUE(service.isAccountReady());
    EXPECT_EQ(loadAPIKeyFromKeychain(), key);
    EXPECT_TRUE(log.text().isEmpty()) << log.text().toStdString();
}

TEST_F(PelloraServiceTest, ARejectedKeyChangesNothingAndKeepsAnEarlierKey)
{
    server.setReply("GET", kMe, Reply::json(401, R"({"error":"bad key"})"));
    PelloraResult<void> rejected = await(service.connect(QStringLiteral("sk-wrong")));
    ASSERT_FALSE(rejected.ok());
    EXPECT_TRUE(rejected.failure() == PelloraError::unauthorized);
    EXPECT_EQ(service.apiKey(), std::nullopt);
    EXPECT_FALSE(appState.pelloraConnected());
    EXPECT_TRUE(keyringItems().isEmpty());

    server.setReply("GET", kMe, Reply::json(200, kMeReply));
    connectAccount();
    server.setReply("GET", kMe, Reply::json(401, "{}"));
    rejected = await(service.connect(QStringLiteral("sk-wrong")));
    EXPECT_TRUE(rejected.failure() == PelloraError::unauthorized);
    EXPECT_EQ(service.apiKey(), kKey);
    EXPECT_EQ(loadAPIKeyFromKeychain(), kKey);
    EXPECT_TRUE(appState.pelloraConnected());
    EXPECT_EQ(appState.pelloraUsername(), QStringLiteral("ada"));
}

TEST_F(PelloraServiceTest, CaptureAndDeleteSpeakTheProtocolByteForByte)
{
    // A base URL with a path of its own and a trailing slash.
    PelloraService tenant(appState, server.url(QStringLiteral("tenant/")));
    server.setReply("GET", "/tenant" + kMe, Reply::json(200, kMeReply));
    server.setReply("POST", "/tenant" + kCapture, Reply::json(200, R"({"noteId":"note-42","extra":true})"));
    server.setReply("DELETE", "/tenant" + kCapture, Reply::json(200, ""));
    ASSERT_TRUE(await(tenant.connect(kKey)).ok());
    server.clearRequests();

    // Local time two hours east of UTC, with milliseconds that must be dropped.
    const QDateTime when(QDate(2026, 3, 4), QTime(7, 6, 7, 789), QTimeZone(2 * 3600));
    const QString text = QStringLiteral("Hällo \"wörld\"\n🎤 a/b\\c");
    const PelloraResult<QString> noteId = await(tenant.capture(text, when));
    ASSERT_TRUE(noteId.ok()) << noteId.failure().description().toStdString();
    EXPECT_EQ(noteId.value(), QStringLiteral("note-42"));

    const PelloraResult<void> deleted = await(tenant.deleteNote(QStringLiteral("note-42")));
    ASSERT_TRUE(deleted.ok()) << deleted.failure().description().toStdString();

    ASSERT_EQ(server.requests().size(), 2);
    const auto &capture = server.requests().at(0);
    EXPECT_EQ(capture.method, "POST");
    EXPECT_EQ(capture.path, "/tenant" + kCapture);
    EXPECT_EQ(capture.header("Authorization"), "Bearer " + kKey.toUtf8());
    EXPECT_EQ(capture.header("Content-Type"), "application/json");
    EXPECT_EQ(QString::fromUtf8(capture.body),
              QStringLiteral(R"({"text":"Hällo \"wörld\"\n🎤 a/b\\c","timestamp":"2026-03-04T05:06:07Z"})"));

    const auto &remove = server.requests().at(1);
    EXPECT_EQ(remove.method, "DELETE");
    EXPECT_EQ(remove.path, "/tenant" + kCapture);
    EXPECT_EQ(remove.header("Authorization"), "Bearer " + kKey.toUtf8());
    EXPECT_EQ(remove.header("Content-Type"), "application/json");
    EXPECT_EQ(remove.body, R"({"noteId":"note-42"})");
}

enum class Operation { me, capture, remove };

Outcome run(PelloraService &service, Operation operation)
{
    switch (operation) {
    case Operation::me:
        return outcomeOf(await(service.fetchMe(kKey)));
    case Operation::capture:
        return outcomeOf(await(service.capture(QStringLiteral("hello"), QDateTime::currentDateTimeUtc())));
    case Operation::remove:
        return outcomeOf(await(service.deleteNote(QStringLiteral("note-1"))));
    }
    return std::monostate{};
}

// Every failure text of a run, to check that the key never shows in one.
QString failureText(PelloraService &service, Operation operation)
{
    switch (operation) {
    case Operation::me: {
        const auto result = await(service.fetchMe(kKey));
        return result.ok() ? QString() : result.failure().description();
    }
    case Operation::capture: {
        const auto result = await(service.capture(QStringLiteral("hello"), QDateTime::currentDateTimeUtc()));
        return result.ok() ? QString() : result.failure().description();
    }
    case Operation::remove: {
        const auto result = await(service.deleteNote(QStringLiteral("note-1")));
        return result.ok() ? QString() : result.failure().description();
    }
    }
    return {};
}

TEST_F(PelloraServiceTest, OnlyStatus200SucceedsAndRepliesMustDecode)
{
    connectAccount();
    struct Case {
        const char *name;
        Operation operation;
        Reply reply;
        Outcome expected;
    };
    const auto decoding = PelloraFailure::Kind::decoding;
    const Case cases[] = {
        {"me 200", Operation::me, Reply::json(200, kMeReply), std::monostate{}},
        {"me 200 with an extra member", Operation::me,
         Reply::json(200, R"({"username":"ada","email":"a@b","plan":"pro"})"), std::monostate{}},
        {"me 201", Operation::me, Reply::json(201, kMeReply), PelloraError::unauthorized},
        {"me 500", Operation::me, Reply::json(500, kMeReply), PelloraError::unauthorized},
        {"me without email", Operation::me, Reply::json(200, R"({"username":"ada"})"), decoding},
        {"me with a numeric username", Operation::me, Reply::json(200, R"({"username":7,"email":"a@b"})"), decoding},
        {"me that is not JSON", Operation::me, Reply::json(200, "<html>hello</html>"), decoding},
        {"capture 200", Operation::capture, Reply::json(200, R"({"noteId":"n-1"})"), std::monostate{}},
        {"capture 201", Operation::capture, Reply::json(201, R"({"noteId":"n-1"})"), PelloraError::serverError},
        {"capture 401", Operation::capture, Reply::json(401, "{}"), PelloraError::serverError},
        {"capture redirected", Operation::capture,
         Reply{Reply::Kind::http, 307, "", {{"Location", "http://127.0.0.1:1/elsewhere"}}, 0}, PelloraError::serverError},
        {"capture with a numeric noteId", Operation::capture, Reply::json(200, R"({"noteId":17})"), decoding},
        {"capture with an array", Operation::capture, Reply::json(200, R"([{"noteId":"n-1"}])"), decoding},
        {"capture with an empty body", Operation::capture, Reply::json(200, ""), decoding},
        {"capture with a truncated body", Operation::capture, Reply::json(200, R"({"noteId":"n-)"), decoding},
        {"capture with invalid UTF-8", Operation::capture, Reply::json(200, "{\"noteId\":\"n\xff\"}"), decoding},
        {"delete 200 with any body", Operation::remove, Reply::json(200, "not json at all"), std::monostate{}},
        {"delete 204", Operation::remove, Reply::json(204, ""), PelloraError::serverError},
        {"delete 404", Operation::remove, Reply::json(404, "{}"), PelloraError::serverError},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray method = c.operation == Operation::me ? "GET" : c.operation == Operation::capture ? "POST" : "DELETE";
        const QByteArray path = c.operation == Operation::me ? kMe : kCapture;
        server.setReply(method, path, c.reply);
        server.clearRequests();
        EXPECT_EQ(describe(run(service, c.operation)), describe(c.expected));
        // One request, never a retry, never a followed redirect.
        EXPECT_EQ(server.requests().size(), 1);
        EXPECT_FALSE(failureText(service, c.operation).contains(kKey));
    }
}

TEST_F(PelloraServiceTest, BrokenConnectionsAndGarbageEndInFailuresNotHangs)
{
    connectAccount();
    service.setRequestTimeout(500ms);
    struct Case {
        const char *name;
        Reply reply;
        Outcome expected;
    };
    const Case cases[] = {
        // The network layer drops a connection that does not speak HTTP.
        {"an answer that is not HTTP", Reply{Reply::Kind::raw, 0, "SSH-2.0-OpenSSH_9.2\r\n\r\n", {}, 0},
         PelloraFailure::Kind::transfer},
        {"an answer that is not HTTP on an open connection",
         Reply{Reply::Kind::rawOpen, 0, "\x16\x03\x01\x02\x05garbage\r\n\r\n", {}, 0}, PelloraFailure::Kind::transfer},
        {"a reset connection", Reply{Reply::Kind::reset, 0, {}, {}, 0}, PelloraFailure::Kind::transfer},
        {"no answer within the time-out", Reply{Reply::Kind::silent, 0, {}, {}, 0}, PelloraFailure::Kind::transfer},
        {"a body far over the cap", Reply{Reply::Kind::hugeBody, 0, {}, {}, 8 << 20}, PelloraFailure::Kind::decoding},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        server.setReply("POST", kCapture, c.reply);
        QElapsedTimer timer;
        timer.start();
        const auto result = await(service.capture(QStringLiteral("hello"), QDateTime::currentDateTimeUtc()));
        EXPECT_EQ(describe(outcomeOf(result)), describe(c.expected));
        EXPECT_LT(timer.elapsed(), 5000);
        if (!result.ok()) {
            EXPECT_FALSE(result.failure().description().contains(kKey));
        }
    }

    // Nobody listening at all.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    const quint16 port = closed.serverPort();
    closed.close();
    PelloraService nowhere(appState, QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(port)));
    const auto refused = await(nowhere.fetchMe(kKey));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.failure().kind(), PelloraFailure::Kind::transfer);
    EXPECT_EQ(refused.failure().networkError(), QNetworkReply::ConnectionRefusedError);
}

TEST_F(PelloraServiceTest, WithoutAKeyCaptureAndDeleteSendNothing)
{
    appState.setPelloraConnected(true); // not consulted: only the key counts
    const auto captured = await(service.capture(QStringLiteral("hello"), QDateTime::currentDateTimeUtc()));
    ASSERT_FALSE(captured.ok());
    EXPECT_TRUE(captured.failure() == PelloraError::notConnected);
    const auto deleted = await(service.deleteNote(QStringLiteral("note-1")));
    ASSERT_FALSE(deleted.ok());
    EXPECT_TRUE(deleted.failure() == PelloraError::notConnected);
    EXPECT_TRUE(server.requests().isEmpty());
    EXPECT_FALSE(service.isAccountReady());
}

TEST_F(PelloraServiceTest, AKeyThatCannotBeAHeaderIsNeverSent)
{
    const QString injected = QStringLiteral("sk-a\r\nX-Injected: 1");
    const auto result = await(service.connect(injected));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.failure().kind(), PelloraFailure::Kind::encoding);
    EXPECT_FALSE(result.failure().description().contains(QStringLiteral("sk-a")));
    EXPECT_TRUE(server.requests().isEmpty());
    EXPECT_EQ(service.apiKey(), std::nullopt);
    EXPECT_TRUE(keyringItems().isEmpty());
}

TEST_F(PelloraServiceTest, RestoreWithoutASavedKeySendsNothing)
{
    service.restoreSavedKey();
    testsupport::spin(200ms);
    EXPECT_TRUE(server.requests().isEmpty());
    EXPECT_EQ(service.apiKey(), std::nullopt);
    EXPECT_FALSE(appState.pelloraConnected());
}

TEST_F(PelloraServiceTest, RestoreLoadsTheKeyWithoutWaitingAndConnectsWhenTheServiceConfirmsIt)
{
    ASSERT_TRUE(saveAPIKeyToKeychain(kKey));
    server.holdReplies(true);
    service.restoreSavedKey();
    // The launch goes on while the keyring is asked.
    EXPECT_TRUE(service.isRestoringKey());
    EXPECT_EQ(service.apiKey(), std::nullopt);

    // The key is held before the check has answered.
    ASSERT_TRUE(testsupport::waitUntil([&] { return server.requests().size() == 1; }));
    EXPECT_FALSE(service.isRestoringKey());
    EXPECT_EQ(service.apiKey(), kKey);
    EXPECT_FALSE(appState.pelloraConnected());
    EXPECT_FALSE(service.isAccountReady());

    server.release();
    ASSERT_TRUE(testsupport::waitUntil([&] { return appState.pelloraConnected(); }));
    EXPECT_EQ(appState.pelloraUsername(), QStringLiteral("ada"));
    EXPECT_TRUE(service.isAccountReady());
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_EQ(server.requests().first().header("Authorization"), "Bearer " + kKey.toUtf8());
}

// A launch check that could not reach the service is made again until it
// gets an answer; a key the service rejected is not asked about again.
TEST_F(PelloraServiceTest, ALaunchCheckIsMadeAgainOnlyWhenTheServiceWasNotReached)
{
    struct Case {
        const char *name;
        Reply first;
        bool connectsLater;
    };
    const Case cases[] = {
        {"connection reset", Reply{Reply::Kind::reset, 0, {}, {}, 0}, true},
        {"no answer in time", Reply{Reply::Kind::silent, 0, {}, {}, 0}, true},
        {"key rejected", Reply::json(401, "{}"), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        AppState state;
        PelloraService restored(state, server.url());
        restored.setRequestTimeout(300ms);
        restored.setRecheckDelays(100ms, 200ms);
        ASSERT_TRUE(saveAPIKeyToKeychain(kKey));
        server.clearRequests();
        server.setReply("GET", kMe, c.first);
        restored.restoreSavedKey();
        ASSERT_TRUE(testsupport::waitUntil([&] { return !server.requests().isEmpty(); }));
        testsupport::spin(50ms);
        EXPECT_FALSE(state.pelloraConnected());

        // The service comes within reach.
        server.setReply("GET", kMe, Reply::json(200, kMeReply));
        if (c.connectsLater) {
            ASSERT_TRUE(testsupport::waitUntil([&] { return state.pelloraConnected(); }, 5s));
            EXPECT_EQ(state.pelloraUsername(), QStringLiteral("ada"));
            const qsizetype asked = server.requests().size();
            testsupport::spin(600ms); // connected: no more checks
            EXPECT_EQ(server.requests().size(), asked);
        } else {
            testsupport::spin(800ms);
            EXPECT_EQ(server.requests().size(), 1);
            EXPECT_FALSE(state.pelloraConnected());
            EXPECT_EQ(restored.apiKey(), kKey);
        }
    }
}

TEST_F(PelloraServiceTest, NoRecheckAfterTheUserDisconnects)
{
    service.setRecheckDelays(300ms, 300ms);
    ASSERT_TRUE(saveAPIKeyToKeychain(kKey));
    server.setReply("GET", kMe, Reply{Reply::Kind::reset, 0, {}, {}, 0});
    service.restoreSavedKey();
    ASSERT_TRUE(testsupport::waitUntil([&] { return !server.requests().isEmpty(); }));
    testsupport::spin(100ms); // the network layer may send a reset request once more
    const qsizetype asked = server.requests().size();
    service.disconnect();
    server.setReply("GET", kMe, Reply::json(200, kMeReply));
    testsupport::spin(800ms);
    EXPECT_EQ(server.requests().size(), asked);
    EXPECT_FALSE(appState.pelloraConnected());
    EXPECT_EQ(service.apiKey(), std::nullopt);
}

TEST_F(PelloraServiceTest, ARestoredKeyTheServiceRejectsStaysButDoesNotConnect)
{
    testsupport::StdoutCapture log;
    ASSERT_TRUE(saveAPIKeyToKeychain(kKey));
    server.setReply("GET", kMe, Reply::json(401, "{}"));
    service.restoreSavedKey();
    ASSERT_TRUE(testsupport::waitUntil([&] { return server.requests().size() == 1; }));
    testsupport::spin(100ms);

    EXPECT_EQ(service.apiKey(), kKey);
    EXPECT_FALSE(appState.pelloraConnected());
    EXPECT_EQ(appState.pelloraUsername(), std::nullopt);
    EXPECT_EQ(loadAPIKeyFromKeychain(), kKey);
    EXPECT_TRUE(log.text().isEmpty()) << log.text().toStdString();

    // The key still goes with an upload: only its presence is tested.
    server.setReply("POST", kCapture, Reply::json(200, R"({"noteId":"n-9"})"));
    const auto captured = await(service.capture(QStringLiteral("hi"), QDateTime::currentDateTimeUtc()));
    ASSERT_TRUE(captured.ok());
    EXPECT_EQ(captured.value(), QStringLiteral("n-9"));
}

TEST_F(PelloraServiceTest, ADisconnectDuringTheLaunchCheckWins)
{
    ASSERT_TRUE(saveAPIKeyToKeychain(kKey));
    server.holdReplies(true);
    service.restoreSavedKey();
    ASSERT_TRUE(testsupport::waitUntil([&] { return server.requests().size() == 1; }));
    service.disconnect();
    server.release();
    testsupport::spin(300ms);

    EXPECT_FALSE(appState.pelloraConnected());
    EXPECT_EQ(appState.pelloraUsername(), std::nullopt);
    EXPECT_EQ(service.apiKey(), std::nullopt);
}

TEST_F(PelloraServiceTest, DisconnectForgetsTheKeyEverywhereWithoutARequest)
{
    connectAccount();
    ASSERT_EQ(keyringItems().size(), 1);
    service.disconnect();
    EXPECT_TRUE(keyringItems().isEmpty());
    EXPECT_EQ(service.apiKey(), std::nullopt);
    EXPECT_FALSE(appState.pelloraConnected());
    EXPECT_EQ(appState.pelloraUsername(), std::nullopt);
    EXPECT_FALSE(service.isAccountReady());
    EXPECT_TRUE(server.requests().isEmpty());

    // Again, with nothing saved: no error, same state.
    service.disconnect();
    EXPECT_FALSE(appState.pelloraConnected());
    EXPECT_TRUE(keyringItems().isEmpty());
}

} // namespace
