/*
 * Builds the properties dialog and moves a property set in and out of it. BuildRows opens the
 * property list and, for each property of the requested kind that is not marked deleted, places a
 * label and a combo box of that property's values. ApplyValues then selects the incoming pairs,
 * and ResultValues turns the boxes back into pairs. ShowPropertiesDialog runs these steps in that
 * order. A hook set through SetPropertiesDialogHook can answer in place of Execute, so tests can
 * drive the filled dialog.
 */
#include "DPropertiesUnit.h"

#include "Localization.h"
#include "ParentDModule.h"

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScopeGuard>
#include <QVBoxLayout>

namespace {

// When set, ShowPropertiesDialog calls this instead of Execute and takes its return value as the
// "Done" answer.
std::function<bool(TDPropertiesForm &)> g_hook;

// Treats an invalid variant and a valid but null one alike, so a missing second element and an
// explicit null both mean "leave unchanged".
bool IsNull(const QVariant &v)
{
    return !v.isValid() || v.isNull();
}

// A whole number held by a variant (a key as number or decimal text).
bool ReadKey(const QVariant &v, qint64 &out)
{
    // Accepts integer variants directly, and text only when the trimmed string parses as a whole
    // number. For example, " 42 " gives 42, while "4x" or a double variant gives false.
    bool ok = IsIntegerVariant(v);
    if (ok)
        out = v.toLongLong();
    else if (v.typeId() == QMetaType::QString)
        out = v.toString().trimmed().toLongLong(&ok);
    return ok;
}

} // namespace

void SetPropertiesDialogHook(std::function<bool(TDPropertiesForm &)> hook)
{
    g_hook = std::move(hook);
}

TDPropertiesForm::TDPropertiesForm(QWidget *parent) : TFBaseDialogForm(parent)
{
    setObjectName(QStringLiteral("DPropertiesForm"));
    setWindowTitle(TranslateText("Properties"));
    ScrollBox = new QScrollArea(this);
    ScrollBox->setObjectName(QStringLiteral("ScrollBox"));
    ScrollBox->setWidgetResizable(false);
    m_rows = new QWidget;
    ScrollBox->setWidget(m_rows);
    Body()->addWidget(ScrollBox);
    // With no data module instance, the dataset gets no remote server.
    if (TParentDM *dm = TParentDM::Instance())
        PropertiesCDS.SetRemoteServer(&dm->Broker());
    PropertiesCDS.SetProviderName(QStringLiteral("PropertiesListDSP"));
    PropertiesCDS.SetReadOnly(true);
}

TDPropertiesForm::~TDPropertiesForm() = default;

void TDPropertiesForm::BuildRows(int kind, bool readOnly)
{
    // Clears the boxes and labels of an earlier call, so BuildRows can run again on the same
    // dialog.
    qDeleteAll(ValueBoxes);
    ValueBoxes.clear();
    qDeleteAll(m_rows->findChildren<QLabel *>(Qt::FindDirectChildrenOnly));
    if (PropertiesCDS.Active())
        PropertiesCDS.Close();
    // The guard closes the property list on every exit, including an exception thrown while the
    // rows are built. The boxes keep only the copied names and keys.
    const auto close = qScopeGuard([this] { PropertiesCDS.Close(); });
    PropertiesCDS.Open();
    // Kind 1 tests bit 1 of PROPERTY_TYPE and kind 2 tests bit 4. Any other kind gives bit 0,
    // which skips every row. A PROPERTY_TYPE of 5 therefore shows for both kinds.
    const int bit = kind == 1 ? 1 : kind == 2 ? 4 : 0;
    TClientDataSet values;
    if (const TField *nested = PropertiesCDS.FindField(QStringLiteral("PROPERTYVALUESLISTQ")); nested) {
        values.SetDataSetField(&PropertiesCDS, nested->FieldName());
        values.Open();
    }
    int n = 0;
    for (PropertiesCDS.First(); !PropertiesCDS.Eof(); PropertiesCDS.Next()) {
        const TField *del = PropertiesCDS.FieldByName(QStringLiteral("DELETED"));
        const TField *kinds = PropertiesCDS.FieldByName(QStringLiteral("PROPERTY_TYPE"));
        if ((!del->IsNull() && del->AsInteger() != 0) || bit == 0 || kinds->IsNull() || !(kinds->AsInteger() & bit))
            continue;
        auto *label = new QLabel(PropertiesCDS.FieldByName(QStringLiteral("NAME"))->AsString(), m_rows);
        // Rows are 45 pixels apart: the label sits at 45n+5 and its box at 45n+20.
        label->move(5, 45 * n + 5);
        auto *box = new QComboBox(m_rows);
        box->setGeometry(5, 45 * n + 20, 340, box->sizeHint().height());
        box->setProperty("PropertyId", PropertiesCDS.FieldByName(QStringLiteral("PROPERTY_ID"))->AsLargeInt());
        // The first two items carry the negative sentinels, so they can never clash with a real
        // PROPERTY_VALUE_ID taken from the nested list.
        box->addItem(TranslateText("< Unchanged >"), kUnchanged);
        box->addItem(TranslateText("< No >"), kNoValue);
        if (values.Active())
            for (values.First(); !values.Eof(); values.Next()) {
                const TField *vdel = values.FieldByName(QStringLiteral("DELETED"));
                if (!vdel->IsNull() && vdel->AsInteger() != 0)
                    continue;
                box->addItem(values.FieldByName(QStringLiteral("NAME"))->AsString(),
                             values.FieldByName(QStringLiteral("PROPERTY_VALUE_ID"))->AsLargeInt());
            }
        box->setCurrentIndex(0);
        box->setEnabled(!readOnly);
        ValueBoxes << box;
        ++n;
    }
    values.Close();
    // With 3 rows, the row widget is 145 pixels high and the scroll area asks for 149. From 12
    // rows on (554 pixels), the scroll area's minimum height stops at 520.
    m_rows->resize(355, 45 * n + 10);
    ScrollBox->setMinimumSize(380, std::min(45 * n + 14, 520));
    OkBtn->setEnabled(!readOnly);
}

QComboBox *TDPropertiesForm::BoxOf(qint64 propertyId) const
{
    for (QComboBox *box : ValueBoxes)
        if (box->property("PropertyId").toLongLong() == propertyId)
            return box;
    return nullptr;
}

bool TDPropertiesForm::ChooseValue(qint64 propertyId, qint64 value)
{
    QComboBox *box = BoxOf(propertyId);
    // If no box has the value, the index stays -1 and the box shows no selection. ResultValues
    // then reports that property as null.
    int at = -1;
    for (int i = 0; box && i < box->count(); ++i)
        if (box->itemData(i).toLongLong() == value) {
            at = i;
            break;
        }
    if (box)
        box->setCurrentIndex(at);
    return at >= 0;
}

void TDPropertiesForm::ApplyValues(const QVariant &values)
{
    if (values.typeId() != QMetaType::QVariantList)
        return;
    for (const QVariant &element : values.toList()) {
        if (element.typeId() != QMetaType::QVariantList)
            continue;
        const QVariantList pair = element.toList();
        // A null second element keeps value at kUnchanged, so the box selects "< Unchanged >".
        // Pairs whose key or value cannot be read, and lists shorter than two, are skipped.
        qint64 property = 0, value = kUnchanged;
        if (pair.size() < 2 || !ReadKey(pair[0], property) || (!IsNull(pair[1]) && !ReadKey(pair[1], value)))
            continue;
        ChooseValue(property, value);
    }
}

QVariant TDPropertiesForm::ResultValues() const
{
    if (ValueBoxes.isEmpty())
        return QVariant();
    QVariantList out;
    for (const QComboBox *box : ValueBoxes) {
        // kNoValue (-1) passes through as -1. Only kUnchanged or an empty selection becomes null.
        const qint64 value = box->currentIndex() < 0 ? kUnchanged : box->currentData().toLongLong();
        out << QVariant(
            QVariantList{box->property("PropertyId").toLongLong(), value == kUnchanged ? QVariant() : QVariant(value)});
    }
    return out;
}

bool ShowPropertiesDialog(QWidget *parent, QVariant &values, int kind, const QString &title, bool readOnly)
{
    TDPropertiesForm dialog(parent);
    if (!title.isEmpty())
        dialog.setWindowTitle(dialog.windowTitle() + QStringLiteral(": ") + title);
    dialog.BuildRows(kind, readOnly);
    dialog.ApplyValues(values);
    const bool done = g_hook ? g_hook(dialog) : dialog.Execute();
    // A read-only dialog never reports success, even after "Done", and values stay untouched
    // whenever false is returned.
    if (!done || readOnly)
        return false;
    values = dialog.ResultValues();
    return true;
}
