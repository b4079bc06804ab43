/*
 * Edits cities as master rows, with their streets as nested detail rows, and both levels use soft
 * deletion. The constructor sets the provider, keys, object types and nested field. When a data
 * module exists, it also opens a read-only country list that feeds both the country lookup column
 * and the country combo. Before a post, a city must pass the name rule and have a country. A
 * street name is trimmed and must be non-empty and unique among live streets.
 */
#include "DictionaryEditors.h"

#include "Localization.h"
#include "ParentDModule.h"

#include <QTableView>

namespace {

QString Tr(const char *text)
{
    return TranslateText(text);
}

} // namespace

TECitiesForm::TECitiesForm(QWidget *parent) : TFBaseDualExForm(parent)
{
    setObjectName(QStringLiteral("ECitiesForm"));
    setWindowTitle(Tr("Cities and streets"));
    MasterCDS.SetProviderName(QStringLiteral("CitiesDSP"));
    KeyFieldName = QStringLiteral("CITY_ID");
    ObjectType = 38;
    RightCode = QStringLiteral("CARD_SYSTEM_0093");
    SoftDelete = true;
    AutoFitLastColumn = true;
    SortColumnIndex = 1;
    DetailSoftDelete = true;
    DetailObjectType = 39;
    DetailKeyFieldName = QStringLiteral("STREET_ID");
    NestedFieldName = QStringLiteral("CITYSTREETSQ");
    DetailKeysFromServer = true;
    // The country list opens only when a data module exists, so the combo is filled only if the
    // list became active.
    if (TParentDM *dm = TParentDM::Instance()) {
        CountriesCDS.SetRemoteServer(&dm->Broker());
        CountriesCDS.SetProviderName(QStringLiteral("CountriesListDSP"));
        CountriesCDS.SetReadOnly(true);
        CountriesCDS.Open();
    }
    NameDBTE = new TDBEdit(&MasterCDS, QStringLiteral("NAME"), MasterDataP);
    NameDBTE->setObjectName(QStringLiteral("NameDBTE"));
    NameEdit = NameDBTE;
    AddMasterEditor(Tr("City:"), NameDBTE);
    CountryLCB = new TDBLookupCombo(&MasterCDS, QStringLiteral("COUNTRY_ID"), MasterDataP);
    AddMasterEditor(Tr("Country:"), CountryLCB);
    AddColumn(QStringLiteral("COUNTRY_ID"), Tr("Country"), true, false, &CountriesCDS, QStringLiteral("COUNTRY_ID"),
              QStringLiteral("NAME"));
    AddColumn(QStringLiteral("NAME"), Tr("City"));
    AddColumn(QStringLiteral("DELETED"), QString(), false);
    AddDetailColumn(QStringLiteral("NAME"), Tr("Street"));
    AddDetailColumn(QStringLiteral("DELETED"), QString(), false, false);
    CreateDualForm();
    if (CountriesCDS.Active())
        CountryLCB->FillFrom(CountriesCDS, QStringLiteral("COUNTRY_ID"), QStringLiteral("NAME"));
}

// Closes the country list that the constructor opened.
TECitiesForm::~TECitiesForm()
{
    CountriesCDS.Close();
}

void TECitiesForm::MasterBeforePost()
{
    CheckDictionaryName(*this, MasterCDS, KeyFieldName, NameDBTE,
                        {Tr("City name was not defined!"), Tr("There is already the city with the following name!")});
    const TField *country = MasterCDS.FieldByName(QStringLiteral("COUNTRY_ID"));
    // A null or non-positive id counts as no country chosen.
    if (country->IsNull() || country->AsLargeInt() <= 0)
        RefuseWith(Tr("Country was not defined!"), CountryLCB);
}

void TECitiesForm::DetailBeforePost()
{
    // Only a street being inserted or edited is checked; in any other state there is nothing new
    // to check.
    if (DetailCDS.State() != dsInsert && DetailCDS.State() != dsEdit)
        return;
    TField *name = DetailCDS.FieldByName(QStringLiteral("NAME"));
    const QString trimmed = name->AsString().trimmed();
    // The trimmed name is written back only when it differs, so an untouched name is not modified.
    if (trimmed != name->AsString())
        name->SetValue(trimmed);
    if (trimmed.isEmpty())
        RefuseWith(Tr("Name of the street was not defined!"), DetailGrid);
    const TField *del = DetailCDS.FieldByName(QStringLiteral("DELETED"));
    // Only a live street is checked against duplicates, so a deleted street may keep a name that a
    // live one uses.
    if ((del->IsNull() || del->AsInteger() == 0) &&
        FindDuplicate(DetailCDS, DetailKeyFieldName, true, {QStringLiteral("NAME")}))
        RefuseWith(Tr("There is already the street with the following name!"), DetailGrid);
}
