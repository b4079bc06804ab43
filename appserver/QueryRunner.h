#pragma once
// Runs a client's SELECT (CS_Get_Data_By_Query) as the database user of its
// own, whose grants the engine enforces, in a read-only transaction that is
// never committed. The limits hold while it runs: time (execution and every
// fetch), rows and bytes of the answer, and how far the database file may
// grow. The statement is parsed on a thread with a large stack, and texts the
// engine's parser cannot take are refused before it sees them.

#include "FbStorage.h"
#include "RemoteTypes.h"

#include <QByteArray>
#include <QString>
#include <QVariantList>

struct TQueryLimits
{
    int Milliseconds = 30000;
    int MaxRows = 10000;
    qint64 MaxBytes = 16 * 1024 * 1024;     // of the rows packet
    qint64 MaxGrowth = 64 * 1024 * 1024;    // of the database file (embedded engine)
};

struct TQueryAnswer
{
    TFieldDefs Fields;
    QByteArray Rows; // a rows packet
    int Count = 0;
};

namespace QueryRunner {

// The database user of CS_Get_Data_By_Query (granted in the schema script).
inline constexpr char kQueryUser[] = "CS_QUERY";
inline constexpr int kMaxTextChars = 65536;
inline constexpr int kMaxNesting = 256;   // parentheses
inline constexpr int kMaxOperators = 2000; // the parser recurses once per operator

// Whether the text is a single SELECT or WITH that the parser can take; else
// false with why.
bool CheckText(const QString &sql, QString *why);

// Throws ERemoteError (reBadArguments for a text that is not a single
// SELECT, reServer for what the engine refuses and for a broken limit).
// password: of the query user on a Firebird server; the embedded engine takes
// the name alone.
TQueryAnswer Run(const TStorageSettings &storage, const QString &password, const QString &sql, const TQueryLimits &limits);

// The answer as the method sends it: {field list as CBOR, rows packet}. With
// the embedded engine the query runs in a worker process of this program that
// may not write the database file past its size now plus MaxGrowth (temporary
// blobs live in that file, and the engine does not stop a function that makes
// one without end), and that is killed when it overruns the time limit.
QVariantList RunPacket(const TStorageSettings &storage, const QString &password, const QString &sql,
                       const TQueryLimits &limits);

// The worker's side: one request on standard input, the answer on standard
// output. Returns the process's exit code.
int WorkerMain();
inline constexpr char kWorkerSwitch[] = "--query-worker";

// Cancels every query running now (the server is stopping).
void CancelAll();

} // namespace QueryRunner
