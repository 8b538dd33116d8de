// Quitting while the speech engine transcribes or loads: the program ends with
// status 0 every time, never inside ggml's teardown.

#include <QProcess>

#include <gtest/gtest.h>

namespace {

TEST(Quit, WhileTheSpeechEngineWorksEndsCleanlyEveryTime)
{
    for (const char *mode : {"transcribe", "load"}) {
        for (int round = 0; round < 10; ++round) {
            const int delay = (round * 7) % 40; // ms: from at once to well into the work
            SCOPED_TRACE(std::string(mode) + " after " + std::to_string(delay) + " ms");
            QProcess program;
            program.start(QStringLiteral(QUIT_DURING_WORK),
                          {QString::fromLatin1(mode), QString::number(delay), QStringLiteral(SPEECH_FIXTURE_MODEL)});
            ASSERT_TRUE(program.waitForFinished(60000));
            EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << program.readAllStandardError().toStdString();
            EXPECT_EQ(program.exitCode(), 0) << program.readAllStandardError().toStdString();
        }
    }
}

} // namespace
