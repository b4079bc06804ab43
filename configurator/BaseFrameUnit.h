#pragma once
// The contract of a module's settings page: the shell knows its modules only
// through these operations.

#include <QString>
#include <QWidget>

class TBase_FRM : public QWidget
{
    Q_OBJECT
public:
    explicit TBase_FRM(QWidget *parent = nullptr) : QWidget(parent) {}

    virtual QString GetCaption() const = 0;
    // False when anything failed; the text of the failure is in LastError().
    virtual bool LoadSettings(const QString &configFile) = 0;
    virtual bool SaveSettings(const QString &configFile) = 0;
    // Prepares a first installation for the named database.
    virtual void FirstSetup(const QString &databaseName) {}
    // Applies the current interface language to the frame.
    virtual void Translate();

    QString LastError() const { return m_lastError; }

protected:
    // Records a failure and returns false, for "return Fail(...)".
    bool Fail(const QString &text)
    {
        m_lastError = text;
        return false;
    }
    void ClearError() { m_lastError.clear(); }

private:
    QString m_lastError;
};
