/*
 * Produces the tray symbol for the recording state and, while recording, pulses its red tint
 * between a dim and a full opacity. Each animation step updates m_opacity, but appearanceChanged
 * fires only when the opacity, rounded to a multiple of opacityStep, changes level, so listeners
 * redraw at that granularity rather than on every frame. icon() renders the symbol at every size
 * in kIconSizes, with a halo outside recording, and caches the result under the symbol name and
 * tint.
 */
#include "MenuBarIcon.h"

#include "SymbolIcon.h"

#include <QEasingCurve>
#include <QPainter>

namespace {

const QList<int> kIconSizes{16, 22, 24, 32, 48};

// The symbol with a one-pixel halo under it (the symbol's shape, widened).
QImage withHalo(const QImage &symbol, const QColor &halo)
{
    const QImage ring = [&] {
        QImage tinted = symbol;
        QPainter p(&tinted);
        // SourceIn keeps the symbol's alpha and replaces its colour with the halo colour.
        p.setCompositionMode(QPainter::CompositionMode_SourceIn);
        p.fillRect(tinted.rect(), halo);
        return tinted;
    }();
    QImage out(symbol.size(), QImage::Format_ARGB32_Premultiplied);
    out.fill(Qt::transparent);
    out.setDevicePixelRatio(symbol.devicePixelRatio());
    QPainter p(&out);
    const qreal dpr = symbol.devicePixelRatio();
    // Painter offsets are in logical units, so dividing by the device pixel ratio shifts each copy
    // by one device pixel; at ratio 2 the offset is 0.5. The eight shifted copies form the ring,
    // and the symbol is drawn over them last.
    for (int dx = -1; dx <= 1; ++dx)
        for (int dy = -1; dy <= 1; ++dy)
            if (dx || dy)
                p.drawImage(QPointF(dx / dpr, dy / dpr), ring);
    p.drawImage(QPointF(0, 0), symbol);
    return out;
}

} // namespace

MenuBarIcon::MenuBarIcon(RecordingState state, QObject *parent)
    : QObject(parent)
    , m_state(state)
    , m_opacity(state == RecordingState::recording ? dimOpacity : fullOpacity)
    , m_shownLevel(0)
{
    // Computed once m_state and m_opacity are set, so the first valueChanged compares against the
    // real starting level.
    m_shownLevel = opacityLevel();
    m_pulse.setStartValue(dimOpacity);
    m_pulse.setEndValue(fullOpacity);
    m_pulse.setDuration(pulseHalfPeriodMs);
    // Ease-in-out: the cubic curve (0.42, 0) (0.58, 1).
    QEasingCurve easeInOut(QEasingCurve::BezierSpline);
    easeInOut.addCubicBezierSegment(QPointF(0.42, 0.0), QPointF(0.58, 1.0), QPointF(1.0, 1.0));
    m_pulse.setEasingCurve(easeInOut);
    connect(&m_pulse, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        m_opacity = value.toDouble();
        const int level = opacityLevel();
        if (level != m_shownLevel) {
            m_shownLevel = level;
            emit appearanceChanged();
        }
    });
    // Auto-reverse, forever: each half ends by turning round.
    connect(&m_pulse, &QVariantAnimation::finished, this, [this] {
        // The reversal loop continues only while recording; once setState leaves recording, the
        // finished half is the last.
        if (m_state != RecordingState::recording || !m_isPulsing)
            return;
        m_pulse.setDirection(m_pulse.direction() == QAbstractAnimation::Forward ? QAbstractAnimation::Backward
                                                                                : QAbstractAnimation::Forward);
        m_pulse.start();
    });
}

double MenuBarIcon::opacity() const
{
    return m_state == RecordingState::recording ? m_opacity : fullOpacity;
}

int MenuBarIcon::opacityLevel() const
{
    // For a step of 0.1, an opacity of 0.46 gives level 5, and so does 0.54.
    return qRound(opacity() / opacityStep);
}

QString MenuBarIcon::symbolName() const
{
    switch (m_state) {
    case RecordingState::idle:
        return QStringLiteral("waveform");
    case RecordingState::recording:
        return QStringLiteral("mic.fill");
    case RecordingState::processing:
        return QStringLiteral("ellipsis.circle");
    }
    // Reached only for a value outside the three enumerators, where it falls back to the idle
    // symbol.
    return QStringLiteral("waveform");
}

void MenuBarIcon::setState(RecordingState state)
{
    if (state == m_state)
        return;
    m_state = state;
    // Stopping first makes a new recording always start forward from dimOpacity, wherever the
    // previous pulse was.
    m_pulse.stop();
    if (state == RecordingState::recording) {
        // Pulsing from the dim end up to full, then back, 0.8 s each way.
        m_isPulsing = true;
        m_opacity = dimOpacity;
        m_pulse.setDirection(QAbstractAnimation::Forward);
        m_pulse.start();
    } else {
        m_isPulsing = false;
        m_opacity = fullOpacity;
    }
    m_shownLevel = opacityLevel();
    emit appearanceChanged();
}

QColor MenuBarIcon::color(const QPalette &palette) const
{
    if (m_state != RecordingState::recording)
        return SymbolIcon::primary(palette);
    QColor red = SymbolIcon::red(palette);
    // Alpha comes from the rounded level, not the raw opacity, so the colour, and with it the
    // cache key, changes only when appearanceChanged fires.
    red.setAlphaF(float(m_shownLevel * opacityStep));
    return red;
}

QIcon MenuBarIcon::icon(const QPalette &palette) const
{
    const QColor tint = color(palette);
    // Each distinct pulse level yields its own ARGB key and therefore its own cached icon, filled
    // here even though the method is const.
    const QString key = symbolName() + tint.name(QColor::HexArgb);
    if (const auto cached = m_cache.constFind(key); cached != m_cache.constEnd())
        return *cached;
    QIcon icon;
    // Only the idle and processing symbols get a halo.
    const bool halo = m_state != RecordingState::recording;
    // Black text gets a light halo, light text a dark one.
    const QColor haloColor = tint.lightness() < 128 ? QColor(255, 255, 255, 150) : QColor(0, 0, 0, 150);
    for (int size : kIconSizes) {
        const QImage symbol = SymbolIcon::image(symbolName(), tint, size);
        icon.addPixmap(QPixmap::fromImage(halo ? withHalo(symbol, haloColor) : symbol));
    }
    m_cache.insert(key, icon);
    return icon;
}
