/*
 * Unit tests for JsonHandler: packing Q_GADGET values to variants and back, the schema it
 * registers, and method dispatch. Reading, Readings and Sample are gadgets that cover each
 * property kind, and SampleHandler registers them. fullSample fills the writable members so a
 * pack-then-unpack round trip can be compared field by field. EchoHandler covers method metadata,
 * synchronous replies, and async replies that time out.
 */
#include "jsonhandler.h"
#include "typeutils.h"

#include <QSignalSpy>
#include <QTest>

namespace {

// Smallest gadget: two MEMBER properties that pack as a map. operator== lets the tests compare
// restored list items.
class Reading
{
    Q_GADGET
    Q_PROPERTY(QString label MEMBER label)
    Q_PROPERTY(double value MEMBER value)
public:
    QString label;
    double value = 0;
    bool operator==(const Reading &other) const { return label == other.label && value == other.value; }
};

// A list gadget; its schema is a one-item list that refers to Reading (see registeredSchema).
// count, get and put expose its items as QVariants through the meta-object.
class Readings : public QList<Reading>
{
    Q_GADGET
    Q_PROPERTY(int count READ count)
public:
    Q_INVOKABLE QVariant get(int index) const { return QVariant::fromValue(at(index)); }
    // If the variant holds no Reading, value<Reading>() yields a default-constructed one, and that
    // default is appended.
    Q_INVOKABLE void put(const QVariant &variant) { append(variant.value<Reading>()); }
};

// Covers each wire form. sampleId is the USER property, which the schema marks optional as
// "o:sampleId". created has only a READ accessor, so it is packed but unpack never writes it.
class Sample
{
    Q_GADGET
    Q_PROPERTY(QUuid sampleId MEMBER sampleId USER true)
    Q_PROPERTY(Mode mode MEMBER mode)
    Q_PROPERTY(QDate day MEMBER day)
    Q_PROPERTY(QTime at MEMBER at)
    Q_PROPERTY(QDateTime stamp MEMBER stamp)
    Q_PROPERTY(QList<QUuid> thingIds MEMBER thingIds)
    Q_PROPERTY(QStringList tags MEMBER tags)
    Q_PROPERTY(uint count MEMBER count)
    Q_PROPERTY(qint64 total MEMBER total)
    Q_PROPERTY(Readings readings MEMBER readings)
    Q_PROPERTY(QDateTime created READ created)
public:
    enum Mode { ModeOff, ModeEco, ModeFast };
    Q_ENUM(Mode)

    QDateTime created() const { return m_created; }

    QUuid sampleId;
    Mode mode = ModeOff;
    QDate day;
    QTime at;
    QDateTime stamp;
    QList<QUuid> thingIds;
    QStringList tags;
    uint count = 0;
    qint64 total = 0;
    Readings readings;
    // Backs the read-only created property; it stays invalid after unpack even when the input
    // holds a value.
    QDateTime m_created;
};

class SampleHandler : public JsonHandler
{
    Q_OBJECT
public:
    // Registers the enum and the Reading/Readings pair as well as Sample, whose schema refers to
    // them as $ref:Mode and $ref:Readings.
    SampleHandler()
    {
        registerEnum<Sample::Mode>();
        registerObject<Reading, Readings>();
        registerObject<Sample>();
    }
    QString name() const override { return QStringLiteral("Samples"); }
};

// Sets every writable member except total to a value other than its default. The UUIDs are random,
// so tests compare against this instance, not against fixed strings.
Sample fullSample()
{
    Sample sample;
    sample.sampleId = QUuid::createUuid();
    sample.mode = Sample::ModeEco;
    sample.day = QDate(2026, 1, 31);
    sample.at = QTime(8, 30);
    sample.stamp = QDateTime::fromSecsSinceEpoch(1767225600);
    sample.thingIds = { QUuid::createUuid(), QUuid::createUuid() };
    sample.tags = { QStringLiteral("a"), QStringLiteral("b") };
    sample.count = 7;
    sample.readings.append(Reading { QStringLiteral("first"), 1.5 });
    sample.readings.append(Reading { QStringLiteral("second"), 2.25 });
    return sample;
}

}

class TestJsonHandler : public QObject
{
    Q_OBJECT
private slots:
    void packThenUnpackKeepsEveryValue();
    void packUsesWireForms();
    void unsetValuesPackAsEmpty();
    void unpackIgnoresServerOwnedAndUnknownKeys();
    void unpackListType();
    void registeredSchema();
    void methodsAndReplies();
};

void TestJsonHandler::packThenUnpackKeepsEveryValue()
{
    SampleHandler handler;
    const Sample original = fullSample();
    // pack gives a QVariant, which is a map for Sample, and unpack<Sample> rebuilds the gadget
    // from it.
    const Sample restored = handler.unpack<Sample>(handler.pack(original));

    QCOMPARE(restored.sampleId, original.sampleId);
    QCOMPARE(restored.mode, original.mode);
    QCOMPARE(restored.day, original.day);
    QCOMPARE(restored.at, original.at);
    QCOMPARE(restored.stamp, original.stamp);
    QCOMPARE(restored.thingIds, original.thingIds);
    QCOMPARE(restored.tags, original.tags);
    QCOMPARE(restored.count, original.count);
    QCOMPARE(restored.readings.count(), 2);
    QVERIFY(restored.readings.at(0) == original.readings.at(0));
    QVERIFY(restored.readings.at(1) == original.readings.at(1));
}

void TestJsonHandler::packUsesWireForms()
{
    SampleHandler handler;
    const Sample sample = fullSample();
    const QVariantMap packed = handler.pack(sample).toMap();

    // On the wire, UUIDs have no braces, enums are key names, dates are ISO text, times are
    // hours:minutes, and date-times are seconds since the epoch.
    QCOMPARE(packed.value("sampleId").toString(), sample.sampleId.toString(QUuid::WithoutBraces));
    QCOMPARE(packed.value("mode").toString(), QStringLiteral("ModeEco"));
    QCOMPARE(packed.value("day").toString(), QStringLiteral("2026-01-31"));
    QCOMPARE(packed.value("at").toString(), QStringLiteral("08:30"));
    QCOMPARE(packed.value("stamp").toLongLong(), 1767225600);
    // List items are converted one by one, so each UUID in thingIds becomes a plain string, not a
    // QUuid variant.
    QCOMPARE(packed.value("thingIds").toList().value(1).typeId(), QMetaType::QString);
    QCOMPARE(packed.value("thingIds").toList().value(1).toString(), sample.thingIds.at(1).toString(QUuid::WithoutBraces));
    const QVariantList readings = packed.value("readings").toList();
    QCOMPARE(readings.count(), 2);
    QCOMPARE(readings.at(1).toMap().value("label").toString(), QStringLiteral("second"));
}

void TestJsonHandler::unsetValuesPackAsEmpty()
{
    SampleHandler handler;
    // A default Sample still packs every property. The invalid created and stamp become 0, mode
    // becomes its first key, and readings becomes an empty list. Unpacking those zeros gives
    // invalid values back, not the epoch.
    const QVariantMap packed = handler.pack(Sample()).toMap();

    QVERIFY(packed.contains("created"));
    QCOMPARE(packed.value("created").toLongLong(), 0);
    QCOMPARE(packed.value("stamp").toUInt(), 0u);
    QCOMPARE(packed.value("mode").toString(), QStringLiteral("ModeOff"));
    QCOMPARE(packed.value("readings").toList().count(), 0);

    const Sample restored = handler.unpack<Sample>(packed);
    QVERIFY(!restored.stamp.isValid());
    QVERIFY(!restored.day.isValid());
    QVERIFY(!restored.at.isValid());
}

void TestJsonHandler::unpackIgnoresServerOwnedAndUnknownKeys()
{
    SampleHandler handler;
    QVariantMap packed = handler.pack(fullSample()).toMap();
    // The read-only created, an unknown key and an unknown enum key are all dropped without error,
    // and a removed count keeps its default. The other fields still unpack, as day shows.
    packed.insert("created", 1234567890);
    packed.insert("noSuchMember", 1);
    packed.insert("mode", "NoSuchMode");
    packed.remove("count");

    const Sample restored = handler.unpack<Sample>(packed);
    QVERIFY(!restored.created().isValid());
    QCOMPARE(restored.mode, Sample::ModeOff);
    QCOMPARE(restored.count, 0u);
    QCOMPARE(restored.day, QDate(2026, 1, 31));
}

void TestJsonHandler::unpackListType()
{
    SampleHandler handler;
    // The second item has no value, so it unpacks as the gadget default 0 and packs back as 0.0.
    // The integer 3 packs back as the double 3.0.
    const QVariantList packed = {
        QVariantMap { { "label", "x" }, { "value", 3 } },
        QVariantMap { { "label", "y" } },
    };
    const Readings readings = handler.unpack<Readings>(packed);
    QCOMPARE(readings.count(), 2);
    QCOMPARE(readings.at(0).value, 3.0);
    QCOMPARE(readings.at(1).label, QStringLiteral("y"));
    QCOMPARE(handler.pack(readings).toList(), QVariantList({
        QVariantMap { { "label", "x" }, { "value", 3.0 } },
        QVariantMap { { "label", "y" }, { "value", 0.0 } },
    }));
}

void TestJsonHandler::registeredSchema()
{
    SampleHandler handler;
    // Enums list their keys in declaration order. List types are a one-item list that names the
    // item type. Optional members carry the "o:" prefix, and the read-only created appears only
    // under "o:created".
    QCOMPARE(handler.enums().value("Mode").toStringList(), QStringList({ "ModeOff", "ModeEco", "ModeFast" }));
    QCOMPARE(handler.objects().value("Readings").toList(), QVariantList { "$ref:Reading" });

    const QVariantMap sample = handler.objects().value("Sample").toMap();
    QCOMPARE(sample.value("o:sampleId").toString(), QStringLiteral("Uuid"));
    QCOMPARE(sample.value("mode").toString(), QStringLiteral("$ref:Mode"));
    QCOMPARE(sample.value("day").toString(), QStringLiteral("Date"));
    QCOMPARE(sample.value("at").toString(), QStringLiteral("Time"));
    QCOMPARE(sample.value("thingIds").toList(), QVariantList { "Uuid" });
    QCOMPARE(sample.value("tags").toList(), QVariantList { "String" });
    QCOMPARE(sample.value("readings").toString(), QStringLiteral("$ref:Readings"));
    QCOMPARE(sample.value("o:created").toString(), QStringLiteral("DateTime"));
    QCOMPARE(sample.value("count").toString(), QStringLiteral("Uint"));
    QCOMPARE(sample.value("total").toString(), QStringLiteral("Int64"));
    QVERIFY(!sample.contains("created"));

    // Pins the numeric value of the Uuid basic type and the string forms used for basic types and
    // $ref names.
    QCOMPARE(int(JsonHandler::Uuid), 30);
    QCOMPARE(JsonHandler::basicTypeToString(JsonHandler::Uuid), QStringLiteral("Uuid"));
    QCOMPARE(JsonHandler::enumRef<Sample::Mode>(), QStringLiteral("$ref:Mode"));
    QCOMPARE(JsonHandler::objectRef<Sample>(), QStringLiteral("$ref:Sample"));
}

namespace {

// Only Echo is registered. Later is a bare invokable, yet the test shows callMethod still reaches
// it by name.
class EchoHandler : public JsonHandler
{
    Q_OBJECT
public:
    EchoHandler()
    {
        registerMethod("Echo", "Echoes.", { { "text", basicTypeToString(String) } }, { { "text", basicTypeToString(String) } },
                       Types::PermissionScopeAdmin, "Use Say.");
        registerNotification("Said", "Something was said.", { { "text", basicTypeToString(String) } });
    }
    QString name() const override { return QStringLiteral("Echo"); }
    Q_INVOKABLE JsonReply *Echo(const QVariantMap &params) { return createReply(params); }
    Q_INVOKABLE JsonReply *Later(const QVariantMap &) { return createAsyncReply("Later"); }
};

}

void TestJsonHandler::methodsAndReplies()
{
    EchoHandler handler;
    const QVariantMap echo = handler.methods().value("Echo").toMap();
    QCOMPARE(echo.value("permissionScope").toString(), QStringLiteral("PermissionScopeAdmin"));
    QCOMPARE(echo.value("deprecated").toString(), QStringLiteral("Use Say."));
    QVERIFY(handler.notifications().contains("Said"));

    // callMethod returns a reply parented to the handler, or null when no method has that name.
    JsonReply *reply = handler.callMethod("Echo", { { "text", "hi" } });
    QVERIFY(reply);
    QCOMPARE(reply->type(), JsonReply::TypeSync);
    QCOMPARE(reply->data().value("text").toString(), QStringLiteral("hi"));
    QCOMPARE(reply->parent(), &handler);
    QVERIFY(!handler.callMethod("NoSuchMethod", {}));

    JsonReply *later = handler.callMethod("Later", {});
    QVERIFY(later);
    QCOMPARE(later->type(), JsonReply::TypeAsync);
    // startWait(10) arms a 10 ms timeout and the spy waits up to 2 s for timedOut. Emitting
    // finished afterwards still marks the reply finished.
    QSignalSpy timedOut(later, &JsonReply::timedOut);
    later->startWait(10);
    QVERIFY(timedOut.wait(2000));
    QVERIFY(later->hasTimedOut());
    emit later->finished();
    QVERIFY(later->isFinished());
}

QTEST_GUILESS_MAIN(TestJsonHandler)
#include "testjsonhandler.moc"
