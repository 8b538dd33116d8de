/*
 * Loads the monochrome SVG symbols from the Qt resource folder, draws them at a requested size and
 * pixel ratio, and tints them in one colour by keeping only the drawn coverage. image does the
 * work: pixmap and icon wrap it, and the QML provider turns a "name?color=" id into a call to it.
 * The palette helpers choose tints by whether the window colour is dark. readableOn uses
 * contrastRatio to move a colour toward a stronger one until it reaches a target contrast.
 */
#include "SymbolIcon.h"

#include <algorithm>
#include <cmath>

#include <QDir>
#include <QFileInfo>
#include <QPainter>
#include <QRegularExpression>
#include <QSvgRenderer>
#include <QUrlQuery>

namespace {
const QString kSymbolFolder = QStringLiteral(":/PelloraDedurev/icons/");

QString symbolPath(const QString &name)
{
    return kSymbolFolder + name + QStringLiteral(".svg");
}

// A colour's perceived lightness, 0 (black) to 1 (white).
double lightness(const QColor &c)
{
    // Rec. 709 weights applied to the raw channels, without the linearisation that contrastRatio
    // uses; the weights sum to 1, so a grey's lightness is its channel value.
    return (0.2126 * c.redF() + 0.7152 * c.greenF() + 0.0722 * c.blueF());
}
} // namespace

bool SymbolIcon::exists(const QString &name)
{
    // Refusing '/' keeps a name to a file directly inside the icon folder.
    return !name.isEmpty() && !name.contains(QLatin1Char('/')) && QFileInfo::exists(symbolPath(name));
}

QStringList SymbolIcon::names()
{
    QStringList names;
    // completeBaseName drops only the last suffix, so "mic.fill.svg" gives "mic.fill"; QDir::Name
    // sorts the list.
    for (const QFileInfo &info : QDir(kSymbolFolder).entryInfoList({QStringLiteral("*.svg")}, QDir::Files, QDir::Name))
        names << info.completeBaseName();
    return names;
}

QImage SymbolIcon::image(const QString &name, const QColor &color, int size, qreal devicePixelRatio)
{
    if (size <= 0 || !exists(name) || devicePixelRatio <= 0)
        return {};
    QSvgRenderer renderer(symbolPath(name));
    if (!renderer.isValid())
        return {};
    // The backing store is in device pixels: size 24 at ratio 1.5 gives a 36-pixel square.
    const int pixels = qRound(size * devicePixelRatio);
    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, QRectF(0, 0, pixels, pixels));
    // Keep the drawn coverage, replace the colour.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    // With SourceIn each pixel becomes the colour scaled by the alpha already drawn there, so a
    // colour with alpha 0.5 halves the coverage and empty pixels stay transparent.
    painter.fillRect(image.rect(), color);
    painter.end();
    // Painters then treat the image as `size` device-independent pixels, not `pixels`.
    image.setDevicePixelRatio(devicePixelRatio);
    return image;
}

QPixmap SymbolIcon::pixmap(const QString &name, const QColor &color, int size, qreal devicePixelRatio)
{
    return QPixmap::fromImage(image(name, color, size, devicePixelRatio));
}

QIcon SymbolIcon::icon(const QString &name, const QColor &color)
{
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64})
        icon.addPixmap(pixmap(name, color, size));
    return icon;
}

bool SymbolIcon::isDark(const QPalette &palette)
{
    // For example, a window of #303030 has lightness about 0.19, so it counts as dark.
    return lightness(palette.color(QPalette::Window)) < 0.5;
}

QColor SymbolIcon::primary(const QPalette &palette)
{
    return palette.color(QPalette::WindowText);
}

QColor SymbolIcon::secondary(const QPalette &palette)
{
    return palette.color(QPalette::PlaceholderText);
}

QColor SymbolIcon::red(const QPalette &palette)
{
    // Lighter tints on dark windows and deeper ones on light windows; the same rule holds for
    // green and orange.
    return isDark(palette) ? QColor(0xff, 0x5c, 0x50) : QColor(0xd7, 0x26, 0x1c);
}

QColor SymbolIcon::green(const QPalette &palette)
{
    return isDark(palette) ? QColor(0x4c, 0xd9, 0x64) : QColor(0x23, 0x9a, 0x3b);
}

QColor SymbolIcon::orange(const QPalette &palette)
{
    return isDark(palette) ? QColor(0xff, 0xa3, 0x3a) : QColor(0xd9, 0x6c, 0x00);
}

double SymbolIcon::contrastRatio(const QColor &a, const QColor &b)
{
    const auto luminance = [](const QColor &c) {
        const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const double la = luminance(a), lb = luminance(b);
    // The 0.05 keeps the ratio finite: white on black is 1.05 / 0.05 = 21, and equal colours give
    // 1.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

namespace {

// `a` moved `t` (0 to 1) of the way to `b`.
QColor mixed(const QColor &a, const QColor &b, double t)
{
    // t = 0 gives a and t = 1 gives b; the result is opaque whatever the inputs' alpha.
    return QColor::fromRgbF(float(a.redF() + (b.redF() - a.redF()) * t), float(a.greenF() + (b.greenF() - a.greenF()) * t),
                            float(a.blueF() + (b.blueF() - a.blueF()) * t));
}

} // namespace

QColor SymbolIcon::readableOn(const QColor &wanted, const QColor &background, const QColor &strongest, double ratio)
{
    const QColor opaqueBackground = background.toRgb();
    // `wanted` is blended over the background by its alpha, and .rgb() then drops the alpha, so
    // white at alpha 0.5 on black becomes about mid grey.
    const QColor start(mixed(opaqueBackground, wanted.toRgb(), wanted.alphaF()).rgb());
    if (contrastRatio(start, opaqueBackground) >= ratio)
        return start;
    const QColor end = strongest.toRgb();
    if (contrastRatio(end, opaqueBackground) < ratio) {
        // Even the text colour falls short (an odd palette): the best there is.
        const QColor black(Qt::black), white(Qt::white);
        const QColor extreme = contrastRatio(black, opaqueBackground) > contrastRatio(white, opaqueBackground) ? black : white;
        // Whichever of black and white contrasts more, unless `strongest` does at least as well.
        return contrastRatio(end, opaqueBackground) >= contrastRatio(extreme, opaqueBackground) ? end : extreme;
    }
    // The least change that reads: contrast grows along the way, so halve
    // the interval until the step is below what the eye tells apart. The
    // colour is drawn in 8 bits a channel: the rounded one must read too.
    const auto at = [&](double t) { return QColor(mixed(start, end, t).rgb()); };
    // `high` starts at the end colour, which passed above, and only takes midpoints that pass.
    // After twelve halvings the interval is 1/4096 wide, and the result is the rounded colour that
    // passed.
    double low = 0, high = 1;
    for (int i = 0; i < 12; ++i) {
        const double mid = (low + high) / 2;
        (contrastRatio(at(mid), opaqueBackground) >= ratio ? high : low) = mid;
    }
    return at(high);
}

QColor SymbolIcon::accent(const QPalette &palette)
{
    return palette.color(QPalette::Highlight);
}

SymbolImageProvider::SymbolImageProvider()
    : QQuickImageProvider(QQuickImageProvider::Image)
{
}

bool SymbolImageProvider::parseId(const QString &id, QString *name, QColor *color)
{
    const qsizetype question = id.indexOf(QLatin1Char('?'));
    *name = question < 0 ? id : id.left(question);
    *color = Qt::black;
    // The name is checked first, so an unknown name fails whatever colour is given.
    if (!SymbolIcon::exists(*name))
        return false;
    if (question < 0)
        return true;
    const QUrlQuery query(id.mid(question + 1));
    QString text = query.queryItemValue(QStringLiteral("color"), QUrl::FullyDecoded);
    if (text.isEmpty())
        return true;
    // A bare six- or eight-digit hex value gets a '#' so QColor reads it as rrggbb or aarrggbb.
    // FullyDecoded has already turned "%23" into '#'.
    static const QRegularExpression hex(QStringLiteral("^[0-9a-fA-F]{6}([0-9a-fA-F]{2})?$"));
    if (hex.match(text).hasMatch())
        text.prepend(QLatin1Char('#'));
    const QColor parsed = QColor::fromString(text);
    if (!parsed.isValid())
        return false;
    *color = parsed;
    return true;
}

QImage SymbolImageProvider::requestImage(const QString &id, QSize *size, const QSize &requestedSize)
{
    QString name;
    QColor color;
    // The larger side covers the requested box: 32x48 gives 48. A missing or zero width gives 24.
    const int side = requestedSize.isValid() && requestedSize.width() > 0
                         ? qMax(requestedSize.width(), requestedSize.height())
                         : 24;
    QImage image;
    if (parseId(id, &name, &color))
        image = SymbolIcon::image(name, color, side);
    // On failure the reported size is that of the null image.
    if (size)
        *size = image.size();
    return image;
}
