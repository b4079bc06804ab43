/*
 * Prepares an application-server test root from a template Firebird database, seeds users, secrets
 * and rights, and launches cs_server on a system-chosen loopback port. Launch writes the
 * authorization and client settings through the global config objects. Restart relaunches on the
 * same data. Exec and Scalar run SQL on a named connection to the same root.
 */
#include "ServerFixture.h"

#include "ServerProcess.h"

#include "AppServerModule.h"
#include "FbStorage.h"
#include "SharedUtils.h"
#include "cfg_Authorization.h"
#include "cfg_CardSystem.h"

#include <QDir>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>

#include <optional>


namespace {

const QString kConnection = QStringLiteral("fixture");

// One statement on the fixture's own connection; nothing, with error, when it fails.
std::optional<QSqlQuery> Query(const QString &sql, const QVariantList &values, QString &error)
{
    TStorageSettings st;
    st.Root = TServerFixture::Root();
    QSqlDatabase db;
    if (!FbStorage::OpenConnection(st, kConnection, db, &error))
        return std::nullopt;
    QSqlQuery q(db);
    // Values are bound even after a failed prepare, but exec is skipped, so the error reports the
    // prepare failure.
    bool ok = q.prepare(sql);
    for (const QVariant &v : values)
        q.addBindValue(v);
    ok = ok && q.exec();
    if (!ok) {
        error = q.lastError().text() + QStringLiteral(": ") + sql;
        return std::nullopt;
    }
    return q;
}

} // namespace

// Every code from 1 to 97 except 2, which makes 96 in all.
QList<int> AllRightsButViewOnly()
{
    QList<int> r;
    for (int code = 1; code <= 97; ++code)
        if (code != 2)
            r << code;
    return r;
}

QString TServerFixture::Root()
{
    // A single temporary folder serves all fixtures of the process and is removed at exit. Callers
    // rely on the trailing slash.
    static QTemporaryDir root;
    return root.path() + QLatin1Char('/');
}

TServerFixture::TServerFixture() = default;

TServerFixture::~TServerFixture()
{
    Stop();
    FbStorage::CloseConnection(kConnection);
}

bool TServerFixture::Start(const QList<TTestUser> &users)
{
    const QString tmpl = qEnvironmentVariable("CS_TEMPLATE_ROOT");
    if (!QFileInfo::exists(tmpl + QStringLiteral("/Data/CARDS.FDB"))) {
        m_error = QStringLiteral("No template database in \"%1\" (made by the cs_server_template test)").arg(tmpl);
        return false;
    }
    // Whatever an earlier fixture of the process left goes; the Firebird folder stays.
    FbStorage::CloseConnection(kConnection);
    // The connection is closed before the database file is removed and replaced.
    QFile::remove(Root() + QStringLiteral("Data/CARDS.FDB"));
    for (const char *dir : {"Config", "Logs"})
        QDir(Root() + QLatin1String(dir)).removeRecursively();
    for (const char *dir : {"Data", "Config", "Logs", "Bin"})
        QDir().mkpath(Root() + QLatin1String(dir));
    if (!QFile::copy(tmpl + QStringLiteral("/Data/CARDS.FDB"), Root() + QStringLiteral("Data/CARDS.FDB"))) {
        m_error = QStringLiteral("Cannot copy the template database");
        return false;
    }
    if (!FbStorage::PrepareEmbedded(Root(), &m_error))
        return false;
    for (const TTestUser &u : users) {
        if (!Exec(QStringLiteral("INSERT INTO USERS (USER_ID, PARENT_ID, USER_NAME, FULL_NAME, IS_GROUP, "
                                 "FLAGS, EXPIRED_DATE, DELETED) VALUES (?, ?, ?, ?, ?, ?, ?, 0)"),
                  {u.Id, u.ParentId, u.Name, u.Name + QStringLiteral(" (test)"), u.IsGroup ? 1 : 0, u.Flags,
                   u.ExpiredDate.isEmpty() ? QVariant() : QVariant(QDate::fromString(u.ExpiredDate, Qt::ISODate))}))
            return false;
        // Groups get no secret. The password goes through PasswordDigest, and that result through
        // HashDigest.
        if (!u.IsGroup && !Exec(QStringLiteral("INSERT INTO USER_SECRETS (USER_ID, USER_PASSWORD) VALUES (?, ?)"),
                                {u.Id, TAppServerModule::HashDigest(PasswordDigest(u.Password))}))
            return false;
        for (int r : u.Rights)
            if (!Exec(QStringLiteral("INSERT INTO USER_RIGHTS (USER_ID, RIGHT_KEY) VALUES (?, ?)"),
                      {u.Id, QStringLiteral("CARD_SYSTEM_%1").arg(r, 4, 10, QLatin1Char('0'))}))
                return false;
    }
    return Launch();
}

bool TServerFixture::Launch()
{
    {
        TAuthorizationSettings &global = cfg_Authorization::AuthorizationSettings;
        // The fixture's Authorization is saved through the global object. The previous value is
        // restored before the result is checked, so it comes back even on failure.
        const TAuthorizationSettings saved = global;
        global = Authorization;
        const bool written = cfg_Authorization::SaveConfig(ConfigFile(), &m_error);
        global = saved;
        if (!written)
            return false;
    }
    // With port 0, StartServerProcess is given the banner prefix and reports the chosen port in
    // m_port.
    if (!StartServerProcess(m_server, qEnvironmentVariable("CS_DIST_DIR") + QStringLiteral("/Bin/cs_server"),
                            QStringList{QStringLiteral("--root"), Root(), QStringLiteral("--port"), QStringLiteral("0"),
                                        QStringLiteral("--listen"), QStringLiteral("127.0.0.1")}
                                + ExtraArguments,
                            QStringLiteral("cs_server listening on 127.0.0.1:"), m_port, &m_error))
        return false;
    // The client's settings: this server, the rest as a fresh installation has them.
    TCardSystemSettings &s = cfg_CardSystem::CardSystemSettings;
    // Anything an earlier test set is reset before this server's address is written.
    s = TCardSystemSettings();
    s.App_Server_Client.Address = QStringLiteral("127.0.0.1");
    s.App_Server_Client.Port = m_port;
    if (!cfg_CardSystem::SaveConfig(ConfigFile(), &m_error))
        return false;
    return true;
}

bool TServerFixture::Restart()
{
    Stop();
    // Keeps the database and users and rewrites the config, which is useful after changing
    // Authorization or ExtraArguments.
    return Launch();
}

void TServerFixture::Stop()
{
    StopServerProcess(m_server);
}

bool TServerFixture::Exec(const QString &sql, const QVariantList &values)
{
    return Query(sql, values, m_error).has_value();
}

QVariant TServerFixture::Scalar(const QString &sql, const QVariantList &values)
{
    std::optional<QSqlQuery> q = Query(sql, values, m_error);
    // The first column of the first row, or an invalid QVariant when the query fails or returns no
    // rows.
    return q && q->next() ? q->value(0) : QVariant();
}
