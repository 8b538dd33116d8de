#pragma once

#include "AppState.h"

#include <QHash>
#include <QIcon>
#include <QObject>
#include <QPalette>
#include <QVariantAnimation>

// The tray icon's picture: one symbol for the recording state. Idle shows
// "waveform" and processing "ellipsis.circle" in the primary text colour; while
// recording a red "mic.fill" pulses, its opacity swinging 0.4 <-> 1.0, 0.8 s each
// way with an ease-in-out curve, for as long as the state stays recording.
//
// The state given at construction is shown as it is: an icon built while
// already recording shows the red symbol at a steady 0.4 until the next change.
// Every later change runs the change reaction (a write of the same state is no
// change). The animation runs on Qt's animation timer, so tests drive it with
// their own QAnimationDriver. Main thread only.
class MenuBarIcon : public QObject {
    Q_OBJECT

public:
    static constexpr int pulseHalfPeriodMs = 800;
    static constexpr double dimOpacity = 0.4;
    static constexpr double fullOpacity = 1.0;
    // The icon is redrawn when the opacity crosses one of these steps.
    static constexpr double opacityStep = 0.05;

    explicit MenuBarIcon(RecordingState state, QObject *parent = nullptr);

    RecordingState state() const { return m_state; }
    // True from a change to recording until the next change.
    bool isPulsing() const { return m_isPulsing; }
    bool isAnimating() const { return m_pulse.state() == QAbstractAnimation::Running; }
    // The symbol's opacity at this moment (1.0 except for the recording symbol).
    double opacity() const;
    QString symbolName() const;

    // The state to show; runs the change reaction when it differs.
    void setState(RecordingState state);

    // The symbol's colour on `palette`, its opacity as alpha.
    QColor color(const QPalette &palette) const;
    // The icon to put in the tray. The primary-colour symbols carry a thin halo
    // of the opposite lightness so they read on light and dark panels alike.
    QIcon icon(const QPalette &palette) const;

signals:
    // The picture changed: another symbol, or the opacity crossed a step.
    void appearanceChanged();

private:
    int opacityLevel() const;

    RecordingState m_state;
    bool m_isPulsing = false;
    double m_opacity;
    int m_shownLevel;
    QVariantAnimation m_pulse;
    mutable QHash<QString, QIcon> m_cache;
};
