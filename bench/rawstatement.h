#ifndef RAWSTATEMENT_H
#define RAWSTATEMENT_H

#include <QString>

struct sqlite3;
struct sqlite3_stmt;

// One statement prepared straight through SQLite's C API: the reference the
// benchmarks measure the store against. Any SQLite error ends the program.
class RawStatement
{
public:
    RawStatement(sqlite3 *db, const char *sql);
    ~RawStatement();
    RawStatement(const RawStatement &) = delete;
    RawStatement &operator=(const RawStatement &) = delete;

    sqlite3_stmt *get() const;

    void bindText(int index, const QString &text);

    // Runs the statement to its end; returns the rows it produced.
    int run();

private:
    sqlite3_stmt *m_statement = nullptr;
};

#endif // RAWSTATEMENT_H
