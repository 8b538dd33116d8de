#pragma once

#include <QString>

#include <string_view>

// One line on standard output, flushed at once, so the console log is in step
// with what the application does even when stdout is a pipe.
void logLine(const QString &line);
void logLine(std::string_view utf8Line);
