/*
 * Collects plugin directories, scans each in order and loads every file that is a library carrying
 * EnergyPlugin metadata. searchDirectories() puts the environment's directories before the install
 * directory, which is found through dladdr(). loadPlugin() remembers loaded canonical files and
 * class names in the two member lists, so the same file or class is skipped the second time. This
 * de-duplication lasts only as long as one loader object, so it spans several loadPlugins calls
 * only when they use the same loader.
 */
#include "energypluginloader.h"
#include "energyplugin.h"
#include "hostlogging.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonObject>
#include <QLibrary>
#include <QPluginLoader>

#include <dlfcn.h>

namespace {
// Any object of this library tells dladdr() which file it was loaded from.
const char locationAnchor = 0;
}

EnergyPluginLoader::EnergyPluginLoader(QObject *parent)
    : QObject(parent)
{
}

// Example: with the variable set to "plugins::/opt/p" and the current directory /work, the result
// starts with /work/plugins and /opt/p. Empty parts are skipped, and removeDuplicates keeps the
// first occurrence, so a directory listed twice is searched once, at its first position.
QStringList EnergyPluginLoader::searchDirectories()
{
    QStringList directories;
    const QStringList extraPaths = qEnvironmentVariable("ZENQO_ENERGY_PLUGINS_EXTRA_PATH").split(QLatin1Char(':'), Qt::SkipEmptyParts);
    for (const QString &path : extraPaths)
        directories.append(QDir(path).absolutePath());
    const QString installed = installDirectory();
    if (!installed.isEmpty())
        directories.append(installed);
    directories.removeDuplicates();
    return directories;
}

QString EnergyPluginLoader::installDirectory()
{
    // Relative to this library rather than a path fixed at configure time:
    // an installation staged under DESTDIR or installed with another --prefix
    // then loads the plugins installed with it.
    Dl_info info;
    // dladdr reports the file of the shared object that contains locationAnchor; it fails or gives
    // no name when that cannot be determined.
    if (::dladdr(&locationAnchor, &info) == 0 || !info.dli_fname)
        return QString();
    // canonicalPath resolves symbolic links and is empty when the file does not exist under that
    // name.
    const QString libraryDirectory = QFileInfo(QFile::decodeName(info.dli_fname)).canonicalPath();
    if (libraryDirectory.isEmpty())
        return QString();
    // cleanPath folds ".." parts; for example, /usr/lib joined with a relative directory of
    // "../share/x" would give /usr/share/x.
    return QDir::cleanPath(libraryDirectory + QLatin1Char('/') + QStringLiteral(ZENQO_ENERGY_PLUGINS_RELATIVE_DIR));
}

QList<EnergyPlugin *> EnergyPluginLoader::loadPlugins(const QStringList &directories)
{
    QList<EnergyPlugin *> plugins;
    for (const QString &directory : directories) {
        const QDir dir(directory);
        // A missing directory, such as the install directory in a build tree, is skipped with only
        // a debug message.
        if (!dir.exists()) {
            qCDebug(dcEnergy) << "Energy plugin directory" << directory << "does not exist";
            continue;
        }
        qCDebug(dcEnergy) << "Looking for energy plugins in" << directory;
        // Files are visited in name order, so when one directory holds two plugins of the same
        // class, their file names decide which one is loaded.
        const QFileInfoList entries = dir.entryInfoList(QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
        for (const QFileInfo &entry : entries) {
            if (EnergyPlugin *plugin = loadPlugin(entry.absoluteFilePath()))
                plugins.append(plugin);
        }
    }
    return plugins;
}

EnergyPlugin *EnergyPluginLoader::loadPlugin(const QString &fileName)
{
    // isLibrary judges by the file name's suffix, so other files are skipped quietly at debug
    // level.
    if (!QLibrary::isLibrary(fileName)) {
        qCDebug(dcEnergy) << "Skipping" << fileName << ": not a library";
        return nullptr;
    }
    const QString canonicalFile = QFileInfo(fileName).canonicalFilePath();
    // A file already loaded, also one reached through another path or a symlink, is skipped
    // without a message.
    if (m_loadedFiles.contains(canonicalFile))
        return nullptr;

    QPluginLoader loader(fileName);
    // metaData() reads the plugin's embedded metadata without running its code, so plugins of
    // another interface are rejected before instance() loads them.
    const QJsonObject metaData = loader.metaData();
    if (metaData.isEmpty()) {
        qCWarning(dcEnergy) << "Skipping" << fileName << ": it is not a plugin" << loader.errorString();
        return nullptr;
    }
    const QString iid = metaData.value(QStringLiteral("IID")).toString();
    if (iid != QLatin1String(EnergyPlugin_iid)) {
        qCWarning(dcEnergy) << "Skipping" << fileName << ": its interface is" << iid << "and not" << EnergyPlugin_iid;
        return nullptr;
    }
    const QString className = metaData.value(QStringLiteral("className")).toString();
    // Directories are scanned in order, so the class is kept from the earliest directory that has
    // it, which puts the extra paths ahead of the install directory.
    if (m_loadedClasses.contains(className)) {
        qCInfo(dcEnergy) << "Skipping" << fileName << ":" << className << "is already loaded from another directory";
        return nullptr;
    }

    // instance() loads the library and creates its root object; a failed load gives null, and the
    // cast also rejects objects that do not implement EnergyPlugin.
    QObject *instance = loader.instance();
    EnergyPlugin *plugin = qobject_cast<EnergyPlugin *>(instance);
    if (!plugin) {
        qCWarning(dcEnergy) << "Skipping" << fileName << ": it could not be loaded as an energy plugin" << loader.errorString();
        return nullptr;
    }
    // Only a successful load is recorded, so a copy that failed does not keep a later copy of the
    // same class from loading.
    m_loadedFiles.append(canonicalFile);
    m_loadedClasses.append(className);
    qCInfo(dcEnergy) << "Loaded energy plugin" << className << "from" << fileName;
    return plugin;
}
