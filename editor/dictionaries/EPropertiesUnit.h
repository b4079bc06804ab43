#pragma once
// Properties: operator-defined attributes of cards, card groups, owners and
// owner groups, each with its fixed list of values.

#include "DBControls.h"
#include "F_BaseDualExUnit.h"

class QToolButton;

class TEPropertiesForm : public TFBaseDualExForm
{
    Q_OBJECT
public:
    explicit TEPropertiesForm(QWidget *parent = nullptr);

    TClientDataSet ValueTypesCDS; // ID, Name: the types a value is checked against
    TDBEdit *NameDBTE = nullptr, *CodeDBTE = nullptr;
    // "Application field": bits 1 cards, 2 card groups, 4 customers, 8 customer groups.
    QList<QCheckBox *> KindCBs;
    QAction *TestValueA = nullptr;
    QToolButton *TestValueSB = nullptr;

    // Whether text reads as a value of the type (0 none, 1 whole number, 2 real
    // number, 3 line, 4 date, 5 time, 6 date and time); format: what the type
    // expects (empty for numbers and texts).
    static bool CheckPropertyValue(int type, const QString &text, QString *format = nullptr);
    // The test of the current value against its type, told in a message box.
    void TestValue();
    void SetKindBit(int bit, bool on);
    void RecordStateChanged(bool hasRecord, bool isDeleted) override;

protected:
    void MasterBeforePost() override;
    void DetailBeforePost() override;

private:
    bool m_updating = false;
};
