// A stand-in for "the application in front", run as its own process by the
// insertion tests. Modes:
//
//   target FOCUS [TEXT [SEL_START SEL_END]]
//       A window with a line edit, a text edit and a button; FOCUS (lineedit,
//       textedit or button) gets the keyboard focus. The line edit (or the text
//       edit) starts with TEXT, with SEL_START..SEL_END selected, else the caret
//       at the end. While the button has the focus, the paste keys (Ctrl+V,
//       Shift+Insert) paste the clipboard's text into the line edit, so a
//       paste is visible there. Prints
//       "ready pid=N win=W" (W: the window's X id) once the window is active
//       and the widget focused; on the stdin line "state" prints
//       "state LINE TEXT" (both base64 of UTF-8).
//       Environment: PASTE_DELAY_MS makes the button's paste read the
//       clipboard that long after the keys (the application is busy
//       meanwhile); BUSY_AFTER_EDIT_MS makes the application busy that long
//       right after the first change of a text field's contents.
//       MAX_LENGTH=N lets the line edit hold at most N characters.
//       REPORT_CHANGES=1 prints "changed NS LINE" (NS: the steady clock in
//       nanoseconds, LINE: base64) at each change of the line edit's text.
//   hold KIND
//       Owns the clipboard with KIND: "text+image" (text/plain and an
//       image/png on one item) or "text", and the primary selection with the
//       text "previous selection". Prints "holding" and serves requests.
//   dump
//       Prints every MIME format on the clipboard as "FORMAT BASE64", then
//       those of the primary selection as "primary:FORMAT BASE64", then "end".
//
// Every mode but dump runs until stdin says "quit" or is closed.
#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QImage>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QShortcut>
#include <QSocketNotifier>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <QThread>

#include <chrono>
#include <cstdio>
#include <unistd.h>

namespace {

void out(const QByteArray &line)
{
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

QByteArray b64(const QString &s)
{
    return s.toUtf8().toBase64();
}

// Calls `onLine` for each line read from stdin; quits the application on
// "quit" or end of input.
void readCommands(QObject *owner, std::function<void(const QByteArray &)> onLine)
{
    auto *notifier = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, owner);
    auto buffer = std::make_shared<QByteArray>();
    QObject::connect(notifier, &QSocketNotifier::activated, owner, [=] {
        char chunk[4096];
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n <= 0) {
            notifier->setEnabled(false);
            QCoreApplication::quit();
            return;
        }
        buffer->append(chunk, n);
        qsizetype nl;
        while ((nl = buffer->indexOf('\n')) >= 0) {
            const QByteArray line = buffer->left(nl).trimmed();
            buffer->remove(0, nl + 1);
            if (line == "quit")
                QCoreApplication::quit();
            else
                onLine(line);
        }
    });
}

QByteArray smallPng()
{
    QImage image(4, 3, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            image.setPixel(x, y, qRgb(40 * x, 60 * y, 200));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

int runTarget(QApplication &app, const QStringList &args)
{
    const QString focus = args.value(0, QStringLiteral("lineedit"));
    QWidget window;
    window.setWindowTitle(QStringLiteral("insertion target"));
    auto *lineEdit = new QLineEdit;
    auto *textEdit = new QTextEdit;
    auto *button = new QPushButton(QStringLiteral("Button"));
    auto *layout = new QVBoxLayout(&window);
    layout->addWidget(lineEdit);
    layout->addWidget(textEdit);
    layout->addWidget(button);
    if (const int maxLength = qEnvironmentVariableIntValue("MAX_LENGTH"); maxLength > 0)
        lineEdit->setMaxLength(maxLength);

    const int pasteDelay = qEnvironmentVariableIntValue("PASTE_DELAY_MS");
    auto *paste = new QShortcut(QKeySequence::Paste, button, nullptr, nullptr, Qt::WidgetShortcut);
    QObject::connect(paste, &QShortcut::activated, lineEdit, [lineEdit, pasteDelay] {
        QThread::msleep(pasteDelay);
        lineEdit->insert(QGuiApplication::clipboard()->text());
    });

    if (args.size() > 1) {
        const QString text = args.at(1);
        const bool selection = args.size() > 3;
        const int selStart = args.value(2).toInt(), selEnd = args.value(3).toInt();
        if (focus == QLatin1String("textedit")) {
            textEdit->setPlainText(text);
            QTextCursor cursor = textEdit->textCursor();
            cursor.setPosition(selection ? selStart : int(text.size()));
            if (selection)
                cursor.setPosition(selEnd, QTextCursor::KeepAnchor);
            textEdit->setTextCursor(cursor);
        } else {
            lineEdit->setText(text);
            if (selection)
                lineEdit->setSelection(selStart, selEnd - selStart);
        }
    }
    if (const int busy = qEnvironmentVariableIntValue("BUSY_AFTER_EDIT_MS"); busy > 0) {
        // After the change has been answered, so the next request waits.
        auto once = std::make_shared<bool>(false);
        auto busyOnce = [once, busy] {
            if (*once)
                return;
            *once = true;
            QTimer::singleShot(0, [busy] { QThread::msleep(busy); });
        };
        QObject::connect(lineEdit, &QLineEdit::textChanged, lineEdit, busyOnce);
        QObject::connect(textEdit, &QTextEdit::textChanged, textEdit, busyOnce);
    }
    if (qEnvironmentVariableIntValue("REPORT_CHANGES") == 1) {
        QObject::connect(lineEdit, &QLineEdit::textChanged, lineEdit, [](const QString &text) {
            const auto now = std::chrono::steady_clock::now().time_since_epoch();
            out("changed " + QByteArray::number(qint64(std::chrono::nanoseconds(now).count())) + ' ' + b64(text));
        });
    }
    QWidget *target = focus == QLatin1String("textedit") ? static_cast<QWidget *>(textEdit)
                      : focus == QLatin1String("button") ? static_cast<QWidget *>(button)
                                                         : static_cast<QWidget *>(lineEdit);
    window.resize(420, 240);
    window.show();
    window.activateWindow();
    target->setFocus();

    // Ready once the window is active and the widget has the focus, so the
    // accessibility tree shows the focused state the tests rely on.
    auto *poll = new QTimer(&window);
    QObject::connect(poll, &QTimer::timeout, &window, [&, poll, target] {
        if (window.isActiveWindow() && QApplication::focusWidget() == target) {
            poll->stop();
            out("ready pid=" + QByteArray::number(qint64(getpid())) + " win=" + QByteArray::number(window.winId()));
        } else {
            window.activateWindow();
            target->setFocus();
        }
    });
    poll->start(50);

    readCommands(&app, [&](const QByteArray &line) {
        if (line == "state")
            out("state " + b64(lineEdit->text()) + ' ' + b64(textEdit->toPlainText()));
    });
    return app.exec();
}

int runHold(QApplication &app, const QString &kind)
{
    auto *data = new QMimeData;
    data->setData(QStringLiteral("text/plain"), QByteArrayLiteral("previous clip"));
    if (kind == QLatin1String("text+image"))
        data->setData(QStringLiteral("image/png"), smallPng());
    QGuiApplication::clipboard()->setMimeData(data);
    auto *selection = new QMimeData;
    selection->setText(QStringLiteral("previous selection"));
    QGuiApplication::clipboard()->setMimeData(selection, QClipboard::Selection);
    out("holding");
    readCommands(&app, [](const QByteArray &) {});
    return app.exec();
}

int runDump()
{
    for (const auto &[mode, prefix] : {std::pair{QClipboard::Clipboard, QByteArray()},
                                       std::pair{QClipboard::Selection, QByteArray("primary:")}}) {
        const QMimeData *data = QGuiApplication::clipboard()->mimeData(mode);
        if (!data)
            continue;
        for (const QString &format : data->formats()) {
            if (format.contains(QLatin1Char('/')))
                out(prefix + format.toUtf8() + ' ' + data->data(format).toBase64());
        }
    }
    out("end");
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    const QString mode = args.isEmpty() ? QString() : args.takeFirst();
    if (mode == QLatin1String("target"))
        return runTarget(app, args);
    if (mode == QLatin1String("hold"))
        return runHold(app, args.value(0));
    if (mode == QLatin1String("dump"))
        return runDump();
    std::fprintf(stderr, "usage: see the comment at the top of TargetApp.cpp\n");
    return 2;
}
