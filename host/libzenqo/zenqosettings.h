#ifndef ZENQOSETTINGS_H
#define ZENQOSETTINGS_H

#include <QString>

// Where the host and its plugins keep their files.
//
// A process whose organization name is "zenqo-test" gets directories below the
// temporary location, one tree per application name, so test programs never
// touch a real installation nor each other. Otherwise the data directory set
// with setDataDirectory() is used, or the ZENQO_DATA_DIR environment variable,
// or the user's application data location.
class ZenqoSettings
{
public:
    static QString storagePath();
    static QString settingsPath();
    static QString translationsPath();

    static void setDataDirectory(const QString &path);

private:
    static QString basePath();
};

#endif // ZENQOSETTINGS_H
