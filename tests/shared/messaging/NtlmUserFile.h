#pragma once
// A temporary NTLM user file named by NTLM_USER_FILE for the test process:
// the client's default credentials are its first entry, and an acceptor in
// the same process checks users against it.

#include <QFile>
#include <QTemporaryDir>

class TNtlmUserFile
{
public:
    static constexpr char kDomain[] = "CINEMA";
    static constexpr char kUser[] = "cashier";
    static constexpr char kPassword[] = "Pop-corn 42";

    bool Create()
    {
        if (!m_dir.isValid())
            return false;
        m_path = m_dir.filePath(QStringLiteral("ntlm-users"));
        QFile f(m_path);
        if (!f.open(QIODevice::WriteOnly))
            return false;
        f.write(QByteArray(kDomain) + ':' + kUser + ':' + kPassword + "\n" + "CINEMA:manager:Other secret\n");
        f.close();
        m_previous = qgetenv("NTLM_USER_FILE");
        return qputenv("NTLM_USER_FILE", m_path.toLocal8Bit());
    }
    ~TNtlmUserFile()
    {
        if (m_previous.isEmpty())
            qunsetenv("NTLM_USER_FILE");
        else
            qputenv("NTLM_USER_FILE", m_previous);
    }
    QString Path() const { return m_path; }

private:
    QTemporaryDir m_dir;
    QString m_path;
    QByteArray m_previous;
};
