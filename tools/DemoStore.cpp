// pellora-demo-store [STORE]
//
// Writes a handful of everyday dictations into the history store at STORE (the
// application's own store under $XDG_DATA_HOME when omitted), through the
// store's own classes, so the windows have something to show in pictures and
// demonstrations. Their times are relative to now. Exits 1 when the store
// cannot be opened or written.
#include "DictationEntry.h"
#include "ModelContainer.h"
#include "ModelContext.h"

#include <QCoreApplication>
#include <QDateTime>

#include <chrono>
#include <cstdio>
#include <optional>

namespace {

struct DemoEntry {
    std::chrono::minutes age;
    const char *raw;
    const char *cleaned; // null: no clean-up ran
    SyncStatus status;
};

using namespace std::chrono_literals;

const DemoEntry kEntries[] = {
    {2min, "um lets move the design review to thursday at three and invite the whole mobile team",
     "Let's move the design review to Thursday at 3 pm and invite the whole mobile team.", SyncStatus::unsaved},
    {17min, "remind me to send the quarterly numbers to priya before friday",
     "Remind me to send the quarterly numbers to Priya before Friday.", SyncStatus::saved},
    {64min, "The onboarding needs a clearer first step, people miss the microphone prompt.", nullptr,
     SyncStatus::unsaved},
    {3h, "so buy oat milk coffee beans and uh batteries for the keyboard",
     "Buy oat milk, coffee beans and batteries for the keyboard.", SyncStatus::failed},
    {26h, "thanks for the quick fix the build is green again", "Thanks for the quick fix, the build is green again!",
     SyncStatus::saved},
    {52h, "Notes for the retro: pasting into terminals works now, and the history window keeps up when entries change.",
     nullptr, SyncStatus::unsaved},
};

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() > 2) {
        std::fprintf(stderr, "usage: pellora-demo-store [STORE]\n");
        return 2;
    }
    const QString path = args.size() == 2 ? args[1] : ModelContainer::defaultStorePath();
    QString error;
    const std::shared_ptr<ModelContainer> container = ModelContainer::open(path, &error);
    if (!container) {
        std::fprintf(stderr, "pellora-demo-store: %s\n", qPrintable(error));
        return 1;
    }
    ModelContext context(container);
    const QDateTime now = QDateTime::currentDateTime();
    for (const DemoEntry &demo : kEntries) {
        auto entry = std::make_shared<DictationEntry>(
            QString::fromUtf8(demo.raw),
            demo.cleaned ? std::optional<QString>(QString::fromUtf8(demo.cleaned)) : std::nullopt,
            now.addSecs(-std::chrono::duration_cast<std::chrono::seconds>(demo.age).count()));
        if (demo.status != SyncStatus::unsaved)
            entry->setSyncStatus(demo.status);
        if (demo.status == SyncStatus::saved)
            entry->setNoteId(QStringLiteral("demo-note-%1").arg(demo.age.count()));
        context.insert(entry);
    }
    if (!context.save(&error)) {
        std::fprintf(stderr, "pellora-demo-store: %s\n", qPrintable(error));
        return 1;
    }
    std::printf("%s: %d dictations written\n", qPrintable(path), int(std::size(kEntries)));
    return 0;
}
