#ifndef TEXTTABLE_H
#define TEXTTABLE_H

#include <QList>
#include <QString>
#include <QStringList>

// Rows of text cells in columns for a terminal: each column as wide as its
// widest cell, two blanks between columns, numbers to the right, nothing
// trailing at the end of a line.
class TextTable
{
public:
    explicit TextTable(const QStringList &header, const QList<int> &rightAlignedColumns = {});

    void addRow(const QStringList &cells);
    int rowCount() const;

    // Every line starts with indent and ends with a line feed.
    QString text(const QString &indent = QString()) const;

private:
    QString line(const QStringList &cells, const QList<int> &widths) const;

    QList<QStringList> m_rows;
    QList<int> m_rightAlignedColumns;
};

#endif // TEXTTABLE_H
