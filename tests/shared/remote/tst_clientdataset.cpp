/*
 * Tests TClientDataSet against TMemoryAppServer, an in-memory server seeded by MakeServer with 250
 * owner rows and their nested phone rows. Most tests build a TFixture, which opens the dataset
 * over that server, then drive editing, undo, apply and reconcile, and check the results on both
 * the client and the server rows. The packet tests run TPacketWriter output through Qt's CBOR
 * parser or through LoadFromPacket. nestedApplyOverTheProtocol puts the same server behind
 * TLocalAppServer and a provider registry through TMemoryProvider, so data passes through the
 * protocol codecs. Expected counts come from the seed formulas in MakeServer.
 */
#include "ClientDataSet.h"
#include "DataPacket.h"
#include "MemoryAppServer.h"
#include "RemoteServer.h"

#include <QCborArray>
#include <QSignalSpy>
#include <QTest>

#include <limits>

namespace {

// Keys kBigKey + i run from 9007199254740993 to 9007199254741242, so Locate, filters and the
// server's Find on PEOPLE_ID only match the right row if they compare as 64-bit integers.
constexpr qint64 kBigKey = (qint64(1) << 53) + 1; // not exact as a double

// Field order matters: MakeServer fills Values by position (0 PEOPLE_ID, 1 NAME, 2 MAIN, 3
// DELETED, 4 BIRTHDAY, 5 PHOTO, 6 PHONES), and the tests index Values[1], Values[2], Values[4] and
// Nested[6] by these positions.
TFieldDefs OwnerFields()
{
    TFieldDef phoneId{"PHONE_ID", ftLargeint};
    phoneId.InKey = true;
    // PHONES is a nested dataset field whose Children describe each phone row: a key PHONE_ID at
    // position 0 and PHONE at position 1.
    TFieldDef phones{"PHONES", ftDataSet};
    phones.Children = {phoneId, TFieldDef{"PHONE", ftString, 20}};
    TFieldDef id{"PEOPLE_ID", ftLargeint};
    id.InKey = true;
    TFieldDef name{"NAME", ftString, 60};
    // Required makes Post refuse a row with no NAME, which postChecksAndEvents relies on.
    name.Required = true;
    return {id, name, TFieldDef{"MAIN", ftInteger}, TFieldDef{"DELETED", ftSmallint}, TFieldDef{"BIRTHDAY", ftDate},
            TFieldDef{"PHOTO", ftBlob}, phones};
}

// 250 owners; owner i has i % 3 phones.
TMemoryAppServer *MakeServer()
{
    auto *s = new TMemoryAppServer;
    TMemTable t;
    t.Fields = OwnerFields();
    // The single input parameter GroupType lets paramsAreFetchedAndSent fetch, set and send it
    // back through LastParams.
    t.Params = {TParam{"GroupType", ftInteger, ptInput, QVariant()}};
    for (int i = 0; i < 250; ++i) {
        TMemRow r;
        // Worked row for i = 7: PEOPLE_ID kBigKey+7, NAME "Owner 007" (zero-padded to three digits
        // so names sort by number), MAIN 1, DELETED 0, BIRTHDAY 1980-01-08. So MAIN is 1 on the
        // 125 odd rows, and DELETED is 1 on the 50 rows where i is a multiple of 5.
        r.Values = {kBigKey + i, QStringLiteral("Owner %1").arg(i, 3, 10, QLatin1Char('0')), i % 2, i % 5 == 0 ? 1 : 0,
                    QDate(1980, 1, 1).addDays(i), QByteArray("\x00\xff", 2), QVariant()};
        // Nested holds one slot per field, so index 6 lines up with the PHONES field; only that
        // slot gets rows.
        r.Nested.resize(7);
        for (int p = 0; p < i % 3; ++p)
            r.Nested[6].push_back(TMemRow{{qint64(i) * 10 + p, QStringLiteral("+7%1").arg(i * 10 + p)}, {}});
        t.Rows.push_back(r);
    }
    s->Tables.insert("PeopleEditDSP", t);
    return s;
}

// Bundles a seeded server with a dataset opened on the PeopleEditDSP provider; the default packet
// size of -1 is passed unchanged to SetPacketRecords.
struct TFixture
{
    // server is declared before ds, so it is destroyed after ds and outlives the dataset that
    // holds its raw pointer.
    std::unique_ptr<TMemoryAppServer> server{MakeServer()};
    TClientDataSet ds;
    TFixture(int packet = -1)
    {
        ds.SetRemoteServer(server.get());
        ds.SetProviderName("PeopleEditDSP");
        ds.SetPacketRecords(packet);
        // Open needs the server, provider name and packet size set first, so the order of these
        // calls is fixed.
        ds.Open();
    }
};

// Walks the whole cursor in the current index and filter order, collecting NAME; it leaves the
// cursor at Eof, so callers reposition before reading fields.
QStringList Names(TClientDataSet &ds)
{
    QStringList out;
    for (ds.First(); !ds.Eof(); ds.Next())
        out << ds.FieldByName("NAME")->AsString();
    return out;
}

// The memory server behind the real protocol codecs.
class TMemoryProvider : public IProvider
{
public:
    // Adapts TMemoryAppServer to the IProvider interface that TProviderRegistry serves; the
    // session argument is ignored throughout.
    explicit TMemoryProvider(TMemoryAppServer &server, const QString &name) : m_server(server), m_name(name) {}
    TParamList GetParams(TSession &) override { return m_server.GetParams(m_name); }
    // The records request is passed through as received, while GetParams and ApplyUpdates pass the
    // provider's own name.
    TRecordsReply GetRecords(TSession &, const TRecordsRequest &r) override { return m_server.GetRecords(r); }
    TApplyReply ApplyUpdates(TSession &, const QList<TDeltaRow> &delta, int maxErrors) override
    {
        return m_server.ApplyUpdates(m_name, delta, maxErrors);
    }

private:
    // Held by reference, so the server passed in must outlive the provider.
    TMemoryAppServer &m_server;
    QString m_name;
};

} // namespace

class TstClientDataSet : public QObject
{
    Q_OBJECT
private slots:
    void packetsAndBigKeys()
    {
        // With packets of 100 over 250 rows, Open fetches rows 0-99, the next two fetches return
        // 100 and 50, and the fourth returns 0. GetRecordsCalls stays 3, so no request is made
        // once AllFetched is true.
        TFixture f(100);
        QCOMPARE(f.ds.RecordCount(), 100);
        QVERIFY(!f.ds.AllFetched());
        QCOMPARE(f.ds.FetchNextPacket(), 100);
        QCOMPARE(f.ds.FetchNextPacket(), 50);
        QVERIFY(f.ds.AllFetched());
        QCOMPARE(f.ds.FetchNextPacket(), 0);
        QCOMPARE(f.server->GetRecordsCalls, 3);
        f.ds.Last();
        // Last reads row i = 249 after all packets are in, checking that 64-bit, date and binary
        // values survive the transfer.
        QCOMPARE(f.ds.FieldByName("PEOPLE_ID")->AsLargeInt(), kBigKey + 249);
        QCOMPARE(f.ds.FieldByName("BIRTHDAY")->AsDate(), QDate(1980, 1, 1).addDays(249));
        QCOMPARE(f.ds.FieldByName("PHOTO")->AsBytes(), QByteArray("\x00\xff", 2));
        QVERIFY(f.ds.Locate("PEOPLE_ID", kBigKey + 1));
        QCOMPARE(f.ds.RecNo(), 2); // 2^53+2 is a double neighbour of 2^53+1: exactness matters
    }

    // The packet writer's bytes read back as the values written, at every
    // boundary of the CBOR length encodings.
    void packetWriterRoundTrip_data()
    {
        // Each row supplies a value, the field type to write it as, and the CBOR value it must
        // decode to.
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<int>("type");
        QTest::addColumn<QCborValue>("expected");
        // The pairs 23/24, 255/256, 65535/65536 and 4294967295/4294967296 sit on CBOR's thresholds
        // between an immediate argument and 1-, 2-, 4- and 8-byte arguments. CBOR stores a
        // negative n as -1-n, so -24/-25, -256/-257 and -65537 hit the same thresholds from the
        // negative side, and the qint64 limits test the 8-byte extremes.
        const qint64 ints[] = {0, 23, 24, 255, 256, 65535, 65536, 4294967295LL, 4294967296LL,
                               std::numeric_limits<qint64>::max(), -1, -24, -25, -256, -257, -65537,
                               std::numeric_limits<qint64>::min()};
        for (qint64 v : ints)
            QTest::addRow("int %lld", static_cast<long long>(v)) << QVariant(v) << int(ftLargeint) << QCborValue(v);
        QTest::newRow("double") << QVariant(-2.5e300) << int(ftFloat) << QCborValue(-2.5e300);
        QTest::newRow("true") << QVariant(true) << int(ftBoolean) << QCborValue(true);
        QTest::newRow("false") << QVariant(false) << int(ftBoolean) << QCborValue(false);
        QTest::newRow("null") << QVariant() << int(ftString) << QCborValue(nullptr);
        QTest::newRow("empty text") << QVariant(QString("")) << int(ftString) << QCborValue(QString(""));
        const QString long300 = QString(300, QChar(0x0416)); // 600 bytes of UTF-8
        QTest::newRow("long text") << QVariant(long300) << int(ftWideString) << QCborValue(long300);
        // TUtf8Text carries raw UTF-8 bytes; the writer must emit them as a CBOR text equal to the
        // decoded QString.
        QTest::newRow("packet text") << QVariant::fromValue(TUtf8Text{QByteArray("Щука")}) << int(ftString)
                                     << QCborValue(QString("Щука"));
        QTest::newRow("bytes") << QVariant(QByteArray("\x00\xff\x10", 3)) << int(ftBlob)
                               << QCborValue(QByteArray("\x00\xff\x10", 3));
    }

    void packetWriterRoundTrip()
    {
        QFETCH(QVariant, value);
        QFETCH(int, type);
        QFETCH(QCborValue, expected);
        TPacketWriter w;
        w.BeginRows();
        w.BeginRow();
        w.Value(value, TFieldType(type));
        // A second value after the tested one shows that the first value's encoding has the right
        // length and does not swallow or shift the next item.
        w.Value(QVariant(QDate(2024, 2, 29)), ftDate);
        w.EndRow();
        w.EndRows();
        QCborParserError error;
        const QCborValue read = QCborValue::fromCbor(w.Bytes(), &error);
        QCOMPARE(error.error, QCborError::NoError);
        // An offset equal to the byte count means the parser consumed exactly the whole buffer,
        // with no trailing bytes.
        QCOMPARE(error.offset, qsizetype(w.Bytes().size()));
        // The writer's output is an array of rows, each an array of values, so row 0 holds the two
        // values written.
        const QCborArray row = read.toArray().at(0).toArray();
        QCOMPARE(row.size(), 2);
        QCOMPARE(row.at(0), expected);
        // Dates are compared with EncodeValue's output instead of a hand-written CBOR value, so
        // this checks agreement between the writer and EncodeValue.
        QCOMPARE(row.at(1), EncodeValue(QDate(2024, 2, 29), ftDate));
    }

    // Texts of a packet are kept as views into it; callers always see QString.
    void packetTextsLeaveAsStrings()
    {
        TClientDataSet d;
        const TFieldDefs defs = {TFieldDef{"ID", ftInteger}, TFieldDef{"NAME", ftString, 40}};
        TPacketWriter w;
        w.BeginRows();
        for (const char *name : {"Яков", "юлия", "Анна"}) {
            w.BeginRow();
            w.Value(int(qstrlen(name)), ftInteger);
            w.Value(QString::fromUtf8(name), ftString);
            w.EndRow();
        }
        w.EndRows();
        d.LoadFromPacket(defs, QByteArray(w.Bytes())); // the caller's bytes may go away
        d.First();
        // Even though texts are kept as views into the packet, Value() must hand back a QString
        // type id.
        QCOMPARE(d.FieldByName("NAME")->Value().typeId(), int(QMetaType::QString));
        QCOMPARE(d.FieldByName("NAME")->AsString(), QString::fromUtf8("Яков"));
        d.AddIndex("ByName", "NAME", ixCaseInsensitive);
        d.SetIndexName("ByName");
        // A case-insensitive index puts "юлия" before "Яков". Plain code-point order would put the
        // capital Я (U+042F) first, ahead of the small ю (U+044E).
        QCOMPARE(Names(d), QStringList({QString::fromUtf8("Анна"), QString::fromUtf8("юлия"), QString::fromUtf8("Яков")}));
        // Partial case-insensitive Locate matches the prefix "ЮЛ" against "юлия".
        QVERIFY(d.Locate("NAME", QString::fromUtf8("ЮЛ"), loCaseInsensitive | loPartialKey));
        d.SetFilter(QString::fromUtf8("NAME = 'Анна'"));
        d.SetFiltered(true);
        QCOMPARE(d.RecordCount(), 1);
        d.Edit();
        // Setting the stored text again leaves the row unchanged, so Post logs nothing and
        // ChangeCount stays 0.
        d.FieldByName("NAME")->SetValue(QString::fromUtf8("Анна")); // same text: no change
        d.Post();
        QCOMPARE(d.ChangeCount(), 0);
        TClientDataSet copy;
        // The copy gets all three rows even though the source's filter shows only one.
        copy.CopyDataFrom(d); // all the data, whatever the source's filter
        QCOMPARE(copy.RecordCount(), 3);
        QVERIFY(copy.Locate("NAME", QString::fromUtf8("Анна")));
    }

    void cursorAndBookmarks()
    {
        TFixture f;
        f.ds.First();
        QVERIFY(f.ds.Bof() && !f.ds.Eof());
        // Prior at the first record leaves the cursor there with Bof still set, instead of moving
        // before it.
        f.ds.Prior();
        QVERIFY(f.ds.Bof());
        QCOMPARE(f.ds.RecNo(), 1);
        f.ds.SetRecNo(10);
        const TBookmark b = f.ds.Bookmark();
        f.ds.Last();
        QVERIFY(f.ds.Eof());
        // Next past the last record sets Eof but keeps RecNo at 250.
        f.ds.Next();
        QCOMPARE(f.ds.RecNo(), 250);
        QVERIFY(f.ds.GotoBookmark(b));
        QCOMPARE(f.ds.RecNo(), 10);
        // MoveBy counts relative to the current record: from 10, -3 lands on 7.
        QVERIFY(f.ds.MoveBy(-3));
        QCOMPARE(f.ds.RecNo(), 7);
    }

    void changeLogAndUndo()
    {
        TFixture f;
        // The spy counts StateChanged emissions; each Edit/Append and Post pair changes state, so
        // at least four are expected after the first block.
        QSignalSpy state(&f.ds, &TClientDataSet::StateChanged);
        f.ds.First();
        f.ds.Edit();
        f.ds.FieldByName("NAME")->SetValue("Changed");
        f.ds.Post();
        // Edit then Post of an existing row marks it usModified and keeps the pre-edit value
        // readable through OldValue.
        QCOMPARE(f.ds.UpdateStatus(), usModified);
        QCOMPARE(f.ds.FieldByName("NAME")->OldValue().toString(), QString("Owner 000"));
        f.ds.Append();
        f.ds.FieldByName("PEOPLE_ID")->SetValue(1);
        f.ds.FieldByName("NAME")->SetValue("New");
        f.ds.Post();
        QCOMPARE(f.ds.UpdateStatus(), usInserted);
        f.ds.SetRecNo(5);
        f.ds.Delete();
        // 250 rows, plus one appended, minus the one deleted at RecNo 5, gives 250 again; three
        // changes are logged.
        QCOMPARE(f.ds.RecordCount(), 250);
        QCOMPARE(f.ds.ChangeCount(), 3);
        QVERIFY(state.count() >= 4);

        // UndoLastChange undoes only the latest log entry, the delete. The row Owner 004 comes
        // back at its old position 5, with the cursor on it.
        QVERIFY(f.ds.UndoLastChange(true)); // the delete
        QCOMPARE(f.ds.RecordCount(), 251);
        QCOMPARE(f.ds.FieldByName("NAME")->AsString(), QString("Owner 004"));
        QCOMPARE(f.ds.RecNo(), 5);
        QVERIFY(f.ds.Locate("NAME", "Changed"));
        // RevertRecord undoes only the current row's change. The appended row is still logged,
        // which is why ChangeCount drops from 2 to 1.
        f.ds.RevertRecord();
        QCOMPARE(f.ds.FieldByName("NAME")->AsString(), QString("Owner 000"));
        QCOMPARE(f.ds.UpdateStatus(), usUnmodified);
        QCOMPARE(f.ds.ChangeCount(), 1);
        // CancelUpdates drops every remaining change, including the appended row, which Locate can
        // then no longer find.
        f.ds.CancelUpdates();
        QCOMPARE(f.ds.ChangeCount(), 0);
        QCOMPARE(f.ds.RecordCount(), 250);
        QVERIFY(!f.ds.Locate("NAME", "New"));

        // Posting without a change logs nothing.
        f.ds.Edit();
        f.ds.FieldByName("NAME")->SetValue(f.ds.FieldByName("NAME")->AsString());
        f.ds.Post();
        QCOMPARE(f.ds.ChangeCount(), 0);
    }

    void postChecksAndEvents()
    {
        TFixture f;
        QStringList events;
        // OnNewRecord runs during Insert, before AfterInsert, and may set field values such as
        // MAIN.
        f.ds.OnNewRecord = [&](TClientDataSet &d) {
            events << "new";
            d.FieldByName("MAIN")->SetValue(7);
        };
        f.ds.AfterInsert = [&](TClientDataSet &) { events << "afterInsert"; };
        f.ds.BeforePost = [&](TClientDataSet &d) {
            events << "beforePost";
            // Throwing from BeforePost aborts Post and leaves the dataset in dsInsert.
            if (d.FieldByName("NAME")->AsString() == "bad")
                throw EDataSetError("refused");
        };
        f.ds.AfterPost = [&](TClientDataSet &) { events << "afterPost"; };
        // The default value is filled into DELETED when a new record starts.
        f.ds.FieldByName("DELETED")->SetDefaultValue(0);
        f.ds.Insert();
        QCOMPARE(f.ds.FieldByName("MAIN")->AsInteger(), 7);
        QCOMPARE(f.ds.FieldByName("DELETED")->AsInteger(), 0);
        f.ds.FieldByName("PEOPLE_ID")->SetValue(2);
        // The required-field failure still records "beforePost", so the NAME check runs after the
        // BeforePost handler; that is why the event list holds three beforePost entries for three
        // Post attempts.
        QVERIFY_THROWS_EXCEPTION(EDataSetError, f.ds.Post()); // NAME is required
        QCOMPARE(f.ds.State(), dsInsert);
        f.ds.FieldByName("NAME")->SetValue("bad");
        QVERIFY_THROWS_EXCEPTION(EDataSetError, f.ds.Post());
        QCOMPARE(f.ds.State(), dsInsert);
        f.ds.FieldByName("NAME")->SetValue("good");
        f.ds.Post();
        QCOMPARE(events, QStringList({"new", "afterInsert", "beforePost", "beforePost", "beforePost", "afterPost"}));
        // After Open the cursor is on the first record, and Insert places the new row before it,
        // so the posted row becomes RecNo 1.
        QCOMPARE(f.ds.RecNo(), 1); // inserted before the current record
        QVERIFY_THROWS_EXCEPTION(EDataSetError, f.ds.FieldByName("NAME")->SetValue("x")); // not editing
        f.ds.Edit();
        // Putting non-numeric text into the integer MAIN field throws during Edit.
        QVERIFY_THROWS_EXCEPTION(EDataSetError, f.ds.FieldByName("MAIN")->SetValue("abc"));
        f.ds.Cancel();
        f.ds.SetReadOnly(true);
        QVERIFY_THROWS_EXCEPTION(EDataSetError, f.ds.Edit());
        // FieldByName throws for an unknown field name instead of returning null.
        QVERIFY_THROWS_EXCEPTION(EDataSetError, f.ds.FieldByName("NOPE"));
    }

    void applyAndConflicts()
    {
        TFixture f;
        f.ds.First();
        f.ds.Edit();
        f.ds.FieldByName("NAME")->SetValue("Mine");
        f.ds.Post();
        f.ds.Next();
        f.ds.Edit();
        f.ds.FieldByName("MAIN")->SetValue(42);
        f.ds.Post();
        // Another user changed MAIN of the second row meanwhile: the conflict shows.
        f.server->Find("PeopleEditDSP", kBigKey + 1)->Values[2] = 99;
        QList<TReconcileError> seen;
        f.ds.OnReconcileError = [&](TClientDataSet &, const TReconcileError &e, QVariantMap &) {
            seen << e;
            return raSkip;
        };
        // With maxErrors 0, a single error fails the whole apply: the return value is the error
        // count, and the server's first row keeps its old name.
        QCOMPARE(f.ds.ApplyUpdates(0), 1);
        QCOMPARE(seen.size(), 1);
        QVERIFY(seen[0].Message.contains("changed by another user"));
        // CurrentValues carries the server's present row, so the handler sees 99.
        QCOMPARE(seen[0].CurrentValues.value("MAIN").toInteger(), 99);
        // Nothing was kept: the first row is unchanged on the server and both changes wait.
        QCOMPARE(f.server->Find("PeopleEditDSP", kBigKey)->Values[1].toString(), QString("Owner 000"));
        QCOMPARE(f.ds.ChangeCount(), 2);

        // Cancel the conflicting change; the rest goes through.
        f.ds.OnReconcileError = [&](TClientDataSet &, const TReconcileError &, QVariantMap &) { return raCancel; };
        // raCancel drops the conflicting change and reverts MAIN to its original 1, but this apply
        // still reports the error and writes nothing, so "Mine" stays in the log for the next
        // call.
        QCOMPARE(f.ds.ApplyUpdates(0), 1);
        QCOMPARE(f.ds.ChangeCount(), 1);
        QCOMPARE(f.ds.ApplyUpdates(0), 0);
        QCOMPARE(f.ds.ChangeCount(), 0);
        QCOMPARE(f.server->Find("PeopleEditDSP", kBigKey)->Values[1].toString(), QString("Mine"));
        QCOMPARE(f.server->Find("PeopleEditDSP", kBigKey + 1)->Values[2].toInt(), 99);
        QVERIFY(f.ds.Locate("PEOPLE_ID", kBigKey + 1));
        QCOMPARE(f.ds.FieldByName("MAIN")->AsInteger(), 1); // reverted locally
    }

    void reconcileActions_data()
    {
        QTest::addColumn<int>("action");
        // Columns hold the second apply's error count, then MAIN on the client and on the server
        // afterwards.
        QTest::addColumn<int>("errorsNext");  // errors of the second apply
        QTest::addColumn<int>("localMain");   // MAIN of the row afterwards
        QTest::addColumn<int>("serverMain");
        // Worked results on the row for i = 1 (original MAIN 1, local 42, server 99): skip keeps
        // 42 and fails again; cancel reverts to 1; refresh takes the server's 99; merge writes 42
        // to the server; correct takes 43 from the correction map, which still conflicts on the
        // next try.
        QTest::newRow("skip") << int(raSkip) << 1 << 42 << 99;
        QTest::newRow("cancel") << int(raCancel) << 0 << 1 << 99;
        QTest::newRow("refresh") << int(raRefresh) << 0 << 99 << 99;
        QTest::newRow("merge") << int(raMerge) << 0 << 42 << 42;
        QTest::newRow("correct") << int(raCorrect) << 1 << 43 << 99;
    }
    void reconcileActions()
    {
        QFETCH(int, action);
        QFETCH(int, errorsNext);
        QFETCH(int, localMain);
        QFETCH(int, serverMain);
        TFixture f;
        QVERIFY(f.ds.Locate("PEOPLE_ID", kBigKey + 1));
        f.ds.Edit();
        f.ds.FieldByName("MAIN")->SetValue(42);
        f.ds.Post();
        f.server->Find("PeopleEditDSP", kBigKey + 1)->Values[2] = 99;
        bool first = true;
        // The chosen action applies only on the first call and later calls return raSkip, so
        // errorsNext shows whether the change is still pending after the first reconcile.
        f.ds.OnReconcileError = [&](TClientDataSet &, const TReconcileError &, QVariantMap &corr) {
            // The correction map is filled on every call, but only raCorrect is expected to use it
            // (MAIN 43 locally).
            corr.insert("MAIN", 43);
            const auto a = first ? TReconcileAction(action) : raSkip;
            first = false;
            return a;
        };
        QCOMPARE(f.ds.ApplyUpdates(0), 1);
        QCOMPARE(f.ds.ApplyUpdates(0), errorsNext);
        QVERIFY(f.ds.Locate("PEOPLE_ID", kBigKey + 1));
        QCOMPARE(f.ds.FieldByName("MAIN")->AsInteger(), localMain);
        QCOMPARE(f.server->Find("PeopleEditDSP", kBigKey + 1)->Values[2].toInt(), serverMain);
    }

    void reconcileAbortStops()
    {
        TFixture f;
        for (int i = 0; i < 2; ++i) {
            f.ds.SetRecNo(i + 1);
            f.ds.Edit();
            f.ds.FieldByName("MAIN")->SetValue(50 + i);
            f.ds.Post();
            // Both server rows get MAIN 7 after the client's edits, so each change conflicts when
            // applied.
            f.server->Find("PeopleEditDSP", kBigKey + i)->Values[2] = 7;
        }
        int calls = 0;
        f.ds.OnReconcileError = [&](TClientDataSet &, const TReconcileError &, QVariantMap &) {
            ++calls;
            return raAbort;
        };
        // maxErrors -1 means no error limit. Both rows come back as errors, yet raAbort on the
        // first error stops reconciling, so the handler runs once and both changes stay logged.
        QCOMPARE(f.ds.ApplyUpdates(-1), 2);
        QCOMPARE(calls, 1);
        QCOMPARE(f.ds.ChangeCount(), 2);
    }

    void nestedEditsApplyInOnePacket()
    {
        TFixture f;
        TClientDataSet phones;
        // The detail dataset reads the PHONES field of the master's current row and follows the
        // master's cursor.
        phones.SetDataSetField(&f.ds, "PHONES");
        phones.Open();
        // RecNo 3 is owner i = 2, whose 2 % 3 = 2 phones have ids 20 and 21.
        f.ds.SetRecNo(3); // owner 2 has two phones
        QCOMPARE(phones.RecordCount(), 2);
        phones.First();
        phones.Edit();
        phones.FieldByName("PHONE")->SetValue("+700");
        phones.Post();
        phones.Last();
        phones.Delete();
        f.ds.SetRecNo(1); // owner 0 has none
        QCOMPARE(phones.RecordCount(), 0);
        phones.Append();
        phones.FieldByName("PHONE_ID")->SetValue(5000);
        phones.FieldByName("PHONE")->SetValue("+7555");
        phones.Post();
        // The master's ChangeCount includes the three nested changes, while the master row itself
        // stays usUnmodified.
        QCOMPARE(f.ds.ChangeCount(), 3);
        QCOMPARE(f.ds.UpdateStatus(), usUnmodified);
        // A new master takes its details with it.
        f.ds.Append();
        f.ds.FieldByName("PEOPLE_ID")->SetValue(77);
        f.ds.FieldByName("NAME")->SetValue("Newcomer");
        // Appending a detail while the master is being inserted posts the master first, which is
        // why its state is dsBrowse here.
        phones.Append(); // posts the master first
        QCOMPARE(f.ds.State(), dsBrowse);
        phones.FieldByName("PHONE_ID")->SetValue(6000);
        phones.FieldByName("PHONE")->SetValue("+7666");
        phones.Post();

        QCOMPARE(f.ds.ApplyUpdates(0), 0);
        // All master and nested changes go to the server in a single ApplyUpdates call.
        QCOMPARE(f.server->ApplyCalls, 1);
        QCOMPARE(f.ds.ChangeCount(), 0);
        const auto &owner2 = f.server->Find("PeopleEditDSP", kBigKey + 2)->Nested[6];
        // Owner 2 keeps one phone, the edited "+700"; the deleted one is gone.
        QCOMPARE(int(owner2.size()), 1);
        QCOMPARE(owner2[0].Values[1].toString(), QString("+700"));
        QCOMPARE(f.server->Find("PeopleEditDSP", kBigKey)->Nested[6].at(0).Values[1].toString(), QString("+7555"));
        QCOMPARE(f.server->Find("PeopleEditDSP", 77)->Nested[6].at(0).Values[1].toString(), QString("+7666"));
        // Master rows that only carry nested changes go as unmodified wrappers with their key.
        int wrappers = 0;
        // LastDelta is the delta list of that call. Owner 2 and owner 0 only carry nested changes,
        // so each travels as an unmodified row with its key and one nested list; the inserted
        // owner 77 is not one of them.
        for (const TDeltaRow &d : f.server->LastDelta)
            if (d.Status == usUnmodified) {
                ++wrappers;
                QVERIFY(d.OldValues.contains(QStringLiteral("PEOPLE_ID")));
                QCOMPARE(d.Nested.size(), 1);
            }
        QCOMPARE(wrappers, 2);
    }

    // The same nested apply through the protocol's encoders and decoders.
    void nestedApplyOverTheProtocol()
    {
        std::unique_ptr<TMemoryAppServer> memory(MakeServer());
        TProviderRegistry registry;
        // The provider wraps the same kind of seeded server, so results can be read straight from
        // memory after going through the protocol.
        registry.RegisterProvider("PeopleEditDSP", std::make_shared<TMemoryProvider>(*memory, "PeopleEditDSP"));
        TLocalAppServer local(registry);
        TClientDataSet ds;
        ds.SetRemoteServer(&local);
        ds.SetProviderName("PeopleEditDSP");
        ds.SetPacketRecords(100);
        ds.Open();
        QCOMPARE(ds.RecordCount(), 100);
        TClientDataSet phones;
        phones.SetDataSetField(&ds, "PHONES");
        phones.Open();
        // RecNo 2 is owner i = 1, whose PEOPLE_ID is kBigKey + 1; the new phone's id kBigKey must
        // also cross the protocol as an exact 64-bit value.
        ds.SetRecNo(2);
        phones.Append();
        phones.FieldByName("PHONE_ID")->SetValue(kBigKey);
        phones.FieldByName("PHONE")->SetValue(QString::fromUtf8("+7 доб. 5"));
        phones.Post();
        ds.Edit();
        ds.FieldByName("BIRTHDAY")->SetValue(QDate(2001, 2, 3));
        ds.Post();
        QCOMPARE(ds.ApplyUpdates(0), 0);
        const TMemRow *owner = memory->Find("PeopleEditDSP", kBigKey + 1);
        QCOMPARE(owner->Values[4].toDate(), QDate(2001, 2, 3));
        QCOMPARE(owner->Nested[6].back().Values[0].toLongLong(), kBigKey);
        QCOMPARE(owner->Nested[6].back().Values[1].toString(), QString::fromUtf8("+7 доб. 5"));
        // After the apply, paging continues where it stopped: the second packet of 100 still
        // arrives.
        QCOMPARE(ds.FetchNextPacket(), 100);
    }

    void nestedUndoAndRevert()
    {
        TFixture f;
        TClientDataSet phones;
        phones.SetDataSetField(&f.ds, "PHONES");
        phones.Open();
        // RecNo 2 is owner 1, whose one phone is "+710", the value the revert must restore.
        f.ds.SetRecNo(2);
        phones.First();
        phones.Edit();
        phones.FieldByName("PHONE")->SetValue("x");
        phones.Post();
        f.ds.Edit();
        f.ds.FieldByName("NAME")->SetValue("y");
        f.ds.Post();
        // The master counts two changes: its own edit and the nested phone edit.
        QCOMPARE(f.ds.ChangeCount(), 2);
        QCOMPARE(phones.ChangeCount(), 1);
        f.ds.RevertRecord(); // the owner and what is nested in it
        QCOMPARE(f.ds.ChangeCount(), 0);
        phones.First();
        QCOMPARE(phones.FieldByName("PHONE")->AsString(), QString("+710"));
    }

    void clonesKeepTheirOwnCursorFilterAndIndex()
    {
        TFixture f;
        TClientDataSet clone;
        // The clone shares the source's data and change log but keeps its own cursor, filter and
        // index; true resets those settings instead of copying them.
        clone.CloneCursor(&f.ds, true);
        clone.SetFilter("DELETED = 0");
        clone.SetFiltered(true);
        clone.SetIndexFieldNames("MAIN;NAME");
        // DELETED = 0 keeps the 200 rows where i is not a multiple of 5; the source's own view
        // stays at 250.
        QCOMPARE(clone.RecordCount(), 200);
        QCOMPARE(f.ds.RecordCount(), 250);
        clone.First();
        QCOMPARE(clone.FieldByName("NAME")->AsString(), QString("Owner 002")); // MAIN 0, not deleted
        f.ds.SetRecNo(100);
        // Moving the source does not move the clone's cursor.
        QCOMPARE(clone.RecNo(), 1);
        // An edit through the clone is the same data, in the same change log.
        clone.Edit();
        clone.FieldByName("DELETED")->SetValue(1);
        clone.Post();
        // Setting DELETED to 1 drops the row from the clone's filter; the source's log holds the
        // change, and CancelUpdates on the source restores the clone's 200.
        QCOMPARE(clone.RecordCount(), 199);
        QCOMPARE(f.ds.ChangeCount(), 1);
        QVERIFY(f.ds.Locate("NAME", "Owner 002"));
        QCOMPARE(f.ds.FieldByName("DELETED")->AsInteger(), 1);
        f.ds.CancelUpdates();
        QCOMPARE(clone.RecordCount(), 200);
        // Without reset the clone starts with the source's settings.
        TClientDataSet second;
        second.CloneCursor(&clone, false);
        QCOMPARE(second.RecordCount(), 200);
        QCOMPARE(second.Filter(), QString("DELETED = 0"));
    }

    void filters_data()
    {
        QTest::addColumn<QString>("filter");
        QTest::addColumn<int>("count");
        // Worked counts from MakeServer's formulas: 50 rows have DELETED 1, so 200 do not.
        QTest::newRow("equal") << "DELETED = 0" << 200;
        // Odd i with i % 5 == 0 means i % 10 == 5, which gives 25 rows; Owner 001 is odd and not
        // deleted, making 26.
        QTest::newRow("and/or") << "MAIN = 1 AND (DELETED = 1 OR NAME = 'Owner 001')" << 26;
        QTest::newRow("not") << "NOT (MAIN = 1)" << 125;
        // MAIN > DELETED needs MAIN 1 and DELETED 0: 125 odd rows minus the 25 that are deleted
        // gives 100.
        QTest::newRow("compare fields") << "MAIN > DELETED" << 100;
        // A trailing * matches a prefix: Owner 010 through Owner 019.
        QTest::newRow("partial") << "NAME = 'Owner 01*'" << 10;
        // % matches any run and _ one character, so the tens digit is 9: 090-099 and 190-199.
        QTest::newRow("like") << "NAME LIKE '%9_'" << 20;
        QTest::newRow("is null") << "BIRTHDAY IS NULL" << 0;
        QTest::newRow("is not null") << "BIRTHDAY IS NOT NULL" << 250;
        // A date given as text compares as a date: i = 0..9 fall before 1980-01-11.
        QTest::newRow("date text") << "BIRTHDAY < '1980-01-11'" << 10;
        // 9007199254741000 - 9007199254740993 = 7, so rows i = 7..249 qualify, 243 in all.
        QTest::newRow("big key") << "PEOPLE_ID >= 9007199254741000" << 243;
        QTest::newRow("bracketed") << "[MAIN] <> 0" << 125;
    }
    void filters()
    {
        QFETCH(QString, filter);
        QFETCH(int, count);
        TFixture f;
        f.ds.SetFilter(filter);
        f.ds.SetFiltered(true);
        QCOMPARE(f.ds.RecordCount(), count);
    }
    void badFilters()
    {
        TFixture f;
        // Each of these expressions fails to parse or names an unknown field, so SetFilter throws.
        for (const char *bad : {"DELETED = ", "NOPE = 1", "(MAIN = 1", "NAME = 'x", "MAIN = 1 AND", "= 1", "MAIN ~ 2"})
            QVERIFY_THROWS_EXCEPTION(EDataSetError, f.ds.SetFilter(bad));
        // After the failed SetFilter calls no filter is active, so all 250 rows still show.
        QCOMPARE(f.ds.RecordCount(), 250);
        // A callback filter can be used in place of a text filter and takes effect when Filtered
        // is set.
        f.ds.SetOnFilterRecord([](TClientDataSet &d) { return d.FieldByName("MAIN")->AsInteger() == 1; });
        f.ds.SetFiltered(true);
        QCOMPARE(f.ds.RecordCount(), 125);
    }

    void indexesAndLocate()
    {
        TClientDataSet d;
        d.FieldDefs() = {TFieldDef{"ID", ftInteger}, TFieldDef{"Main", ftSmallint}, TFieldDef{"Name", ftString, 20}};
        d.CreateDataSet();
        d.AppendRecord({1, 0, "beta"});
        d.AppendRecord({2, 1, "Gamma"});
        d.AppendRecord({3, 0, "Alpha"});
        d.AppendRecord({4, 1, "alpha"});
        d.SetIndexFieldNames("Main;Name");
        // Within Main 1, "Gamma" precedes "alpha", so this index compares case-sensitively by
        // code, with capitals first.
        QCOMPARE(Names(d), QStringList({"Alpha", "beta", "Gamma", "alpha"}));
        d.AddIndex("ByName", "Name", ixCaseInsensitive);
        d.SetIndexName("ByName");
        // Both spellings of alpha come first in the case-insensitive index; their relative order
        // is left open, so they are compared after lowercasing.
        QCOMPARE(Names(d).mid(0, 2).join(',').toLower(), QString("alpha,alpha"));
        d.AddIndex("Desc", "ID", ixDescending);
        d.SetIndexName("Desc");
        // The descending ID index starts at ID 4, "alpha".
        QCOMPARE(Names(d).first(), QString("alpha"));
        QVERIFY_THROWS_EXCEPTION(EDataSetError, d.SetIndexName("Missing"));

        QVERIFY(d.Locate("Name", "GAM", loCaseInsensitive | loPartialKey));
        QCOMPARE(d.FieldByName("ID")->AsInteger(), 2);
        QVERIFY(!d.Locate("Name", "GAM", loPartialKey));
        // Several key fields are separated by semicolons and matched against a list of values in
        // the same order.
        QVERIFY(d.Locate("Main;Name", QVariantList{0, "beta"}));
        QCOMPARE(d.FieldByName("ID")->AsInteger(), 1);
        d.First();
        QCOMPARE(d.Lookup("ID", 3, "Name").toString(), QString("Alpha"));
        // Asking for several result fields returns their values as a list, in the requested order.
        QCOMPARE(d.Lookup("Main;Name", QVariantList{1, "Gamma"}, "ID;Main"), QVariant(QVariantList{2, 1}));
        // A failed Lookup returns an invalid QVariant.
        QVERIFY(!d.Lookup("ID", 9, "Name").isValid());
        QCOMPARE(d.RecNo(), 1); // Lookup does not move
    }

    void inMemoryListsAndCopies()
    {
        TClientDataSet sex;
        sex.FieldDefs() = {TFieldDef{"ID", ftInteger}, TFieldDef{"Name", ftString, 100}};
        sex.CreateDataSet();
        sex.AppendRecord({0, "Male."});
        sex.AppendRecord({1, "Female."});
        // MergeChangeLog treats the appended rows as committed, so ChangeCount returns to 0.
        sex.MergeChangeLog();
        sex.SetReadOnly(true);
        QCOMPARE(sex.ChangeCount(), 0);
        QVERIFY_THROWS_EXCEPTION(EDataSetError, sex.Append());
        TClientDataSet copy;
        copy.CopyDataFrom(sex);
        QCOMPARE(copy.RecordCount(), 2);
        copy.Last();
        copy.Edit();
        copy.FieldByName("Name")->SetValue("F");
        copy.Post();
        sex.Last();
        QCOMPARE(sex.FieldByName("Name")->AsString(), QString("Female.")); // a copy, not shared
        // A dataset filled by CopyDataFrom has no remote server, so ApplyUpdates throws.
        QVERIFY_THROWS_EXCEPTION(EDataSetError, copy.ApplyUpdates(0)); // nowhere to apply
    }

    void paramsAreFetchedAndSent()
    {
        TFixture f;
        f.ds.Close();
        f.ds.FetchParams();
        // ParamByName matches names case-insensitively: "grouptype" finds GroupType.
        f.ds.ParamByName("grouptype").Value = 2;
        f.ds.Open();
        QCOMPARE(f.server->LastParams.value(0).Value.toInt(), 2);
        QVERIFY_THROWS_EXCEPTION(EDataSetError, f.ds.ParamByName("Missing"));
        f.ds.Edit();
        f.ds.FieldByName("NAME")->SetValue("z");
        f.ds.Post();
        // Refresh refuses while changes are pending, so they are cancelled first.
        QVERIFY_THROWS_EXCEPTION(EDataSetError, f.ds.Refresh()); // unsaved changes
        f.ds.CancelUpdates();
        f.ds.SetRecNo(20);
        // RecNo 20 is row i = 19, whose server copy is changed so that Refresh picks up the new
        // NAME.
        f.server->Find("PeopleEditDSP", kBigKey + 19)->Values[1] = "Refreshed";
        f.ds.Refresh();
        QCOMPARE(f.ds.FieldByName("NAME")->AsString(), QString("Refreshed"));
    }

    void displayUpdatesSuspended()
    {
        TFixture f;
        QSignalSpy layout(&f.ds, &TClientDataSet::LayoutChanged);
        QSignalSpy current(&f.ds, &TClientDataSet::CurrentChanged);
        // While controls are disabled, neither LayoutChanged nor CurrentChanged is emitted, even
        // across 250 edits.
        f.ds.DisableControls();
        for (f.ds.First(); !f.ds.Eof(); f.ds.Next()) {
            f.ds.Edit();
            f.ds.FieldByName("MAIN")->SetValue(3);
            f.ds.Post();
        }
        QCOMPARE(layout.count() + current.count(), 0);
        // EnableControls emits each signal exactly once.
        f.ds.EnableControls();
        QCOMPARE(layout.count(), 1);
        QCOMPARE(current.count(), 1);
    }

    void malformedPacketsAreRefused()
    {
        TClientDataSet d;
        const TFieldDefs defs = {TFieldDef{"ID", ftInteger}, TFieldDef{"NAME", ftString}};
        TPacketWriter good;
        good.BeginRows();
        good.BeginRow();
        good.Value(1, ftInteger);
        good.Value("a", ftString);
        good.EndRow();
        good.EndRows();
        // The good packet loads, so each failure below comes from its bytes alone, with the same
        // field definitions.
        d.LoadFromPacket(defs, good.Bytes());
        QCOMPARE(d.RecordCount(), 1);
        const QList<QByteArray> bad = {
            QByteArray(),                                  // nothing
            good.Bytes().left(good.Bytes().size() - 1),    // cut short
            QByteArray::fromHex("8182616101"),             // a text for the integer ID
            QByteArray::fromHex("818101"),                 // too few values
            QByteArray::fromHex("8183016161" "02"),        // too many values
            QByteArray::fromHex("81820a" "1bffffffffffffffff"), // integer out of range
            QByteArray::fromHex("a0"),                     // not an array
            QByteArray::fromHex("818201" "7b7fffffffffffffff"), // a text longer than the packet
            good.Bytes() + QByteArray::fromHex("00"),      // trailing data
        };
        for (const QByteArray &b : bad) {
            TClientDataSet x;
            QVERIFY_THROWS_EXCEPTION(EDataSetError, x.LoadFromPacket(defs, b));
            // A refused packet leaves the new dataset closed instead of partly loaded.
            QVERIFY(!x.Active());
        }
    }
};

QTEST_GUILESS_MAIN(TstClientDataSet)
#include "tst_clientdataset.moc"
