/*
 * Edits the card-range dictionary through the shared name-dictionary form. The constructor passes
 * the provider, key, right code and name messages to the base, then adds editors for the start,
 * end and current numbers and the department, and sets up the grid columns. MasterBeforePost runs
 * before each master post. It applies the name rule, then refuses through RefuseWith a range with
 * missing borders, an end below the start, no department, an overlap with another live range, or a
 * current number outside the range. An empty current number is first set to the start.
 */
#include "DictionaryEditors.h"

#include "Localization.h"
#include "ParentDModule.h"

namespace {

QString Tr(const char *text)
{
    return TranslateText(text);
}

// A null field reads as 0, so the "not positive" checks below treat empty fields as undefined.
qint64 Number(const TField *f)
{
    return f->IsNull() ? 0 : f->AsLargeInt();
}

} // namespace

TECardRangesForm::TECardRangesForm(QWidget *parent)
    : TENameDictionaryForm({QStringLiteral("CardsRangesDSP"), QStringLiteral("CARDS_RANGE_ID"), 20,
                            QStringLiteral("CARD_SYSTEM_0012"),
                            {Tr("The range name was not defined!"),
                             Tr("There is a range with the following name in the list!")},
                            TParentDM::Instance() ? &TParentDM::Instance()->CardsRangesCDS : nullptr},
                           parent)
{
    setObjectName(QStringLiteral("ECardRangesForm"));
    setWindowTitle(Tr("Card ranges"));
    AddEditor(Tr("Name:"), NameDBTE);
    // Card numbers go past 32 bits: whole numbers of up to 19 digits.
    StartCodeDBTE = new TDBEdit(&MasterCDS, QStringLiteral("START_CODE"), MasterControlP, true);
    EndCodeDBTE = new TDBEdit(&MasterCDS, QStringLiteral("END_CODE"), MasterControlP, true);
    CurrentCodeDBTE = new TDBEdit(&MasterCDS, QStringLiteral("CURRENT_CODE"), MasterControlP, true);
    AddEditor(Tr("Initial number:"), StartCodeDBTE);
    AddEditor(Tr("Final number:"), EndCodeDBTE);
    AddEditor(Tr("Current number:"), CurrentCodeDBTE);
    DivisionLCB = new TDBLookupCombo(&MasterCDS, QStringLiteral("DIVISION_ID"), MasterControlP);
    AddEditor(Tr("Department:"), DivisionLCB);
    // Without a data module there is no department list, so the department column is left out and
    // the combo is not filled.
    TClientDataSet *divisions = TParentDM::Instance() ? &TParentDM::Instance()->DivisionsCDS : nullptr;
    AddColumn(QStringLiteral("NAME"), Tr("Name"));
    if (divisions)
        AddColumn(QStringLiteral("DIVISION_ID"), Tr("Department"), true, false, divisions, QStringLiteral("DIVISION_ID"),
                  QStringLiteral("NAME"));
    AddColumn(QStringLiteral("START_CODE"), Tr("Initial number:"), false);
    AddColumn(QStringLiteral("END_CODE"), Tr("Final number:"), false);
    AddColumn(QStringLiteral("CURRENT_CODE"), Tr("Current number:"), false);
    AddColumn(QStringLiteral("DELETED"), QString(), false);
    CreateForm();
    if (divisions)
        DivisionLCB->FillFrom(*divisions, QStringLiteral("DIVISION_ID"), QStringLiteral("NAME"));
}

void TECardRangesForm::MasterBeforePost()
{
    CheckDictionaryName(*this, MasterCDS, KeyFieldName, NameDBTE, m_rule);
    TField *start = MasterCDS.FieldByName(QStringLiteral("START_CODE"));
    TField *end = MasterCDS.FieldByName(QStringLiteral("END_CODE"));
    TField *current = MasterCDS.FieldByName(QStringLiteral("CURRENT_CODE"));
    const qint64 s = Number(start), e = Number(end);
    if (s <= 0)
        RefuseWith(Tr("The range starting number was not defined!"), StartCodeDBTE);
    if (e <= 0)
        RefuseWith(Tr("The ending number of the range was not mentioned!"), EndCodeDBTE);
    if (e < s)
        RefuseWith(Tr("Range borders were not defined!"), EndCodeDBTE);
    if (Number(MasterCDS.FieldByName(QStringLiteral("DIVISION_ID"))) <= 0)
        RefuseWith(Tr("The department to which the range was bound, was not mentioned!"), DivisionLCB);
    const TField *del = MasterCDS.FieldByName(QStringLiteral("DELETED"));
    // Only a range not marked deleted is checked for overlap, so a deleted range may share numbers
    // with others.
    if (del->IsNull() || del->AsInteger() == 0) {
        // The name rule above has refused a twin already; now the numbers.
        const QString own = MasterCDS.FieldByName(KeyFieldName)->AsString();
        TClientDataSet others;
        // The clone walks every row without moving the form's own cursor, and its filter is off,
        // so rows hidden from the grid are compared too.
        others.CloneCursor(&MasterCDS, false, false);
        others.SetFiltered(false);
        for (others.First(); !others.Eof(); others.Next()) {
            if (others.FieldByName(QStringLiteral("DELETED"))->AsInteger() != 0)
                continue;
            // While editing, the stored copy of this same record is skipped by its key, so a range
            // is not compared with itself.
            if (MasterCDS.State() != dsInsert && others.FieldByName(KeyFieldName)->AsString() == own)
                continue;
            const qint64 os = Number(others.FieldByName(QStringLiteral("START_CODE")));
            const qint64 oe = Number(others.FieldByName(QStringLiteral("END_CODE")));
            // Borders are inclusive. For an existing 100–199, a new 150–300 is refused because 150
            // lies in it. A new 50–120 is refused because 100 lies in it. A new 199–250 is refused
            // because the two share 199, while 200–300 passes.
            if ((os >= s && os <= e) || (s >= os && s <= oe))
                RefuseWith(Tr("The mentioned range meets with the already existing in the list ranges!"), StartCodeDBTE);
        }
    }
    // A new range with no current number starts counting at its first number.
    if (current->IsNull())
        current->SetValue(s);
    const qint64 c = Number(current);
    // The current number must lie within the borders, inclusive: for 100–199, 199 passes and 200
    // is refused.
    if (c < s || c > e)
        RefuseWith(Tr("The wrong current number was mentioned!"), CurrentCodeDBTE);
}
