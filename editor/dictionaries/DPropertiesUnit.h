#pragma once
// The properties dialog: for each property of cards (kind 1) or of owners
// (kind 2), one of its values for a set of cards or owners.
//
// The property set is an array of pairs [PROPERTY_ID, PROPERTY_VALUE_ID]; a
// null value leaves the property as it is, -1 means no value.

#include "ClientDataSet.h"
#include "F_BaseDialogUnit.h"

#include <QVariant>

#include <functional>

class QComboBox;
class QScrollArea;

class TDPropertiesForm : public TFBaseDialogForm
{
    Q_OBJECT
public:
    // Item values of every box besides the property values.
    static constexpr qint64 kUnchanged = -2;
    static constexpr qint64 kNoValue = -1;

    explicit TDPropertiesForm(QWidget *parent = nullptr);
    ~TDPropertiesForm() override;

    TClientDataSet PropertiesCDS; // PropertiesListDSP
    QScrollArea *ScrollBox = nullptr;
    // One per property shown, in row order; the property's key in the "PropertyId" property.
    QList<QComboBox *> ValueBoxes;

    // The rows of the properties of kind (1 cards, 2 owners), read-only or not.
    void BuildRows(int kind, bool readOnly);
    // Selects the given values in the boxes; elements that are not pairs are skipped.
    void ApplyValues(const QVariant &values);
    // A pair per box; "< Unchanged >" or no choice gives null. No boxes: null.
    QVariant ResultValues() const;
    QComboBox *BoxOf(qint64 propertyId) const;
    // Selects the item carrying value in the property's box (tests and operators alike).
    bool ChooseValue(qint64 propertyId, qint64 value);

private:
    QWidget *m_rows = nullptr;
};

// True when the dialog closed with "Done"; values then hold the operator's choices.
bool ShowPropertiesDialog(QWidget *parent, QVariant &values, int kind, const QString &title, bool readOnly);
// Tests answer instead of an operator: the hook gets the filled dialog and answers whether "Done" was pressed.
void SetPropertiesDialogHook(std::function<bool(TDPropertiesForm &)> hook);
