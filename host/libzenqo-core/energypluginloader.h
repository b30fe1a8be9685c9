#ifndef ENERGYPLUGINLOADER_H
#define ENERGYPLUGINLOADER_H

#include <QObject>
#include <QStringList>

class EnergyPlugin;

// Finds and loads energy plugins: first from the directories listed in
// ZENQO_ENERGY_PLUGINS_EXTRA_PATH (separated by ':'), then from the install
// directory, which lies relative to this library as the installation lays
// it out (in a build tree it does not exist). A file that is not a plugin, or
// a plugin of another interface, is skipped with a warning. A plugin class found twice is loaded once, from
// the first directory that has it.
class EnergyPluginLoader : public QObject
{
    Q_OBJECT
public:
    explicit EnergyPluginLoader(QObject *parent = nullptr);

    static QStringList searchDirectories();
    // Empty when this library's own location cannot be determined.
    static QString installDirectory();

    // The instances belong to the caller.
    QList<EnergyPlugin *> loadPlugins(const QStringList &directories = searchDirectories());
    EnergyPlugin *loadPlugin(const QString &fileName);

private:
    QStringList m_loadedFiles;
    QStringList m_loadedClasses;
};

#endif // ENERGYPLUGINLOADER_H
