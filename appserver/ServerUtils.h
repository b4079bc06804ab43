#pragma once
// Small helpers the application server's methods share.

#include "RemoteServer.h"

#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

// Held, the user may only view.
inline const QString kRightViewOnly = QStringLiteral("CARD_SYSTEM_0002");

// The rights the session's log-on gave.
inline QSet<QString> SessionRights(const TSession &s)
{
    auto it = s.Data.constFind(QStringLiteral("rights"));
    return it == s.Data.constEnd() ? QSet<QString>() : std::any_cast<QSet<QString>>(it.value());
}

[[noreturn]] inline void Denied(const QString &text)
{
    throw ERemoteError(reAccessDenied, text);
}

// A statement with its values bound in order; a failure is the server's error.
inline QSqlQuery Exec(QSqlDatabase db, const QString &sql, const QVariantList &values = {})
{
    QSqlQuery q(db);
    q.setForwardOnly(true);
    if (!q.prepare(sql))
        throw ERemoteError(reServer, q.lastError().text());
    for (const QVariant &v : values)
        q.addBindValue(v);
    if (!q.exec())
        throw ERemoteError(reServer, q.lastError().databaseText().isEmpty() ? q.lastError().text()
                                                                           : q.lastError().databaseText());
    return q;
}

// The installation's department: the system-wide DIVISION ID naming a live
// department; 0 when none. Owners and cards of other departments are not
// changed from here.
inline qint64 InstallationDivision(QSqlDatabase db)
{
    QSqlQuery q =
        Exec(db, QStringLiteral("SELECT P.INTEGER_VALUE FROM STORED_PARAMS P JOIN DIVISIONS D ON D.DIVISION_ID = "
                                "P.INTEGER_VALUE WHERE P.SECTION_NAME = 'GLOBAL' AND P.PARAM_NAME = 'DIVISION ID' "
                                "AND P.USER_ID IS NULL AND D.DELETED = 0"));
    return q.next() ? q.value(0).toLongLong() : 0;
}
