// Runs the three API-key store calls once and prints what they returned and how
// long they took together: "load=absent save=false ms=12".
#include "APIKeyStore.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QElapsedTimer timer;
    timer.start();
    const auto loaded = loadAPIKeyFromKeychain();
    const bool saved = saveAPIKeyToKeychain(QStringLiteral("sk-probe"));
    deleteAPIKeyFromKeychain();
    std::printf("load=%s save=%s ms=%lld\n", loaded ? "present" : "absent", saved ? "true" : "false",
                static_cast<long long>(timer.elapsed()));
    return 0;
}
