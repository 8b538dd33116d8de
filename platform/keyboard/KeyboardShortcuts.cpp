#include "KeyboardShortcuts.h"

#include "ShortcutGrabber.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSettings>
#include <QStringList>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace platform {

namespace {

constexpr const char *kSettingsGroup = "KeyboardShortcuts";

struct ModifierName {
    uint32_t bit;
    const char *name;
};
// Shown and stored in this order.
constexpr ModifierName kModifierNames[] = {
    {Shortcut::control, "Ctrl"}, {Shortcut::alt, "Alt"}, {Shortcut::shift, "Shift"}, {Shortcut::super, "Super"}};

QString modifierPrefix(uint32_t modifiers)
{
    QString text;
    for (const ModifierName &m : kModifierNames)
        if (modifiers & m.bit)
            text += QLatin1String(m.name) + QLatin1Char('+');
    return text;
}

// The application's own settings file (the names the application object set).
std::unique_ptr<QSettings> openSettings()
{
    auto settings = std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope,
                                                QCoreApplication::organizationName(),
                                                QCoreApplication::applicationName());
    settings->beginGroup(QLatin1String(kSettingsGroup));
    return settings;
}

bool isFunctionKey(uint32_t keysym) { return keysym >= XK_F1 && keysym <= XK_F35; }

} // namespace

const ShortcutName &ShortcutName::customDictationHotkey()
{
    static const ShortcutName name(QStringLiteral("customDictationHotkey"));
    return name;
}

// --- Shortcut ------------------------------------------------------------------

std::optional<Shortcut> Shortcut::fromKeyEvent(uint32_t keysym, Qt::KeyboardModifiers qtModifiers)
{
    if (keysym == NoSymbol || IsModifierKey(keysym) || !XKeysymToString(keysym))
        return std::nullopt;
    KeySym lower = 0, upper = 0;
    XConvertCase(keysym, &lower, &upper);
    Shortcut s;
    s.keysym = uint32_t(lower);
    if (qtModifiers & Qt::ShiftModifier)
        s.modifiers |= shift;
    if (qtModifiers & Qt::ControlModifier)
        s.modifiers |= control;
    if (qtModifiers & Qt::AltModifier)
        s.modifiers |= alt;
    if (qtModifiers & Qt::MetaModifier)
        s.modifiers |= super;
    if (s.modifiers == 0 && !isFunctionKey(s.keysym))
        return std::nullopt;
    return s;
}

bool Shortcut::isPasteChord() const
{
    return (keysym == XK_v && (modifiers == control || modifiers == (control | shift)))
           || (keysym == XK_Insert && modifiers == shift);
}

bool Shortcut::typesACharacter() const
{
    if (modifiers & ~uint32_t(shift))
        return false;
    // Keysyms below 0xff00 are characters (Latin-1 and the legacy sets), as
    // are the Unicode keysyms; the keypad's digits and operators type too.
    return keysym < 0xff00 || (keysym & 0xff000000) == 0x01000000 || keysym == XK_KP_Space
           || keysym == XK_KP_Equal || (keysym >= XK_KP_Multiply && keysym <= XK_KP_9);
}

QString Shortcut::displayText() const
{
    QString key = QString::fromLatin1(XKeysymToString(keysym) ? XKeysymToString(keysym) : "?");
    if (!key.isEmpty())
        key[0] = key[0].toUpper();
    return modifierPrefix(modifiers) + key;
}

QString Shortcut::toStorage() const
{
    const char *name = XKeysymToString(keysym);
    return modifierPrefix(modifiers) + QString::fromLatin1(name ? name : "");
}

std::optional<Shortcut> Shortcut::fromStorage(const QString &text)
{
    const QStringList parts = text.split(QLatin1Char('+'));
    if (parts.isEmpty() || parts.last().isEmpty())
        return std::nullopt;
    Shortcut s;
    for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
        uint32_t bit = 0;
        for (const ModifierName &m : kModifierNames)
            if (parts[i] == QLatin1String(m.name))
                bit = m.bit;
        if (bit == 0 || (s.modifiers & bit))
            return std::nullopt;
        s.modifiers |= bit;
    }
    const QByteArray keyName = parts.last().toLatin1();
    const KeySym sym = XStringToKeysym(keyName.constData());
    if (sym == NoSymbol || IsModifierKey(sym))
        return std::nullopt;
    s.keysym = uint32_t(sym);
    return s;
}

// --- KeyboardShortcuts ---------------------------------------------------------------

KeyboardShortcuts &KeyboardShortcuts::shared()
{
    static QPointer<KeyboardShortcuts> instance;
    if (!instance)
        instance = new KeyboardShortcuts(QCoreApplication::instance());
    return *instance;
}

KeyboardShortcuts::KeyboardShortcuts(QObject *parent, const char *displayName)
    : QObject(parent), m_displayName(displayName), m_useDisplayName(displayName != nullptr) {}

KeyboardShortcuts::~KeyboardShortcuts() = default; // the grabber releases every grab

std::optional<Shortcut> KeyboardShortcuts::shortcut(const ShortcutName &name) const
{
    const QVariant stored = openSettings()->value(name.text());
    if (stored.typeId() != QMetaType::QString)
        return std::nullopt;
    return Shortcut::fromStorage(stored.toString());
}

QString KeyboardShortcuts::displayText(const ShortcutName &name) const
{
    const auto s = shortcut(name);
    return s ? s->displayText() : QString();
}

XStatus KeyboardShortcuts::setShortcut(const ShortcutName &name, const Shortcut &shortcut)
{
    if (!Shortcut::fromStorage(shortcut.toStorage()))
        return {"not a valid shortcut"};
    if (shortcut.isPasteChord())
        return {"it is the paste chord " + shortcut.displayText().toStdString()};
    {
        const auto settings = openSettings();
        for (const QString &other : settings->childKeys()) {
            if (other != name.text() && Shortcut::fromStorage(settings->value(other).toString()) == shortcut)
                return {"the shortcut is already used by " + other.toStdString(), true};
        }
    }
    Entry &e = entry(name.text());
    if (!e.down.empty() || !e.up.empty()) {
        if (XStatus status = grab(e, shortcut); !status.ok()) {
            // Keep the previous combination working.
            if (auto previous = this->shortcut(name))
                grab(e, *previous);
            return status;
        }
    }
    const auto settings = openSettings();
    settings->setValue(name.text(), shortcut.toStorage());
    settings->sync();
    emit shortcutChanged(name.text());
    return {};
}

void KeyboardShortcuts::reset(const ShortcutName &name)
{
    release(entry(name.text()));
    const auto settings = openSettings();
    settings->remove(name.text());
    settings->sync();
    emit shortcutChanged(name.text());
}

KeyboardShortcuts::Entry &KeyboardShortcuts::entry(const QString &name)
{
    auto it = m_entries.find(name);
    if (it == m_entries.end()) {
        it = m_entries.emplace(name, Entry{}).first;
        it->second.id = m_nextId++;
    }
    return it->second;
}

ShortcutGrabber *KeyboardShortcuts::grabber(std::string *error)
{
    if (!m_grabber) {
        QPointer<KeyboardShortcuts> self(this);
        m_grabber = ShortcutGrabber::create(
            [self](int id, bool press) {
                // From the grabber's thread to ours; dropped if we are gone.
                QMetaObject::invokeMethod(
                    self.data(), [self, id, press] {
                        if (self)
                            self->dispatch(id, press);
                    },
                    Qt::QueuedConnection);
            },
            error, m_useDisplayName ? m_displayName.constData() : nullptr);
    }
    return m_grabber.get();
}

XStatus KeyboardShortcuts::grab(Entry &e, const Shortcut &shortcut)
{
    if (shortcut.isPasteChord()) {
        e.grabbed = false;
        return {"it is the paste chord " + shortcut.displayText().toStdString()};
    }
    std::string error;
    ShortcutGrabber *g = grabber(&error);
    if (!g)
        return {error};
    XStatus status = g->grab(e.id, shortcut.keysym, shortcut.modifiers);
    e.grabbed = status.ok();
    return status;
}

void KeyboardShortcuts::release(Entry &e)
{
    if (e.grabbed && m_grabber)
        m_grabber->ungrab(e.id);
    e.grabbed = false;
}

void KeyboardShortcuts::onKeyDown(const ShortcutName &name, std::function<void()> handler)
{
    Entry &e = entry(name.text());
    e.down.push_back(std::move(handler));
    if (!e.grabbed)
        if (auto s = shortcut(name))
            grab(e, *s); // a combination taken by another application stays inactive
}

void KeyboardShortcuts::onKeyUp(const ShortcutName &name, std::function<void()> handler)
{
    Entry &e = entry(name.text());
    e.up.push_back(std::move(handler));
    if (!e.grabbed)
        if (auto s = shortcut(name))
            grab(e, *s);
}

void KeyboardShortcuts::removeAllHandlers()
{
    for (auto &[name, e] : m_entries) {
        e.down.clear();
        e.up.clear();
        release(e);
    }
}

void KeyboardShortcuts::dispatch(int id, bool press)
{
    for (auto &[name, e] : m_entries) {
        if (e.id != id)
            continue;
        // A handler may register or remove handlers: call a copy.
        const auto handlers = press ? e.down : e.up;
        for (const auto &h : handlers)
            h();
        return;
    }
}

} // namespace platform
