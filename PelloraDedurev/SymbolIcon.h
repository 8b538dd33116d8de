#pragma once

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QPalette>
#include <QPixmap>
#include <QQuickImageProvider>
#include <QString>
#include <QStringList>

// The symbols the windows and the tray show: our own monochrome SVGs, one per
// symbol name, under icons/<name>.svg in the PelloraDedurev module's resources
// (":/PelloraDedurev/icons/<name>.svg"). A symbol is drawn in one colour:
// every painted pixel takes the tint, its coverage becomes the alpha.
//
// Names: "waveform", "mic.fill", "ellipsis.circle", "checkmark.circle.fill",
// "hand.raised.fill", "arrow.up.circle", "arrow.uturn.backward", "trash",
// "exclamationmark.circle.fill". A new symbol is a new SVG file (24x24 grid).
class SymbolIcon {
public:
    // True when a symbol of that name exists.
    static bool exists(const QString &name);
    // Every symbol name, sorted.
    static QStringList names();

    // The symbol `name` tinted with `color` (its alpha included), `size` device-
    // independent pixels square, at `devicePixelRatio`. A null image for an
    // unknown name or an empty size.
    static QImage image(const QString &name, const QColor &color, int size, qreal devicePixelRatio = 1.0);
    static QPixmap pixmap(const QString &name, const QColor &color, int size, qreal devicePixelRatio = 1.0);
    // An icon holding the usual tray and menu sizes (16, 22, 24, 32, 48, 64).
    static QIcon icon(const QString &name, const QColor &color);

    // The tints the views use, chosen to read well on `palette`'s window colour
    // (light or dark desktop).
    static QColor primary(const QPalette &palette); // the primary text colour
    static QColor secondary(const QPalette &palette);
    static QColor red(const QPalette &palette);
    static QColor green(const QPalette &palette);
    static QColor orange(const QPalette &palette);
    static QColor accent(const QPalette &palette);
    static bool isDark(const QPalette &palette);

    // The contrast of two opaque colours as WCAG defines it: 1 (alike) to 21
    // (black on white).
    static double contrastRatio(const QColor &a, const QColor &b);
    // `wanted` when it has `ratio` or more against `background`; otherwise the
    // colour nearest to it on the way to `strongest` (the palette's text
    // colour) that has. `strongest` itself, or black or white, when even that
    // falls short. A colour with alpha counts as drawn over `background`.
    static QColor readableOn(const QColor &wanted, const QColor &background, const QColor &strongest, double ratio);
};

// The QML image provider "symbol". URL form:
//
//   image://symbol/<name>?color=<colour>
//
// <colour> is "rrggbb" or "aarrggbb" in hex (a leading "#" written as "%23"
// also works) or any colour name QColor knows ("red"); without it the symbol
// is black. The size comes from the Image's sourceSize (24 when unset). In QML
// use the SymbolImage component of the module rather than writing URLs.
class SymbolImageProvider : public QQuickImageProvider {
public:
    SymbolImageProvider();
    QImage requestImage(const QString &id, QSize *size, const QSize &requestedSize) override;

    // "<name>" and its colour from the id part of the URL. False on an unknown
    // name or colour.
    static bool parseId(const QString &id, QString *name, QColor *color);
};
