// The API-key store against the session's real gnome-keyring.
#include "APIKeyStore.h"
#include "PrivateSessionBus.h"
#include "SecretServiceReader.h"
#include "TestSupport.h"

#include <Keychain.h>

#include <QDirIterator>
#include <QFile>

#include <gtest/gtest.h>

namespace {

const QString kService = QStringLiteral("app.pellora.dedurev");
const QString kAccount = QStringLiteral("pellora_api_key");

QList<secretservice::Item> storedItems()
{
    return secretservice::itemsWithAttributeValues({kService, kAccount});
}

class APIKeyStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!testsupport::inDesktopSession())
            GTEST_SKIP() << "needs the desktop session's keyring";
        ASSERT_TRUE(platform::keychain::secretServiceAvailable());
        secretservice::primeKeyring();
        deleteAPIKeyFromKeychain();
    }
    void TearDown() override { deleteAPIKeyFromKeychain(); }
};

// Each key goes through save, load and a direct read of the keyring, so a store that trimmed
// spaces, dropped a leading U+FEFF or re-encoded text would fail either the load comparison or the
// byte comparison.
TEST_F(APIKeyStoreTest, KeysRoundTripByteForByteAsUtf8InTheKeyring)
{
    const QString keys[] = {
        QStringLiteral("sk-live-0123456789abcdef"),
        QStringLiteral("  key with surrounding spaces  "),
        QStringLiteral("clé-ключ-鍵-🔑"),
        // A leading U+FEFF is part of the key, not a byte-order mark.
        QStringLiteral("\uFEFFsk-starts-with-a-bom"),
        QStringLiteral("\uFEFF"),
    };
    for (const QString &key : keys) {
        SCOPED_TRACE(key.toStdString());
        ASSERT_TRUE(saveAPIKeyToKeychain(key));
        EXPECT_EQ(loadAPIKeyFromKeychain(), key);
        // The keyring itself holds the key's UTF-8 bytes, nothing added.
        const auto items = storedItems();
        // A single item after each save shows that saving replaces the earlier key rather than
        // adding beside it, since SetUp only cleared the keyring once.
        ASSERT_EQ(items.size(), 1);
        EXPECT_EQ(items.first().secret, key.toUtf8());
    }
}

TEST_F(APIKeyStoreTest, StoringTwiceLeavesOneItemWithTheSecondKey)
{
    ASSERT_TRUE(saveAPIKeyToKeychain(QStringLiteral("first-key")));
    ASSERT_TRUE(saveAPIKeyToKeychain(QStringLiteral("second-key")));
    const auto items = storedItems();
    ASSERT_EQ(items.size(), 1);
    EXPECT_EQ(items.first().secret, QByteArray("second-key"));
    EXPECT_EQ(loadAPIKeyFromKeychain(), QStringLiteral("second-key"));
}

TEST_F(APIKeyStoreTest, LoadIsAbsentWithoutAnItemAndForBytesThatAreNotUtf8)
{
    EXPECT_EQ(loadAPIKeyFromKeychain(), std::nullopt);

    // The length 12 is passed so the raw bytes, including the two that are not valid UTF-8, are
    // stored as they are; loading must then give no key rather than a lossily converted one.
    ASSERT_EQ(platform::keychain::writeBytes(kService, kAccount, QByteArray("sk-\xff\xfe-broken", 12)),
              platform::keychain::Status::ok);
    ASSERT_EQ(storedItems().size(), 1);
    EXPECT_EQ(loadAPIKeyFromKeychain(), std::nullopt);
}

TEST_F(APIKeyStoreTest, DeleteRemovesTheItemAndIsHarmlessWithoutOne)
{
    ASSERT_TRUE(saveAPIKeyToKeychain(QStringLiteral("doomed-key")));
    deleteAPIKeyFromKeychain();
    EXPECT_TRUE(storedItems().isEmpty());
    EXPECT_EQ(loadAPIKeyFromKeychain(), std::nullopt);

    deleteAPIKeyFromKeychain();
    EXPECT_TRUE(storedItems().isEmpty());
}

TEST_F(APIKeyStoreTest, AKeyWithoutAUtf8FormIsNotStored)
{
    ASSERT_TRUE(saveAPIKeyToKeychain(QStringLiteral("kept-key")));
    // 0xD800 is a lone high surrogate, so this QString has no valid UTF-8 encoding.
    const QString loneSurrogate = QStringLiteral("sk-") + QChar(0xD800);
    EXPECT_FALSE(saveAPIKeyToKeychain(loneSurrogate));
    // Refused before the keyring was touched: the old key is still there.
    EXPECT_EQ(loadAPIKeyFromKeychain(), QStringLiteral("kept-key"));
}

// With no Secret Service, running or startable, the calls must fail at once
// instead of waiting on D-Bus.
TEST(APIKeyStoreWithoutKeyring, CallsFailAtOnceAndStoreNothing)
{
    PrivateSessionBus bus(false);
    ASSERT_TRUE(bus.ok());

    struct Case {
        const char *name;
        QString address;
    };
    // The second case points the client at a socket path that nothing listens on, so there is no
    // session bus at all, not just no Secret Service.
    const Case cases[] = {
        {"a session bus without a Secret Service", bus.address()},
        {"no session bus at all", QStringLiteral("unix:path=") + bus.path(QStringLiteral("nothing-here"))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QProcessEnvironment environment = bus.clientEnvironment();
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), c.address);
        // A null result means the client did not finish within the 20000 ms limit, which is the
        // hang this test guards against.
        const QString output = bus.runClient(QStringLiteral(API_KEY_PROBE), {}, 20000, environment);
        ASSERT_FALSE(output.isNull()) << "the key store waited for a keyring that is not there";
        ASSERT_TRUE(output.startsWith(QStringLiteral("load=absent save=false ms="))) << output.toStdString();
        // Split on '=', "load=absent save=false ms=37" gives sections "load", "absent save",
        // "false ms" and "37", so section 3 is the elapsed milliseconds.
        EXPECT_LT(output.section(QLatin1Char('='), 3).trimmed().toInt(), 2000) << output.toStdString();
        // Nothing written where a plaintext fallback would put the key.
        QDirIterator files(environment.value(QStringLiteral("HOME")) + QStringLiteral("/.."),
                           QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        // Every file under the parent of HOME, hidden ones and subdirectories included, is
        // searched for the probe's key text, so a plaintext copy written anywhere there fails the
        // test.
        while (files.hasNext()) {
            QFile written(files.next());
            ASSERT_TRUE(written.open(QIODevice::ReadOnly));
            EXPECT_FALSE(written.readAll().contains("sk-probe")) << "key written to " << written.fileName().toStdString();
        }
    }
}

} // namespace
