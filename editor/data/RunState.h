#pragma once
// The run state of the editor: who is logged on, which rights they hold and
// which department this installation belongs to. Owned by the main window,
// read by every part of the editor.

#include <QHash>
#include <QString>

struct TRunState
{
    bool LangerMode = false;        // language capture switched on by the command line
    qint32 CurrentUserID = -1;      // -1 before log-on
    QString CurrentUserName;
    QString CurrentUserFullName;
    qint32 CurrentUserFlags = 0;
    QString CurrentUserDescription;
    QString CurrentUserEmail;
    QHash<QString, bool> RightsSet; // by key, e.g. "CARD_SYSTEM_0001"
    bool AutoSaveChanges = true;
    bool DataSubgroup = false;
    qint32 DivisionID = 1;          // 1 until the stored value is read; -1 after a failed validation
    qint32 ProcessingMode = 1;
    qint32 CorpCode = 0;
    bool StartupComplete = false;

    // A right of RightsSet; false when it was not evaluated.
    bool Right(const QString &key) const { return RightsSet.value(key, false); }
    // "CARD_SYSTEM_" + four digits.
    static QString RightKey(int code) { return QStringLiteral("CARD_SYSTEM_%1").arg(code, 4, 10, QLatin1Char('0')); }
};

// The one run state of the process.
TRunState &RunState();
// Back to the state before start-up (tests run several start-ups in one process).
void ResetRunState();
