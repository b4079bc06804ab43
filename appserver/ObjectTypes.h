#pragma once
// Object types: the numbers the editor passes to CS_Get_Next_ID and
// CS_Check_For_Delete. Each one has its own sequence GEN_OBJ_<n> in the schema
// and names the table whose key it numbers.

#include <QString>

enum TObjectType {
    otCountry = 1,
    otAddressType = 2,
    otContactType = 3,
    otTransferReason = 4,
    otProperty = 5,
    otPropertyValue = 6,
    otDivision = 7,
    otGroup = 8,
    otPeople = 9,
    otAddress = 10,
    otContact = 11,
    otAccountType = 12,
    otAccountLevel = 13,
    otTime = 14,
    otTimePeriod = 15,
    otScheme = 16,
    otSchemeParam = 17,
    otPeopleAccount = 18,
    otTransaction = 19,
    otCardsRange = 20,
    otClient = 21,
    otClientAccountType = 22, // links have composite keys; the number only serves the reference check
    otImport = 23,
    otSchedule = 24,
    otOperationParam = 25,
    otContractType = 28,
    otRelativeType = 29,
    otRelative = 30,
    otDocumentType = 31,
    otDocument = 32,
    otContract = 33,
    otTable = 34,
    otTableField = 35,
    otCity = 38,
    otStreet = 39,
    otUnpayType = 40
};

struct TObjectTypeInfo
{
    int Type;
    const char *Table;
    const char *KeyField; // for otClientAccountType: the account type column of the link
};

inline constexpr TObjectTypeInfo ObjectTypeInfos[] = {
    {otCountry, "COUNTRIES", "COUNTRY_ID"},
    {otAddressType, "ADDRESS_TYPES", "ADDRESS_TYPE_ID"},
    {otContactType, "CONTACT_TYPES", "CONTACT_TYPE_ID"},
    {otTransferReason, "TRANSFER_REASONS", "TRANSFER_REASON_ID"},
    {otProperty, "PROPERTIES", "PROPERTY_ID"},
    {otPropertyValue, "PROPERTY_VALUES", "PROPERTY_VALUE_ID"},
    {otDivision, "DIVISIONS", "DIVISION_ID"},
    {otGroup, "GROUPS", "GROUP_ID"},
    {otPeople, "PEOPLE", "PEOPLE_ID"},
    {otAddress, "ADDRESSES", "ADDRESS_ID"},
    {otContact, "CONTACTS", "CONTACT_ID"},
    {otAccountType, "ACCOUNT_TYPES", "ACCOUNT_TYPE_ID"},
    {otAccountLevel, "ACCOUNT_LEVELS", "ACCOUNT_LEVEL_ID"},
    {otTime, "TIMES", "TIME_ID"},
    {otTimePeriod, "TIME_PERIODS", "TIME_PERIOD_ID"},
    {otScheme, "SCHEMES", "SCHEME_ID"},
    {otSchemeParam, "SCHEME_PARAMS", "SCHEME_PARAM_ID"},
    {otPeopleAccount, "PEOPLE_ACCOUNTS", "PEOPLE_ACCOUNT_ID"},
    {otTransaction, "TRANSACTIONS", "TRANSACTION_ID"},
    {otCardsRange, "CARDS_RANGES", "CARDS_RANGE_ID"},
    {otClient, "CLIENTS", "CLIENT_ID"},
    {otClientAccountType, "ACCOUNT_TYPE_CLIENTS", "ACCOUNT_TYPE_ID"},
    {otImport, "IMPORTS", "IMPORT_ID"},
    {otSchedule, "SCHEDULES", "SCHEDULE_ID"},
    {otOperationParam, "OPERATION_PARAMS", "OPERATION_PARAM_ID"},
    {otContractType, "CONTRACT_TYPES", "CONTRACT_TYPE_ID"},
    {otRelativeType, "RELATIVE_TYPES", "RELATIVE_TYPE_ID"},
    {otRelative, "RELATIVES", "RELATIVE_ID"},
    {otDocumentType, "DOCUMENT_TYPES", "DOCUMENT_TYPE_ID"},
    {otDocument, "DOCUMENTS", "DOCUMENT_ID"},
    {otContract, "CONTRACTS", "CONTRACT_ID"},
    {otTable, "TABLES", "TABLE_ID"},
    {otTableField, "TABLE_FIELDS", "FIELD_ID"},
    {otCity, "CITIES", "CITY_ID"},
    {otStreet, "STREETS", "STREET_ID"},
    {otUnpayType, "UNPAY_TYPES", "UNPAY_TYPE_ID"},
};

// Null for a number that is no object type; callers refuse those rather than
// building a sequence name from outside input.
inline const TObjectTypeInfo *FindObjectType(int type)
{
    for (const TObjectTypeInfo &info : ObjectTypeInfos)
        if (info.Type == type)
            return &info;
    return nullptr;
}

// "GEN_OBJ_<n>" for a known type, empty otherwise.
inline QString ObjectTypeSequence(int type)
{
    return FindObjectType(type) ? QStringLiteral("GEN_OBJ_%1").arg(type) : QString();
}

// Keys of owners and what hangs on them carry the installation's prefix
// (prefix * 10^13 + sequence) so installations never collide; dictionary keys
// stay plain sequence numbers, since many calls and stored parameters carry
// them as 32-bit integers.
inline bool KeyHasInstallationPrefix(int objectType)
{
    switch (objectType) {
    case otPeople:
    case otAddress:
    case otContact:
    case otPeopleAccount:
    case otTransaction:
    case otRelative:
    case otDocument:
    case otContract:
        return true;
    default:
        return false;
    }
}

inline qint64 ComposeObjectKey(int objectType, qint64 sequence, qint64 prefix)
{
    return KeyHasInstallationPrefix(objectType) ? prefix * 10000000000000LL + sequence : sequence;
}
