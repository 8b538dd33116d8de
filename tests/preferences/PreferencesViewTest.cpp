// The preferences form's rules against the local Pellora stand-in and the
// session's real keyring: the account section's three states, the key check,
// the disconnect confirmation and the two switches.
#include "APIKeyStore.h"
#include "AppState.h"
#include "FakePelloraServer.h"
#include "PelloraService.h"
#include "PreferencesView.h"
#include "SecretServiceReader.h"
#include "TestSupport.h"

#include <QSettings>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

using Reply = FakePelloraServer::Reply;
using Section = PreferencesView::AccountSection;
using namespace std::chrono_literals;

// The path the key check requests, and a successful reply that carries a username.
const QByteArray kMe = "/api/dedurev/me";
const QByteArray kMeReply = R"({"username":"ada","email":"ada@example.org"})";
// The single error line that every rejection below expects, whatever the cause.
const QString kInvalidKey = QStringLiteral("Invalid API key \u2014 check the key and try again.");

// Tests that need the keyring are skipped outside a desktop session. Used in SetUp, GTEST_SKIP
// also skips the test body.
#define REQUIRE_SESSION() \
    if (!testsupport::inDesktopSession()) GTEST_SKIP() << "needs the desktop session's keyring"

class PreferencesViewTest : public ::testing::Test {
protected:
    // Each test starts with a primed keyring, no stored key, and a server that accepts any key
    // with a username.
    void SetUp() override
    {
        REQUIRE_SESSION();
        secretservice::primeKeyring();
        deleteAPIKeyFromKeychain();
        server.setReply("GET", kMe, Reply::json(200, kMeReply));
    }
    // TearDown checks the session again because it also runs after a skip in SetUp.
    void TearDown() override
    {
        if (testsupport::inDesktopSession())
            deleteAPIKeyFromKeychain();
    }

    // Types `key` and presses the validate button; waits for the answer.
    void validate(const QString &key)
    {
        view.setApiKeyInput(key);
        ASSERT_TRUE(view.showsValidateButton());
        view.validateAndSaveKey();
        // The check goes through the keyring and the network, hence the 30 s limit.
        ASSERT_TRUE(testsupport::waitUntil([&] { return !view.isValidating(); }, 30s));
    }

    QList<secretservice::Item> keyringItems()
    {
        // Lists the keyring items carrying these attribute values, used to count and read the
        // stored key.
        return secretservice::itemsWithAttributeValues({QStringLiteral("app.pellora.dedurev"), QStringLiteral("pellora_api_key")});
    }

    testsupport::IsolatedHome home;
    AppState appState;
    FakePelloraServer server;
    std::shared_ptr<PelloraService> service = std::make_shared<PelloraService>(appState, server.url());
    platform::KeyboardShortcuts shortcuts;
    // Built last, from the state and from a service pointed at the local server's URL.
    PreferencesView view{appState, service, &shortcuts};
};

TEST_F(PreferencesViewTest, AnAcceptedKeyIsSentAsTypedStoredAndDroppedFromTheForm)
{
    // Captures standard output, so the test can verify that no part of the key is ever logged.
    testsupport::StdoutCapture log;
    // Inner and trailing blanks, which the form must not trim. (Leading blanks
    // are the account client's tests' case: the session's plaintext test
    // keyring has been seen to drop them under a full parallel run.)
    const QString key = QStringLiteral("pellora SECRET é ");
    EXPECT_EQ(view.accountSection(), Section::keyEntry);
    EXPECT_EQ(view.apiKeyPlaceholder(), QStringLiteral("pellora_..."));

    // Held replies leave the request pending, so the form's state during the check can be
    // observed.
    server.holdReplies(true);
    view.setApiKeyInput(key);
    view.validateAndSaveKey();
    // While the check runs: the verifying row, no button, no error line.
    EXPECT_TRUE(view.isValidating());
    EXPECT_EQ(view.accountSection(), Section::verifying);
    EXPECT_FALSE(view.showsValidateButton());
    EXPECT_FALSE(view.hasConnectionError());
    ASSERT_TRUE(testsupport::waitUntil([&] { return server.requests().size() == 1; }));
    server.release();
    ASSERT_TRUE(testsupport::waitUntil([&] { return !view.isValidating(); }, 30s));

    // The Authorization header must carry the key byte for byte, with its inner and trailing
    // blanks.
    EXPECT_EQ(server.requests().first().header("Authorization"), QByteArray("Bearer ") + key.toUtf8());
    EXPECT_EQ(view.accountSection(), Section::connected);
    EXPECT_EQ(view.connectedLabel(), QStringLiteral("Connected as ada"));
    EXPECT_TRUE(view.apiKeyInput().isEmpty());
    EXPECT_FALSE(view.hasConnectionError());
    const auto items = keyringItems();
    ASSERT_EQ(items.size(), 1);
    EXPECT_EQ(items.first().secret, key.toUtf8());
    EXPECT_FALSE(log.text().contains(QStringLiteral("SECRET"))) << log.text().toStdString();
}

struct Rejection {
    const char *name;
    Reply reply;
};

// Runs one rejection test for each server reply in the Rejection table.
class PreferencesViewRejects : public PreferencesViewTest, public ::testing::WithParamInterface<Rejection> {};

// An old key is connected first, then a new key is rejected. The form keeps the typed key and the
// error, while the keyring and the service keep the old key.
TEST_P(PreferencesViewRejects, KeepsTheTypedKeyUnderTheErrorLineAndTheEarlierAccount)
{
    // An earlier key stays where it was.
    validate(QStringLiteral("pellora_old"));
    ASSERT_EQ(view.accountSection(), Section::connected);
    appState.setPelloraConnected(false); // back to the key entry, as after a failed launch check
    server.setReply("GET", kMe, GetParam().reply);

    testsupport::StdoutCapture log;
    validate(QStringLiteral("pellora_SECRET_wrong"));
    EXPECT_EQ(view.accountSection(), Section::keyEntry);
    EXPECT_EQ(view.connectionError(), kInvalidKey);
    EXPECT_EQ(view.apiKeyInput(), QStringLiteral("pellora_SECRET_wrong"));
    EXPECT_TRUE(view.showsValidateButton());
    EXPECT_EQ(loadAPIKeyFromKeychain(), QStringLiteral("pellora_old"));
    EXPECT_EQ(service->apiKey(), QStringLiteral("pellora_old"));
    EXPECT_FALSE(log.text().contains(QStringLiteral("SECRET"))) << log.text().toStdString();

    // Editing the field keeps the line; the next check clears it at its start.
    view.setApiKeyInput(QStringLiteral("pellora_SECRET_wrong2"));
    EXPECT_TRUE(view.hasConnectionError());
    // Holding the reply shows the error is cleared as the check starts, not when it ends. The
    // released reply brings the same error back.
    server.holdReplies(true);
    view.validateAndSaveKey();
    EXPECT_FALSE(view.hasConnectionError());
    server.holdReplies(false);
    server.release();
    ASSERT_TRUE(testsupport::waitUntil([&] { return !view.isValidating(); }, 30s));
    EXPECT_EQ(view.connectionError(), kInvalidKey);
}

// Four rejections: an unauthorized status, a server failure, a reply without a username and a
// reset connection. The name field gives each case its test name.
INSTANTIATE_TEST_SUITE_P(
    Cases, PreferencesViewRejects,
    ::testing::Values(Rejection{"unauthorized", Reply::json(401, R"({"error":"bad key"})")},
                      Rejection{"serverFailure", Reply::json(500, "")},
                      Rejection{"replyWithoutUsername", Reply::json(200, R"({"email":"ada@example.org"})")},
                      Rejection{"connectionReset", Reply{Reply::Kind::reset, 0, {}, {}, 0}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(PreferencesViewTest, AKeyThatCannotBeSentIsRejectedWithoutARequest)
{
    // A key containing CR LF is refused locally, with the same error line and no request sent.
    validate(QStringLiteral("pellora_a\r\nX-Injected: 1"));
    EXPECT_EQ(view.connectionError(), kInvalidKey);
    EXPECT_TRUE(server.requests().isEmpty());
}

TEST_F(PreferencesViewTest, TheValidateButtonExistsOnlyForATypedKeyNotBeingChecked)
{
    EXPECT_FALSE(view.showsValidateButton());
    // The change signal fires twice, once when the button appears and once when it goes.
    QSignalSpy button(&view, &PreferencesView::showsValidateButtonChanged);
    view.setApiKeyInput(QStringLiteral("p"));
    EXPECT_TRUE(view.showsValidateButton());
    view.setApiKeyInput(QString());
    EXPECT_FALSE(view.showsValidateButton());
    EXPECT_EQ(button.count(), 2);

    // An empty field cannot be validated.
    view.validateAndSaveKey();
    EXPECT_FALSE(view.isValidating());
    // Spinning 50 ms gives any stray request time to reach the server before the check.
    testsupport::spin(50ms);
    EXPECT_TRUE(server.requests().isEmpty());
}

struct SectionCase {
    const char *name;
    bool connected;
    std::optional<QString> username;
    bool validating;
    Section expected;
};

class PreferencesViewSection : public PreferencesViewTest, public ::testing::WithParamInterface<SectionCase> {};

// The section shows connected only when AppState has both the flag and a username, and that wins
// over a running check. Verifying shows only for a check without a connected account.
TEST_P(PreferencesViewSection, FollowsTheAccountThenTheCheck)
{
    const SectionCase &c = GetParam();
    server.holdReplies(true); // a check started here never ends during the test
    appState.setPelloraConnected(c.connected);
    appState.setPelloraUsername(c.username);
    if (c.validating) {
        view.setApiKeyInput(QStringLiteral("pellora_x"));
        view.validateAndSaveKey();
    }
    EXPECT_EQ(view.accountSection(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PreferencesViewSection,
    ::testing::Values(SectionCase{"connectedWithName", true, QStringLiteral("ada"), false, Section::connected},
                      SectionCase{"connectedWinsOverTheCheck", true, QStringLiteral("ada"), true, Section::connected},
                      SectionCase{"connectedWithoutName", true, std::nullopt, false, Section::keyEntry},
                      SectionCase{"nameWithoutConnection", false, QStringLiteral("ada"), false, Section::keyEntry},
                      SectionCase{"checking", false, std::nullopt, true, Section::verifying},
                      SectionCase{"nothing", false, std::nullopt, false, Section::keyEntry}),
    [](const auto &info) { return std::string(info.param.name); });

// Without a service, validating empties the field with no error line, and disconnecting only
// closes the confirmation.
TEST_F(PreferencesViewTest, WithoutAServiceValidationQuietlyEmptiesTheField)
{
    PreferencesView alone(appState, nullptr, &shortcuts);
    alone.setApiKeyInput(QStringLiteral("pellora_x"));
    alone.validateAndSaveKey();
    ASSERT_TRUE(testsupport::waitUntil([&] { return !alone.isValidating(); }));
    EXPECT_TRUE(alone.apiKeyInput().isEmpty());
    EXPECT_FALSE(alone.hasConnectionError());
    EXPECT_EQ(alone.accountSection(), Section::keyEntry);

    // Disconnect without a service only closes the confirmation.
    appState.setPelloraConnected(true);
    appState.setPelloraUsername(QStringLiteral("ada"));
    alone.requestDisconnect();
    alone.confirmDisconnect();
    EXPECT_FALSE(alone.showDisconnectAlert());
    EXPECT_EQ(alone.accountSection(), Section::connected);
}

TEST_F(PreferencesViewTest, DisconnectAsksFirstThenForgetsTheKey)
{
    validate(QStringLiteral("pellora_key"));
    ASSERT_EQ(view.accountSection(), Section::connected);

    // Cancelling the confirmation changes nothing: the account and its keyring item stay.
    view.requestDisconnect();
    EXPECT_TRUE(view.showDisconnectAlert());
    view.cancelDisconnect();
    EXPECT_FALSE(view.showDisconnectAlert());
    EXPECT_EQ(view.accountSection(), Section::connected);
    EXPECT_EQ(keyringItems().size(), 1);

    view.requestDisconnect();
    // Confirming removes the keyring item, clears the service's key and empties the form's fields.
    view.confirmDisconnect();
    EXPECT_FALSE(view.showDisconnectAlert());
    EXPECT_EQ(view.accountSection(), Section::keyEntry);
    EXPECT_TRUE(view.apiKeyInput().isEmpty());
    EXPECT_TRUE(view.connectedLabel().isEmpty());
    EXPECT_TRUE(keyringItems().isEmpty());
    EXPECT_EQ(service->apiKey(), std::nullopt);
    EXPECT_EQ(server.requests().size(), 1); // the check only: disconnect sends nothing
}

// The form is destroyed while its check is pending. The service still completes the check and sets
// AppState to connected, which the fixture's view then shows.
TEST_F(PreferencesViewTest, ClosingTheFormDuringACheckLetsTheServiceFinish)
{
    auto closing = std::make_unique<PreferencesView>(appState, service, &shortcuts);
    server.holdReplies(true);
    closing->setApiKeyInput(QStringLiteral("pellora_key"));
    closing->validateAndSaveKey();
    ASSERT_TRUE(testsupport::waitUntil([&] { return server.requests().size() == 1; }));
    closing.reset();
    server.release();
    ASSERT_TRUE(testsupport::waitUntil([&] { return appState.pelloraConnected(); }, 30s));
    EXPECT_EQ(view.accountSection(), Section::connected);
}

// Each switch writes AppState and the settings file at once, so a fresh AppState already reads the
// new value.
TEST_F(PreferencesViewTest, TheSwitchesWriteTheStateAndTheSettingsFileAtOnce)
{
    QSignalSpy cleanup(&view, &PreferencesView::textCleanupEnabledChanged);
    QSignalSpy autoSave(&view, &PreferencesView::autoSaveToPelloraChanged);
    ASSERT_TRUE(view.textCleanupEnabled());
    ASSERT_TRUE(view.autoSaveToPellora());

    view.setTextCleanupEnabled(false);
    view.setAutoSaveToPellora(false);
    EXPECT_FALSE(appState.textCleanupEnabled());
    EXPECT_FALSE(appState.autoSaveToPellora());
    // Another reader of the settings file sees them, as the next launch would.
    QSettings file(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Pellora"), QStringLiteral("PelloraDedurev"));
    EXPECT_EQ(file.value(QStringLiteral("textCleanupEnabled")).toString(), QStringLiteral("false"));
    EXPECT_EQ(file.value(QStringLiteral("autoSaveToPellora")).toString(), QStringLiteral("false"));
    EXPECT_FALSE(AppState().textCleanupEnabled());

    // A change made elsewhere reaches the form.
    appState.setTextCleanupEnabled(true);
    EXPECT_TRUE(view.textCleanupEnabled());
    // Cleanup signalled twice, once for the switch and once for the change from AppState, while
    // auto-save signalled only once.
    EXPECT_EQ(cleanup.count(), 2);
    EXPECT_EQ(autoSave.count(), 1);
}

} // namespace
