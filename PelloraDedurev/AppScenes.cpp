#include "AppScenes.h"

#include "PelloraDedurevApp.h"
#include "QmlWindowLoader.h"
#include "SceneWindows.h"

void registerAppScenes(SceneWindows &scenes, QmlWindowLoader &loader, PelloraDedurevApp &app)
{
    // One line per window, for example:
    // scenes.registerWindow(QStringLiteral("history"), [&] {
    //     return loader.createWithView(QStringLiteral("HistoryWindow"), std::make_unique<HistoryView>(...)); });
    Q_UNUSED(scenes);
    Q_UNUSED(loader);
    Q_UNUSED(app);
}
