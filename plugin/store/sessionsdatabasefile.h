#ifndef SESSIONSDATABASEFILE_H
#define SESSIONSDATABASEFILE_H

#include <QSqlDatabase>
#include <QString>

// The connection to the sessions file: opening it, setting a damaged file
// aside for a new one, and bringing an older schema up to date.
class SessionsDatabaseFile
{
public:
    explicit SessionsDatabaseFile(const QString &databaseName);

    // Creates the connection and makes the file ready for the store's
    // statements; false (with the reason logged) when it is not.
    bool open();
    QSqlDatabase connection() const;
    bool executeStatement(const QString &statement);
    // Only once no statement of the connection is left.
    void close();

private:
    bool initDatabase();
    bool openDatabase();
    QString damage();
    bool moveDamagedFileAside(const QString &damage);
    void readSchemaVersion();
    bool migrateDatabase();
    bool createTable(const QString &name, const QString &schema);

    QString m_databaseName;
    QString m_connectionName;
    uint m_schemaVersion = 0;
    QSqlDatabase m_db;
};

#endif // SESSIONSDATABASEFILE_H
