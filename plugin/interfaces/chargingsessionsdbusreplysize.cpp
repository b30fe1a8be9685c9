#include "chargingsessionsdbusreplysize.h"

namespace {

// A variant holding a{sv}: its signature (length byte, "a{sv}", nul), up to 3
// bytes to align the array's length, the length, up to 4 more to align the
// first entry.
const qint64 mapOverhead = 7 + 3 + 4 + 4;
// Up to 7 bytes to align the entry; the key's length and nul; the value's
// variant signature (length byte, one type code, nul).
const qint64 entryOverhead = 7 + 4 + 1 + 3;
// Up to 3 bytes to align a string's length, the length and the nul.
const qint64 stringOverhead = 3 + 4 + 1;
// Up to 7 bytes to align an 8-byte value, the value.
const qint64 wideValueSize = 7 + 8;

const QString messagePrefix = QStringLiteral("Too many sessions for one reply: ");

}

qint64 ChargingSessionsDBusReplySize::ofSessionMap(const QVariantMap &map)
{
    qint64 bytes = mapOverhead;
    for (auto it = map.cbegin(); it != map.cend(); ++it)
        bytes += entryOverhead + utf8Size(it.key()) + ofValue(it.value());
    return bytes;
}

QString ChargingSessionsDBusReplySize::tooManySessionsMessage(qint64 sessionCount)
{
    return messagePrefix + QStringLiteral("%1 sessions match, more than the system bus carries in one message; "
                                          "ask for a narrower time range or a car filter").arg(sessionCount);
}

qint64 ChargingSessionsDBusReplySize::sessionCountOfMessage(const QString &message)
{
    if (!message.startsWith(messagePrefix))
        return -1;
    const qsizetype countEnd = message.indexOf(QLatin1Char(' '), messagePrefix.size());
    bool isNumber = false;
    const qint64 count = message.mid(messagePrefix.size(), countEnd - messagePrefix.size()).toLongLong(&isNumber);
    return isNumber && count >= 0 ? count : -1;
}

// Counted from the UTF-16 units: a surrogate pair takes 4 bytes in UTF-8, 2
// for each of its units.
qint64 ChargingSessionsDBusReplySize::utf8Size(const QString &text)
{
    qint64 bytes = 0;
    for (const QChar character : text) {
        const char16_t unit = character.unicode();
        bytes += unit < 0x80 ? 1 : (unit < 0x800 || character.isSurrogate()) ? 2 : 3;
    }
    return bytes;
}

qint64 ChargingSessionsDBusReplySize::ofValue(const QVariant &value)
{
    switch (value.metaType().id()) {
    case QMetaType::QString:
        return stringOverhead + utf8Size(value.toString());
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
        return 3 + 4;
    default:
        // Every other value of a session map is 8 bytes wide (int64, double).
        return wideValueSize;
    }
}
