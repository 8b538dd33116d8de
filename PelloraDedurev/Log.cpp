#include "Log.h"

#include <cstdio>
#include <mutex>

namespace {
std::mutex &logMutex()
{
    static std::mutex m;
    return m;
}
} // namespace

void logLine(std::string_view utf8Line)
{
    // Lines come from several threads (capture, hotkey, engines): keep each whole.
    std::lock_guard lock(logMutex());
    std::fwrite(utf8Line.data(), 1, utf8Line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void logLine(const QString &line)
{
    const QByteArray utf8 = line.toUtf8();
    logLine(std::string_view(utf8.constData(), size_t(utf8.size())));
}
