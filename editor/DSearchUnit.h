#pragma once
// The owner and card search dialog: a filter of check boxes and values that
// the server turns into its query, and the owners or cards it finds.

#include "F_BaseDialogUnit.h"

#include <QList>
#include <QVariant>

class QCheckBox;
class QComboBox;
class QDateEdit;
class QLineEdit;
class QTabWidget;
class QToolButton;
class TCheckComboBox;
class TClientDataSet;
class TMessageWindow;
class TSearchPage;

class TSearchDialog : public TFBaseDialogForm
{
    Q_OBJECT
public:
    enum TMode { smChooseOwner, smChooseOwners, smChooseCards };

    explicit TSearchDialog(TMode mode, QWidget *parent = nullptr);
    ~TSearchDialog() override;

    TMode Mode() const { return m_mode; }
    // The filter of the ticked boxes: 28 slots, each null or [key, values...].
    QVariantList BuildFilter() const;
    // "Select": the search of the dialog's mode. False when it failed (message shown).
    bool Select();
    // The list of the mode's results.
    TSearchPage *Results() const;
    QString CurrentLogin() const;
    QVariant LastFilter() const { return m_lastFilter; }

    // The filter boxes, by slot (1 to 28; null where a slot has no box).
    QCheckBox *Box(int slot) const { return m_boxes.value(slot - 1); }
    QTabWidget *FilterPages = nullptr;
    QLineEdit *SurnameE = nullptr, *NameE = nullptr, *PatronymicE = nullptr, *NotesE = nullptr, *SourceE = nullptr,
              *CardCodeE = nullptr, *AccountNumberE = nullptr, *ContactsE = nullptr, *LoginE = nullptr,
              *DocSeriesE = nullptr, *DocNumberE = nullptr;
    // Day, month and year lists of the birthday's from and to bounds.
    QComboBox *BirthFrom[3] = {}, *BirthTo[3] = {};
    QComboBox *RangeCB = nullptr;
    TCheckComboBox *SexCB = nullptr, *FamilyCB = nullptr, *LangCB = nullptr, *DivisionCB = nullptr,
                   *CardStatusCB = nullptr, *BindingCB = nullptr, *AccountTypeCB = nullptr, *AccountClassCB = nullptr,
                   *AccountStatusCB = nullptr, *DocTypeCB = nullptr;
    QDateEdit *IssuedFrom = nullptr, *IssuedTo = nullptr, *ExpiresFrom = nullptr, *ExpiresTo = nullptr,
              *OpenedFrom = nullptr, *OpenedTo = nullptr;
    QPushButton *SelectBtn = nullptr;

    // Where "Searching in progress..." shows (the main window's message window).
    static void SetProgressWindow(TMessageWindow *window);

public slots:
    void accept() override;

protected:
    bool event(QEvent *e) override;

private:
    void DocumentHints();
    QCheckBox *AddBox(int slot, QWidget *page, const QString &caption, const QList<QWidget *> &values);
    void BuildOwnerPage();
    void BuildCardsPage();
    void BuildAccountsPage();
    void BuildDocumentsPage();
    void FillRanges();
    int BirthBound(QComboBox *const lists[3]) const;

    TMode m_mode;
    QList<QCheckBox *> m_boxes;
    TSearchPage *m_owners = nullptr, *m_cards = nullptr;
    QVariant m_lastFilter;
    QList<qint64> m_rangeIds;
};

// The entries of the dialog (ChooseOwner, for one owner, is in OwnerChooser.h).
// On OK the target (a list of the same search, PeopleSearchDSP or
// CardSearchDSP) shows the rows found, paged from the server; a target of
// another kind gets a copy, after asking when the rows are many. filter
// receives the filter the rows were found with.
bool ChooseOwners(QWidget *parent, TClientDataSet &target, qint32 &count, QVariant *filter = nullptr);
bool ChooseCards(QWidget *parent, TClientDataSet &target, qint32 &count, QVariant *filter = nullptr);

// ChooseOwner of the profile's pages and dialogs opens this dialog.
void InstallSearchDialog();
