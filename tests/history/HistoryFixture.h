/*
 * Gives each history test a fresh SQLite store in a temporary folder, a local notes server that
 * answers the account lookup, and an account service connected to that server with its key kept in
 * the session keyring. SetUp opens the store, primes the keyring, starts the server and runs the
 * connect coroutine to completion, so every test starts with a ready account and an empty request
 * log. Tests then seed entries with add, build a window model with makeView, and check outcomes
 * through stored and requests, which read the store and the server's log afresh on each call.
 */
#pragma once

// The history window's model over the real SQLite store in a temporary folder,
// with an account service connected to a local stand-in for the Pellora web
// service (its key lives in the session's keyring).
#include "APIKeyStore.h"
#include "AppState.h"
#include "DictationEntry.h"
#include "FakePelloraServer.h"
#include "HistoryView.h"
#include "ModelContainer.h"
#include "ModelContext.h"
#include "PelloraService.h"
#include "SecretServiceReader.h"
#include "TestSupport.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>

class HistoryFixture : public ::testing::Test {
public:
    // kMe is answered in SetUp so that connect can succeed; kNotes is the only path that
    // requests() counts.
    static inline const QByteArray kMe = "/api/dedurev/me";
    static inline const QByteArray kNotes = "/api/dedurev/capture";

    void SetUp() override
    {
        // TearDown tests the same condition, so a skipped test never touches a keyring it could
        // not use.
        if (!testsupport::inDesktopSession())
            GTEST_SKIP() << "needs the desktop session's keyring";
        QString error;
        container = ModelContainer::open(dir.filePath(QStringLiteral("history.store")), &error);
        ASSERT_TRUE(container) << error.toStdString();
        secretservice::primeKeyring();
        server = std::make_unique<FakePelloraServer>();
        server->setReply("GET", kMe, FakePelloraServer::Reply::json(200, R"({"username":"ada","email":"a@b.org"})"));
        account = std::make_shared<PelloraService>(state, server->url());
        account->setRequestTimeout(std::chrono::seconds(20));
        bool done = false;
        // The flag is set only after the connect result has been checked, so the wait below also
        // covers that check.
        auto connecting = [](std::shared_ptr<PelloraService> a, bool &flag) -> QCoro::Task<void> {
            QCoro::Task<PelloraResult<void>> task = a->connect(QStringLiteral("sk-history-test"));
            const PelloraResult<void> result = co_await task;
            EXPECT_TRUE(result.ok());
            flag = true;
        };
        // The returned task is not kept; waitUntil drives the event loop until the coroutine
        // finishes and sets `done`.
        connecting(account, done);
        ASSERT_TRUE(testsupport::waitUntil([&] { return done; }, std::chrono::seconds(30)));
        ASSERT_TRUE(account->isAccountReady());
        // Cleared so the lookup made by connect is not counted by tests that inspect the log.
        server->clearRequests();
    }

    void TearDown() override
    {
        if (testsupport::inDesktopSession())
            deleteAPIKeyFromKeychain();
    }

    // Stores an entry `age` seconds old through a context of its own, as the
    // pipeline does, and remembers it under `key`.
    std::shared_ptr<DictationEntry> add(const std::string &key, int age, const QString &status = QStringLiteral("unsaved"),
                                        std::optional<QString> noteId = std::nullopt)
    {
        // A separate context writes and saves the entry, so the view learns of it only through the
        // store, as it would from any other writer.
        ModelContext writer(container);
        auto entry = std::make_shared<DictationEntry>(QUuid::createUuid(), QString::fromStdString(key), std::nullopt,
                                                      QDateTime::currentDateTimeUtc().addSecs(-age), status, noteId);
        writer.insert(entry);
        EXPECT_TRUE(writer.save());
        // A repeated key overwrites the id recorded earlier.
        ids[key] = entry->id();
        return entry;
    }

    // The store as a fresh reader sees it: raw text → (status, note id).
    std::map<std::string, std::pair<QString, std::optional<QString>>> stored()
    {
        ModelContext reader(container);
        std::map<std::string, std::pair<QString, std::optional<QString>>> found;
        // A failed fetch gives an empty map; when two entries share a text, the oldest wins,
        // because entries arrive newest first and later ones overwrite.
        if (auto entries = reader.fetchNewestFirst()) {
            for (const auto &e : *entries)
                found[e->rawText().toStdString()] = {e->syncStatusRaw(), e->noteId()};
        }
        return found;
    }

    std::unique_ptr<HistoryView> makeView(bool withService = true)
    {
        // Passing nullptr builds a window with no account service at all.
        return std::make_unique<HistoryView>(state, container, withService ? account : nullptr);
    }

    QSet<QUuid> idsOf(const std::vector<std::string> &keys)
    {
        QSet<QUuid> found;
        for (const auto &key : keys)
            found.insert(ids.count(key) ? ids[key] : QUuid::createUuid());
        return found;
    }

    QList<FakePelloraServer::Request> requests(const QByteArray &method) const
    {
        QList<FakePelloraServer::Request> found;
        for (const auto &request : server->requests()) {
            // Requests to other paths, such as the account lookup, are left out.
            if (request.method == method && request.path == kNotes)
                found << request;
        }
        return found;
    }

    // Members are built in this order and destroyed in reverse, so the account, server and
    // container go before the temporary folder and the isolated home are removed.
    testsupport::IsolatedHome home;
    QTemporaryDir dir;
    AppState state;
    std::shared_ptr<ModelContainer> container;
    std::unique_ptr<FakePelloraServer> server;
    std::shared_ptr<PelloraService> account;
    std::map<std::string, QUuid> ids;
};
