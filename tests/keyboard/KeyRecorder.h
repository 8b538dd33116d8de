#pragma once

// A small focused Qt window that records the keys it receives.

#include <QKeyEvent>
#include <QWidget>

#include <vector>

namespace testsupport {

struct SeenKey {
    bool press;
    int key;
    Qt::KeyboardModifiers modifiers;
    quint32 nativeScanCode; // the X keycode
    bool autoRepeat;
};

class KeyRecorder : public QWidget {
public:
    KeyRecorder()
    {
        resize(200, 100);
        setWindowTitle(QStringLiteral("key recorder"));
        setFocusPolicy(Qt::StrongFocus);
    }
    // Shows, raises and activates the window; true once it has the focus.
    bool showFocused();

    std::vector<SeenKey> seen;
    bool sawKeycode(quint32 code) const
    {
        for (const SeenKey &k : seen)
            if (k.nativeScanCode == code)
                return true;
        return false;
    }

protected:
    void keyPressEvent(QKeyEvent *e) override { record(true, e); }
    void keyReleaseEvent(QKeyEvent *e) override { record(false, e); }

private:
    void record(bool press, QKeyEvent *e)
    {
        seen.push_back({press, e->key(), e->modifiers(), e->nativeScanCode(), e->isAutoRepeat()});
    }
};

} // namespace testsupport
