#pragma once
// "Add cards": a series of cards from a range of the installation's
// department, with no owners, one owner for the series or one per card,
// created on the server one number at a time with a log line each.

#include "ClientDataSet.h"

#include <QDialog>

class QCheckBox;
class QComboBox;
class QDateEdit;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QSpinBox;
class TGroupPicker;

class TDCreateCardsForm : public QDialog
{
    Q_OBJECT
public:
    explicit TDCreateCardsForm(QWidget *parent = nullptr);
    ~TDCreateCardsForm() override;

    // A first number above 0 preselects its range; an owner above 0 binds every card to him.
    void Prepare(qint64 firstNumber, qint64 ownerId);

    QComboBox *RangeCB = nullptr, *StatusCB = nullptr, *OwnerModeCB = nullptr;
    QLineEdit *FromE = nullptr, *SurnameE = nullptr, *NameE = nullptr, *PatronymicE = nullptr;
    QSpinBox *QuantityE = nullptr;
    QPushButton *CheckFromBTN = nullptr, *CheckQuantityBTN = nullptr, *CreateBTN = nullptr, *AbortBTN = nullptr,
                *CloseBTN = nullptr;
    QDateEdit *ExpiryE = nullptr;
    TGroupPicker *CardGroupBox = nullptr, *OwnerGroupBox = nullptr;
    QListWidget *AccountTypesLB = nullptr, *OptionsLB = nullptr;
    QPlainTextEdit *LogM = nullptr;
    QProgressBar *Progress = nullptr;

    // The series check of the two buttons: the count of free numbers, or -1 when it could not be made.
    int CheckSeries(bool whole, bool quiet);
    // "Create cards".
    void CreateCards();
    void Abort() { m_abort = true; }

private:
    void FillRanges();
    void RangeChosen();
    void OwnerModeChanged();
    void SetRunning(bool running);
    bool FindRange(qint64 &start, qint64 &end);
    void Log(const QString &line);

    TClientDataSet m_ranges, m_types, m_cardGroups, m_ownerGroups;
    qint64 m_owner = -1;
    bool m_abort = false;
    bool m_running = false;
};

// The modal dialog; the caller re-reads what it shows afterwards.
void CreateCards(QWidget *parent, qint64 firstNumber, qint64 ownerId);
