/*
 * Maps each tag of a References menu action to a factory that builds that dictionary's editor
 * dialog under the given parent. Most entries come from Make, which only needs a constructor
 * taking the parent. Card groups (tag 10006) and owner groups (tag 10016) share TEGroupsForm and
 * differ only in the group type passed to it, 1 or 2.
 */
#include "DictionaryEditors.h"
#include "EAccountTypesUnit.h"
#include "EPropertiesUnit.h"
#include "ESchemesUnit.h"
#include "ETimesUnit.h"

namespace {

// The returned lambda makes a new T on each call; the caller receives the dialog as a plain
// QDialog pointer.
template <typename T> TDictionaryFactory Make()
{
    return [](QWidget *parent) -> QDialog * { return new T(parent); };
}

} // namespace

QList<QPair<int, TDictionaryFactory>> DictionaryEditorFactories()
{
    return {
        {10001, Make<TEDivisionsForm>()},
        {10002, Make<TECountriesForm>()},
        {10003, Make<TEAddressTypesForm>()},
        {10004, Make<TEContactTypesForm>()},
        {10005, Make<TETransferReasonsForm>()},
        {10006, [](QWidget *parent) -> QDialog * { return new TEGroupsForm(1, parent); }},
        {10007, Make<TEPropertiesForm>()},
        {10009, Make<TECardRangesForm>()},
        {10011, Make<TETimesForm>()},
        {10012, Make<TESchemesForm>()},
        {10013, Make<TEAccountTypesForm>()},
        {10014, Make<TEClientsForm>()},
        {10016, [](QWidget *parent) -> QDialog * { return new TEGroupsForm(2, parent); }},
        {10017, Make<TEShedulesForm>()},
        {10020, Make<TEContractTypesForm>()},
        {10021, Make<TERelativeTypesForm>()},
        {10022, Make<TEDocumentTypesForm>()},
        {10023, Make<TETablesForm>()},
        {10024, Make<TECitiesForm>()},
        {10025, Make<TEUnpayTypesForm>()},
    };
}
