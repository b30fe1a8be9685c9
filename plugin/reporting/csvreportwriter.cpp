#include "csvreportwriter.h"
#include "chargingsessionslogging.h"

#include <QElapsedTimer>
#include <QFile>
#include <QStringEncoder>

#include <algorithm>
#include <charconv>

namespace {

// Lines are collected and handed to the device in blocks of about this size:
// few system calls, and a report of any length needs no more memory than this.
const qsizetype blockSize = 256 * 1024;

// The widest double in fixed notation with 4 decimals (-DBL_MAX) takes 315.
const qsizetype maxDecimalBytes = 320;
const qsizetype maxIntegerBytes = 24;
const qsizetype dateTimeBytes = 16;

const QString dateTimeFormat = QStringLiteral("yyyy.MM.dd hh:mm");

// Room for bytes written through a pointer; commitTail() gives back what was
// not used. Within the reserved capacity neither call allocates.
char *reserveTail(QByteArray &out, qsizetype bytes)
{
    const qsizetype used = out.size();
    out.resize(used + bytes);
    return out.data() + used;
}

void commitTail(QByteArray &out, const char *end)
{
    out.resize(end - out.constData());
}

// What a spreadsheet would run as a formula, or take as one after trimming.
bool startsLikeFormula(QStringView text)
{
    for (const QChar character : text) {
        if (character == QLatin1Char(';'))
            continue;  // removed before the text is written
        switch (character.unicode()) {
        case '=': case '+': case '-': case '@': case '\t': case '\r':
            return true;
        default:
            return false;
        }
    }
    return false;
}

enum TextMode {
    TextModeVerbatim,
    // No ";" (the separator) and no line break (the line end) may appear
    // inside a field; formulas are defused.
    TextModeField
};

void appendText(QByteArray &out, QStringView text, TextMode mode)
{
    // UTF-8 takes at most 3 bytes per UTF-16 unit.
    char *cursor = reserveTail(out, 1 + 3 * text.size());
    if (mode == TextModeField && startsLikeFormula(text))
        *cursor++ = '\'';

    const char16_t *unit = text.utf16();
    const char16_t *const end = unit + text.size();
    while (unit != end) {
        char16_t character = *unit;
        if (character >= 0x80) {
            const char16_t *runEnd = std::find_if(unit, end, [](char16_t c) { return c < 0x80; });
            QStringEncoder encoder(QStringEncoder::Utf8, QStringConverter::Flag::Stateless);
            cursor = encoder.appendToBuffer(cursor, QStringView(unit, runEnd));
            unit = runEnd;
            continue;
        }
        ++unit;
        if (mode == TextModeField) {
            if (character == ';')
                continue;
            if (character == '\n' || character == '\r')
                character = ' ';
        }
        *cursor++ = char(character);
    }
    commitTail(out, cursor);
}

void appendInteger(QByteArray &out, qint64 value)
{
    char *cursor = reserveTail(out, maxIntegerBytes);
    commitTail(out, std::to_chars(cursor, cursor + maxIntegerBytes, value).ptr);
}

// Fixed notation, 4 decimals, decimal comma: 12.5 is "12,5000".
void appendDecimal(QByteArray &out, double value)
{
    char *cursor = reserveTail(out, maxDecimalBytes);
    const std::to_chars_result result = std::to_chars(cursor, cursor + maxDecimalBytes, value,
                                                      std::chars_format::fixed, 4);
    std::replace(cursor, result.ptr, '.', ',');
    commitTail(out, result.ptr);
}

char *writeDigits(char *cursor, int value, int digits)
{
    for (int position = digits - 1; position >= 0; --position) {
        cursor[position] = char('0' + value % 10);
        value /= 10;
    }
    return cursor + digits;
}

// Local time as "yyyy.MM.dd hh:mm", written digit by digit: formatting through
// QDateTime::toString() would cost a parse of the format and two allocations
// per date-time of a report.
void appendDateTime(QByteArray &out, const QDateTime &dateTime)
{
    const QDate date = dateTime.date();
    if (date.year() < 1 || date.year() > 9999) {
        // Other years (and invalid date-times, which print as nothing) keep
        // the formatter's own rendering.
        appendText(out, dateTime.toString(dateTimeFormat), TextModeVerbatim);
        return;
    }
    const QTime time = dateTime.time();
    char *cursor = reserveTail(out, dateTimeBytes);
    cursor = writeDigits(cursor, date.year(), 4);
    *cursor++ = '.';
    cursor = writeDigits(cursor, date.month(), 2);
    *cursor++ = '.';
    cursor = writeDigits(cursor, date.day(), 2);
    *cursor++ = ' ';
    cursor = writeDigits(cursor, time.hour(), 2);
    *cursor++ = ':';
    cursor = writeDigits(cursor, time.minute(), 2);
    commitTail(out, cursor);
}

// The store reads the end of an open session as the epoch itself. Compared
// by its local wall time: turning a local date-time back into seconds would
// consult the system's time zone once per line.
bool hasEnd(const Session &session, const QDateTime &epoch)
{
    const QDateTime end = session.endTimestamp();
    return end.isValid() && (end.date() != epoch.date() || end.time() != epoch.time());
}

// Meter jitter can leave a session with a tiny or negative energy; it charged nothing.
double reportedEnergy(double sessionEnergy)
{
    return sessionEnergy >= 0.001 ? sessionEnergy : 0.0;
}

// Every field is followed by ";"; the last one's becomes the line feed.
void appendSessionLine(QByteArray &out, qint64 lineNumber, const Session &session, const QDateTime &epoch)
{
    const auto separate = [&out] { out.append(';'); };
    appendInteger(out, lineNumber);
    separate();
    appendText(out, session.sessionId(), TextModeVerbatim);
    separate();
    for (const QString &text : { session.chargerName(), session.chargerSerialNumber(), session.carName() }) {
        appendText(out, text, TextModeField);
        separate();
    }
    appendDateTime(out, session.startTimestamp());
    separate();
    if (hasEnd(session, epoch))
        appendDateTime(out, session.endTimestamp());
    separate();
    for (double value : { reportedEnergy(session.sessionEnergy()), session.energyStart(), session.energyEnd() }) {
        appendDecimal(out, value);
        separate();
    }
    for (const QString &text : { session.authorizedUsername(), session.authorizedDisplayName(),
                                 session.authorizedTagHash(), session.triggerUsername(),
                                 session.triggerDisplayName(), session.triggerSourceName() }) {
        appendText(out, text, TextModeField);
        separate();
    }
    out.back() = '\n';
}

// No field holds a ";", so the line splits back into exactly its fields.
QStringList fieldsOfLine(const QByteArray &out, qsizetype lineStart)
{
    const QByteArrayView line(out.constData() + lineStart, out.size() - lineStart - 1);
    return QString::fromUtf8(line).split(QLatin1Char(';'));
}

bool writeAll(QIODevice *device, const QByteArray &bytes)
{
    return device->write(bytes) == bytes.size();
}

}

bool CsvReportWriter::writeCsvReport(const QString &path, const QList<Session> &sessions)
{
    QElapsedTimer timer;
    timer.start();

    QFile file(path);
    if (file.exists()) {
        qCWarning(dcChargingSessions()) << "Could not export data because the target csv file already exists" << path;
        return false;
    }
    // NewOnly: a file that appears after the check is not overwritten either.
    // Owner only from the start: the report names users and tag hashes.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        qCWarning(dcChargingSessions()) << "Could not export data because the target file could not be opened:" << path
                                        << "error:" << file.error() << file.errorString();
        return false;
    }

    bool written = writeCsv(&file, sessions);
    QFileDevice::FileError error = file.error();
    QString errorText = file.errorString();
    // A successful close() clears the error of an earlier failed write, so
    // that one is taken first.
    file.close();
    if (written && file.error() != QFileDevice::NoError) {
        written = false;
        error = file.error();
        errorText = file.errorString();
    }
    if (!written) {
        qCWarning(dcChargingSessions()) << "Could not export data because the target file could not be written:" << path
                                        << "error:" << error << errorText;
        if (!file.remove())
            qCWarning(dcChargingSessions()) << "Could not remove the incomplete csv file" << path << file.errorString();
        return false;
    }

    qCDebug(dcChargingSessions()) << "CSV file written successfully" << file.size() << "[Bytes] in" << timer.elapsed()
                                  << "ms";
    return true;
}

bool CsvReportWriter::writeCsv(QIODevice *device, const QList<Session> &sessions)
{
    qint64 lineNumber = 0;
    return writeBlocks(device, headerLine(), sessions, &lineNumber);
}

bool CsvReportWriter::writeCsvLines(QIODevice *device, const QList<Session> &sessions, qint64 *lineNumber)
{
    return writeBlocks(device, QByteArray(), sessions, lineNumber);
}

bool CsvReportWriter::writeBlocks(QIODevice *device, const QByteArray &header, const QList<Session> &sessions,
                                  qint64 *lineNumber)
{
    QByteArray block;
    block.reserve(blockSize + blockSize / 4);
    block.append(header);
    const QDateTime epoch = QDateTime::fromSecsSinceEpoch(0);
    for (const Session &session : sessions) {
        const qsizetype lineStart = block.size();
        appendSessionLine(block, ++*lineNumber, session, epoch);
        qCDebug(dcChargingSessions()) << "Line" << fieldsOfLine(block, lineStart);
        if (block.size() >= blockSize) {
            if (!writeAll(device, block))
                return false;
            block.resize(0);
        }
    }
    if (!writeAll(device, block))
        return false;
    // A buffering device may still hold the last bytes, and fail on them.
    QFileDevice *file = qobject_cast<QFileDevice *>(device);
    return !file || file->flush();
}

QByteArray CsvReportWriter::headerLine()
{
    return QByteArrayLiteral("Session;Session ID;Charger name;Charger serial number;Car;Start;End;Energy [kWh];"
                             "Meter start [kWh];Meter end [kWh];Authorized username;Authorized display name;"
                             "Authorized tag hash;Trigger username;Trigger display name;Trigger source name\n");
}
