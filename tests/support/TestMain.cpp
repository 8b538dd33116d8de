// Test main: every test executable runs with a QApplication on the main thread,
// so timers, queued calls and the clipboard behave as in the application.
#include <QApplication>
#include <QStandardPaths>

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    // Without a display (unit tests outside the desktop session) render offscreen.
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Pellora"));
    QApplication::setApplicationName(QStringLiteral("PelloraDedurev"));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
