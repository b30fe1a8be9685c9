#ifndef STATEMENTPDFWRITER_H
#define STATEMENTPDFWRITER_H

#include "chargingstatement.h"

#include <QFont>
#include <QList>
#include <QStringList>

class QIODevice;
class QPainter;
class QPdfWriter;

// A statement as an A4 PDF, with Qt's own PDF writer: the words of the text
// statement, laid out on pages, and a bar chart of kWh per day. Needs a
// QGuiApplication (the offscreen platform will do) for its fonts.
class StatementPdfWriter
{
public:
    // False when the PDF cannot be made; the device's error then says why.
    static bool write(const ChargingStatement &statement, QIODevice *device);

private:
    StatementPdfWriter(QPdfWriter *writer, QPainter *painter);

    void drawDocument(const ChargingStatement &statement);
    void drawTitle(const QString &title);
    void drawFields(const QList<QStringList> &pairs);
    void drawTable(const ChargingStatement &statement);
    void drawTableRow(const QStringList &cells, const QList<qreal> &widths, bool bold);
    void drawChart(const ChargingStatement &statement);
    void drawParagraph(const QString &text, bool bold = false);
    void skip(qreal height);
    void ensureRoom(qreal height);

    QPdfWriter *m_writer;
    QPainter *m_painter;
    QFont m_font;
    qreal m_lineHeight = 0;
    qreal m_y = 0;
    qreal m_width = 0;
    qreal m_height = 0;
};

#endif // STATEMENTPDFWRITER_H
