/*
 * Starts the tester. It sets application-wide attributes before the QApplication exists, registers
 * the search types, and applies the saved language for the linked variant. Then it shows the main
 * window and runs the event loop.
 */
#include "kavro/version.h"
#include "mainwindow.h"

#include <QApplication>
#include <QIcon>

int main(int argc, char *argv[])
{
    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QApplication::setAttribute(Qt::AA_DisableWindowContextHelpButton);
    QApplication app(argc, argv);
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/image/KVIO.ico")));
    QApplication::setApplicationVersion(QStringLiteral(KAVRO_VERSION));

    registerSearchTypes();

    // The variant source linked into this build says which tester this is.
    const TesterVariant variant = testerVariant();
    applySavedLanguage(variant);

    MainWindow window(variant);
    window.show();
    return app.exec();
}
