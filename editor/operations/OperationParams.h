#pragma once
// One operation's description: its name and code, typed parameters with their
// values, and the script body they are substituted into. Stored as XML text,
// LZW-compressed (LZ.h) in the operation's PASCAL_SCRIPT; the server reads the
// same form. The panel of editors is built into a scroll box when one is given.
//
// Used by the operations editor, and meant for every window that runs an
// operation's or a scheme's script with parameters:
//   TOperationParams p(scrollBox, log);       // or (nullptr, nullptr): no panel
//   p.Compressed = true;
//   if (!p.LoadStored(bytes)) show p.LastError(); // damaged: nothing is loaded
//   ... the operator edits; OnParamsChange fires ...
//   QByteArray out; if (p.SaveStored(out)) store out;
//   QString script; if (p.BuildScript(script)) run script; else show p.LastError();

#include <QDate>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>

#include <functional>
#include <memory>

class QLabel;
class QScrollArea;
class QWidget;
class TLogFile;

// Answers the data packet of a query ([field definitions, rows] as CS_Get_Data_By_Query
// gives it); false when the query failed.
using TDataQueryCall = std::function<bool(const QString &sql, QVariant &packet)>;

struct TValuesItem
{
    QString Name;  // shown
    QString Value; // stored
};
using TValuesList = QList<TValuesItem>;

// Field types as the data-access layer numbers them; the ones that change behaviour.
enum TParamFieldType : int {
    pftUnknown = 0,
    pftString = 1,
    pftSmallint = 2,
    pftInteger = 3,
    pftWord = 4,
    pftBoolean = 5,
    pftFloat = 6,
    pftCurrency = 7,
    pftBCD = 8,
    pftDate = 9,
    pftTime = 10,
    pftDateTime = 11,
    pftAutoInc = 14,
    pftLargeint = 25,
};
// "ftInteger" or "Integer" (any case) -> 3; unknown names -> 0.
int ParamTypeFromName(const QString &name);

class TOperationParams;

class TOperationParamsItem
{
public:
    int Type = pftUnknown;
    QString Name;
    QString Code;
    QString Element; // upper case: TEXTEDIT, DATEEDIT, DATETIMEEDIT, TIMEEDIT, SPINEDIT, COMBOBOX, MEMO, LABEL, GROUP
    QString Value;
    bool ReadOnly = false;
    bool Visible = true;
    QString SQLCommand;
    TValuesList Values;
    QString Max, Min, Sort; // as written; empty when absent
    QString Text;           // the element's own text (a memo's)
    QPointer<QLabel> CaptionLabel;
    QPointer<QWidget> Editor;

    // The editor's value changed: Value is written and the owner told.
    void SetValue(const QString &value);

private:
    friend class TOperationParams;
    TOperationParams *m_owner = nullptr;
};

class TOperationParams : public QObject
{
    Q_OBJECT
public:
    TOperationParams(QScrollArea *box, TLogFile *log, QObject *parent = nullptr);
    ~TOperationParams() override;

    // When set (the editor always sets it) the stored text is LZW-compressed XML.
    bool Compressed = false;
    TDataQueryCall DataQuery;

    // Keeps the stored text, decodes and parses it. A stream that is refused or
    // ends without its end code is damaged: false with LastError, no parameters.
    bool LoadStored(const QByteArray &stored);
    // Unmodified: the stored text as kept, byte for byte. Otherwise the values
    // are written into the XML and compressed. False with LastError (and the
    // kept text unchanged) when the description cannot be written.
    bool SaveStored(QByteArray &stored);
    void SetXml(const QString &xml);
    QString GetXml() const { return m_xml; }
    void SetParamsReadOnly(bool readOnly);
    bool ParamsReadOnly() const { return m_readOnly; }

    // The script with the current values in its constant section. False with
    // LastError naming the parameter whose value does not fit its type.
    bool BuildScript(QString &script);
    // Takes the body of a script edited in the debugger, keeping the constant section.
    void MergeScript(const QString &newScript);
    // The constant section (with "const" when not blank) and the rest from var/begin on.
    static void SplitScript(const QString &script, QString &constSection, QString &rest);
    // A parameter value as script text by its field type; false when it does not fit.
    static bool ScriptValue(int type, const QString &value, QString &text);
    // A Pascal literal: quotes doubled, control characters as #nn.
    static QString QuotedLiteral(const QString &value);

    QString Name() const { return m_name; }
    QString Code() const { return m_code; }
    QString Body() const { return m_body; }
    void SetBody(const QString &body) { m_body = body; }
    bool Modified() const { return m_modified; }
    QString LastError() const { return m_lastError; }
    const QList<TOperationParamsItem *> &Items() const { return m_items; }
    TOperationParamsItem *FindItem(const QString &code) const;

    // An editor's value changed (called by the items).
    void ItemChanged(TOperationParamsItem *item);

    // Value text formats of the editors.
    static QDate ReadDate(const QString &text);
    static QDateTime ReadDateTime(const QString &text);
    static QTime ReadTime(const QString &text);
    static bool ReadNumber(const QString &text, double &value);

signals:
    void OnParamsChange(QObject *owner, QObject *sender);

private:
    void Parse();
    void Clear();
    int BuildEditors(TOperationParamsItem &item, int top);
    void Log(const QString &text);

    QPointer<QScrollArea> m_box;
    QPointer<QWidget> m_panel;
    TLogFile *m_log;
    QList<TOperationParamsItem *> m_items;
    QString m_name, m_code, m_body, m_xml;
    QByteArray m_stored;
    bool m_modified = false;
    bool m_readOnly = true;
    QString m_lastError;
};
