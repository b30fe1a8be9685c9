/*
 * Keeps the header as the first row, and computes column widths over all rows only when text() is
 * called, then pads each cell to its width.
 */
#include "texttable.h"

TextTable::TextTable(const QStringList &header, const QList<int> &rightAlignedColumns)
    : m_rows{header},
      m_rightAlignedColumns(rightAlignedColumns)
{
}

void TextTable::addRow(const QStringList &cells)
{
    m_rows.append(cells);
}

int TextTable::rowCount() const
{
    // The header row is not counted.
    return int(m_rows.count()) - 1;
}

QString TextTable::text(const QString &indent) const
{
    QList<int> widths;
    for (const QStringList &cells : m_rows) {
        for (int column = 0; column < cells.count(); ++column) {
            // Rows may differ in length, so a new column starts at width 0 when a row first
            // reaches it.
            if (column == widths.count())
                widths.append(0);
            widths[column] = qMax(widths.at(column), int(cells.at(column).size()));
        }
    }
    QString text;
    for (const QStringList &cells : m_rows)
        text += indent + line(cells, widths);
    return text;
}

QString TextTable::line(const QStringList &cells, const QList<int> &widths) const
{
    QStringList padded;
    for (int column = 0; column < cells.count(); ++column) {
        const QString &cell = cells.at(column);
        padded.append(m_rightAlignedColumns.contains(column) ? cell.rightJustified(widths.at(column))
                                                             : cell.leftJustified(widths.at(column)));
    }
    QString text = padded.join(QStringLiteral("  "));
    // Trailing blanks are cut, so an empty last cell, such as an unflagged session's, leaves no
    // spaces at the end of the line.
    while (text.endsWith(QLatin1Char(' ')))
        text.chop(1);
    return text + QLatin1Char('\n');
}
