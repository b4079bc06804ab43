/*
 * Runs one ad-hoc SELECT text against the database within bounds on time, rows, answer bytes and
 * database-file growth, and returns the column definitions and the rows as a packet. CheckText
 * screens the text. Run then takes a slot of g_running and runs a TQuery on a thread with a large
 * stack: TQuery attaches, prepares, has the engine confirm the statement is a select and fetches
 * through TPacketWriter, while a TWatch cancels it at its deadline or on growth. For an embedded
 * database, RunPacket instead starts this executable as a worker process (WorkerMain) that caps
 * its own file size, and exchanges a CBOR request and reply with it over its standard streams.
 * CancelAll stops every running query and worker through the shared sets held under g_activeLock.
 */
#include "QueryRunner.h"

#include "DataPacket.h"

#include <QCborMap>
#include <QCborValue>
#include <QCoreApplication>
#include <QDate>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QMutex>
#include <QProcess>
#include <QRegularExpression>
#include <QSemaphore>
#include <QThread>
#include <QTime>

#include <ibase.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace QueryRunner {

namespace {

// The parser and optimizer recurse per level of an expression; this is well
// above what the limits of CheckText let through.
constexpr uint kStackSize = 64u * 1024u * 1024u;
// Queries at once: each may hold MaxBytes of answer and a blob being read.
QSemaphore g_running(4);

// Guards g_active and g_workers; CancelAll and the TQuery destructor both take it.
std::mutex g_activeLock;
// Addresses of the attachment handles of in-process queries now running, so CancelAll can cancel
// each of them.
std::set<isc_db_handle *> g_active;
std::set<qint64> g_workers; // worker processes running now, under g_activeLock

// Watches one query: stops it at its deadline, or when the database file
// grows by more than the limit while it runs (temporary blobs live there).
class TWatch
{
public:
    // The thread holds m_mutex except while it waits. It ends after the first Fire or once the
    // destructor sets m_done, so it cancels at most once.
    TWatch(isc_db_handle *db, int ms, const QString &file, qint64 maxGrowth) : m_db(db)
    {
        // The file's size before the query runs is the base for growth; -1, when no file is given,
        // turns the growth check off.
        const qint64 start = file.isEmpty() ? -1 : QFileInfo(file).size();
        m_thread = std::thread([this, ms, file, maxGrowth, start] {
            std::unique_lock lock(m_mutex);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
            while (!m_done) {
                const auto now = std::chrono::steady_clock::now();
                if (now >= deadline) {
                    Fire(TimeOut);
                    return;
                }
                // Waits for the shorter of the time left and 50 ms, so growth is sampled about
                // twenty times a second; a notify from the destructor ends the wait early.
                m_wake.wait_for(lock, std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(50)));
                if (m_done)
                    return;
                // Example: with a start of 100 MB and maxGrowth of 64 MB, the query is canceled
                // once the file passes 164 MB.
                if (start >= 0 && QFileInfo(file).size() - start > maxGrowth) {
                    Fire(Growth);
                    return;
                }
            }
        });
    }
    // Ends the thread, so no cancel is sent after this. Setting m_done under the mutex keeps the
    // thread from missing the flag between its check and its wait.
    ~TWatch()
    {
        {
            std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }

    // None until the watch cancels the query; then the reason it did so.
    enum TReason { None, TimeOut, Growth };
    TReason Fired() const { return m_fired; }

private:
    // Records the reason before canceling, so that Stopped, running on the query's thread, can
    // read it once the cancel surfaces there as a failed engine call; fb_cancel_raise makes the
    // current call on that attachment fail.
    void Fire(TReason why)
    {
        m_fired = why;
        ISC_STATUS_ARRAY status{};
        fb_cancel_operation(status, m_db, fb_cancel_raise);
    }

    isc_db_handle *m_db;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_done = false;
    // Atomic because the watch thread writes it while the query's thread reads it.
    std::atomic<TReason> m_fired{None};
    std::thread m_thread;
};

// Fetch buffer of one column. SqlType is the engine type without its nullable bit, sqldata points
// into Buffer, and Null is the indicator that the engine sets negative for a null value.
struct TColumn
{
    TFieldType Type = ftString;
    short SqlType = 0;
    std::vector<char> Buffer;
    short Null = 0;
};

// Turns a fixed-point integer into its value: 12345 at scale -2 gives the double 123.45. A scale
// of zero or more returns the integer as it is.
QVariant Scaled(qint64 v, short scale)
{
    if (scale >= 0)
        return QVariant(v);
    return QVariant(double(v) / std::pow(10.0, -scale));
}

class TQuery
{
public:
    // Only copies the settings and the text; nothing touches the engine until Run.
    TQuery(const TStorageSettings &storage, const QString &password, const QString &sql, const TQueryLimits &limits)
        : m_storage(storage), m_password(password), m_sql(sql), m_limits(limits)
    {
    }

    // Frees the statement, the transaction and then the attachment. Each step is guarded, so a
    // query that failed part way is cleaned up too. The handle's address leaves g_active under the
    // lock before the detach, so CancelAll never cancels an attachment that is being detached.
    ~TQuery()
    {
        ISC_STATUS_ARRAY st{};
        if (m_stmt)
            isc_dsql_free_statement(st, &m_stmt, DSQL_drop);
        if (m_tr)
            isc_rollback_transaction(st, &m_tr); // never committed: nothing it did stays
        {
            std::lock_guard lock(g_activeLock);
            g_active.erase(&m_db);
        }
        if (m_db)
            isc_detach_database(st, &m_db);
        if (m_sqlda)
            std::free(m_sqlda);
    }

    // The clock and the watch start after attaching, so connection time is not counted. The watch
    // lives only in this scope, so it is gone before the destructor detaches. An engine error is
    // first tested against the limits by Stopped, and is rethrown unchanged when no limit explains
    // it.
    TQueryAnswer Run()
    {
        Attach();
        m_clock.start();
        // Growth is watched only for an embedded database, whose file is local; an empty path
        // turns that check off.
        const QString file = FbStorage::IsEmbedded(m_storage) ? FbStorage::DatabasePath(m_storage) : QString();
        TWatch watch(&m_db, m_limits.Milliseconds, file, m_limits.MaxGrowth);
        try {
            return Fetch();
        } catch (const ERemoteError &) {
            Stopped(watch);
            throw;
        }
    }

private:
    [[noreturn]] void Fail(const QString &what)
    {
        throw ERemoteError(reServer, what + QStringLiteral(": ") + FbStorage::StatusText(m_status));
    }

    // A cancel comes back as an engine error, so the time test comes first (the watch fired, or
    // the clock is past the limit), then the growth test. Returning means the error had some other
    // cause.
    void Stopped(const TWatch &watch)
    {
        if (watch.Fired() == TWatch::TimeOut || m_clock.elapsed() > m_limits.Milliseconds)
            throw ERemoteError(reServer, QStringLiteral("The query ran longer than %1 s and was stopped")
                                             .arg(m_limits.Milliseconds / 1000.0));
        if (watch.Fired() == TWatch::Growth)
            throw ERemoteError(reServer, QStringLiteral("The query needed more than %1 MB of temporary space in the database and was stopped")
                                             .arg(m_limits.MaxGrowth / (1024 * 1024)));
    }

    void CheckTime()
    {
        if (m_clock.elapsed() > m_limits.Milliseconds)
            throw ERemoteError(reServer, QStringLiteral("The query ran longer than %1 s and was stopped")
                                             .arg(m_limits.Milliseconds / 1000.0));
    }

    // more counts bytes not yet handed to the writer, such as a blob being read; Fetch passes 0
    // after each value to test only what has been written.
    void CheckBytes(qint64 more)
    {
        if (m_writer.Size() + more > m_limits.MaxBytes)
            throw ERemoteError(reServer, QStringLiteral("The answer of the query is over %1 MB; ask for fewer rows or columns")
                                             .arg(m_limits.MaxBytes / (1024 * 1024)));
    }

    // Builds a version-1 parameter block holding a tag, one length byte and the value for each
    // item. The user is always kQueryUser, and the password is sent only to a server, never to an
    // embedded database. The handle enters g_active only after attaching succeeds.
    void Attach()
    {
        const QByteArray path = FbStorage::DatabasePath(m_storage).toUtf8();
        const QByteArray user(kQueryUser);
        const QByteArray password = m_password.toUtf8();
        std::string dpb(1, char(isc_dpb_version1));
        auto add = [&](char tag, const QByteArray &value) {
            dpb.push_back(tag);
            dpb.push_back(char(value.size()));
            dpb.append(value.constData(), size_t(value.size()));
        };
        add(isc_dpb_user_name, user);
        if (!FbStorage::IsEmbedded(m_storage) && !password.isEmpty())
            add(isc_dpb_password, password);
        add(isc_dpb_lc_ctype, QByteArrayLiteral("UTF8"));
        if (isc_attach_database(m_status, 0, path.constData(), &m_db, short(dpb.size()), dpb.data()))
            Fail(QStringLiteral("The query cannot reach the database"));
        {
            std::lock_guard lock(g_activeLock);
            g_active.insert(&m_db);
        }
        // Read-only, read-committed with record versions, and nowait: the query sees committed
        // rows without waiting on locks, and it can change nothing.
        static char tpb[] = {isc_tpb_version3, isc_tpb_read, isc_tpb_read_committed, isc_tpb_rec_version, isc_tpb_nowait};
        if (isc_start_transaction(m_status, &m_tr, 1, &m_db, short(sizeof(tpb)), tpb))
            Fail(QStringLiteral("The query cannot start"));
    }

    // Prepare fills an XSQLDA sized for one column and reports the real column count in sqld; a
    // wider select gets a new XSQLDA of that size and a describe. Each column's sqldata and sqlind
    // then point into m_columns, so every fetch writes there directly, and m_defs receives the
    // names and packet types.
    void Describe()
    {
        if (isc_dsql_allocate_statement(m_status, &m_db, &m_stmt))
            Fail(QStringLiteral("The query cannot start"));
        m_sqlda = static_cast<XSQLDA *>(std::calloc(1, XSQLDA_LENGTH(1)));
        m_sqlda->version = SQLDA_VERSION1;
        m_sqlda->sqln = 1;
        const QByteArray text = m_sql.toUtf8();
        if (isc_dsql_prepare(m_status, &m_tr, &m_stmt, 0, text.constData(), SQL_DIALECT_V6, m_sqlda))
            throw ERemoteError(reServer, FbStorage::StatusText(m_status));
        // The engine tells what the statement is: only a select is run.
        char item = isc_info_sql_stmt_type;
        char info[16] = {};
        // The reply is the item byte, a two-byte little-endian length and then the value;
        // isc_vax_integer reads both.
        if (isc_dsql_sql_info(m_status, &m_stmt, 1, &item, sizeof(info), info) || info[0] != isc_info_sql_stmt_type)
            Fail(QStringLiteral("The query cannot be described"));
        const short len = short(isc_vax_integer(info + 1, 2));
        // The engine's statement type decides here, whatever CheckText let through.
        if (isc_vax_integer(info + 3, len) != isc_info_sql_stmt_select)
            throw ERemoteError(reBadArguments, QStringLiteral("Only a single SELECT may be run"));
        if (m_sqlda->sqld > m_sqlda->sqln) {
            const short n = m_sqlda->sqld;
            std::free(m_sqlda);
            m_sqlda = static_cast<XSQLDA *>(std::calloc(1, XSQLDA_LENGTH(n)));
            m_sqlda->version = SQLDA_VERSION1;
            m_sqlda->sqln = n;
            if (isc_dsql_describe(m_status, &m_stmt, SQL_DIALECT_V6, m_sqlda))
                Fail(QStringLiteral("The query cannot be described"));
        }
        m_columns.resize(size_t(m_sqlda->sqld));
        for (int i = 0; i < m_sqlda->sqld; ++i) {
            XSQLVAR &v = m_sqlda->sqlvar[i];
            TColumn &c = m_columns[size_t(i)];
            // Bit 0 of sqltype only marks the column as nullable.
            c.SqlType = short(v.sqltype & ~1);
            switch (c.SqlType) {
            case SQL_SHORT:
            case SQL_LONG: c.Type = v.sqlscale < 0 ? ftFloat : ftInteger; break;
            case SQL_INT64: c.Type = v.sqlscale < 0 ? ftFloat : ftLargeint; break;
            case SQL_FLOAT:
            case SQL_DOUBLE:
            case SQL_D_FLOAT: c.Type = ftFloat; break;
            case SQL_TYPE_DATE: c.Type = ftDate; break;
            case SQL_TYPE_TIME: c.Type = ftTime; break;
            case SQL_TIMESTAMP: c.Type = ftDateTime; break;
            case SQL_BOOLEAN: c.Type = ftBoolean; break;
            // Text blobs (subtype 1) become strings and all other blobs become bytes; for CHAR and
            // VARCHAR the character set sits in the low byte of sqlsubtype.
            case SQL_BLOB: c.Type = v.sqlsubtype == 1 ? ftString : ftBlob; break;
            case SQL_TEXT:
            case SQL_VARYING: c.Type = (v.sqlsubtype & 0xff) == 1 ? ftBytes : ftString; break; // OCTETS
            default: c.Type = ftString; break; // arrays and the like come as null
            }
            // The two spare bytes cover the length prefix of a VARYING value, which sqllen does
            // not count.
            c.Buffer.assign(size_t(v.sqllen) + 2, 0);
            v.sqldata = c.Buffer.data();
            v.sqlind = &c.Null;
            TFieldDef d;
            d.Name = QString::fromUtf8(v.aliasname, v.aliasname_length);
            // Byte columns travel as blobs in the packet.
            d.DataType = c.Type == ftBytes ? ftBlob : c.Type;
            m_defs << d;
        }
    }

    // Reads the blob whose id sits in the column's buffer, up to 32 KB a segment. isc_segment
    // means a partial segment and reading goes on; isc_segstr_eof ends the loop. On a read failure
    // the blob is closed before Fail, so its handle does not outlive the error.
    QVariant Blob(XSQLVAR &v, TFieldType type)
    {
        isc_blob_handle blob = 0;
        if (isc_open_blob2(m_status, &m_db, &m_tr, &blob, reinterpret_cast<ISC_QUAD *>(v.sqldata), 0, nullptr))
            Fail(QStringLiteral("A value of the query cannot be read"));
        QByteArray bytes;
        char buf[32768];
        for (;;) {
            unsigned short got = 0;
            const ISC_STATUS rc = isc_get_segment(m_status, &blob, &got, sizeof(buf), buf);
            if (rc != 0 && rc != isc_segment) {
                if (rc == isc_segstr_eof)
                    break;
                ISC_STATUS_ARRAY ignore{};
                isc_close_blob(ignore, &blob);
                Fail(QStringLiteral("A value of the query cannot be read"));
            }
            // A value is read piece by piece: the bounds hold inside it too.
            CheckBytes(bytes.size() + got);
            CheckTime();
            bytes.append(buf, got);
        }
        isc_close_blob(m_status, &blob);
        if (type == ftString)
            return QString::fromUtf8(bytes);
        return bytes;
    }

    QVariant Value(int i)
    {
        XSQLVAR &v = m_sqlda->sqlvar[i];
        TColumn &c = m_columns[size_t(i)];
        // The indicator counts only for a nullable column; a negative indicator means null.
        if ((v.sqltype & 1) && c.Null < 0)
            return QVariant();
        const char *d = v.sqldata;
        switch (c.SqlType) {
        case SQL_SHORT: return Scaled(*reinterpret_cast<const ISC_SHORT *>(d), v.sqlscale);
        case SQL_LONG: return Scaled(*reinterpret_cast<const ISC_LONG *>(d), v.sqlscale);
        case SQL_INT64: return Scaled(*reinterpret_cast<const ISC_INT64 *>(d), v.sqlscale);
        case SQL_FLOAT: return double(*reinterpret_cast<const float *>(d));
        case SQL_DOUBLE:
        case SQL_D_FLOAT: return *reinterpret_cast<const double *>(d);
        case SQL_BOOLEAN: return bool(*reinterpret_cast<const FB_BOOLEAN *>(d));
        case SQL_TYPE_DATE: {
            tm t{};
            isc_decode_sql_date(reinterpret_cast<const ISC_DATE *>(d), &t);
            // tm counts years from 1900 and months from 0.
            return QDate(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
        }
        case SQL_TYPE_TIME: {
            const ISC_TIME t = *reinterpret_cast<const ISC_TIME *>(d);
            // ISC_TIME counts tenths of a millisecond: 360000000 becomes 36000000 ms, which is
            // 10:00:00.
            return QTime::fromMSecsSinceStartOfDay(int(t / 10));
        }
        case SQL_TIMESTAMP: {
            const ISC_TIMESTAMP *ts = reinterpret_cast<const ISC_TIMESTAMP *>(d);
            tm t{};
            isc_decode_sql_date(&ts->timestamp_date, &t);
            return QDateTime(QDate(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday),
                             QTime::fromMSecsSinceStartOfDay(int(ts->timestamp_time / 10)));
        }
        case SQL_TEXT: {
            if (c.Type == ftBytes)
                return QByteArray(d, v.sqllen);
            // CHAR is padded to its bytes; UTF8 counts four bytes a character.
            QString s = QString::fromUtf8(d, v.sqllen);
            // Character set 4 is UTF8. Example: CHAR(10) gives an sqllen of 40, and the decoded
            // text is cut back to 10 characters.
            if ((v.sqlsubtype & 0xff) == 4)
                s.truncate(v.sqllen / 4);
            return s;
        }
        case SQL_VARYING: {
            // The first two bytes hold the length of the value that follows them.
            const short len = *reinterpret_cast<const short *>(d);
            if (c.Type == ftBytes)
                return QByteArray(d + 2, len);
            return QString::fromUtf8(d + 2, len);
        }
        case SQL_BLOB: return Blob(v, c.Type);
        default: return QVariant();
        }
    }

    // Executes without input parameters and fetches until the engine reports the end (100) or
    // MaxRows rows are written. Further rows are left unread, and Count tells how many came back.
    // Time is checked once per row and the answer size after each value.
    TQueryAnswer Fetch()
    {
        Describe();
        if (isc_dsql_execute(m_status, &m_tr, &m_stmt, SQL_DIALECT_V6, nullptr))
            throw ERemoteError(reServer, FbStorage::StatusText(m_status));
        m_writer.BeginRows();
        int count = 0;
        while (count < m_limits.MaxRows) {
            const ISC_STATUS rc = isc_dsql_fetch(m_status, &m_stmt, SQL_DIALECT_V6, m_sqlda);
            if (rc == 100)
                break;
            if (rc != 0)
                throw ERemoteError(reServer, FbStorage::StatusText(m_status));
            CheckTime();
            m_writer.BeginRow();
            for (int i = 0; i < int(m_columns.size()); ++i) {
                const QVariant value = Value(i);
                m_writer.Value(value, m_defs[i].DataType);
                CheckBytes(0);
            }
            m_writer.EndRow();
            ++count;
        }
        m_writer.EndRows();
        TQueryAnswer answer;
        answer.Fields = m_defs;
        answer.Rows = m_writer.Bytes();
        answer.Count = count;
        return answer;
    }

    const TStorageSettings m_storage;
    const QString m_password, m_sql;
    const TQueryLimits m_limits;
    ISC_STATUS_ARRAY m_status{};
    isc_db_handle m_db = 0;
    isc_tr_handle m_tr = 0;
    isc_stmt_handle m_stmt = 0;
    XSQLDA *m_sqlda = nullptr;
    std::vector<TColumn> m_columns;
    TFieldDefs m_defs;
    TPacketWriter m_writer;
    QElapsedTimer m_clock;
};

} // namespace

// Screens the text before anything reaches the engine: first the length cap, then one pass that
// skips quoted text and comments while counting nesting and operators, then a test that the text
// begins with SELECT or WITH. why, when given, receives the reason for a refusal.
bool CheckText(const QString &sql, QString *why)
{
    auto refuse = [&](const QString &text) {
        if (why)
            *why = text;
        return false;
    };
    if (sql.size() > kMaxTextChars)
        return refuse(QStringLiteral("The query is longer than %1 characters").arg(kMaxTextChars));
    // Outside literals, quoted names and comments: no second statement, and
    // no more nesting and operators than the parser takes on its stack.
    int depth = 0, operators = 0;
    for (qsizetype i = 0; i < sql.size(); ++i) {
        const QChar c = sql[i];
        const QChar next = i + 1 < sql.size() ? sql[i + 1] : QChar();
        if (c == QLatin1Char('\'') || c == QLatin1Char('"')) {
            // A doubled quote inside a literal ends one span and starts the next, so it is skipped
            // all the same. An unclosed quote stops the scan, though the SELECT test below still
            // runs.
            const qsizetype end = sql.indexOf(c, i + 1);
            if (end < 0)
                break; // the engine reports it
            i = end;
        } else if (c == QLatin1Char('-') && next == QLatin1Char('-')) {
            const qsizetype end = sql.indexOf(QLatin1Char('\n'), i);
            // i lands on the newline, or at the end, and the loop's increment steps past it.
            i = end < 0 ? sql.size() : end;
        } else if (c == QLatin1Char('/') && next == QLatin1Char('*')) {
            const qsizetype end = sql.indexOf(QLatin1String("*/"), i + 2);
            // i lands on the closing '/', and the loop's increment steps past it.
            i = end < 0 ? sql.size() : end + 1;
        } else if (c == QLatin1Char(';')) {
            // Any semicolon outside quotes and comments is refused, a trailing one included.
            return refuse(QStringLiteral("Only a single SELECT may be run"));
        } else if (c == QLatin1Char('(')) {
            if (++depth > kMaxNesting)
                return refuse(QStringLiteral("The query nests deeper than %1 levels").arg(kMaxNesting));
        } else if (c == QLatin1Char(')')) {
            --depth;
        } else if (QStringLiteral("+-*/|<>=").contains(c)) {
            ++operators;
        } else if (c.isLetter() && (i == 0 || !(sql[i - 1].isLetterOrNumber() || sql[i - 1] == QLatin1Char('_') || sql[i - 1] == QLatin1Char('$')))) {
            qsizetype end = i;
            while (end < sql.size() && (sql[end].isLetterOrNumber() || sql[end] == QLatin1Char('_') || sql[end] == QLatin1Char('$')))
                ++end;
            const QStringView word = QStringView(sql).mid(i, end - i);
            for (const char *op : {"AND", "OR", "NOT", "IS", "IN", "LIKE", "CASE", "WHEN", "BETWEEN", "CONTAINING", "STARTING"})
                if (word.compare(QLatin1String(op), Qt::CaseInsensitive) == 0)
                    ++operators;
            // Resumes at the last character of the word; the increment moves on to end.
            i = end - 1;
        }
        if (operators > kMaxOperators)
            return refuse(QStringLiteral("The query has more than %1 operators").arg(kMaxOperators));
    }
    // Leading blanks are allowed before SELECT or WITH; a leading comment is refused.
    static const QRegularExpression select(QStringLiteral("^\\s*(SELECT|WITH)\\b"), QRegularExpression::CaseInsensitiveOption);
    if (!select.match(sql).hasMatch())
        return refuse(QStringLiteral("Only a single SELECT may be run"));
    return true;
}

// Refuses bad text before waiting, then waits up to 10 s for one of the four slots. The query runs
// on a fresh thread with kStackSize of stack while this thread waits, so the call stays
// synchronous. An exception from that thread is carried back and rethrown here after the slot is
// freed.
TQueryAnswer Run(const TStorageSettings &storage, const QString &password, const QString &sql, const TQueryLimits &limits)
{
    QString why;
    if (!CheckText(sql, &why))
        throw ERemoteError(reBadArguments, why);
    if (!g_running.tryAcquire(1, 10000))
        throw ERemoteError(reServer, QStringLiteral("The server runs too many queries; try again later"));
    TQueryAnswer answer;
    std::exception_ptr error;
    {
        // The engine parses on the calling thread: this one has the stack for it.
        std::unique_ptr<QThread> worker(QThread::create([&] {
            try {
                TQuery query(storage, password, sql, limits);
                answer = query.Run();
            } catch (...) {
                error = std::current_exception();
            }
        }));
        // Qt applies the stack size only if it is set before start.
        worker->setStackSize(kStackSize);
        worker->start();
        worker->wait();
    }
    g_running.release();
    if (error)
        std::rethrow_exception(error);
    return answer;
}

namespace {

// Carries what WorkerMain needs to rebuild the storage settings and limits; the keys must match
// the ones read there.
QCborMap EncodeRequest(const TStorageSettings &storage, const QString &password, const QString &sql,
                       const TQueryLimits &limits)
{
    QCborMap m;
    m.insert(QStringLiteral("root"), storage.Root);
    m.insert(QStringLiteral("database"), storage.DatabaseName);
    m.insert(QStringLiteral("user"), storage.User);
    m.insert(QStringLiteral("password"), password);
    m.insert(QStringLiteral("sql"), sql);
    m.insert(QStringLiteral("ms"), limits.Milliseconds);
    m.insert(QStringLiteral("rows"), limits.MaxRows);
    m.insert(QStringLiteral("bytes"), limits.MaxBytes);
    m.insert(QStringLiteral("growth"), limits.MaxGrowth);
    return m;
}

// Field definitions as CBOR bytes plus the rows packet: the same two-element shape that RunPacket
// returns from a worker's reply.
QVariantList Packet(const TQueryAnswer &answer)
{
    return QVariantList{EncodeFieldDefs(answer.Fields).toCborValue().toCbor(), answer.Rows};
}

QString GrowthText(const TQueryLimits &limits)
{
    return QStringLiteral("The query needed more than %1 MB of temporary space in the database and was stopped")
        .arg(limits.MaxGrowth / (1024 * 1024));
}

QString TimeText(const TQueryLimits &limits)
{
    return QStringLiteral("The query ran longer than %1 s and was stopped").arg(limits.Milliseconds / 1000.0);
}

} // namespace

// A server database runs in this process through Run. An embedded one runs in a child process, so
// the file-size cap set in WorkerMain binds only that child. Both scope guards undo their step on
// every exit; forget is destroyed first, so the pid leaves g_workers before the slot is freed.
QVariantList RunPacket(const TStorageSettings &storage, const QString &password, const QString &sql,
                       const TQueryLimits &limits)
{
    if (!FbStorage::IsEmbedded(storage))
        return Packet(Run(storage, password, sql, limits));
    QString why;
    if (!CheckText(sql, &why))
        throw ERemoteError(reBadArguments, why);
    if (!g_running.tryAcquire(1, 10000))
        throw ERemoteError(reServer, QStringLiteral("The server runs too many queries; try again later"));
    const auto release = qScopeGuard([] { g_running.release(); });
    const QString file = FbStorage::DatabasePath(storage);
    const qint64 before = QFileInfo(file).size();
    QProcess worker;
    // The worker is this same executable, started with kWorkerSwitch.
    worker.setProgram(QCoreApplication::applicationFilePath());
    worker.setArguments({QString::fromLatin1(kWorkerSwitch)});
    worker.start();
    if (!worker.waitForStarted(10000))
        throw ERemoteError(reServer, QStringLiteral("The query could not be started: %1").arg(worker.errorString()));
    const qint64 pid = worker.processId();
    {
        std::lock_guard lock(g_activeLock);
        g_workers.insert(pid);
    }
    const auto forget = qScopeGuard([pid] {
        std::lock_guard lock(g_activeLock);
        g_workers.erase(pid);
    });
    worker.write(EncodeRequest(storage, password, sql, limits).toCborValue().toCbor());
    worker.closeWriteChannel();
    // The worker keeps its own time limit; this one catches a worker stuck inside the engine.
    if (!worker.waitForFinished(limits.Milliseconds + 10000)) {
        worker.kill();
        worker.waitForFinished(5000);
        throw ERemoteError(reServer, TimeText(limits));
    }
    // Empty or unreadable output gives an empty map, which falls through to the growth case and
    // then the no-answer case.
    const QCborMap reply = QCborValue::fromCbor(worker.readAllStandardOutput()).toMap();
    if (reply.value(QStringLiteral("ok")).toBool())
        return QVariantList{reply.value(QStringLiteral("fields")).toByteArray(),
                            reply.value(QStringLiteral("rows")).toByteArray()};
    if (reply.contains(QStringLiteral("code")))
        throw ERemoteError(TRemoteErrorCode(reply.value(QStringLiteral("code")).toInteger()),
                           reply.value(QStringLiteral("text")).toString());
    // No answer: the worker was stopped, by the server or by its file-size limit.
    if (QFileInfo(file).size() - before >= limits.MaxGrowth / 2)
        throw ERemoteError(reServer, GrowthText(limits));
    throw ERemoteError(reServer, QStringLiteral("The query ended without an answer (%1)")
                                     .arg(QString::fromLocal8Bit(worker.readAllStandardError()).trimmed().left(300)));
}

// Runs in the child started by RunPacket. It reads the whole CBOR request from stdin, rebuilds the
// settings and limits (a missing key keeps the default), caps file size, runs the query through
// Run and writes one CBOR reply to stdout. The reply holds either ok with fields and rows, or code
// and text.
int WorkerMain()
{
    QFile in;
    if (!in.open(stdin, QIODevice::ReadOnly))
        return 2;
    const QCborMap request = QCborValue::fromCbor(in.readAll()).toMap();
    TStorageSettings storage;
    storage.Root = request.value(QStringLiteral("root")).toString();
    storage.DatabaseName = request.value(QStringLiteral("database")).toString();
    storage.User = request.value(QStringLiteral("user")).toString();
    TQueryLimits limits;
    limits.Milliseconds = int(request.value(QStringLiteral("ms")).toInteger(limits.Milliseconds));
    limits.MaxRows = int(request.value(QStringLiteral("rows")).toInteger(limits.MaxRows));
    limits.MaxBytes = request.value(QStringLiteral("bytes")).toInteger(limits.MaxBytes);
    limits.MaxGrowth = request.value(QStringLiteral("growth")).toInteger(limits.MaxGrowth);
    // No file of this process grows past the database's size now plus the
    // bound: a write beyond it fails (EFBIG) instead of filling the disk.
    std::signal(SIGXFSZ, SIG_IGN);
    const qint64 size = QFileInfo(FbStorage::DatabasePath(storage)).size();
    if (size > 0) {
        // Example: a 100 MB file with MaxGrowth at 64 MB caps every file of this process at 164
        // MB. An empty or absent file leaves no cap.
        const rlim_t cap = rlim_t(size + limits.MaxGrowth);
        const struct rlimit rl{cap, cap};
        setrlimit(RLIMIT_FSIZE, &rl);
    }
    QCborMap reply;
    try {
        const QVariantList packet = Packet(Run(storage, request.value(QStringLiteral("password")).toString(),
                                               request.value(QStringLiteral("sql")).toString(), limits));
        reply.insert(QStringLiteral("ok"), true);
        reply.insert(QStringLiteral("fields"), packet.value(0).toByteArray());
        reply.insert(QStringLiteral("rows"), packet.value(1).toByteArray());
    } catch (const ERemoteError &e) {
        QString text = e.Message();
        // The engine's report of the refused write is the file-size limit at work.
        if (QFileInfo(FbStorage::DatabasePath(storage)).size() - size >= limits.MaxGrowth / 2)
            text = GrowthText(limits);
        // The code travels as an integer, and RunPacket turns it back into a TRemoteErrorCode.
        reply.insert(QStringLiteral("code"), int(e.Code()));
        reply.insert(QStringLiteral("text"), text);
    } catch (const std::exception &e) {
        reply.insert(QStringLiteral("code"), int(reServer));
        reply.insert(QStringLiteral("text"), QString::fromUtf8(e.what()));
    }
    const QByteArray out = reply.toCborValue().toCbor();
    // Written with stdio and flushed explicitly, because _exit skips the flush that a normal exit
    // would do.
    std::fwrite(out.constData(), 1, size_t(out.size()), stdout);
    std::fflush(stdout);
    // The engine's own shutdown is not needed for a read-only attachment that is gone.
    _exit(0);
}

// Holds the same lock the TQuery destructor takes before detaching, so each handle canceled is
// still attached. Workers are killed outright; RunPacket then finds no reply and reports growth or
// a missing answer.
void CancelAll()
{
    std::lock_guard lock(g_activeLock);
    for (isc_db_handle *db : g_active) {
        ISC_STATUS_ARRAY status{};
        fb_cancel_operation(status, db, fb_cancel_raise);
    }
    for (qint64 pid : g_workers)
        ::kill(pid_t(pid), SIGKILL);
}

} // namespace QueryRunner
