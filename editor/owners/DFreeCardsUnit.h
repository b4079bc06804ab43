#pragma once
// "Unbound cards": free cards of a range of the installation's department,
// listed a page at a time and bound to an owner (optionally with another
// person as their holder), one card at a time with a log line each.

#include "ClientDataSet.h"

#include <QAbstractSpinBox>
#include <QDialog>

class QComboBox;
class QLabel;
class QListWidget;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QSpinBox;
class QTimer;

// A spin box over 64-bit card numbers.
class TCardNumberSpinBox : public QAbstractSpinBox
{
    Q_OBJECT
public:
    explicit TCardNumberSpinBox(QWidget *parent = nullptr);
    qint64 Value() const { return m_value; }
    void SetValue(qint64 value);
    void SetRange(qint64 minimum, qint64 maximum);
    qint64 Minimum() const { return m_min; }
    qint64 Maximum() const { return m_max; }
    void stepBy(int steps) override;
    QValidator::State validate(QString &input, int &pos) const override;
    void fixup(QString &input) const override;

signals:
    void ValueChanged(qint64 value);

protected:
    StepEnabled stepEnabled() const override;

private:
    void FromText();
    qint64 m_value = 0, m_min = 0, m_max = 0;
};

class TDFreeCardsForm : public QDialog
{
    Q_OBJECT
public:
    TDFreeCardsForm(qint64 ownerId, QWidget *parent = nullptr);
    ~TDFreeCardsForm() override;

    QComboBox *RangeCB = nullptr, *HolderCB = nullptr;
    QLabel *FreeL = nullptr;
    QSpinBox *ShowE = nullptr;
    TCardNumberSpinBox *FromE = nullptr;
    QListWidget *CardsLB = nullptr;
    QPushButton *CheckHolderBTN = nullptr, *ClearHolderBTN = nullptr, *BindBTN = nullptr, *AbortBTN = nullptr,
                *CloseBTN = nullptr;
    QPlainTextEdit *LogM = nullptr;
    QProgressBar *Progress = nullptr;

    // The free cards of the chosen range, and the list from "cards from".
    void RangeChosen();
    void LoadCards();
    // Names a holder by login (checked on the server); false with a message when unknown.
    bool SetHolder(const QString &login);
    void ClearHolder();
    QString HolderLogin() const { return m_holderLogin; }
    // "Bind": the checked cards, in list order.
    void Bind();
    void Abort() { m_abort = true; }
    void CheckAll(bool on);

protected:
    void reject() override;
    void resizeEvent(QResizeEvent *e) override;

private:
    void UpdateColumns();
    void SetRunning(bool running);
    void Log(const QString &line);

    qint64 m_owner;
    TClientDataSet m_ranges, m_cards;
    QList<qint64> m_rangeIds;
    qint64 m_firstFree = 0, m_lastFree = 0;
    QString m_holderLogin;
    QTimer *m_reload = nullptr;
    bool m_abort = false, m_running = false;
};

// The modal dialog for the owner; refused for an owner of another department.
void BindFreeCards(qint64 department, qint64 ownerId, QWidget *parent = nullptr);
