#include "Log.h"
#include "ModelContainer.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Pellora"));
    QApplication::setApplicationName(QStringLiteral("PelloraDedurev"));
    QApplication::setQuitOnLastWindowClosed(false);

    QString error;
    auto container = ModelContainer::open(ModelContainer::defaultStorePath(), &error);
    if (!container) {
        logLine(QStringLiteral("[PelloraDedurevApp] ModelContainer init failed, using in-memory store: ") + error);
        container = ModelContainer::openInMemory(&error);
    }
    return app.exec();
}
