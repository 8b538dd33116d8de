#pragma once

#include <QString>

// User-perceived characters (extended grapheme clusters), the unit of every
// length limit the user can see: the insertion cut, the clean-up cut and the
// history preview.
qsizetype graphemeCount(const QString &text);

// The first `maxClusters` clusters of `text` (all of it when shorter). Never
// splits a cluster, so no surrogate pair, combining mark or emoji sequence is cut.
QString graphemePrefix(const QString &text, qsizetype maxClusters);

// `text` on one line: each line break (CR LF, CR, LF, U+2028, U+2029) and tab
// becomes one space.
QString singleLine(const QString &text);
