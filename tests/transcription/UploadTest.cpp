// The pipeline's upload of a stored dictation to a local stand-in for the
// Pellora web service, with the account's key in the session's keyring: when
// it starts, what it sends, and the sync status and note id each answer leaves
// in the store.
#include "APIKeyStore.h"
#include "FakePelloraServer.h"
#include "PelloraService.h"
#include "PipelineSupport.h"
#include "SecretServiceReader.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using testsupport::spin;
using testsupport::waitUntil;
using Reply = FakePelloraServer::Reply;

namespace {

const QByteArray kMe = "/api/dedurev/me";
const QByteArray kCapture = "/api/dedurev/capture";

// The pipeline with an account service on the stand-in; the key in the
// session's keyring is removed at the end.
class AccountHarness : public PipelineHarness {
public:
    void SetUp() override
    {
        if (!testsupport::inDesktopSession())
            GTEST_SKIP() << "needs the desktop session's keyring";
        PipelineHarness::SetUp();
        secretservice::primeKeyring();
        account = std::make_shared<PelloraService>(state, server.url());
        service->pelloraService = account;
    }
    void TearDown() override
    {
        if (testsupport::inDesktopSession())
            deleteAPIKeyFromKeychain();
    }

    QList<FakePelloraServer::Request> requestsTo(const QByteArray &path) const
    {
        QList<FakePelloraServer::Request> found;
        for (const auto &request : server.requests()) {
            if (request.path == path)
                found << request;
        }
        return found;
    }

    FakePelloraServer server;
    std::shared_ptr<PelloraService> account;
};

class UploadTest : public AccountHarness {
public:
    void SetUp() override
    {
        AccountHarness::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        server.setReply("GET", kMe, Reply::json(200, R"({"username":"ada","email":"ada@example.org"})"));
        bool done = false;
        auto connecting = [](std::shared_ptr<PelloraService> a, bool &flag) -> QCoro::Task<void> {
            QCoro::Task<PelloraResult<void>> task = a->connect(QStringLiteral("sk-upload-test"));
            const PelloraResult<void> result = co_await task;
            EXPECT_TRUE(result.ok());
            flag = true;
        };
        connecting(account, done);
        ASSERT_TRUE(waitUntil([&] { return done; }, 30s));
        ASSERT_TRUE(account->isAccountReady());
        server.clearRequests();
        transcriber->answers.push_back(Result<QString>::success(QStringLiteral("raw words")));
    }

    QList<FakePelloraServer::Request> captures() const { return requestsTo(kCapture); }
};

} // namespace

TEST_F(UploadTest, EachAnswerLeavesItsSyncStatus)
{
    struct Case {
        const char *label;
        Reply reply;
        const char *status;
        std::optional<QString> noteId;
    };
    const std::vector<Case> cases = {
        {"saved", Reply::json(200, R"({"noteId":"note-42"})"), "saved", QStringLiteral("note-42")},
        {"server error", Reply::json(500, R"({"noteId":"note-43"})"), "failed", std::nullopt},
        {"created is not 200", Reply::json(201, R"({"noteId":"note-44"})"), "failed", std::nullopt},
        {"garbage body", Reply::json(200, "<html>oops</html>"), "failed", std::nullopt},
        {"connection reset", Reply{Reply::Kind::reset, 0, {}, {}, 0}, "failed", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // A harness, service stand-in and account of its own for each answer.
        struct Run : UploadTest {
            void TestBody() override {}
        } run;
        run.SetUp();
        run.server.setReply("POST", kCapture, c.reply);
        run.dictate();
        ASSERT_TRUE(run.waitIdle());
        ASSERT_TRUE(waitUntil([&] { return run.stored().front()->syncStatusRaw() != QStringLiteral("saving"); }, 30s));
        const auto entry = run.stored().front();
        EXPECT_EQ(entry->syncStatusRaw(), QString::fromUtf8(c.status));
        EXPECT_EQ(entry->noteId(), c.noteId);

        // A reset connection may be retried by the network layer; the first request is the one sent.
        ASSERT_GE(run.captures().size(), 1);
        const auto request = run.captures().first();
        EXPECT_EQ(request.method, "POST");
        const QJsonObject body = QJsonDocument::fromJson(request.body).object();
        EXPECT_EQ(body.value(QStringLiteral("text")).toString(), QStringLiteral("Cleaned.")) << "the final text";
        EXPECT_EQ(body.value(QStringLiteral("timestamp")).toString(),
                  entry->timestamp().toUTC().toString(Qt::ISODate));
        run.TearDown();
    }
}

// The key goes away between the "saving" mark and the upload: notConnected
// leaves the entry unsaved, not failed.
TEST_F(UploadTest, NotConnectedLeavesTheEntryUnsaved)
{
    server.setReply("POST", kCapture, Reply::json(200, R"({"noteId":"never"})"));
    QObject::connect(container.get(), &ModelContainer::storeChanged, container.get(), [this] {
        ModelContext reader(container);
        auto entries = reader.fetchNewestFirst();
        if (entries && !entries->empty() && entries->front()->syncStatusRaw() == QStringLiteral("saving"))
            account->disconnect();
    });
    dictate();
    ASSERT_TRUE(waitIdle());
    spin(100ms);
    const auto entry = stored().front();
    EXPECT_EQ(entry->syncStatusRaw(), QStringLiteral("unsaved"));
    EXPECT_EQ(entry->noteId(), std::nullopt);
    EXPECT_TRUE(captures().isEmpty());
}

TEST_F(UploadTest, NoUploadWithoutAutoSaveOrAConnectedAccount)
{
    struct Case {
        const char *label;
        std::function<void(UploadTest &)> arrange;
    };
    const std::vector<Case> cases = {
        {"auto-save off", [](UploadTest &t) { t.state.setAutoSaveToPellora(false); }},
        {"account not connected", [](UploadTest &t) { t.state.setPelloraConnected(false); }},
        {"no key", [](UploadTest &t) { t.account->disconnect(); }},
        {"no account service", [](UploadTest &t) { t.service->pelloraService.reset(); }},
    };
    server.setReply("POST", kCapture, Reply::json(200, R"({"noteId":"n"})"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        c.arrange(*this);
        transcriber->answers.push_back(Result<QString>::success(QStringLiteral("raw words")));
        dictate();
        ASSERT_TRUE(waitIdle());
        spin(100ms);
        EXPECT_EQ(stored().front()->syncStatusRaw(), QStringLiteral("unsaved"));
        EXPECT_TRUE(captures().isEmpty());
    }
}

TEST_F(UploadTest, IdleDoesNotWaitForTheUpload)
{
    server.setReply("POST", kCapture, Reply::json(200, R"({"noteId":"late-1"})"));
    server.holdReplies(true);
    dictate();
    ASSERT_TRUE(waitIdle());
    EXPECT_LT(clock.elapsed(), 1000);
    ASSERT_TRUE(waitUntil([&] { return captures().size() == 1; }));
    EXPECT_EQ(stored().front()->syncStatusRaw(), QStringLiteral("saving")) << "stored as saving while the upload runs";

    server.release();
    ASSERT_TRUE(waitUntil([&] { return stored().front()->syncStatusRaw() == QStringLiteral("saved"); }, 30s));
    EXPECT_EQ(stored().front()->noteId(), QStringLiteral("late-1"));
}

namespace {

// An account restored from the keyring at launch while the service is out of
// reach (the check's connection is reset), as after a login without network.
class HeldUploadTest : public AccountHarness {
public:
    void SetUp() override
    {
        AccountHarness::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(saveAPIKeyToKeychain(QStringLiteral("sk-held-test")));
        cleaner->answer.reset(); // the transcript is the text sent
        server.setReply("GET", kMe, Reply{Reply::Kind::reset, 0, {}, {}, 0});
        server.setReply("POST", kCapture, Reply::json(200, R"({"noteId":"n"})"));
        account->setRequestTimeout(2s);
    }

    // Restores the key and waits until the launch check has failed.
    void restore(std::chrono::milliseconds recheckDelay)
    {
        account->setRecheckDelays(recheckDelay, recheckDelay);
        account->restoreSavedKey();
        ASSERT_TRUE(waitUntil([&] { return account->apiKey() && !meRequests().isEmpty(); }, 30s));
        spin(100ms); // the network layer may send a reset request once more
        ASSERT_FALSE(state.pelloraConnected());
    }

    void dictateText(const QString &text)
    {
        transcriber->answers.push_back(Result<QString>::success(text));
        dictate();
        ASSERT_TRUE(waitIdle());
    }

    QList<FakePelloraServer::Request> meRequests() const { return requestsTo(kMe); }
    QStringList capturedTexts() const
    {
        QStringList texts;
        for (const auto &request : requestsTo(kCapture))
            texts << QJsonDocument::fromJson(request.body).object().value(QStringLiteral("text")).toString();
        return texts;
    }
    QStringList statuses()
    {
        QStringList result;
        for (const auto &entry : stored())
            result.prepend(entry->syncStatusRaw()); // oldest first
        return result;
    }
};

} // namespace

// While the service is out of reach each auto-save asks about the account
// first; once a check gets through, the dictations made meanwhile go out in
// their order, each once, whether the next dictation's check or the timed
// recheck gets through first.
TEST_F(HeldUploadTest, DictationsMadeWhileTheServiceWasOutOfReachAreUploadedInOrderOnce)
{
    struct Case {
        const char *label;
        std::chrono::milliseconds recheckDelay;
        bool dictateWhenBack;
    };
    const Case cases[] = {
        {"the next dictation's check", 60s, true},
        {"the timed recheck", 400ms, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        struct Run : HeldUploadTest {
            void TestBody() override {}
        } run;
        run.SetUp();
        run.restore(c.recheckDelay);

        QStringList texts = {QStringLiteral("one"), QStringLiteral("two"), QStringLiteral("three")};
        for (const QString &text : texts) {
            const qsizetype asked = run.meRequests().size();
            run.dictateText(text);
            if (c.dictateWhenBack) {
                EXPECT_TRUE(waitUntil([&] { return run.meRequests().size() > asked; }, 10s))
                    << "no check of the account before the auto-save of " << text.toStdString();
            }
        }
        spin(200ms);
        EXPECT_EQ(run.statuses(), QStringList(3, QStringLiteral("unsaved")));
        EXPECT_TRUE(run.capturedTexts().isEmpty());

        // The service is back.
        run.server.setReply("GET", kMe, Reply::json(200, R"({"username":"ada","email":"ada@example.org"})"));
        if (c.dictateWhenBack) {
            run.dictateText(QStringLiteral("four"));
            texts << QStringLiteral("four");
        }
        ASSERT_TRUE(waitUntil([&] { return run.statuses() == QStringList(texts.size(), QStringLiteral("saved")); }, 30s))
            << run.statuses().join(QLatin1Char(' ')).toStdString();
        EXPECT_TRUE(run.state.pelloraConnected());
        EXPECT_EQ(run.capturedTexts(), texts);

        // Once: a later dictation uploads itself alone.
        run.dictateText(QStringLiteral("five"));
        ASSERT_TRUE(waitUntil([&] { return run.stored().front()->syncStatusRaw() == QStringLiteral("saved"); }, 30s));
        spin(200ms);
        EXPECT_EQ(run.capturedTexts(), texts + QStringList{QStringLiteral("five")});
        run.TearDown();
    }
}

// A key the service rejected is not asked about again before an auto-save,
// and its dictations stay unsaved.
TEST_F(HeldUploadTest, NoCheckBeforeAutoSaveAfterTheServiceRejectedTheKey)
{
    server.setReply("GET", kMe, Reply::json(401, "{}"));
    restore(60s);
    const qsizetype asked = meRequests().size();
    dictateText(QStringLiteral("one"));
    spin(300ms);
    EXPECT_EQ(meRequests().size(), asked);
    EXPECT_EQ(statuses(), QStringList{QStringLiteral("unsaved")});
    EXPECT_TRUE(capturedTexts().isEmpty());
}
