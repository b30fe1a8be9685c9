/*
 * Builds each directory as the base path plus a fixed suffix. The base is chosen anew on every
 * call, so a later setDataDirectory() changes the paths returned afterwards, except in test mode,
 * which is checked first.
 */
#include "zenqosettings.h"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>

namespace {

// A function-local static gives one process-wide value, which stays empty until setDataDirectory()
// is called.
QString &configuredDataDirectory()
{
    static QString path;
    return path;
}

}

QString ZenqoSettings::storagePath()
{
    return basePath() + QStringLiteral("/storage");
}

QString ZenqoSettings::settingsPath()
{
    return basePath() + QStringLiteral("/settings");
}

QString ZenqoSettings::translationsPath()
{
    return basePath() + QStringLiteral("/translations");
}

void ZenqoSettings::setDataDirectory(const QString &path)
{
    // Made absolute when called, relative to the current working directory at that moment.
    configuredDataDirectory() = QDir(path).absolutePath();
}

QString ZenqoSettings::basePath()
{
    if (QCoreApplication::organizationName() == QLatin1String("zenqo-test")) {
        return QStandardPaths::writableLocation(QStandardPaths::TempLocation)
                + QStringLiteral("/zenqo-test/") + QCoreApplication::applicationName();
    }
    if (!configuredDataDirectory().isEmpty())
        return configuredDataDirectory();
    const QString fromEnvironment = qEnvironmentVariable("ZENQO_DATA_DIR");
    if (!fromEnvironment.isEmpty())
        return QDir(fromEnvironment).absolutePath();
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/zenqo");
}
