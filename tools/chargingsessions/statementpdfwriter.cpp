/*
 * Draws a statement onto A4 pages with a QPainter on a QPdfWriter, using the same head, table,
 * totals and warning texts as StatementTextFormatter. write() sets up the writer and painter, then
 * drives a private instance through drawDocument(), which lays out the blocks from top to bottom.
 * Each draw method checks for room with ensureRoom(), paints at the cursor m_y and advances it
 * with skip(); a new page resets m_y to zero. All sizes are points inside the margins, because the
 * resolution is 72 dots per inch.
 */
#include "statementpdfwriter.h"

#include "billingamount.h"
#include "statementtextformatter.h"

#include <QFontMetricsF>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>

#include <algorithm>

namespace {

// In points: the writer's resolution is set to 72 dots per inch.
const int pointsPerInch = 72;
// Points on each side of the page, about 0.7 inch.
const qreal margin = 50;
const qreal fontSize = 9;
const qreal titleSize = 15;
const qreal columnGap = 10;
// Points from the base line to the top of the tallest bar.
const qreal chartHeight = 110;

}

bool StatementPdfWriter::write(const ChargingStatement &statement, QIODevice *device)
{
    QPdfWriter writer(device);
    // At 72 dots per inch one device pixel is one point, so the constants above and the font
    // metrics taken against the writer share one unit.
    writer.setResolution(pointsPerInch);
    writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait,
                                     QMarginsF(margin, margin, margin, margin), QPageLayout::Point));
    writer.setTitle(ChargingStatement::title());
    writer.setCreator(QStringLiteral("chargingsessions"));
    QPainter painter;
    // If the painter cannot start on the writer, nothing is drawn and write() returns false.
    if (!painter.begin(&writer))
        return false;
    StatementPdfWriter pages(&writer, &painter);
    pages.drawDocument(statement);
    // end() finishes the PDF; its result is what write() reports.
    return painter.end();
}

StatementPdfWriter::StatementPdfWriter(QPdfWriter *writer, QPainter *painter)
    : m_writer(writer),
      m_painter(painter),
      m_font(QStringLiteral("DejaVu Sans"))
{
    m_font.setPointSizeF(fontSize);
    // Without ligatures "fl" stays two letters, so a PDF reader finds the
    // names as they are spelt.
    m_font.setStyleStrategy(QFont::PreferNoShaping);
    m_painter->setFont(m_font);
    // Metrics are taken against the writer so that lengths come out in its device pixels, which
    // are points here.
    m_lineHeight = QFontMetricsF(m_font, m_writer).lineSpacing();
    // The paint rectangle leaves out the margins, so (0, 0) is the top left inside them and
    // m_height is the lowest y a block may reach.
    const QRect page = m_writer->pageLayout().paintRectPixels(pointsPerInch);
    m_width = page.width();
    m_height = page.height();
}

void StatementPdfWriter::drawDocument(const ChargingStatement &statement)
{
    drawTitle(ChargingStatement::title());
    drawFields(StatementTextFormatter::headFields(statement));
    skip(m_lineHeight);
    if (statement.sessionCount() == 0)
        drawParagraph(QStringLiteral("No sessions ended in this period."));
    else
        drawTable(statement);
    skip(m_lineHeight);
    drawFields(StatementTextFormatter::totalFields(statement));
    skip(m_lineHeight);
    drawChart(statement);
    const QList<ChargingStatement::Line> flagged = statement.flaggedLines();
    if (!flagged.isEmpty()) {
        skip(m_lineHeight);
        // The warning sentences form one bold paragraph, and each flagged line follows as a plain
        // paragraph of its own.
        drawParagraph(StatementTextFormatter::warningText(statement).join(QLatin1Char(' ')), true);
        for (const ChargingStatement::Line &line : flagged)
            drawParagraph(StatementTextFormatter::flaggedText(line));
    }
    skip(m_lineHeight);
    drawParagraph(StatementTextFormatter::madeOnText(statement));
}

void StatementPdfWriter::drawTitle(const QString &title)
{
    QFont font = m_font;
    font.setPointSizeF(titleSize);
    font.setBold(true);
    m_painter->setFont(font);
    const qreal height = QFontMetricsF(font, m_writer).lineSpacing();
    m_painter->drawText(QRectF(0, m_y, m_width, height), Qt::AlignLeft | Qt::AlignVCenter, title);
    m_painter->setFont(m_font);
    skip(height * 1.5);
}

void StatementPdfWriter::drawFields(const QList<QStringList> &pairs)
{
    const QFontMetricsF metrics(m_font, m_writer);
    // The label column is as wide as the widest label, so all values start at one x; the empty
    // labels of continuation lines add nothing to it.
    qreal labelWidth = 0;
    for (const QStringList &pair : pairs)
        labelWidth = std::max(labelWidth, metrics.horizontalAdvance(pair.constFirst()));
    for (const QStringList &pair : pairs) {
        const QRectF valueRect(labelWidth + columnGap, 0, m_width - labelWidth - columnGap, m_height);
        // The value is measured wrapped to the width of the value column and is at least one line
        // high, so a value that wraps to three lines moves the cursor by three lines.
        const qreal height = std::max(m_lineHeight, metrics.boundingRect(valueRect, Qt::TextWordWrap,
                                                                         pair.constLast()).height());
        // Room is checked before drawing, so a wrapped value is never split across a page break.
        ensureRoom(height);
        m_painter->drawText(QRectF(0, m_y, labelWidth, m_lineHeight), Qt::AlignLeft, pair.constFirst());
        m_painter->drawText(QRectF(labelWidth + columnGap, m_y, valueRect.width(), height),
                            Qt::AlignLeft | Qt::TextWordWrap, pair.constLast());
        skip(height);
    }
}

void StatementPdfWriter::drawTable(const ChargingStatement &statement)
{
    QList<QStringList> rows;
    for (const ChargingStatement::Line &line : statement.lines())
        rows.append(StatementTextFormatter::tableRow(line));
    const QStringList header = StatementTextFormatter::tableHeader();
    // Every cell, plain or bold, is measured in the bold font, so header and body share one set of
    // column widths.
    QFont bold = m_font;
    bold.setBold(true);
    const QFontMetricsF metrics(bold, m_writer);
    QList<qreal> widths;
    for (const QString &cell : header)
        widths.append(metrics.horizontalAdvance(cell));
    for (const QStringList &cells : rows) {
        // Indexing widths by the row's columns needs rows no longer than the header; tableRow and
        // tableHeader both give eight cells.
        for (int column = 0; column < cells.count(); ++column)
            widths[column] = std::max(widths.at(column), metrics.horizontalAdvance(cells.at(column)));
    }
    drawTableRow(header, widths, true);
    for (const QStringList &cells : rows) {
        // This check comes before drawTableRow's own, so that a row which would cross the bottom
        // starts a new page with the header repeated above it.
        if (m_y + m_lineHeight > m_height) {
            m_writer->newPage();
            m_y = 0;
            drawTableRow(header, widths, true);
        }
        drawTableRow(cells, widths, false);
    }
}

void StatementPdfWriter::drawTableRow(const QStringList &cells, const QList<qreal> &widths, bool bold)
{
    // At the top of a page this never breaks, since ensureRoom() skips a break when m_y is zero.
    ensureRoom(m_lineHeight);
    QFont font = m_font;
    font.setBold(bold);
    m_painter->setFont(font);
    const QList<int> numberColumns = StatementTextFormatter::numberColumns();
    qreal x = 0;
    for (int column = 0; column < cells.count(); ++column) {
        // numberColumns() names the meter and kWh columns, which line up on the right.
        const Qt::Alignment alignment = numberColumns.contains(column) ? Qt::AlignRight : Qt::AlignLeft;
        m_painter->drawText(QRectF(x, m_y, widths.at(column), m_lineHeight), alignment, cells.at(column));
        x += widths.at(column) + columnGap;
    }
    m_painter->setFont(m_font);
    skip(m_lineHeight);
}

// One bar per day of the period, scaled to the day with the most energy.
void StatementPdfWriter::drawChart(const ChargingStatement &statement)
{
    const QList<QPair<QDate, qint64>> days = statement.dailyWattHours();
    if (days.isEmpty())
        return;
    // Room is reserved for the heading, the bars and the day labels together, so the chart is not
    // split across pages.
    ensureRoom(chartHeight + 3 * m_lineHeight);
    drawParagraph(QStringLiteral("kWh per day (by the day a session ended)"), true);
    qint64 most = 0;
    for (const auto &day : days)
        most = std::max(most, day.second);
    const QFontMetricsF metrics(m_font, m_writer);
    // The axis column is as wide as the label of the largest day plus a gap, and the bars start
    // right after it.
    const qreal axisWidth = metrics.horizontalAdvance(BillingAmount::kWhText(most)) + columnGap;
    // Each day gets an equal slot; with 465 points after the axis and 31 days, each slot is 15
    // points.
    const qreal slot = (m_width - axisWidth) / days.count();
    const qreal base = m_y + chartHeight;
    m_painter->drawText(QRectF(0, m_y, axisWidth - columnGap, m_lineHeight), Qt::AlignRight,
                        BillingAmount::kWhText(most));
    m_painter->drawText(QRectF(0, base - m_lineHeight, axisWidth - columnGap, m_lineHeight), Qt::AlignRight,
                        QStringLiteral("0"));
    m_painter->drawLine(QPointF(axisWidth, base), QPointF(m_width, base));
    // Over 31 days, only every seventh day is labelled and its label may use seven slots;
    // otherwise every day is labelled.
    const int labelEvery = days.count() > 31 ? 7 : 1;
    for (int index = 0; index < days.count(); ++index) {
        const qreal x = axisWidth + index * slot;
        // Testing most first avoids dividing by zero when every day is zero; days without energy
        // draw no bar.
        if (most > 0 && days.at(index).second > 0) {
            // The height is proportional to the most energetic day: with chartHeight 110, a day
            // with half of most draws 55 points.
            const qreal height = chartHeight * days.at(index).second / most;
            // The bar takes the middle 70% of its slot, leaving 15% free on each side.
            m_painter->fillRect(QRectF(x + slot * 0.15, base - height, slot * 0.7, height), QColor(60, 110, 170));
        }
        if (index % labelEvery == 0)
            m_painter->drawText(QRectF(x, base + 2, slot * labelEvery, m_lineHeight), Qt::AlignLeft,
                                QString::number(days.at(index).first.day()));
    }
    // This moves past the bars, the row of day labels and the 2 point gap above them; the heading
    // has already moved the cursor.
    skip(chartHeight + m_lineHeight + 2);
}

void StatementPdfWriter::drawParagraph(const QString &text, bool bold)
{
    QFont font = m_font;
    font.setBold(bold);
    m_painter->setFont(font);
    const QFontMetricsF metrics(font, m_writer);
    // The text is measured wrapped to the full width and is at least one line high.
    const qreal height = std::max(m_lineHeight, metrics.boundingRect(QRectF(0, 0, m_width, m_height),
                                                                     Qt::TextWordWrap, text).height());
    ensureRoom(height);
    m_painter->drawText(QRectF(0, m_y, m_width, height), Qt::AlignLeft | Qt::TextWordWrap, text);
    m_painter->setFont(m_font);
    skip(height);
}

void StatementPdfWriter::skip(qreal height)
{
    m_y += height;
}

void StatementPdfWriter::ensureRoom(qreal height)
{
    // At the top of a page no break is made, so a block taller than a page is drawn there instead
    // of starting one empty page after another.
    if (m_y + height <= m_height || m_y == 0)
        return;
    m_writer->newPage();
    m_y = 0;
}
