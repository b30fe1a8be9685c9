// GetSessions benchmark: the charging sessions service answering from a
// process of its own over a private system bus, against the same rows read
// straight from the same SQLite file through the C API, in the same run.

#include "benchserviceprocess.h"
#include "benchsupport.h"
#include "chargingsessionsdatabase.h"
#include "chargingsessionsdbusnames.h"
#include "childprocess.h"
#include "fetchdatareply.h"
#include "privatesystembus.h"
#include "rawstatement.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QProcess>
#include <QTemporaryDir>
#include <QUuid>

#include <sqlite3.h>

using namespace BenchSupport;

namespace {

// Ten cars, so the store holds sessionsPerCar × 10 rows.
const int carCount = 10;
// 2025-01-01 00:00 UTC; the sessions of each car are spread over the year after it.
const qint64 yearStart = 1735689600;
// 31,536,000 s, a year without a leap day.
const qint64 yearSeconds = 365 * 86400;
const int callTimeoutMs = 120000;

// The statements the store issues for the two calls measured: no car and an
// open range, and one car and an open range.
const char *const allSessionsStatement =
    "SELECT * FROM chargingSessions WHERE endTimestamp IS NOT NULL ORDER BY startTimestamp DESC, id ASC;";
// Its one parameter is bound to the first car's id once, before the rounds. The sqlite3_reset
// after each read keeps that binding.
const char *const carSessionsStatement =
    "SELECT * FROM chargingSessions WHERE endTimestamp IS NOT NULL AND carUuid = ? ORDER BY startTimestamp DESC, id ASC;";

// Both pointers refer to string literals in people and own nothing.
struct Person
{
    const char *username;
    const char *displayName;
};

const Person people[] = {
    { "anna.schmidt", "Anna Schmidt" }, { "jonas.weber", "Jonas Weber" },
    { "lea.fischer", "Lea Fischer" }, { "mehmet.yilmaz", "Mehmet Yılmaz" },
    { "sophie.mueller", "Sophie Müller" }, { "facility.service", "Haustechnik Service-Konto" },
};
const char *const chargerNames[] = {
    "Wallbox Garage links", "Wallbox Garage rechts", "Carport Einfahrt", "Tiefgarage Stellplatz 12",
    "Firmenparkplatz Süd",
};
const char *const carNames[] = {
    "Tesla Model 3 (B-ZQ 1042)", "VW ID.4 Pro Performance", "Hyundai Ioniq 5 (M-EV 77)", "Renault Zoe R135",
    "BMW i4 eDrive40", "Škoda Enyaq iV 80", "Kia EV6 GT-Line AWD", "Fiat 500e Cabrio", "Polestar 2 Long Range",
    "Mercedes-Benz EQA 250+",
};
const char *const triggerSources[] = { "Zenqo App (iPhone 15)", "Web-Oberfläche", "Zeitplan Nachtstrom" };

// The element count of an array, deduced from the array reference at compile time.
template<typename T, int N>
constexpr int countOf(const T (&)[N])
{
    return N;
}

// A null text binds SQL NULL. Other text is copied by SQLite (SQLITE_TRANSIENT), so the caller's
// buffer may go away right after.
void bindOptionalText(sqlite3_stmt *statement, int index, const char *text)
{
    if (text)
        sqlite3_bind_text(statement, index, text, -1, SQLITE_TRANSIENT);
    else
        sqlite3_bind_null(statement, index);
}

// A new store file, at the store's schema and with its index, so that the
// service opens it unchanged. Returns the car ids.
QStringList generateStore(const QString &path, int sessionsPerCar)
{
    QStringList cars;
    QStringList chargers;
    QList<QByteArray> tagHashes;
    for (int i = 0; i < carCount; ++i)
        cars << QUuid::createUuid().toString(QUuid::WithoutBraces);
    for (int i = 0; i < countOf(chargerNames); ++i)
        chargers << QUuid::createUuid().toString(QUuid::WithoutBraces);
    // One SHA-256 hex digest per entry of people, at the same index, stored as each person's tag
    // hash.
    for (int i = 0; i < countOf(people); ++i)
        tagHashes << QCryptographicHash::hash("04:A2:3B:" + QByteArray::number(i * 7919), QCryptographicHash::Sha256).toHex();

    sqlite3 *db = openRaw(path);
    execRaw(db, "PRAGMA user_version = 2;");
    execRaw(db, schemaStatement);
    // Unlike generateFinishedSessions, this creates the end-time index as well.
    execRaw(db, indexStatement);
    execRaw(db, "BEGIN;");
    {
        RawStatement insert(db,
            "INSERT INTO chargingSessions (chargerUuid, chargerName, chargerSerialNumber, carUuid, carName, "
            "startTimestamp, endTimestamp, lastUpdate, sessionEnergy, energyStart, energyEnd, authorizedUsername, "
            "authorizedDisplayName, authorizedTagHash, triggerUsername, triggerDisplayName, triggerSourceName) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);");
        sqlite3_stmt *statement = insert.get();
        // Integer division: 1000 sessions per car gives 31536 s between one car's sessions.
        const qint64 spacing = yearSeconds / sessionsPerCar;
        // Session by session in time, so that ids grow with the start as in a real store.
        for (int k = 0; k < sessionsPerCar; ++k) {
            for (int car = 0; car < carCount; ++car) {
                // The charger moves on every 50 sessions and is offset by car: car 3 at k = 120
                // uses charger (3 + 2) % 5 = 0.
                const int charger = (car + k / 50) % chargers.count();
                // car * 977 staggers the cars, and (k * 131) % 3600 adds less than an hour of
                // jitter. For k = 1 and car 0 at 31536 s spacing, the start is yearStart + 31536 +
                // 131.
                const qint64 start = yearStart + k * spacing + car * 977 + (k * 131) % 3600;
                // At least 1200 s and below 1200 + spacing - 4800. From 6570 sessions per car,
                // spacing is at most 4800, so qMax makes the modulus 1 and every duration 1200 s.
                const qint64 duration = 1200 + (k * 7919 + car * 104729) % qMax<qint64>(1, spacing - 4800);
                // Hours × 7.4 × a factor from 0.6 to 0.95, cut to four decimals. 3600 s with k % 8
                // == 0 gives 4.44.
                const double energy = int(duration / 3600.0 * 7.4 * (0.6 + 0.05 * (k % 8)) * 10000) / 10000.0;
                const double energyStart = 1000.0 + 37.5 * k + car * 0.25;
                const Person &authorized = people[(car + k / 7) % countOf(people)];
                // Every fifth session (k % 5 == 4) leaves the three authorized columns NULL; every
                // third (k % 3 == 0) fills the three trigger columns.
                const bool isAuthorized = k % 5 != 4;
                const bool isTriggered = k % 3 == 0;
                const Person &trigger = people[(car + k) % countOf(people)];
                // The number 4711 + charger × 1013 is left-padded with zeros to seven digits:
                // charger 0 gives 0004711.
                const QByteArray serial = "ZQ-WB22-" + QByteArray::number(4711 + charger * 1013).rightJustified(7, '0');

                insert.bindText(1, chargers.at(charger));
                // SQLITE_STATIC suits the literals, which live for the whole program. The serial
                // is a local QByteArray, so it is bound with SQLITE_TRANSIENT.
                sqlite3_bind_text(statement, 2, chargerNames[charger], -1, SQLITE_STATIC);
                sqlite3_bind_text(statement, 3, serial.constData(), int(serial.size()), SQLITE_TRANSIENT);
                insert.bindText(4, cars.at(car));
                sqlite3_bind_text(statement, 5, carNames[car], -1, SQLITE_STATIC);
                sqlite3_bind_int64(statement, 6, start);
                sqlite3_bind_int64(statement, 7, start + duration);
                // lastUpdate is set to the end time.
                sqlite3_bind_int64(statement, 8, start + duration);
                sqlite3_bind_double(statement, 9, energy);
                sqlite3_bind_double(statement, 10, energyStart);
                sqlite3_bind_double(statement, 11, energyStart + energy);
                bindOptionalText(statement, 12, isAuthorized ? authorized.username : nullptr);
                bindOptionalText(statement, 13, isAuthorized ? authorized.displayName : nullptr);
                bindOptionalText(statement, 14,
                                 isAuthorized ? tagHashes.at((car + k / 7) % countOf(people)).constData() : nullptr);
                bindOptionalText(statement, 15, isTriggered ? trigger.username : nullptr);
                bindOptionalText(statement, 16, isTriggered ? trigger.displayName : nullptr);
                bindOptionalText(statement, 17, isTriggered ? triggerSources[k % countOf(triggerSources)] : nullptr);
                insert.run();
            }
        }
    }
    execRaw(db, "COMMIT;");
    sqlite3_close(db);
    return cars;
}

struct DirectRead
{
    double milliseconds = 0;
    int rows = 0;
    QString firstId;
};

// Every row stepped and every column read in its stored type; the sum keeps
// the reads from being optimized away.
DirectRead readDirect(RawStatement &statement)
{
    sqlite3_stmt *query = statement.get();
    DirectRead read;
    quint64 sum = 0;
    QElapsedTimer timer;
    timer.start();
    int result;
    while ((result = sqlite3_step(query)) == SQLITE_ROW) {
        const int columns = sqlite3_column_count(query);
        for (int column = 0; column < columns; ++column) {
            // NULL and blob columns add nothing to the sum.
            switch (sqlite3_column_type(query, column)) {
            case SQLITE_INTEGER:
                sum += quint64(sqlite3_column_int64(query, column));
                break;
            case SQLITE_FLOAT:
                sum += quint64(sqlite3_column_double(query, column));
                break;
            case SQLITE_TEXT:
                // The first byte of the text plus its length; together these force SQLite to
                // produce the text.
                sum += *sqlite3_column_text(query, column) + quint64(sqlite3_column_bytes(query, column));
                break;
            default:
                break;
            }
        }
        // SELECT * puts the table's first column, id, at column 0. firstId is compared with the
        // service's sessionId of its first session.
        if (read.rows++ == 0)
            read.firstId = QString::number(sqlite3_column_int64(query, 0));
    }
    read.milliseconds = timer.nsecsElapsed() / 1e6;
    // Any end other than running out of rows ends the run with SQLite's message.
    if (result != SQLITE_DONE)
        fail(QString::fromUtf8(sqlite3_errmsg(sqlite3_db_handle(query))));
    // Makes the statement ready for the next round; the bound car id stays.
    sqlite3_reset(query);
    if (sum == 0)
        fail(QStringLiteral("the direct read saw no values"));
    return read;
}

struct BusCall
{
    double milliseconds = 0;
    double unpackMilliseconds = 0;
    int sessions = 0;
    QString firstId;
    QList<QVariantMap> maps;
};

// Blocking, as a script or a small client would call; the time runs until the
// caller holds every session as a map.
BusCall callGetSessions(const QStringList &carIds, qint64 start, qint64 end)
{
    QDBusMessage message = QDBusMessage::createMethodCall(QLatin1String(ChargingSessionsDBusNames::serviceName),
                                                          QLatin1String(ChargingSessionsDBusNames::objectPath),
                                                          QLatin1String(ChargingSessionsDBusNames::interfaceName),
                                                          QStringLiteral("GetSessions"));
    // An empty carIds list means no car filter. runRound passes 0 and 0 as start and end, the open
    // range its scenarios name.
    message.setArguments({ carIds, start, end, QString(), QString(), QString() });
    BusCall call;
    QElapsedTimer timer;
    timer.start();
    const QDBusMessage reply = QDBusConnection::systemBus().call(message, QDBus::Block, callTimeoutMs);
    // Marks when the blocking call returned; the time after it is the unpacking.
    const qint64 replied = timer.nsecsElapsed();
    if (reply.type() != QDBusMessage::ReplyMessage)
        fail(QStringLiteral("GetSessions failed: %1 %2").arg(reply.errorName(), reply.errorMessage()));

    // The maps arrive marshalled inside their variants; a client unpacks them.
    const QVariantList elements = qdbus_cast<QVariantList>(reply.arguments().value(0));
    QList<QVariantMap> sessions;
    sessions.reserve(elements.count());
    for (const QVariant &element : elements)
        sessions << (element.canConvert<QVariantMap>() ? element.toMap() : qdbus_cast<QVariantMap>(element));
    call.milliseconds = timer.nsecsElapsed() / 1e6;
    call.unpackMilliseconds = (timer.nsecsElapsed() - replied) / 1e6;
    call.sessions = int(sessions.count());
    if (!sessions.isEmpty()) {
        call.firstId = sessions.constFirst().value(QStringLiteral("sessionId")).toString();
        // Only the first map's size is checked.
        if (sessions.constFirst().count() < 15)
            fail(QStringLiteral("a session map has only %1 entries").arg(sessions.constFirst().count()));
    }
    // Kept so that marshal can time marshalling the same data the service sent.
    call.maps = sessions;
    return call;
}

// What the service's connection does with its reply before sending it, here
// with the maps the caller received: the list of maps marshalled as "av".
double marshal(const QList<QVariantMap> &maps)
{
    QVariantList list;
    list.reserve(maps.count());
    // The list is built before the timer starts, so only the marshalling into the QDBusArgument is
    // timed.
    for (const QVariantMap &map : maps)
        list << map;
    QElapsedTimer timer;
    timer.start();
    QDBusArgument argument;
    // A QVariantList streams as an array of variants, the "av" signature.
    argument << list;
    return timer.nsecsElapsed() / 1e6;
}

// The service's own query, in this process, to the sessions in hand.
double fetchFromStore(ChargingSessionsDatabase *store, const ThingId &carId, int *rows)
{
    QElapsedTimer timer;
    timer.start();
    FetchDataReply *reply = store->fetchCarSessions(carId);
    QEventLoop loop;
    // The loop runs until the reply finishes. rows becomes -1 on an error, which fails the count
    // check in runRound.
    QObject::connect(reply, &FetchDataReply::finished, &loop, [&] {
        *rows = reply->error() == ChargingSessionsManager::ChargingSessionsErrorNoError
                ? int(reply->sessions().count()) : -1;
        loop.quit();
    });
    loop.exec();
    // Includes the time spent in the event loop waiting for the reply.
    return timer.nsecsElapsed() / 1e6;
}

// One of the calls compared, with its figures over the measured rounds.
struct Scenario
{
    QString title;
    QStringList carIds;
    // Held in a unique_ptr, so run can finalize the statement before closing its connection.
    std::unique_ptr<RawStatement> direct;
    int expectedRows = 0;
    // Each list gains one entry per measured round and feeds the medians in report.
    QList<double> busMs;
    QList<double> unpackMs;
    QList<double> directMs;
    QList<double> storeMs;
    QList<double> marshalMs;
};

// One round runs the bus call, the marshalling, the direct read and the store's fetch in turn.
// Warm-up rounds run the same checks but record nothing.
void runRound(Scenario *scenario, ChargingSessionsDatabase *store, bool measured)
{
    const BusCall call = callGetSessions(scenario->carIds, 0, 0);
    const double marshalMilliseconds = marshal(call.maps);
    const DirectRead read = readDirect(*scenario->direct);
    int storeRows = 0;
    const double storeMilliseconds = fetchFromStore(
            store, scenario->carIds.isEmpty() ? ThingId() : ThingId(scenario->carIds.constFirst()), &storeRows);
    if (call.sessions != read.rows || read.rows != scenario->expectedRows || storeRows != read.rows)
        fail(QStringLiteral("%1: %2 sessions over the bus, %3 by the store, %4 rows read directly, %5 expected")
                     .arg(scenario->title).arg(call.sessions).arg(storeRows).arg(read.rows).arg(scenario->expectedRows));
    // Equal first ids show that the bus and the direct read return the same first session in the
    // same order.
    if (call.firstId != read.firstId)
        fail(QStringLiteral("%1: first session %2 over the bus, %3 read directly")
                     .arg(scenario->title, call.firstId, read.firstId));
    if (!measured)
        return;
    scenario->busMs << call.milliseconds;
    scenario->unpackMs << call.unpackMilliseconds;
    scenario->directMs << read.milliseconds;
    scenario->storeMs << storeMilliseconds;
    scenario->marshalMs << marshalMilliseconds;
}

void report(const Scenario &scenario, double emptyCallMs)
{
    const double bus = median(scenario.busMs);
    const double direct = median(scenario.directMs);
    const double store = median(scenario.storeMs);
    const double unpack = median(scenario.unpackMs);
    const double marshalled = median(scenario.marshalMs);
    // For example, bus 30, store 10, marshalled 5, unpack 4 and empty call 1 leave a rest of 10
    // ms.
    const double rest = bus - store - marshalled - unpack - emptyCallMs;
    // With that bus median, a part of 10 ms prints as " (33%)".
    const auto share = [bus](double part) { return QStringLiteral(" (%1%)").arg(100.0 * part / bus, 0, 'f', 0); };
    out() << scenario.title << ": " << scenario.expectedRows << " sessions" << Qt::endl;
    out() << qSetRealNumberPrecision(2);
    out() << "  GetSessions over the bus: median " << bus << " ms, min " << minimum(scenario.busMs) << " ms"
          << Qt::endl;
    out() << "  direct read (C API):      median " << direct << " ms, min " << minimum(scenario.directMs) << " ms"
          << Qt::endl;
    out() << "  ratio bus / direct: median " << bus / direct << ", min "
          << minimum(scenario.busMs) / minimum(scenario.directMs) << " (target at most 3)" << Qt::endl;
    out() << "  where the call's time goes (medians, measured apart in this process):" << Qt::endl;
    out() << "    the store's fetch to a list of sessions: " << store << " ms" << share(store) << Qt::endl;
    out() << "    marshalling the list of maps as av:      " << marshalled << " ms" << share(marshalled) << Qt::endl;
    out() << "    unpacking the maps in the caller:        " << unpack << " ms" << share(unpack) << Qt::endl;
    out() << "    an empty call:                           " << emptyCallMs << " ms" << share(emptyCallMs) << Qt::endl;
    // The parts come from other runs than the call's, so on a noisy machine
    // the remainder can even come out below zero.
    out() << "    the remainder (the maps built, the bus daemon passing the message on, the caller's connection "
          << "reading it): " << rest << " ms" << share(rest) << Qt::endl;
    // Restores the precision that the lines after a report expect.
    out() << qSetRealNumberPrecision(1);
}

int run(const QCommandLineParser &parser)
{
    const int sessionsPerCar = parser.value(QStringLiteral("sessions-per-car")).toInt();
    const int calls = parser.value(QStringLiteral("calls")).toInt();
    const int warmup = parser.value(QStringLiteral("warmup")).toInt();
    const bool debug = parser.isSet(QStringLiteral("debug"));
    if (sessionsPerCar <= 0 || calls <= 0 || warmup < 0)
        fail(QStringLiteral("--sessions-per-car and --calls take a positive number, --warmup zero or more"));

    // Before anything in this process touches the system bus.
    PrivateSystemBus bus;
    if (!bus.start())
        fail(bus.errorString());

    const QTemporaryDir directory = scratchDirectory(parser, QStringLiteral("getsessionsbench"));
    const QString dataDirectory = directory.filePath(QStringLiteral("data"));
    const QString databasePath = storeFileOfDataDirectory(dataDirectory);

    out() << Qt::fixed << qSetRealNumberPrecision(1);
    QElapsedTimer generation;
    generation.start();
    const QStringList cars = generateStore(databasePath, sessionsPerCar);
    const int rows = sessionsPerCar * carCount;
    out() << "generated " << rows << " finished sessions of " << carCount << " cars over a year in "
          << generation.elapsed() << " ms" << Qt::endl;

    QProcess service;
    // The service gets the same --debug choice as this process.
    const QString serviceFile = startBenchService(&service, QStringLiteral(ZENQO_SESSIONS_BENCH_SERVICE), dataDirectory, debug);
    // Compared as canonical paths, so a symbolic link in the temporary path does not count as a
    // different file.
    if (QFileInfo(serviceFile).canonicalFilePath() != QFileInfo(databasePath).canonicalFilePath())
        fail(QStringLiteral("the service opened %1, not %2").arg(serviceFile, databasePath));

    // A second connection to the file next to the service's, for the direct reads.
    sqlite3 *db = openRaw(databasePath);
    // The store's own code in this process, on the same file, timed by fetchFromStore.
    ChargingSessionsDatabase store(databasePath);
    // expectedRows is every row for (a) and sessionsPerCar for (b); the five timing lists start
    // empty.
    Scenario everything { QStringLiteral("(a) all sessions, no car filter, open range"), QStringList(),
                          std::make_unique<RawStatement>(db, allSessionsStatement), rows, {}, {}, {}, {}, {} };
    Scenario oneCar { QStringLiteral("(b) one car, open range"), QStringList { cars.constFirst() },
                      std::make_unique<RawStatement>(db, carSessionsStatement), sessionsPerCar, {}, {}, {}, {}, {} };
    oneCar.direct->bindText(1, cars.constFirst());

    out() << "file " << databasePath << " (service and direct read); " << timeZoneSetting() << "; private bus "
          << bus.address() << "; " << warmup << " warm-up and " << calls
          << " measured rounds, each: a call over the bus, the direct read, the store's fetch in this process"
          << Qt::endl;

    // A range after the last session, found through the end-time index: what
    // a call costs before its rows.
    const qint64 afterLast = yearStart + 2 * yearSeconds;
    // A year past the end of the generated year, so later than any generated session for usual
    // sizes.
    QList<double> emptyMs;
    // Warm-up rounds come first. Each round runs both scenarios, then the empty call.
    for (int round = 0; round < warmup + calls; ++round) {
        const bool measured = round >= warmup;
        runRound(&everything, &store, measured);
        runRound(&oneCar, &store, measured);
        const BusCall empty = callGetSessions(QStringList(), afterLast, afterLast);
        if (empty.sessions != 0)
            fail(QStringLiteral("an empty range gave %1 sessions").arg(empty.sessions));
        if (measured)
            emptyMs << empty.milliseconds;
    }

    out() << qSetRealNumberPrecision(2) << "empty GetSessions (no rows): median " << median(emptyMs) << " ms"
          << Qt::endl << qSetRealNumberPrecision(1);
    // The empty call's median goes into each report as the fixed cost of a call.
    report(everything, median(emptyMs));
    report(oneCar, median(emptyMs));

    // The statements are finalized before sqlite3_close, which returns SQLITE_BUSY while prepared
    // statements remain.
    everything.direct.reset();
    oneCar.direct.reset();
    sqlite3_close(db);
    stopChildProcess(service, 3000);
    return 0;
}

}

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("GetSessions benchmark"));
    parser.addHelpOption();
    // With the default of 1000, the store holds 10,000 sessions.
    parser.addOption({ QStringLiteral("sessions-per-car"), QStringLiteral("Finished sessions of each of the 10 cars (default 1000)."), QStringLiteral("n"), QStringLiteral("1000") });
    parser.addOption({ QStringLiteral("calls"), QStringLiteral("Measured rounds (default 9)."), QStringLiteral("n"), QStringLiteral("9") });
    parser.addOption({ QStringLiteral("warmup"), QStringLiteral("Rounds before the measured ones (default 2)."), QStringLiteral("n"), QStringLiteral("2") });
    parser.addOption({ QStringLiteral("dir"), QStringLiteral("Directory for the files (default: a temporary one)."), QStringLiteral("path") });
    parser.addOption({ QStringLiteral("debug"), QStringLiteral("Keep the plugin's debug output enabled.") });
    parser.process(app);

    // The ChargingSessions debug category is kept only with --debug.
    if (!parser.isSet(QStringLiteral("debug")))
        QLoggingCategory::setFilterRules(QStringLiteral("ChargingSessions.debug=false"));
    return run(parser);
}
