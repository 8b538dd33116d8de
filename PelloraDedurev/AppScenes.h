#pragma once

class PelloraDedurevApp;
class QmlWindowLoader;
class SceneWindows;

// Registers every window of the application with `scenes`, one line per
// window id, each building its QML window through `loader` with its view:
//   "onboarding" — OnboardingWindow (title "Onboarding")
//   "history"    — HistoryView (title "Recent Dictations")
//   "preferences" — PreferencesView
// The factories hold references to all three arguments, which must outlive
// `scenes`' use.
void registerAppScenes(SceneWindows &scenes, QmlWindowLoader &loader, PelloraDedurevApp &app);
