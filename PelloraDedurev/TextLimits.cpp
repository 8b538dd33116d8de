#include "TextLimits.h"

#include <QByteArray>

#include <utf8proc.h>

namespace {

// Walks `text` cluster by cluster with utf8proc's stateful break rules (which
// follow the current Unicode segmentation, emoji ZWJ sequences and flags
// included) and calls `onBoundary(utf16Offset)` after each cluster; stops when
// it returns false. Text that is not valid UTF-16 was already replaced by Qt.
template <typename F>
void forEachCluster(const QString &text, F onBoundary)
{
    const auto *p = reinterpret_cast<const char16_t *>(text.utf16());
    const qsizetype n = text.size();
    utf8proc_int32_t state = 0;
    utf8proc_int32_t previous = -1;
    qsizetype i = 0;
    while (i < n) {
        qsizetype start = i;
        char32_t cp = p[i++];
        if (cp >= 0xD800 && cp < 0xDC00 && i < n && p[i] >= 0xDC00 && p[i] < 0xE000)
            cp = 0x10000 + ((cp - 0xD800) << 10) + (p[i++] - 0xDC00);
        if (previous >= 0 && utf8proc_grapheme_break_stateful(previous, utf8proc_int32_t(cp), &state)) {
            if (!onBoundary(start))
                return;
        }
        previous = utf8proc_int32_t(cp);
    }
    if (n > 0)
        onBoundary(n);
}

} // namespace

qsizetype graphemeCount(const QString &text)
{
    qsizetype count = 0;
    forEachCluster(text, [&](qsizetype) {
        ++count;
        return true;
    });
    return count;
}

QString graphemePrefix(const QString &text, qsizetype maxClusters)
{
    if (maxClusters <= 0)
        return {};
    qsizetype count = 0;
    qsizetype end = text.size();
    forEachCluster(text, [&](qsizetype boundary) {
        if (++count == maxClusters) {
            end = boundary;
            return false;
        }
        return true;
    });
    return text.left(end);
}

QString singleLine(const QString &text)
{
    QString line;
    line.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('\r') && i + 1 < text.size() && text.at(i + 1) == QLatin1Char('\n'))
            continue; // CR LF is one break: its LF gives the space
        const bool blank = c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QLatin1Char('\t')
            || c == QChar::LineSeparator || c == QChar::ParagraphSeparator;
        line.append(blank ? QChar(QLatin1Char(' ')) : c);
    }
    return line;
}
