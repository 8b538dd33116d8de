// Where the account service is: the base-URL setting, its checks and the
// request URLs built on it.
#include "AppState.h"
#include "PelloraService.h"
#include "TestSupport.h"
#include "UserDefaults.h"

#include <gtest/gtest.h>

namespace {

struct UrlCase {
    const char *text;
    const char *problem; // part of the reason; nullptr when the URL is accepted
};

TEST(PelloraBaseURL, OnlyHttpsOrLoopbackHttpIsAccepted)
{
    const UrlCase cases[] = {
        {"https://pellora.example/", nullptr},
        {"https://pellora.example", nullptr},
        {"https://pellora.example:8443/root/", nullptr},
        {"http://127.0.0.1:8080/", nullptr},
        {"http://127.5.6.7/", nullptr},
        {"http://[::1]:9000/", nullptr},
        {"http://localhost:3000", nullptr},
        {"http://LocalHost/", nullptr},
        {"", "empty"},
        {"not a url", "not a valid URL"},
        {"pellora.example/api", "absolute"},
        {"https:///only-a-path", "absolute"},
        {"http://pellora.example/", "plain http"},
        {"http://10.0.0.1/", "plain http"},
        {"http://127.0.0.1.attacker.example/", "plain http"},
        {"http://localhost.attacker.example/", "plain http"},
        {"ftp://pellora.example/", "https URL"},
        {"https://user:secret@pellora.example/", "user name or password"},
        {"https://pellora.example/?tenant=1", "query or a fragment"},
        {"https://pellora.example/#top", "query or a fragment"},
    };
    for (const UrlCase &c : cases) {
        SCOPED_TRACE(c.text);
        const Result<QUrl> checked = PelloraService::checkBaseURL(QString::fromUtf8(c.text));
        if (!c.problem) {
            EXPECT_TRUE(checked.ok()) << checked.error().toStdString();
            continue;
        }
        ASSERT_FALSE(checked.ok());
        EXPECT_TRUE(checked.error().contains(QString::fromUtf8(c.problem))) << checked.error().toStdString();
    }
}

TEST(PelloraBaseURL, EndpointsJoinTheBasePathWithExactlyOneSlash)
{
    testsupport::IsolatedHome home;
    AppState appState;
    const struct {
        const char *base;
        const char *me;
    } cases[] = {
        {"https://pellora.example", "https://pellora.example/api/dedurev/me"},
        {"https://pellora.example/", "https://pellora.example/api/dedurev/me"},
        {"https://pellora.example/tenant", "https://pellora.example/tenant/api/dedurev/me"},
        {"https://pellora.example/tenant/", "https://pellora.example/tenant/api/dedurev/me"},
        {"https://pellora.example/a%20b/", "https://pellora.example/a%20b/api/dedurev/me"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.base);
        PelloraService service(appState, QUrl(QString::fromUtf8(c.base)));
        EXPECT_EQ(service.endpoint(QStringLiteral("api/dedurev/me")).toString(QUrl::FullyEncoded).toStdString(), c.me);
        EXPECT_EQ(service.endpoint(QStringLiteral("api/dedurev/capture")).toString(QUrl::FullyEncoded).toStdString(),
                  QString::fromUtf8(c.me).replace(QStringLiteral("/me"), QStringLiteral("/capture")).toStdString());
    }
}

TEST(PelloraBaseURL, EnvironmentBeatsSettingBeatsDefault)
{
    struct Case {
        const char *name;
        const char *environment; // nullptr: unset
        QVariant setting;        // invalid: not stored
        const char *url;         // the accepted URL, or nullptr
        QStringList inReason;    // parts of the reason when refused
    };
    const Case cases[] = {
        {"nothing configured", nullptr, {}, "https://pellora.invalid/", {}},
        {"setting", nullptr, QStringLiteral("https://self.example/p/"), "https://self.example/p/", {}},
        {"environment wins", "http://127.0.0.1:9/", QStringLiteral("https://self.example/"), "http://127.0.0.1:9/", {}},
        {"empty environment counts as unset", "", QStringLiteral("https://self.example/"), "https://self.example/", {}},
        {"bad setting", nullptr, QStringLiteral("http://pellora.example/"), nullptr,
         {QStringLiteral("setting pelloraBaseURL"), QStringLiteral("\"http://pellora.example/\""), QStringLiteral("plain http")}},
        {"bad environment", "ftp://pellora.example/", QStringLiteral("https://self.example/"), nullptr,
         {QStringLiteral("environment variable PELLORA_BASE_URL"), QStringLiteral("https URL")}},
        {"setting that is not a text", nullptr, QStringList{QStringLiteral("a"), QStringLiteral("b")}, nullptr,
         {QStringLiteral("setting pelloraBaseURL"), QStringLiteral("not a text")}},
        {"control characters stay out of the line", nullptr, QStringLiteral("https://x\n.example/"), nullptr,
         {QStringLiteral("https://x?.example/")}},
        {"a password in the setting is not repeated", nullptr, QStringLiteral("https://user:hunter2@self.example/"), nullptr,
         {QStringLiteral("user name or password"), QStringLiteral("https://user@self.example/")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::IsolatedHome home;
        if (c.environment)
            qputenv(PelloraService::baseURLEnvironmentVariable, c.environment);
        else
            qunsetenv(PelloraService::baseURLEnvironmentVariable);
        if (c.setting.isValid())
            UserDefaults::setValue(QString::fromLatin1(PelloraService::baseURLKey), c.setting);

        AppState appState;
        const Result<QUrl> configured = PelloraService::configuredBaseURL();
        const auto created = PelloraService::create(appState);
        if (c.url) {
            ASSERT_TRUE(configured.ok()) << configured.error().toStdString();
            EXPECT_EQ(configured.value().toString().toStdString(), c.url);
            ASSERT_TRUE(created.ok());
            EXPECT_EQ(created.value()->baseURL(), configured.value());
        } else {
            ASSERT_FALSE(configured.ok());
            ASSERT_FALSE(created.ok());
            EXPECT_EQ(created.error(), configured.error());
            EXPECT_FALSE(configured.error().contains(QLatin1Char('\n')));
            for (const QString &part : c.inReason)
                EXPECT_TRUE(configured.error().contains(part)) << configured.error().toStdString();
            EXPECT_FALSE(configured.error().contains(QStringLiteral("hunter2")));
        }
        qunsetenv(PelloraService::baseURLEnvironmentVariable);
    }
}

} // namespace
