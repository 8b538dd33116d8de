#pragma once

// What the desktop-session tests of insertion and the clipboard share: the
// stand-in target application and other helper processes, and the clipboard
// as another application sees it.
#include "TestSupport.h"

#include <QByteArray>
#include <QProcess>
#include <QString>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>

// Readable failures: texts as text.
inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

namespace insertionsession {

using namespace std::chrono_literals;
using testsupport::waitUntil;

inline const QString kTargetApp = QStringLiteral(PELLORA_BINARY_DIR "/tests/insertion/insertion_target_app");
// A clipboard manager and a slow clipboard owner (tests/support/ClipboardPeer.cpp).
inline const QString kClipboardPeer = QStringLiteral(PELLORA_BINARY_DIR "/tests/clipboard_peer");
// One dictation through the pipeline with the real injector (PasteDictation.cpp).
inline const QString kPasteDictation = QStringLiteral(PELLORA_BINARY_DIR "/tests/insertion/paste_dictation");

// One run of the target application (see TargetApp.cpp). Every wait runs the
// event loop, so this process keeps serving the clipboard it may own.
class Helper {
public:
    explicit Helper(const QStringList &args, const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment(),
                    const QString &program = kTargetApp)
    {
        m_process.setProgram(program);
        m_process.setArguments(args);
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start();
    }
    ~Helper()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.write("quit\n");
        if (!waitUntil([&] { return m_process.state() == QProcess::NotRunning; }, 3s))
            m_process.kill();
        waitUntil([&] { return m_process.state() == QProcess::NotRunning; }, 1s);
    }

    // The next line that starts with `prefix` (without it), or nullopt after `timeout`.
    std::optional<QByteArray> line(const QByteArray &prefix, std::chrono::milliseconds timeout = 10s)
    {
        return testsupport::nextLine(m_process, m_buffer, prefix, timeout);
    }
    void send(const QByteArray &command) { m_process.write(command + '\n'); }
    QProcess &process() { return m_process; }

private:
    QProcess m_process;
    QByteArray m_buffer;
};

// The target window; its process id once it is ready.
class Target : public Helper {
public:
    explicit Target(const QStringList &args, const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment())
        : Helper(QStringList{QStringLiteral("target")} + args, env)
    {
        if (auto ready = line("ready pid=")) {
            const QList<QByteArray> parts = ready->split(' ');
            pid = parts.value(0).toInt();
            window = parts.value(1).mid(4).toULong(); // "win=N"
        }
    }
    // The line edit's and the text edit's text now.
    std::pair<QString, QString> texts()
    {
        send("state");
        const auto state = line("state ");
        if (!state)
            return {};
        const QList<QByteArray> parts = state->split(' ');
        return {QString::fromUtf8(QByteArray::fromBase64(parts.value(0))),
                QString::fromUtf8(QByteArray::fromBase64(parts.value(1)))};
    }
    QString lineEdit() { return texts().first; }
    QString textEdit() { return texts().second; }

    int32_t pid = 0;
    unsigned long window = 0;
};

inline QProcessEnvironment withVariable(const QString &name, const QString &value)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(name, value);
    return env;
}

// What another application sees on the clipboard and the primary selection:
// "TYPE BASE64" per MIME type, one per line ("primary:TYPE BASE64" for the
// primary selection).
inline std::string clipboardSeenFromOutside()
{
    Helper dump({QStringLiteral("dump")});
    QByteArrayList lines;
    while (auto l = dump.line("", 10s)) {
        if (*l == "end")
            return lines.join('\n').toStdString();
        lines.append(*l);
    }
    return "dump did not finish";
}

} // namespace insertionsession
