// The providers of cs_server: one declaration per provider name the editor
// uses, served by the SQL engine.
//
// Conventions the engine relies on:
// - Field order is the order of the SELECT columns; field names equal the
//   column names ignoring case (Account_Code is ACCOUNT_CODE in SQL).
// - The key comes first. Composite keys (link tables) have every key field
//   flagged Key: first the part the client always fills, then the link to
//   the master row, which the engine takes from the master.
// - A nested child's FROM has exactly one source (a table or a view), so an
//   appended "<LinkField> = ?" and an ORDER BY of bare names are never
//   ambiguous; looked-up columns of children are scalar subqueries. Link
//   fields are not Required: on insert the engine takes them from the master.
// - Computed fields are sent and never written; a delta that changes one
//   (the editor edits some mirrors of FLAGS) is not an error.
// - ReadRight and WriteRight may name several codes separated by "|"; any
//   one of them is enough.
// - Parameters in SQL are :Name bound from Params; text parameters that SQL
//   converts are cast to VARCHAR first so the driver binds them as text.

#include "ProviderDefs.h"

#include <QStringList>

#include <initializer_list>

// Designated initializers leave the other members at their defaults; GCC
// would warn about every one of them.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#endif

namespace {

using TDef = std::shared_ptr<TProviderDef>;

// Wraps a filled-in declaration in a shared pointer; the argument is taken by value and moved in,
// so every factory below passes a braced designated-initializer list straight to it. C++ requires
// those designators to follow the member order of TProviderDef, which is why each declaration
// lists Name, Table, Select, OrderBy, Fields, Params and the rest in one fixed sequence; a member
// written out of that order does not compile.
TDef Def(TProviderDef d)
{
    return std::make_shared<TProviderDef>(std::move(d));
}

QString Right(int code)
{
    // Pads the code to four digits: Right(5) gives "CARD_SYSTEM_0005" and Right(78) gives
    // "CARD_SYSTEM_0078". A code of five or more digits is written in full, without padding.
    return QStringLiteral("CARD_SYSTEM_%1").arg(code, 4, 10, QLatin1Char('0'));
}

// Builds the any-of form of a right. AnyRight({15, 43}) gives "CARD_SYSTEM_0015|CARD_SYSTEM_0043",
// a single code gives the same text as Right(code), and an empty list gives an empty string.
QString AnyRight(std::initializer_list<int> codes)
{
    QStringList list;
    for (int code : codes)
        list << Right(code);
    return list.join(QLatin1Char('|'));
}

// Every parameter built here is an input; the trailing member stays default-constructed. The name
// has to match the :Name the provider's SQL uses.
TParam Param(const QString &name, TFieldType type)
{
    return TParam{name, type, ptInput, {}};
}

// fieldName is the name under which the child list appears in the master row; linkField is the
// child's column that holds the master's key. onDemand is false unless passed; CitiesDSP is the
// one caller here that passes true.
TNestedDef Nest(const QString &fieldName, const QString &linkField, TDef child, bool onDemand = false)
{
    return TNestedDef{fieldName, linkField, std::move(child), onDemand};
}

// The row's own key.
TProviderFieldDef Key(const QString &name, TFieldType type = ftLargeint)
{
    // The fourth member is the flag Required() also sets and the fifth is the key flag; the sixth
    // is the flag Computed() sets. The default ftLargeint is 64-bit, wide enough for keys that
    // ComposeObjectKey builds as prefix * 10^13 + sequence; UsersForLogonDSP passes ftInteger
    // instead.
    return {name, type, 0, true, true, false, {}};
}

// Part of a composite key that may be posted empty: a nested link the
// engine fills from the master row.
TProviderFieldDef LinkKey(const QString &name, TFieldType type = ftLargeint)
{
    // Sets the key flag without the flag Required() sets, so an insert may post this part of the
    // key empty.
    return {name, type, 0, false, true, false, {}};
}

// Part of a composite key the client always fills.
TProviderFieldDef RequiredKey(const QString &name, TFieldType type = ftLargeint)
{
    // Builds exactly what Key() builds; the separate name only shows, in a composite key's field
    // list, which part the client fills, as against the LinkKey parts.
    return Key(name, type);
}

TProviderFieldDef Field(const QString &name, TFieldType type, int size = 0)
{
    // A plain read-write column with neither flag set; size stays 0 for non-string types.
    return {name, type, size, false, false, false, {}};
}

TProviderFieldDef Required(const QString &name, TFieldType type, int size = 0)
{
    // Like Field() with the fourth flag set; the editable dictionaries use it for NAME, while the
    // read-only list variants use Field() because they never write.
    return {name, type, size, true, false, false, {}};
}

TProviderFieldDef Computed(const QString &name, TFieldType type, int size = 0)
{
    // Sets only the sixth flag: the value is sent with the row and never written back.
    return {name, type, size, false, false, true, {}};
}

// Card PINs are seen with 0078 or 0079 and changed only with 0079.
TProviderFieldDef Pin(const QString &name)
{
    // Starts from Field(), so a PIN is an optional integer column and not part of the key.
    TProviderFieldDef f = Field(name, ftInteger);
    // Under the any-of rule either code is enough to see the PIN, while WriteRight names 0079
    // alone, so a user holding only 0078 can read it but not change it.
    f.ReadRight = Right(78) + QLatin1Char('|') + Right(79);
    f.WriteRight = Right(79);
    return f;
}

// A card's secret as the card lists write it: in CARD_SECRETS.
TProviderFieldDef CardSecret(TProviderFieldDef f)
{
    // Works on a copy and returns it with SecretTable set; the wrapped field keeps its own type
    // and rights, as PeopleCardsQ uses with Pin("PIN") and CardPassword().
    f.SecretTable = QStringLiteral("CARD_SECRETS");
    return f;
}

// A card secret's column for a select over CARDS aliased C.
QString CardSecretColumn(const char *column)
{
    // CardSecretColumn("PIN") gives "(SELECT S.PIN FROM CARD_SECRETS S WHERE S.CARD_CODE =
    // C.CARD_CODE)". The subquery refers to the alias C, so it only fits a select whose FROM names
    // CARDS as C. The column text goes into the SQL verbatim; every caller here passes a literal.
    return QStringLiteral("(SELECT S.%1 FROM CARD_SECRETS S WHERE S.CARD_CODE = C.CARD_CODE)").arg(QLatin1String(column));
}

// Sent only after log-on.
TProviderFieldDef AfterLogon(TProviderFieldDef f)
{
    // Sets only the flag on a copy; UsersForLogonDSP marks FLAGS, EXPIRED_DATE, DESCRIPTION and
    // UAI_EMAIL this way.
    f.AfterLogon = true;
    return f;
}

// The card password: a digest the client posts, kept as a slow hash, never sent.
TProviderFieldDef CardPassword()
{
    // Starting from Pin() keeps the read right of 0078 or 0079 and the write right of 0079; the
    // field is then retyped as a 32-character string and flagged Hashed. The name TEXT_PASSWORD
    // matches the column PeopleCardsQ selects.
    TProviderFieldDef f = Pin("TEXT_PASSWORD");
    f.Type = ftString;
    f.Size = 32;
    f.Hashed = true;
    return f;
}

// A shown column seen with the PIN rights.
TProviderFieldDef PinComputed(const QString &name, TFieldType type, int size)
{
    // A Computed column with the same read right Pin() uses; it carries no WriteRight, being never
    // written.
    TProviderFieldDef f = Computed(name, type, size);
    f.ReadRight = Right(78) + QLatin1Char('|') + Right(79);
    return f;
}

TProviderFieldDef Deleted()
{
    // Built with Field(), so DELETED is optional on insert. GraphTimePeriodsDSP and
    // FreeCardsListDSP filter on DELETED = 0, while the other lists send deleted rows along with
    // the rest.
    return Field(QStringLiteral("DELETED"), ftSmallint);
}

TProviderFieldDef UpdateDate()
{
    // An ordinary writable datetime, not Computed, so a delta may carry a new value.
    return Field(QStringLiteral("UPDATE_DATE"), ftDateTime);
}

// Lookups of another person's data, for children whose FROM is one table
// aliased as `alias`, the person's key being `keyColumn`.
QString PersonColumns(const QString &alias, const QString &keyColumn)
{
    // Yields six scalar subqueries, each aliased with the person column's own name:
    // PersonColumns("C", "OWNER_ID") starts with "(SELECT H.LOGIN FROM PEOPLE H WHERE H.PEOPLE_ID
    // = C.OWNER_ID) AS LOGIN". Being subqueries over PEOPLE H, they keep the child's FROM at one
    // source. The result has no leading or trailing comma, so callers write the commas around it.
    QStringList cols;
    // The %1 placeholder occurs twice and QString::arg fills both with the column name. This order
    // must stay identical to PersonFields(): the engine matches fields to columns by position.
    for (const char *c : {"LOGIN", "L_NAME", "F_NAME", "M_NAME", "FULL_NAME", "BIRTHDAY"})
        cols << QStringLiteral("(SELECT H.%1 FROM PEOPLE H WHERE H.PEOPLE_ID = %2.%3) AS %1")
                    .arg(QLatin1String(c), alias, keyColumn);
    return cols.join(QStringLiteral(", "));
}

// The six person columns of PersonColumns(), in the same order, all Computed, so a delta that
// edits an owner's name in a child row never writes PEOPLE.
QList<TProviderFieldDef> PersonFields()
{
    // Sizes here are what the fields declare to the client; PeopleSearchDSP and PeopleEditDSP
    // declare the same sizes for these PEOPLE columns.
    return {Computed("LOGIN", ftString, 20),   Computed("L_NAME", ftString, 60),
            Computed("F_NAME", ftString, 60),  Computed("M_NAME", ftString, 60),
            Computed("FULL_NAME", ftString, 200), Computed("BIRTHDAY", ftDate)};
}

// ---------------------------------------------------------------------------
// Simple dictionaries: key, NAME, DELETED and a few columns of their own.

TDef CountriesDSP()
{
    // ObjectType 1 is otCountry, whose table COUNTRIES and key COUNTRY_ID in ObjectTypeInfos match
    // this provider. Reading and writing need 0005; ReadOnlyRight names 0006. NAME is Required and
    // 100 characters long.
    return Def({.Name = "CountriesDSP",
                .Table = "COUNTRIES",
                .Select = "SELECT COUNTRY_ID, NAME, DELETED FROM COUNTRIES",
                .OrderBy = "NAME",
                .Fields = {Key("COUNTRY_ID"), Required("NAME", ftString, 100), Deleted()},
                .ReadRight = Right(5),
                .WriteRight = Right(5),
                .ObjectType = 1,
                .Dictionary = true,
                .ReadOnlyRight = Right(6)});
}

TDef CountriesListDSP()
{
    // The read-only counterpart of CountriesDSP, readable before log-on: no Table and no
    // ObjectType, and NAME is a plain Field since nothing is ever posted here.
    return Def({.Name = "CountriesListDSP",
                .Select = "SELECT COUNTRY_ID, NAME, DELETED FROM COUNTRIES",
                .OrderBy = "NAME",
                .Fields = {Key("COUNTRY_ID"), Field("NAME", ftString, 100), Deleted()},
                .BeforeLogon = true,
                .ReadOnly = true});
}

TDef AddressTypesDSP()
{
    // ObjectType 2 is otAddressType; reading and writing need 0007 and ReadOnlyRight names 0008.
    return Def({.Name = "AddressTypesDSP",
                .Table = "ADDRESS_TYPES",
                .Select = "SELECT ADDRESS_TYPE_ID, NAME, DELETED FROM ADDRESS_TYPES",
                .OrderBy = "NAME",
                .Fields = {Key("ADDRESS_TYPE_ID"), Required("NAME", ftString, 100), Deleted()},
                .ReadRight = Right(7),
                .WriteRight = Right(7),
                .ObjectType = 2,
                .Dictionary = true,
                .ReadOnlyRight = Right(8)});
}

// Takes its name because the catalogue registers it twice, as AddressTypesListDSP and
// PeopleEdit_AddressTypesListDSP; each call builds its own definition.
TDef AddressTypesList(const QString &name)
{
    return Def({.Name = name,
                .Select = "SELECT ADDRESS_TYPE_ID, NAME, DELETED FROM ADDRESS_TYPES",
                .OrderBy = "NAME",
                .Fields = {Key("ADDRESS_TYPE_ID"), Field("NAME", ftString, 100), Deleted()},
                .BeforeLogon = true,
                .ReadOnly = true});
}

TDef ContactTypesDSP()
{
    // ObjectType 3 is otContactType; FLAGS is an ordinary writable integer here. Rights 0009 for
    // reading and writing, 0010 for ReadOnlyRight.
    return Def({.Name = "ContactTypesDSP",
                .Table = "CONTACT_TYPES",
                .Select = "SELECT CONTACT_TYPE_ID, NAME, FLAGS, DELETED FROM CONTACT_TYPES",
                .OrderBy = "NAME",
                .Fields = {Key("CONTACT_TYPE_ID"), Required("NAME", ftString, 100), Field("FLAGS", ftInteger),
                           Deleted()},
                .ReadRight = Right(9),
                .WriteRight = Right(9),
                .ObjectType = 3,
                .Dictionary = true,
                .ReadOnlyRight = Right(10)});
}

// Registered as ContactTypesListDSP and PeopleEdit_ContactTypesListDSP; same columns as
// ContactTypesDSP, all read-only.
TDef ContactTypesList(const QString &name)
{
    return Def({.Name = name,
                .Select = "SELECT CONTACT_TYPE_ID, NAME, FLAGS, DELETED FROM CONTACT_TYPES",
                .OrderBy = "NAME",
                .Fields = {Key("CONTACT_TYPE_ID"), Field("NAME", ftString, 100), Field("FLAGS", ftInteger),
                           Deleted()},
                .BeforeLogon = true,
                .ReadOnly = true});
}

// Read also by the account dialogs of the owner profile, so any user may read.
TDef TransferReasonsDSP()
{
    // There is no ReadRight, only WriteRight 0013 and ReadOnlyRight 0014; ObjectType 4 is
    // otTransferReason.
    return Def({.Name = "TransferReasonsDSP",
                .Table = "TRANSFER_REASONS",
                .Select = "SELECT TRANSFER_REASON_ID, NAME, REASON_TYPE, DELETED FROM TRANSFER_REASONS",
                .OrderBy = "NAME",
                .Fields = {Key("TRANSFER_REASON_ID"), Required("NAME", ftString, 100),
                           Field("REASON_TYPE", ftSmallint), Deleted()},
                .WriteRight = Right(13),
                .ObjectType = 4,
                .Dictionary = true,
                .ReadOnlyRight = Right(14)});
}

TDef TransferReasonsListDSP()
{
    // Unlike most list variants this one is not flagged BeforeLogon.
    return Def({.Name = "TransferReasonsListDSP",
                .Select = "SELECT TRANSFER_REASON_ID, NAME, REASON_TYPE, DELETED FROM TRANSFER_REASONS",
                .OrderBy = "NAME",
                .Fields = {Key("TRANSFER_REASON_ID"), Field("NAME", ftString, 100),
                           Field("REASON_TYPE", ftSmallint), Deleted()},
                .ReadOnly = true});
}

TDef RelativeTypesDSP()
{
    // ObjectType 29 is otRelativeType; rights 0062 for reading and writing, 0063 for
    // ReadOnlyRight.
    return Def({.Name = "RelativeTypesDSP",
                .Table = "RELATIVE_TYPES",
                .Select = "SELECT RELATIVE_TYPE_ID, NAME, DELETED FROM RELATIVE_TYPES",
                .OrderBy = "NAME",
                .Fields = {Key("RELATIVE_TYPE_ID"), Required("NAME", ftString, 100), Deleted()},
                .ReadRight = Right(62),
                .WriteRight = Right(62),
                .ObjectType = 29,
                .Dictionary = true,
                .ReadOnlyRight = Right(63)});
}

TDef RelativeTypesList(const QString &name)
{
    // Registered twice, as RelativeTypesListDSP and PeopleEdit_RelativeTypesListDSP.
    return Def({.Name = name,
                .Select = "SELECT RELATIVE_TYPE_ID, NAME, DELETED FROM RELATIVE_TYPES",
                .OrderBy = "NAME",
                .Fields = {Key("RELATIVE_TYPE_ID"), Field("NAME", ftString, 100), Deleted()},
                .BeforeLogon = true,
                .ReadOnly = true});
}

TDef DocumentTypesDSP()
{
    // ObjectType 31 is otDocumentType; rights 0058 for reading and writing, 0059 for
    // ReadOnlyRight.
    return Def({.Name = "DocumentTypesDSP",
                .Table = "DOCUMENT_TYPES",
                .Select = "SELECT DOCUMENT_TYPE_ID, NAME, DELETED FROM DOCUMENT_TYPES",
                .OrderBy = "NAME",
                .Fields = {Key("DOCUMENT_TYPE_ID"), Required("NAME", ftString, 100), Deleted()},
                .ReadRight = Right(58),
                .WriteRight = Right(58),
                .ObjectType = 31,
                .Dictionary = true,
                .ReadOnlyRight = Right(59)});
}

TDef DocumentTypesList(const QString &name)
{
    // Registered twice, as DocumentTypesListDSP and PeopleEdit_DocumentTypesListDSP.
    return Def({.Name = name,
                .Select = "SELECT DOCUMENT_TYPE_ID, NAME, DELETED FROM DOCUMENT_TYPES",
                .OrderBy = "NAME",
                .Fields = {Key("DOCUMENT_TYPE_ID"), Field("NAME", ftString, 100), Deleted()},
                .BeforeLogon = true,
                .ReadOnly = true});
}

TDef ContractTypesDSP()
{
    // The editable form carries DOC_BODY with every row, so the whole template is read and posted
    // with its type. ObjectType 28 is otContractType; rights 0060 and 0061.
    return Def({.Name = "ContractTypesDSP",
                .Table = "CONTRACT_TYPES",
                .Select = "SELECT CONTRACT_TYPE_ID, NAME, FROM_DATE, TO_DATE, DOC_BODY, DELETED FROM CONTRACT_TYPES",
                .OrderBy = "NAME",
                .Fields = {Key("CONTRACT_TYPE_ID"), Required("NAME", ftString, 100), Field("FROM_DATE", ftDate),
                           Field("TO_DATE", ftDate), Field("DOC_BODY", ftBlob), Deleted()},
                .ReadRight = Right(60),
                .WriteRight = Right(60),
                .ObjectType = 28,
                .Dictionary = true,
                .ReadOnlyRight = Right(61)});
}

// Without the templates: they come one at a time from ContractBodyDSP.
TDef ContractTypesList(const QString &name)
{
    // Registered twice, as ContractTypesListDSP and PeopleEdit_ContractTypesListDSP; same column
    // order as ContractTypesDSP minus DOC_BODY.
    return Def({.Name = name,
                .Select = "SELECT CONTRACT_TYPE_ID, NAME, FROM_DATE, TO_DATE, DELETED FROM CONTRACT_TYPES",
                .OrderBy = "NAME",
                .Fields = {Key("CONTRACT_TYPE_ID"), Field("NAME", ftString, 100), Field("FROM_DATE", ftDate),
                           Field("TO_DATE", ftDate), Deleted()},
                .BeforeLogon = true,
                .ReadOnly = true});
}

TDef ContractBodyDSP()
{
    // Returns at most one row, the type whose key equals :Contract_Type_ID; an unknown key gives
    // an empty result. It has no ReadRight and is not flagged BeforeLogon.
    return Def({.Name = "ContractBodyDSP",
                .Select = "SELECT CONTRACT_TYPE_ID, DOC_BODY FROM CONTRACT_TYPES"
                          " WHERE CONTRACT_TYPE_ID = :Contract_Type_ID",
                .Fields = {Key("CONTRACT_TYPE_ID"), Field("DOC_BODY", ftBlob)},
                .Params = {Param("Contract_Type_ID", ftLargeint)},
                .ReadOnly = true});
}

TDef UnpayTypesDSP()
{
    // ObjectType 40 is otUnpayType; EXTERNAL_ID is a 32-bit integer here. Rights 0094 and 0095.
    return Def({.Name = "UnpayTypesDSP",
                .Table = "UNPAY_TYPES",
                .Select = "SELECT UNPAY_TYPE_ID, NAME, EXTERNAL_ID, DELETED FROM UNPAY_TYPES",
                .OrderBy = "NAME",
                .Fields = {Key("UNPAY_TYPE_ID"), Required("NAME", ftString, 100), Field("EXTERNAL_ID", ftInteger),
                           Deleted()},
                .ReadRight = Right(94),
                .WriteRight = Right(94),
                .ObjectType = 40,
                .Dictionary = true,
                .ReadOnlyRight = Right(95)});
}

TDef UnpayTypesListDSP()
{
    // Readable before log-on, same columns and order as UnpayTypesDSP.
    return Def({.Name = "UnpayTypesListDSP",
                .Select = "SELECT UNPAY_TYPE_ID, NAME, EXTERNAL_ID, DELETED FROM UNPAY_TYPES",
                .OrderBy = "NAME",
                .Fields = {Key("UNPAY_TYPE_ID"), Field("NAME", ftString, 100), Field("EXTERNAL_ID", ftInteger),
                           Deleted()},
                .BeforeLogon = true,
                .ReadOnly = true});
}

TDef CardsRangesDSP()
{
    // The three code columns are 64-bit like the card codes they bound; DIVISION_ID is a plain
    // column. ObjectType 20 is otCardsRange; rights 0011 and 0012.
    return Def({.Name = "CardsRangesDSP",
                .Table = "CARDS_RANGES",
                .Select = "SELECT CARDS_RANGE_ID, NAME, START_CODE, END_CODE, CURRENT_CODE, DIVISION_ID, DELETED"
                          " FROM CARDS_RANGES",
                .OrderBy = "NAME",
                .Fields = {Key("CARDS_RANGE_ID"), Required("NAME", ftString, 60), Field("START_CODE", ftLargeint),
                           Field("END_CODE", ftLargeint), Field("CURRENT_CODE", ftLargeint),
                           Field("DIVISION_ID", ftLargeint), Deleted()},
                .ReadRight = Right(11),
                .WriteRight = Right(11),
                .ObjectType = 20,
                .Dictionary = true,
                .ReadOnlyRight = Right(12)});
}

TDef CardsRangesListDSP()
{
    // DELETED comes third in both the select and the fields, because field order follows select
    // order; the client therefore sees a different column order than in CardsRangesDSP. Not
    // flagged BeforeLogon.
    return Def({.Name = "CardsRangesListDSP",
                .Select = "SELECT CARDS_RANGE_ID, NAME, DELETED, START_CODE, END_CODE, CURRENT_CODE, DIVISION_ID"
                          " FROM CARDS_RANGES",
                .OrderBy = "NAME",
                .Fields = {Key("CARDS_RANGE_ID"), Field("NAME", ftString, 60), Deleted(),
                           Field("START_CODE", ftLargeint), Field("END_CODE", ftLargeint),
                           Field("CURRENT_CODE", ftLargeint), Field("DIVISION_ID", ftLargeint)},
                .ReadOnly = true});
}

// ---------------------------------------------------------------------------
// Departments: every department is linked to itself and to those it sees.

TDef DivisionsDSP()
{
    // The key is the pair (TARGET_ID, DIVISION_ID): the client fills TARGET_ID, the department
    // seen, and DIVISION_ID comes from the master row. No ObjectType, since no sequence numbers a
    // pair key; writing needs 0003, the master's right.
    TDef links = Def({.Name = "DIVISIONLINKSQ",
                      .Table = "DIVISION_LINKS",
                      .Select = "SELECT TARGET_ID, DIVISION_ID, DELETED, UPDATE_DATE FROM DIVISION_LINKS",
                      .OrderBy = "TARGET_ID",
                      .Fields = {RequiredKey("TARGET_ID"), LinkKey("DIVISION_ID"), Deleted(), UpdateDate()},
                      .WriteRight = Right(3)});
    // ObjectType 7 is otDivision; reading and writing need 0003, ReadOnlyRight names 0004.
    // SERVER_HOST appears only here, not in DivisionsListDSP.
    return Def({.Name = "DivisionsDSP",
                .Table = "DIVISIONS",
                .Select = "SELECT DIVISION_ID, NAME, FULL_NAME, SERVER_HOST, MAIN, DELETED FROM DIVISIONS",
                .OrderBy = "NAME",
                .Fields = {Key("DIVISION_ID"), Required("NAME", ftString, 100), Field("FULL_NAME", ftString, 255),
                           Field("SERVER_HOST", ftString, 100), Field("MAIN", ftSmallint), Deleted()},
                .ReadRight = Right(3),
                .WriteRight = Right(3),
                .ObjectType = 7,
                .Nested = {Nest("DIVISIONLINKSQ", "DIVISION_ID", links)},
                .Dictionary = true,
                .ReadOnlyRight = Right(4)});
}

TDef DivisionsListDSP()
{
    // Readable before log-on and without SERVER_HOST; the other columns keep DivisionsDSP's order.
    return Def({.Name = "DivisionsListDSP",
                .Select = "SELECT DIVISION_ID, NAME, FULL_NAME, MAIN, DELETED FROM DIVISIONS",
                .OrderBy = "NAME",
                .Fields = {Key("DIVISION_ID"), Field("NAME", ftString, 100), Field("FULL_NAME", ftString, 255),
                           Field("MAIN", ftSmallint), Deleted()},
                .BeforeLogon = true,
                .ReadOnly = true});
}

// ---------------------------------------------------------------------------
// Groups: GroupType 1 card groups, 2 owner groups.

// Card groups need 0015 and owner groups 0043; the declaration can only say
// that either one is enough.
TDef GroupsDSP()
{
    // The key (PROPERTY_ID, GROUP_ID) allows one row per property per group, with
    // PROPERTY_VALUE_ID holding the chosen value. Writing needs 0015 or 0043, the same any-of
    // right as the master.
    TDef links = Def({.Name = "GROUPLINKSQ",
                      .Table = "GROUP_LINKS",
                      .Select = "SELECT PROPERTY_ID, GROUP_ID, PROPERTY_VALUE_ID, DELETED, UPDATE_DATE FROM GROUP_LINKS",
                      .OrderBy = "PROPERTY_ID",
                      .Fields = {RequiredKey("PROPERTY_ID"), LinkKey("GROUP_ID"),
                                 Field("PROPERTY_VALUE_ID", ftLargeint), Deleted(), UpdateDate()},
                      .WriteRight = AnyRight({15, 43})});
    // :GroupType picks one kind of group per read. GROUP_TYPE is Required, so a posted group must
    // state its kind; PARENT_ID builds the tree. ObjectType 8 is otGroup; there is no
    // ReadOnlyRight.
    return Def({.Name = "GroupsDSP",
                .Table = "GROUPS",
                .Select = "SELECT GROUP_ID, PARENT_ID, NAME, GROUP_TYPE, DELETED FROM GROUPS"
                          " WHERE GROUP_TYPE = :GroupType",
                .OrderBy = "NAME",
                .Fields = {Key("GROUP_ID"), Field("PARENT_ID", ftLargeint), Required("NAME", ftString, 100),
                           Required("GROUP_TYPE", ftSmallint), Deleted()},
                .Params = {Param("GroupType", ftInteger)},
                .ReadRight = AnyRight({15, 43}),
                .WriteRight = AnyRight({15, 43}),
                .ObjectType = 8,
                .Nested = {Nest("GROUPLINKSQ", "GROUP_ID", links)},
                .Dictionary = true});
}

TDef GroupsList(const QString &name)
{
    // Registered twice, as GroupsListDSP and PeopleEdit_GroupsListDSP; it needs :GroupType just as
    // GroupsDSP does.
    return Def({.Name = name,
                .Select = "SELECT GROUP_ID, PARENT_ID, NAME, GROUP_TYPE, DELETED FROM GROUPS"
                          " WHERE GROUP_TYPE = :GroupType",
                .OrderBy = "NAME",
                .Fields = {Key("GROUP_ID"), Field("PARENT_ID", ftLargeint), Field("NAME", ftString, 100),
                           Field("GROUP_TYPE", ftSmallint), Deleted()},
                .Params = {Param("GroupType", ftInteger)},
                .BeforeLogon = true,
                .ReadOnly = true});
}

// ---------------------------------------------------------------------------
// Properties. PROPERTY_TYPE bits: 1 cards, 2 card groups, 4 owners, 8 owner groups.

QList<TProviderFieldDef> PropertyFields(bool editable)
{
    // Five fields in PropertySelect's column order; editable = true makes NAME Required, false
    // leaves it a plain Field for the read-only lists.
    return {Key("PROPERTY_ID"),
            editable ? Required("NAME", ftString, 100) : Field("NAME", ftString, 100),
            Field("CODE_NAME", ftString, 60), Field("PROPERTY_TYPE", ftInteger), Deleted()};
}

// Has no WHERE or ORDER BY; each provider sets its OrderBy separately.
const char *const PropertySelect = "SELECT PROPERTY_ID, NAME, CODE_NAME, PROPERTY_TYPE, DELETED FROM PROPERTIES";

// Read also by the groups editor for the group property boxes.
TDef PropertiesDSP()
{
    // Each value has its own key, numbered with ObjectType 6 (otPropertyValue); PROPERTY_ID is a
    // plain Field holding the master's key, so it is not Required. Writing needs 0017.
    TDef values = Def({.Name = "PROPERTYVALUESQ",
                       .Table = "PROPERTY_VALUES",
                       .Select = "SELECT PROPERTY_VALUE_ID, PROPERTY_ID, NAME, VALUE_VARIANT, VALUE_TYPE, DELETED"
                                 " FROM PROPERTY_VALUES",
                       .OrderBy = "NAME",
                       .Fields = {Key("PROPERTY_VALUE_ID"), Field("PROPERTY_ID", ftLargeint),
                                  Required("NAME", ftString, 100), Field("VALUE_VARIANT", ftString, 255),
                                  Field("VALUE_TYPE", ftSmallint), Deleted()},
                       .WriteRight = Right(17),
                       .ObjectType = 6,
                       .Dictionary = true});
    // No ReadRight; writing needs 0017 and ReadOnlyRight names 0018. ObjectType 5 is otProperty.
    return Def({.Name = "PropertiesDSP",
                .Table = "PROPERTIES",
                .Select = PropertySelect,
                .OrderBy = "NAME",
                .Fields = PropertyFields(true),
                .WriteRight = Right(17),
                .ObjectType = 5,
                .Nested = {Nest("PROPERTYVALUESQ", "PROPERTY_ID", values)},
                .Dictionary = true,
                .ReadOnlyRight = Right(18)});
}

TDef PropertiesListDSP()
{
    // Read-only mirror of PROPERTYVALUESQ: no Table, NAME a plain Field.
    TDef values = Def({.Name = "PROPERTYVALUESLISTQ",
                       .Select = "SELECT PROPERTY_VALUE_ID, PROPERTY_ID, NAME, VALUE_VARIANT, VALUE_TYPE, DELETED"
                                 " FROM PROPERTY_VALUES",
                       .OrderBy = "NAME",
                       .Fields = {Key("PROPERTY_VALUE_ID"), Field("PROPERTY_ID", ftLargeint),
                                  Field("NAME", ftString, 100), Field("VALUE_VARIANT", ftString, 255),
                                  Field("VALUE_TYPE", ftSmallint), Deleted()},
                       .ReadOnly = true});
    // Readable before log-on together with its values; the nested field is named
    // PROPERTYVALUESLISTQ, not PROPERTYVALUESQ as in the editable form.
    return Def({.Name = "PropertiesListDSP",
                .Select = PropertySelect,
                .OrderBy = "NAME",
                .Fields = PropertyFields(false),
                .BeforeLogon = true,
                .ReadOnly = true,
                .Nested = {Nest("PROPERTYVALUESLISTQ", "PROPERTY_ID", values)}});
}

// The properties alone, without their values.
TDef PropertiesADSP()
{
    // Same table, fields, rights and ObjectType as PropertiesDSP; only the nested values are left
    // out.
    return Def({.Name = "PropertiesADSP",
                .Table = "PROPERTIES",
                .Select = PropertySelect,
                .OrderBy = "NAME",
                .Fields = PropertyFields(true),
                .WriteRight = Right(17),
                .ObjectType = 5,
                .Dictionary = true,
                .ReadOnlyRight = Right(18)});
}

// Every property value with its property, in one flat list.
TDef PropertiesAListDSP()
{
    // A top-level join, so the property's NAME and DELETED are renamed PROPERTY_NAME and
    // PROPERTY_DELETED to keep them apart from the value's NAME and DELETED. The inner join drops
    // a value whose PROPERTY_ID names no property. Rows sort by property name, then value name.
    return Def({.Name = "PropertiesAListDSP",
                .Select = "SELECT V.PROPERTY_VALUE_ID, V.PROPERTY_ID, V.NAME, V.VALUE_VARIANT, V.VALUE_TYPE, V.DELETED,"
                          " P.NAME AS PROPERTY_NAME, P.CODE_NAME, P.PROPERTY_TYPE, P.DELETED AS PROPERTY_DELETED"
                          " FROM PROPERTY_VALUES V JOIN PROPERTIES P ON P.PROPERTY_ID = V.PROPERTY_ID",
                .OrderBy = "PROPERTY_NAME, NAME",
                .Fields = {Key("PROPERTY_VALUE_ID"), Field("PROPERTY_ID", ftLargeint), Field("NAME", ftString, 100),
                           Field("VALUE_VARIANT", ftString, 255), Field("VALUE_TYPE", ftSmallint), Deleted(),
                           Computed("PROPERTY_NAME", ftString, 100), Computed("CODE_NAME", ftString, 60),
                           Computed("PROPERTY_TYPE", ftInteger), Computed("PROPERTY_DELETED", ftSmallint)},
                .ReadOnly = true});
}

// ---------------------------------------------------------------------------
// Cities and streets.

TDef CitiesDSP()
{
    // Each street has its own key numbered with ObjectType 39 (otStreet); CITY_ID is a plain Field
    // holding the master's key. Writing needs 0092, the same as the cities.
    TDef streets = Def({.Name = "CITYSTREETSQ",
                        .Table = "STREETS",
                        .Select = "SELECT STREET_ID, CITY_ID, NAME, DELETED, UPDATE_DATE FROM STREETS",
                        .OrderBy = "NAME",
                        .Fields = {Key("STREET_ID"), Field("CITY_ID", ftLargeint), Required("NAME", ftString, 150),
                                   Deleted(), UpdateDate()},
                        .WriteRight = Right(92),
                        .ObjectType = 39});
    // ObjectType 38 is otCity; reading and writing need 0092, ReadOnlyRight names 0093.
    return Def({.Name = "CitiesDSP",
                .Table = "CITIES",
                .Select = "SELECT CITY_ID, COUNTRY_ID, NAME, DELETED, UPDATE_DATE FROM CITIES",
                .OrderBy = "NAME",
                .Fields = {Key("CITY_ID"), Field("COUNTRY_ID", ftLargeint), Required("NAME", ftString, 100),
                           Deleted(), UpdateDate()},
                .ReadRight = Right(92),
                .WriteRight = Right(92),
                .ObjectType = 38,
                // Ten thousand cities hold a hundred thousand streets: only the shown city's are read.
                .Nested = {Nest("CITYSTREETSQ", "CITY_ID", streets, true)},
                .Dictionary = true,
                .ReadOnlyRight = Right(93)});
}

// The owner's key arrives as decimal text; an empty one matches nothing.
// The left joins below make the plan start from the owner's addresses.
const char *const PeopleIdParam = "CAST(NULLIF(TRIM(CAST(:People_ID AS VARCHAR(20))), '') AS BIGINT)";

// The cities of a country plus those the owner's addresses name, so that the
// address grid can show every name. The profile adds cities here quickly.
TDef CitiesListDSP()
{
    // The first branch gives the cities of :Country_ID; the second gives those the owner's
    // addresses name, where the IS NOT NULL test drops addresses whose CITY names no city. UNION
    // removes duplicate rows, so a city in both branches appears once. With People_ID empty, only
    // the country's cities come; with Country_ID null, only the owner's. The outer Q leaves one
    // source for the bare ORDER BY NAME.
    return Def({.Name = "CitiesListDSP",
                .Table = "CITIES",
                .Select = QStringLiteral(
                              "SELECT Q.CITY_ID, Q.COUNTRY_ID, Q.NAME, Q.DELETED, Q.UPDATE_DATE FROM ("
                              "SELECT C.CITY_ID, C.COUNTRY_ID, C.NAME, C.DELETED, C.UPDATE_DATE FROM CITIES C"
                              " WHERE C.COUNTRY_ID = CAST(:Country_ID AS BIGINT)"
                              " UNION"
                              " SELECT C.CITY_ID, C.COUNTRY_ID, C.NAME, C.DELETED, C.UPDATE_DATE"
                              " FROM ADDRESSES A LEFT JOIN CITIES C ON C.CITY_ID = A.CITY"
                              " WHERE A.PEOPLE_ID = %1 AND C.CITY_ID IS NOT NULL) Q")
                              .arg(QLatin1String(PeopleIdParam)),
                .OrderBy = "NAME",
                .Fields = {Key("CITY_ID"), Field("COUNTRY_ID", ftLargeint), Required("NAME", ftString, 100),
                           Deleted(), UpdateDate()},
                .Params = {Param("People_ID", ftString), Param("Country_ID", ftInteger)},
                .WriteRight = Right(92),
                .ObjectType = 38});
}

TDef StreetsListDSP()
{
    // Same two-branch shape as CitiesListDSP: City_ID also arrives as text, so an empty or blank
    // one gives no city branch and only the owner's streets come. Table, WriteRight 0092 and
    // ObjectType 39 match the CITYSTREETSQ child.
    return Def({.Name = "StreetsListDSP",
                .Table = "STREETS",
                .Select = QStringLiteral(
                              "SELECT Q.STREET_ID, Q.CITY_ID, Q.NAME, Q.DELETED, Q.UPDATE_DATE FROM ("
                              "SELECT S.STREET_ID, S.CITY_ID, S.NAME, S.DELETED, S.UPDATE_DATE FROM STREETS S"
                              " WHERE S.CITY_ID = CAST(NULLIF(TRIM(CAST(:City_ID AS VARCHAR(20))), '') AS BIGINT)"
                              " UNION"
                              " SELECT S.STREET_ID, S.CITY_ID, S.NAME, S.DELETED, S.UPDATE_DATE"
                              " FROM ADDRESSES A LEFT JOIN STREETS S ON S.STREET_ID = A.STREET"
                              " WHERE A.PEOPLE_ID = %1 AND S.STREET_ID IS NOT NULL) Q")
                              .arg(QLatin1String(PeopleIdParam)),
                .OrderBy = "NAME",
                .Fields = {Key("STREET_ID"), Field("CITY_ID", ftLargeint), Required("NAME", ftString, 150),
                           Deleted(), UpdateDate()},
                .Params = {Param("People_ID", ftString), Param("City_ID", ftString)},
                .WriteRight = Right(92),
                .ObjectType = 39});
}

// ---------------------------------------------------------------------------
// Software classifiers and their account type links. The links are one
// table, nested under classifiers and under account types.

TDef ClientsDSP()
{
    // The key is (ACCOUNT_TYPE_ID, CLIENT_ID, LINK_TYPE): the client fills the account type,
    // CLIENT_ID comes from the master, and LINK_TYPE, also a LinkKey, may be posted empty.
    // ObjectType 22 serves only the reference check. Writing needs 0038; rows sort by LINK_TYPE,
    // then PRIORITY.
    TDef links = Def({.Name = "CLIENTACCOUNTTYPESQ",
                      .Table = "ACCOUNT_TYPE_CLIENTS",
                      .Select = "SELECT ACCOUNT_TYPE_ID, CLIENT_ID, LINK_TYPE, BLOCKED, PRIORITY, VALUE_K"
                                " FROM ACCOUNT_TYPE_CLIENTS",
                      .OrderBy = "LINK_TYPE, PRIORITY",
                      .Fields = {RequiredKey("ACCOUNT_TYPE_ID"), LinkKey("CLIENT_ID"), LinkKey("LINK_TYPE", ftSmallint),
                                 Field("BLOCKED", ftSmallint), Field("PRIORITY", ftInteger), Field("VALUE_K", ftBCD)},
                      .WriteRight = Right(38),
                      .ObjectType = 22});
    // QUALIFIER appears only here. ObjectType 21 is otClient; rights 0038 and 0039.
    return Def({.Name = "ClientsDSP",
                .Table = "CLIENTS",
                .Select = "SELECT CLIENT_ID, NAME, CLIENT_TYPE, QUALIFIER, DELETED FROM CLIENTS",
                .OrderBy = "NAME",
                .Fields = {Key("CLIENT_ID"), Required("NAME", ftString, 100), Field("CLIENT_TYPE", ftString, 60),
                           Field("QUALIFIER", ftString, 20), Deleted()},
                .ReadRight = Right(38),
                .WriteRight = Right(38),
                .ObjectType = 21,
                .Nested = {Nest("CLIENTACCOUNTTYPESQ", "CLIENT_ID", links)},
                .Dictionary = true,
                .ReadOnlyRight = Right(39)});
}

// Without QUALIFIER: the codes are the classifiers' identity towards the server.
TDef ClientsListDSP()
{
    // Not flagged BeforeLogon; the columns keep ClientsDSP's order minus QUALIFIER.
    return Def({.Name = "ClientsListDSP",
                .Select = "SELECT CLIENT_ID, NAME, CLIENT_TYPE, DELETED FROM CLIENTS",
                .OrderBy = "NAME",
                .Fields = {Key("CLIENT_ID"), Field("NAME", ftString, 100), Field("CLIENT_TYPE", ftString, 60),
                           Deleted()},
                .ReadOnly = true});
}

// ---------------------------------------------------------------------------
// Account types with their levels and classifier links.

// Read also by the new-account dialog of the owner profile.
TDef AccountTypesDSP()
{
    // Each level has its own key, numbered with ObjectType 13 (otAccountLevel). ACCOUNT_TYPE_ID is
    // the master link; THRESHOLD_ACCOUNT_TYPE_ID and AMOUNT_ACCOUNT_TYPE_ID are other account type
    // keys stored as plain fields. Rows sort by LEVEL_NO; writing needs 0023.
    TDef levels = Def({.Name = "ACCOUNTLEVELSQ",
                       .Table = "ACCOUNT_LEVELS",
                       .Select = "SELECT ACCOUNT_LEVEL_ID, ACCOUNT_TYPE_ID, LEVEL_NO, NAME, SCHEME_ID, THRESHOLD,"
                                 " THRESHOLD_ACCOUNT_TYPE_ID, AMOUNT, AMOUNT_ACCOUNT_TYPE_ID, RANGE_TYPE, RANGE_VALUE,"
                                 " BLOCKED, DELETED FROM ACCOUNT_LEVELS",
                       .OrderBy = "LEVEL_NO",
                       .Fields = {Key("ACCOUNT_LEVEL_ID"), Field("ACCOUNT_TYPE_ID", ftLargeint),
                                  Field("LEVEL_NO", ftSmallint), Required("NAME", ftString, 100),
                                  Field("SCHEME_ID", ftLargeint), Field("THRESHOLD", ftBCD),
                                  Field("THRESHOLD_ACCOUNT_TYPE_ID", ftLargeint), Field("AMOUNT", ftBCD),
                                  Field("AMOUNT_ACCOUNT_TYPE_ID", ftLargeint), Field("RANGE_TYPE", ftSmallint),
                                  Field("RANGE_VALUE", ftInteger), Field("BLOCKED", ftSmallint), Deleted()},
                       .WriteRight = Right(23),
                       .ObjectType = 13,
                       .Dictionary = true});
    // The same ACCOUNT_TYPE_CLIENTS rows as CLIENTACCOUNTTYPESQ, with the roles swapped: here the
    // client fills CLIENT_ID and ACCOUNT_TYPE_ID comes from the master. Rows edited from this side
    // need 0023 instead of 0038. The fields follow this select's own column order.
    TDef clients = Def({.Name = "ACCOUNTLINKCLIENTQ",
                        .Table = "ACCOUNT_TYPE_CLIENTS",
                        .Select = "SELECT CLIENT_ID, ACCOUNT_TYPE_ID, LINK_TYPE, PRIORITY, VALUE_K, BLOCKED"
                                  " FROM ACCOUNT_TYPE_CLIENTS",
                        .OrderBy = "LINK_TYPE, PRIORITY",
                        .Fields = {RequiredKey("CLIENT_ID"), LinkKey("ACCOUNT_TYPE_ID"),
                                   LinkKey("LINK_TYPE", ftSmallint), Field("PRIORITY", ftInteger),
                                   Field("VALUE_K", ftBCD), Field("BLOCKED", ftSmallint)},
                        .WriteRight = Right(23),
                        .ObjectType = 22});
    // Two children hang on ACCOUNT_TYPE_ID, the levels and the classifier links. There is no
    // ReadRight; writing needs 0023, ReadOnlyRight names 0024. ObjectType 12 is otAccountType.
    return Def({.Name = "AccountTypesDSP",
                .Table = "ACCOUNT_TYPES",
                .Select = "SELECT ACCOUNT_TYPE_ID, NAME, IS_ACTIVE, ACCOUNT_CLASS, LEVEL_CHANGE_CONDITION, SCRIPT_FILENAME,"
                          " SUBSCRIBE_DATE_FROM, SUBSCRIBE_DATE_TO, TRANSACTION_CREDIT_ID, TRANSACTION_DEBIT_ID, DELETED"
                          " FROM ACCOUNT_TYPES",
                .OrderBy = "NAME",
                .Fields = {Key("ACCOUNT_TYPE_ID"), Required("NAME", ftString, 100), Field("IS_ACTIVE", ftSmallint),
                           Field("ACCOUNT_CLASS", ftSmallint), Field("LEVEL_CHANGE_CONDITION", ftSmallint),
                           Field("SCRIPT_FILENAME", ftString, 255), Field("SUBSCRIBE_DATE_FROM", ftDate),
                           Field("SUBSCRIBE_DATE_TO", ftDate), Field("TRANSACTION_CREDIT_ID", ftLargeint),
                           Field("TRANSACTION_DEBIT_ID", ftLargeint), Deleted()},
                .WriteRight = Right(23),
                .ObjectType = 12,
                .Nested = {Nest("ACCOUNTLEVELSQ", "ACCOUNT_TYPE_ID", levels),
                           Nest("ACCOUNTLINKCLIENTQ", "ACCOUNT_TYPE_ID", clients)},
                .Dictionary = true,
                .ReadOnlyRight = Right(24)});
}

TDef AccountTypesList(const QString &name)
{
    // Registered twice, as AccountTypesListDSP and PeopleEdit_AccountTypesListDSP; it picks a
    // subset of columns in its own order.
    return Def({.Name = name,
                .Select = "SELECT ACCOUNT_TYPE_ID, NAME, ACCOUNT_CLASS, IS_ACTIVE, SUBSCRIBE_DATE_FROM, SUBSCRIBE_DATE_TO,"
                          " DELETED FROM ACCOUNT_TYPES",
                .OrderBy = "NAME",
                .Fields = {Key("ACCOUNT_TYPE_ID"), Field("NAME", ftString, 100), Field("ACCOUNT_CLASS", ftSmallint),
                           Field("IS_ACTIVE", ftSmallint), Field("SUBSCRIBE_DATE_FROM", ftDate),
                           Field("SUBSCRIBE_DATE_TO", ftDate), Deleted()},
                .BeforeLogon = true,
                .ReadOnly = true});
}

TDef AccountLevelsListDSP()
{
    // Every level of every account type in one flat list, readable before log-on and sorted by
    // type, then level number.
    return Def({.Name = "AccountLevelsListDSP",
                .Select = "SELECT ACCOUNT_LEVEL_ID, ACCOUNT_TYPE_ID, LEVEL_NO, NAME, SCHEME_ID, BLOCKED, DELETED"
                          " FROM ACCOUNT_LEVELS",
                .OrderBy = "ACCOUNT_TYPE_ID, LEVEL_NO",
                .Fields = {Key("ACCOUNT_LEVEL_ID"), Field("ACCOUNT_TYPE_ID", ftLargeint), Field("LEVEL_NO", ftSmallint),
                           Field("NAME", ftString, 100), Field("SCHEME_ID", ftLargeint), Field("BLOCKED", ftSmallint),
                           Deleted()},
                .BeforeLogon = true,
                .ReadOnly = true});
}

// ---------------------------------------------------------------------------
// Time schemes and their periods.

QList<TProviderFieldDef> PeriodFields(bool editable)
{
    // Thirteen fields in PeriodSelect's column order; TIME_ID is the link to the time scheme, and
    // editable = true makes NAME Required.
    return {Key("TIME_PERIOD_ID"),
            Field("TIME_ID", ftLargeint),
            Field("PERIOD_ACTIVE", ftSmallint),
            Field("COLOR", ftInteger),
            editable ? Required("NAME", ftString, 100) : Field("NAME", ftString, 100),
            Field("TIME_FROM", ftTime),
            Field("TIME_TO", ftTime),
            Field("DATE_START", ftDateTime),
            Field("DATE_END", ftDateTime),
            Field("MONTHS", ftInteger),
            Field("WEEKS", ftInteger),
            Field("DAYS", ftInteger),
            Deleted()};
}

// Carries no WHERE, so GraphTimePeriodsDSP can append one.
const char *const PeriodSelect = "SELECT TIME_PERIOD_ID, TIME_ID, PERIOD_ACTIVE, COLOR, NAME, TIME_FROM, TIME_TO,"
                                 " DATE_START, DATE_END, MONTHS, WEEKS, DAYS, DELETED FROM TIME_PERIODS";

TDef TimesDSP()
{
    // Each period has its own key, numbered with ObjectType 15 (otTimePeriod); writing needs 0019,
    // like the master.
    TDef periods = Def({.Name = "TIMEPERIODSQ",
                        .Table = "TIME_PERIODS",
                        .Select = PeriodSelect,
                        .OrderBy = "NAME",
                        .Fields = PeriodFields(true),
                        .WriteRight = Right(19),
                        .ObjectType = 15,
                        .Dictionary = true});
    // ObjectType 14 is otTime; reading and writing need 0019, ReadOnlyRight names 0020.
    return Def({.Name = "TimesDSP",
                .Table = "TIMES",
                .Select = "SELECT TIME_ID, NAME, DELETED FROM TIMES",
                .OrderBy = "NAME",
                .Fields = {Key("TIME_ID"), Required("NAME", ftString, 100), Deleted()},
                .ReadRight = Right(19),
                .WriteRight = Right(19),
                .ObjectType = 14,
                .Nested = {Nest("TIMEPERIODSQ", "TIME_ID", periods)},
                .Dictionary = true,
                .ReadOnlyRight = Right(20)});
}

TDef TimesListDSP()
{
    // Not flagged BeforeLogon, unlike most list variants.
    return Def({.Name = "TimesListDSP",
                .Select = "SELECT TIME_ID, NAME, DELETED FROM TIMES",
                .OrderBy = "NAME",
                .Fields = {Key("TIME_ID"), Field("NAME", ftString, 100), Deleted()},
                .ReadOnly = true});
}

// The live periods of one time scheme, for the schemes timeline: a period
// marked deleted never applies.
TDef GraphTimePeriodsDSP()
{
    // Appends the filter to PeriodSelect; the string starts with a space, so the two join
    // correctly. An unknown TIME_ID gives an empty result. Rows sort by TIME_FROM, and NAME stays
    // a plain Field because the provider is read-only.
    return Def({.Name = "GraphTimePeriodsDSP",
                .Select = QString::fromLatin1(PeriodSelect) + QStringLiteral(" WHERE TIME_ID = :TIME_ID AND DELETED = 0"),
                .OrderBy = "TIME_FROM",
                .Fields = PeriodFields(false),
                .Params = {Param("TIME_ID", ftLargeint)},
                .ReadOnly = true});
}

// ---------------------------------------------------------------------------
// Bonus schemes with their rates by time and their promotions.

TDef SchemesDSP()
{
    // Each rate has its own key, numbered with ObjectType 17 (otSchemeParam); TIME_ID names the
    // time scheme the rate applies in. Rows sort by PRIORITY; writing needs 0021.
    TDef rates = Def({.Name = "SCHEMEPARAMSQ",
                      .Table = "SCHEME_PARAMS",
                      .Select = "SELECT SCHEME_PARAM_ID, SCHEME_ID, EXTERNAL_ID, COLOR, PRIORITY, TIME_ID, RATE, DELETED,"
                                " UPDATE_DATE FROM SCHEME_PARAMS",
                      .OrderBy = "PRIORITY",
                      .Fields = {Key("SCHEME_PARAM_ID"), Field("SCHEME_ID", ftLargeint), Field("EXTERNAL_ID", ftLargeint),
                                 Field("COLOR", ftInteger), Field("PRIORITY", ftInteger), Field("TIME_ID", ftLargeint),
                                 Field("RATE", ftBCD), Deleted(), UpdateDate()},
                      .WriteRight = Right(21),
                      .ObjectType = 17});
    // SCHEME_ID always comes from the master row: the editor may post another key there.
    TDef promotions = Def({.Name = "SCHEMEOPERATIONSQ",
                           .Table = "SCHEME_OPERATIONS",
                           .Select = "SELECT OPERATION_PARAM_ID, SCHEME_ID, PRIORITY, DELETED, UPDATE_DATE"
                                     " FROM SCHEME_OPERATIONS",
                           .OrderBy = "PRIORITY",
                           .Fields = {RequiredKey("OPERATION_PARAM_ID"), LinkKey("SCHEME_ID"),
                                      Field("PRIORITY", ftInteger), Deleted(), UpdateDate()},
                           .WriteRight = Right(21)});
    // Two children hang on SCHEME_ID, the rates and the promotions. ObjectType 16 is otScheme;
    // unlike the dictionaries, it is not flagged Dictionary and has no ReadOnlyRight.
    // PASCAL_SCRIPT is memo text here.
    return Def({.Name = "SchemesDSP",
                .Table = "SCHEMES",
                .Select = "SELECT SCHEME_ID, NAME, RATE, DELETED, UPDATE_DATE, PASCAL_SCRIPT, EXTERNAL_ID FROM SCHEMES",
                .OrderBy = "NAME",
                .Fields = {Key("SCHEME_ID"), Required("NAME", ftString, 60), Field("RATE", ftBCD), Deleted(),
                           UpdateDate(), Field("PASCAL_SCRIPT", ftMemo), Field("EXTERNAL_ID", ftLargeint)},
                .ReadRight = Right(21),
                .WriteRight = Right(21),
                .ObjectType = 16,
                .Nested = {Nest("SCHEMEPARAMSQ", "SCHEME_ID", rates),
                           Nest("SCHEMEOPERATIONSQ", "SCHEME_ID", promotions)}});
}

TDef SchemesListDSP()
{
    // Read-only list of schemes with RATE and EXTERNAL_ID, not flagged BeforeLogon.
    return Def({.Name = "SchemesListDSP",
                .Select = "SELECT SCHEME_ID, NAME, RATE, EXTERNAL_ID, DELETED FROM SCHEMES",
                .OrderBy = "NAME",
                .Fields = {Key("SCHEME_ID"), Field("NAME", ftString, 60), Field("RATE", ftBCD),
                           Field("EXTERNAL_ID", ftLargeint), Deleted()},
                .ReadOnly = true});
}

// ---------------------------------------------------------------------------
// Operations, schedules, import templates.

// PASCAL_SCRIPT holds bytes (a compressed description or a library's configuration).
TDef OperationParamsDSP()
{
    // SCHEDULE_ID and CLIENT_ID are plain columns holding keys of schedules and classifiers.
    // ObjectType 25 is otOperationParam; rights 0047 and 0048.
    return Def({.Name = "OperationParamsDSP",
                .Table = "OPERATION_PARAMS",
                .Select = "SELECT OPERATION_PARAM_ID, NAME, CODE_NAME, OPERATION_MODE, PASCAL_SCRIPT, CPU_PRIORITY,"
                          " FILE_NAME, SCHEDULE_ID, CLIENT_ID, NEXT_TIME, LAST_TIME, DELETED FROM OPERATION_PARAMS",
                .OrderBy = "NAME",
                .Fields = {Key("OPERATION_PARAM_ID"), Required("NAME", ftString, 100), Field("CODE_NAME", ftString, 50),
                           Field("OPERATION_MODE", ftSmallint), Field("PASCAL_SCRIPT", ftBlob),
                           Field("CPU_PRIORITY", ftSmallint), Field("FILE_NAME", ftString, 255),
                           Field("SCHEDULE_ID", ftLargeint), Field("CLIENT_ID", ftLargeint),
                           Field("NEXT_TIME", ftDateTime), Field("LAST_TIME", ftDateTime), Deleted()},
                .ReadRight = Right(47),
                .WriteRight = Right(47),
                .ObjectType = 25,
                .Dictionary = true,
                .ReadOnlyRight = Right(48)});
}

TDef OperationParamsListDSP()
{
    // Leaves out the script and the scheduling columns, so the list stays light.
    return Def({.Name = "OperationParamsListDSP",
                .Select = "SELECT OPERATION_PARAM_ID, NAME, CODE_NAME, DELETED FROM OPERATION_PARAMS",
                .OrderBy = "NAME",
                .Fields = {Key("OPERATION_PARAM_ID"), Field("NAME", ftString, 100), Field("CODE_NAME", ftString, 50),
                           Deleted()},
                .ReadOnly = true});
}

TDef SchedulesDSP()
{
    // ObjectType 24 is otSchedule; rights 0049 and 0050.
    return Def({.Name = "SchedulesDSP",
                .Table = "SCHEDULES",
                .Select = "SELECT SCHEDULE_ID, NAME, SCHEDULE_TYPE, DATETIME_VALUE, INTEGER_VALUE, DELETED FROM SCHEDULES",
                .OrderBy = "NAME",
                .Fields = {Key("SCHEDULE_ID"), Required("NAME", ftString, 100), Field("SCHEDULE_TYPE", ftSmallint),
                           Field("DATETIME_VALUE", ftDateTime), Field("INTEGER_VALUE", ftInteger), Deleted()},
                .ReadRight = Right(49),
                .WriteRight = Right(49),
                .ObjectType = 24,
                .Dictionary = true,
                .ReadOnlyRight = Right(50)});
}

TDef SchedulesListDSP()
{
    // Keeps SCHEDULE_TYPE but not its values.
    return Def({.Name = "SchedulesListDSP",
                .Select = "SELECT SCHEDULE_ID, NAME, SCHEDULE_TYPE, DELETED FROM SCHEDULES",
                .OrderBy = "NAME",
                .Fields = {Key("SCHEDULE_ID"), Field("NAME", ftString, 100), Field("SCHEDULE_TYPE", ftSmallint),
                           Deleted()},
                .ReadOnly = true});
}

TDef ImportsDSP()
{
    // ObjectType 23 is otImport; reading and writing need 0040. It is not flagged Dictionary and
    // has no ReadOnlyRight; PASCAL_SCRIPT is memo text here, where OperationParamsDSP carries a
    // blob.
    return Def({.Name = "ImportsDSP",
                .Table = "IMPORTS",
                .Select = "SELECT IMPORT_ID, NAME, PASCAL_SCRIPT, DELETED FROM IMPORTS",
                .OrderBy = "NAME",
                .Fields = {Key("IMPORT_ID"), Required("NAME", ftString, 100), Field("PASCAL_SCRIPT", ftMemo),
                           Deleted()},
                .ReadRight = Right(40),
                .WriteRight = Right(40),
                .ObjectType = 23});
}

// ---------------------------------------------------------------------------
// Catalogue of tables and fields. The Is* fields mirror bits of FLAGS, which
// is what the editor really writes.

TDef TablesDSP()
{
    // Each Is* column is 1 when its bit of FLAGS is set: 1 IsLoging, 2 IsSystem, 4 IsReadOnly, 8
    // IsPrimaryKey. FLAGS = 12, for example, reads IsReadOnly 1, IsPrimaryKey 1 and the other two
    // 0. FIELD_ID is the key ObjectTypeInfos names for object type 35; rows sort by FIELD_NAME;
    // writing needs 0076.
    TDef fields = Def({.Name = "TABLEFIELDSQ",
                       .Table = "TABLE_FIELDS",
                       .Select = "SELECT FIELD_ID, TABLE_ID, NAME, FIELD_NAME, FIELD_TYPE, FIELD_SIZE,"
                                 " CAST(IIF(BIN_AND(FLAGS, 1) = 0, 0, 1) AS SMALLINT) AS ISLOGING,"
                                 " CAST(IIF(BIN_AND(FLAGS, 8) = 0, 0, 1) AS SMALLINT) AS ISPRIMARYKEY,"
                                 " CAST(IIF(BIN_AND(FLAGS, 2) = 0, 0, 1) AS SMALLINT) AS ISSYSTEM,"
                                 " CAST(IIF(BIN_AND(FLAGS, 4) = 0, 0, 1) AS SMALLINT) AS ISREADONLY,"
                                 " NOTES, FLAGS, DELETED FROM TABLE_FIELDS",
                       .OrderBy = "FIELD_NAME",
                       .Fields = {Key("FIELD_ID"), Field("TABLE_ID", ftLargeint), Field("NAME", ftString, 100),
                                  Field("FIELD_NAME", ftString, 63), Field("FIELD_TYPE", ftInteger),
                                  Field("FIELD_SIZE", ftInteger), Computed("IsLoging", ftSmallint),
                                  Computed("IsPrimaryKey", ftSmallint), Computed("IsSystem", ftSmallint),
                                  Computed("IsReadOnly", ftSmallint), Field("NOTES", ftString, 255),
                                  Field("FLAGS", ftInteger), Deleted()},
                       .WriteRight = Right(76),
                       .ObjectType = 35});
    // ObjectType 34 is otTable; reading and writing need 0076, ReadOnlyRight names 0077. Rows sort
    // by TABLE_NAME, not NAME.
    return Def({.Name = "TablesDSP",
                .Table = "TABLES",
                .Select = "SELECT TABLE_ID, NAME, TABLE_NAME, NOTES, FLAGS, DELETED FROM TABLES",
                .OrderBy = "TABLE_NAME",
                .Fields = {Key("TABLE_ID"), Field("NAME", ftString, 100), Field("TABLE_NAME", ftString, 63),
                           Field("NOTES", ftString, 255), Field("FLAGS", ftInteger), Deleted()},
                .ReadRight = Right(76),
                .WriteRight = Right(76),
                .ObjectType = 34,
                .Nested = {Nest("TABLEFIELDSQ", "TABLE_ID", fields)},
                .Dictionary = true,
                .ReadOnlyRight = Right(77)});
}

// ---------------------------------------------------------------------------
// Users of the log-on dialog and stored parameters.

// The password column is never sent (the select yields null) and never
// written by an apply: passwords change only through the server's own check.
// Before log-on the list holds what the log-on dialog shows: live users and
// groups, their names and tree, nothing of their accounts.
TDef UsersForLogonDSP()
{
    // USER_ID and PARENT_ID are 32-bit, unlike the 64-bit keys elsewhere. IMAGEINDEX is 0 when
    // IS_GROUP = 1 and 1 otherwise, including a null IS_GROUP, since IIF takes the else branch
    // when the test is unknown. The four AfterLogon fields are held back until log-on. Table is
    // set, but there is no WriteRight or ObjectType.
    return Def({.Name = "UsersForLogonDSP",
                .Table = "USERS",
                .Select = "SELECT USER_ID, PARENT_ID, USER_NAME, FULL_NAME, IS_GROUP,"
                          " CAST(NULL AS VARCHAR(32)) AS USER_PASSWORD, FLAGS, EXPIRED_DATE, DESCRIPTION, UAI_EMAIL,"
                          " DELETED, CAST(IIF(IS_GROUP = 1, 0, 1) AS INTEGER) AS IMAGEINDEX FROM USERS",
                .OrderBy = "USER_NAME",
                .Fields = {Key("USER_ID", ftInteger), Field("PARENT_ID", ftInteger), Required("USER_NAME", ftString, 60),
                           Field("FULL_NAME", ftString, 150), Field("IS_GROUP", ftSmallint),
                           Computed("USER_PASSWORD", ftString, 32), AfterLogon(Field("FLAGS", ftInteger)),
                           AfterLogon(Field("EXPIRED_DATE", ftDate)), AfterLogon(Field("DESCRIPTION", ftString, 255)),
                           AfterLogon(Field("UAI_EMAIL", ftString, 100)), Deleted(), Computed("ImageIndex", ftInteger)},
                .BeforeLogon = true});
}

// The user's own rows and the system-wide ones (USER_ID null).
TDef StoredParamsDSP()
{
    // The key has three parts written inline: SECTION_NAME and PARAM_NAME carry both flags, and
    // USER_ID carries the key flag alone, so a system-wide row may keep it null. A null :User_ID
    // matches no row through the equality, so only system-wide rows come.
    return Def({.Name = "StoredParamsDSP",
                .Table = "STORED_PARAMS",
                .Select = "SELECT SECTION_NAME, PARAM_NAME, USER_ID, BOOLEAN_VALUE, INTEGER_VALUE FROM STORED_PARAMS"
                          " WHERE USER_ID = :User_ID OR USER_ID IS NULL",
                .OrderBy = "SECTION_NAME, PARAM_NAME",
                .Fields = {{"SECTION_NAME", ftString, 60, true, true, false, {}},
                           {"PARAM_NAME", ftString, 60, true, true, false, {}},
                           {"USER_ID", ftInteger, 0, false, true, false, {}}, Field("BOOLEAN_VALUE", ftSmallint),
                           Field("INTEGER_VALUE", ftInteger)},
                .Params = {Param("User_ID", ftInteger)}});
}

// ---------------------------------------------------------------------------
// Owner and card searches. The engine adds the session's search filter
// (CS_Set_Search_Filter) to these selects: owners are P, cards C.

TDef PeopleSearchDSP()
{
    // Owners must be aliased P for the session's search filter. Reading needs 0025; every field is
    // a plain read-only column.
    return Def({.Name = "PeopleSearchDSP",
                .Select = "SELECT P.PEOPLE_ID, P.LOGIN, P.L_NAME, P.F_NAME, P.M_NAME, P.FULL_NAME, P.BIRTHDAY,"
                          " P.GROUP_ID, P.SEX, P.MARRITAL_STATUS, P.LANG, P.DIVISION_ID FROM PEOPLE P",
                .OrderBy = "LOGIN",
                .Fields = {Key("PEOPLE_ID"), Field("LOGIN", ftString, 20), Field("L_NAME", ftString, 60),
                           Field("F_NAME", ftString, 60), Field("M_NAME", ftString, 60),
                           Field("FULL_NAME", ftString, 200), Field("BIRTHDAY", ftDate), Field("GROUP_ID", ftLargeint),
                           Field("SEX", ftSmallint), Field("MARRITAL_STATUS", ftSmallint), Field("LANG", ftInteger),
                           Field("DIVISION_ID", ftLargeint)},
                .ReadRight = Right(25),
                .ReadOnly = true});
}

// DIVISION_ID is the owner's department, or the card's for a free card.
TDef CardSearchDSP()
{
    // Adding the QString from CardSecretColumn to the literals makes Select a QString. CARD_PIN is
    // built with Pin(), so besides 0026 it needs 0078 or 0079 to be seen. The left join keeps free
    // cards with null owner columns; CARD_ASSIGNED is 1 only when the card has an owner.
    return Def({.Name = "CardSearchDSP",
                .Select = "SELECT C.CARD_CODE, C.STATUS AS CARD_STATUS, C.OFFERED AS CARD_OFFERED,"
                          " C.EXP_DATE AS CARD_EXPIRED_DATE, " + CardSecretColumn("PIN") + " AS CARD_PIN, C.LOCK_REASON AS CARD_LOCK_REASON,"
                          " C.GROUP_ID AS CARD_GROUP_ID,"
                          " CAST(IIF(C.PEOPLE_ID IS NULL, 0, 1) AS SMALLINT) AS CARD_ASSIGNED, C.PEOPLE_ID,"
                          " P.LOGIN, P.L_NAME, P.F_NAME, P.M_NAME, P.FULL_NAME, P.BIRTHDAY,"
                          " COALESCE(P.DIVISION_ID, C.DIVISION_ID) AS DIVISION_ID"
                          " FROM CARDS C LEFT JOIN PEOPLE P ON P.PEOPLE_ID = C.PEOPLE_ID",
                .OrderBy = "CARD_CODE",
                .Fields = {Key("CARD_CODE"), Field("CARD_STATUS", ftSmallint), Field("CARD_OFFERED", ftDate),
                           Field("CARD_EXPIRED_DATE", ftDate), Pin("CARD_PIN"),
                           Field("CARD_LOCK_REASON", ftString, 255), Field("CARD_GROUP_ID", ftLargeint),
                           Field("CARD_ASSIGNED", ftSmallint), Field("PEOPLE_ID", ftLargeint),
                           Field("LOGIN", ftString, 20), Field("L_NAME", ftString, 60), Field("F_NAME", ftString, 60),
                           Field("M_NAME", ftString, 60), Field("FULL_NAME", ftString, 200), Field("BIRTHDAY", ftDate),
                           Field("DIVISION_ID", ftLargeint)},
                .ReadRight = Right(26),
                .ReadOnly = true});
}

// Existing cards without an owner between two numbers.
TDef FreeCardsListDSP()
{
    // BETWEEN includes both ends: FROM_NUMBER 100 and TO_NUMBER 105 return any existing,
    // ownerless, undeleted card from 100 to 105, and a FROM above TO returns nothing. Reading
    // needs 0031.
    return Def({.Name = "FreeCardsListDSP",
                .Select = "SELECT CARD_CODE FROM CARDS WHERE CARD_CODE BETWEEN :FROM_NUMBER AND :TO_NUMBER"
                          " AND PEOPLE_ID IS NULL AND DELETED = 0",
                .OrderBy = "CARD_CODE",
                .Fields = {Key("CARD_CODE")},
                .Params = {Param("FROM_NUMBER", ftLargeint), Param("TO_NUMBER", ftLargeint)},
                .ReadRight = Right(31),
                .ReadOnly = true});
}

// Account operations of an owner over a period of whole days. The left join
// keeps the plan on the owner's accounts and the (account, time) index.
TDef TransactionInfoDSP()
{
    // The dates arrive as text; their first ten characters are cast to DATE and the window runs
    // from DATEFROM up to, but not including, the day after DATETO, so equal dates give that whole
    // day. ACCOUNT_ID = -1 means every account of the owner. The final IS NOT NULL drops accounts
    // the left join kept without any operation in the window. OPERATION_TYPE_TEXT follows the sign
    // of SUMM and is empty for zero.
    return Def({.Name = "TransactionInfoDSP",
                .Select = "SELECT T.TRANSACTION_ID, T.TRANSACTION_TIME, T.ACCOUNT_ID, A.ACCOUNT_TYPE_ID,"
                          " FN_ACCOUNT_CODE(A.ACCOUNT_TYPE_ID, A.PEOPLE_ACCOUNT_ID, CAST(:PREF_ID AS BIGINT)) AS ACCOUNT_CODE,"
                          " T.CARD_CODE, T.SUMM, T.TRANSFER_REASON_ID, R.NAME AS TRANSFER_REASON_NAME,"
                          " T.CLIENT_ID, CL.NAME AS CLIENT_NAME, T.DIVISION_ID, D.NAME AS DIVISION_NAME,"
                          " T.OPERATION_TYPE,"
                          " CAST(CASE WHEN T.SUMM < 0 THEN 'Charging-off' WHEN T.SUMM > 0 THEN 'Charging' ELSE '' END"
                          " AS VARCHAR(40)) AS OPERATION_TYPE_TEXT,"
                          " T.NOTES, T.USER_ID"
                          " FROM PEOPLE_ACCOUNTS A"
                          " LEFT JOIN TRANSACTIONS T ON T.ACCOUNT_ID = A.PEOPLE_ACCOUNT_ID"
                          " AND T.TRANSACTION_TIME >= CAST(CAST(:DATEFROM AS VARCHAR(10)) AS DATE)"
                          " AND T.TRANSACTION_TIME < DATEADD(DAY, 1, CAST(CAST(:DATETO AS VARCHAR(10)) AS DATE))"
                          " LEFT JOIN TRANSFER_REASONS R ON R.TRANSFER_REASON_ID = T.TRANSFER_REASON_ID"
                          " LEFT JOIN CLIENTS CL ON CL.CLIENT_ID = T.CLIENT_ID"
                          " LEFT JOIN DIVISIONS D ON D.DIVISION_ID = T.DIVISION_ID"
                          " WHERE A.PEOPLE_ID = :PEOPLE_ID"
                          " AND (CAST(:ACCOUNT_ID AS BIGINT) = -1 OR A.PEOPLE_ACCOUNT_ID = :ACCOUNT_ID)"
                          " AND T.TRANSACTION_ID IS NOT NULL",
                .OrderBy = "TRANSACTION_TIME",
                .Fields = {Key("TRANSACTION_ID"), Field("TRANSACTION_TIME", ftDateTime), Field("ACCOUNT_ID", ftLargeint),
                           Field("ACCOUNT_TYPE_ID", ftLargeint), Field("Account_Code", ftString, 60),
                           Field("CARD_CODE", ftLargeint), Field("SUMM", ftBCD), Field("TRANSFER_REASON_ID", ftLargeint),
                           Field("TRANSFER_REASON_NAME", ftString, 100), Field("CLIENT_ID", ftLargeint),
                           Field("CLIENT_NAME", ftString, 100), Field("DIVISION_ID", ftLargeint),
                           Field("DIVISION_NAME", ftString, 100), Field("OPERATION_TYPE", ftSmallint),
                           Field("OPERATION_TYPE_TEXT", ftString, 40), Field("NOTES", ftString, 500),
                           Field("USER_ID", ftInteger)},
                .Params = {Param("DATEFROM", ftString), Param("DATETO", ftString), Param("PEOPLE_ID", ftLargeint),
                           Param("PREF_ID", ftLargeint), Param("ACCOUNT_ID", ftLargeint)},
                .ReadRight = AnyRight({28, 29}),
                .ReadOnly = true});
}

// ---------------------------------------------------------------------------
// The owner profile: the owner with every dependent list nested.

TDef PeopleAddressesQ()
{
    // Object type 10 is otAddress, one of the types KeyHasInstallationPrefix marks for a prefixed
    // key. ADDRESS_TYPE, COUNTRY, CITY and STREET hold dictionary keys; CITY and STREET are the
    // columns CitiesListDSP and StreetsListDSP join on. Writing needs 0065.
    return Def({.Name = "PeopleAddressesQ",
                .Table = "ADDRESSES",
                .Select = "SELECT ADDRESS_ID, PEOPLE_ID, ADDRESS_TYPE, COUNTRY, ZIP, REGCODE, REGION, CITY, STREET, HOUSE,"
                          " BUILDING, ENTRY, ENTRY_CODE, FLOOR, APPARTAMENTS, EXTENDED, DELETED, UPDATE_DATE"
                          " FROM ADDRESSES",
                .OrderBy = "ADDRESS_ID",
                .Fields = {Key("ADDRESS_ID"), Field("PEOPLE_ID", ftLargeint), Field("ADDRESS_TYPE", ftLargeint),
                           Field("COUNTRY", ftLargeint), Field("ZIP", ftString, 10), Field("REGCODE", ftString, 10),
                           Field("REGION", ftString, 100), Field("CITY", ftLargeint), Field("STREET", ftLargeint),
                           Field("HOUSE", ftString, 10), Field("BUILDING", ftString, 10), Field("ENTRY", ftString, 10),
                           Field("ENTRY_CODE", ftString, 20), Field("FLOOR", ftString, 10),
                           Field("APPARTAMENTS", ftString, 10), Field("EXTENDED", ftString, 255), Deleted(),
                           UpdateDate()},
                .WriteRight = Right(65),
                .ObjectType = 10});
}

// ISDISPATCH mirrors bit 1 of FLAGS.
TDef PeopleContactsQ()
{
    // FLAGS stays a writable integer, so the editor changes the dispatch bit through it while
    // ISDISPATCH is Computed. Object type 11 is otContact, a prefixed key; writing needs 0067.
    return Def({.Name = "PeopleContactsQ",
                .Table = "CONTACTS",
                .Select = "SELECT CONTACT_ID, PEOPLE_ID, CONTACT_TYPE, CONTACT_VALUE, CONTACT_NOTES,"
                          " CAST(IIF(BIN_AND(FLAGS, 1) = 0, 0, 1) AS SMALLINT) AS ISDISPATCH, FLAGS, CONTACT_VALUE_A,"
                          " DELETED, UPDATE_DATE FROM CONTACTS",
                .OrderBy = "CONTACT_VALUE",
                .Fields = {Key("CONTACT_ID"), Field("PEOPLE_ID", ftLargeint), Field("CONTACT_TYPE", ftLargeint),
                           Field("CONTACT_VALUE", ftString, 255), Field("CONTACT_NOTES", ftString, 255),
                           Computed("ISDISPATCH", ftSmallint), Field("FLAGS", ftInteger),
                           Field("CONTACT_VALUE_A", ftString, 40), Deleted(), UpdateDate()},
                .WriteRight = Right(67),
                .ObjectType = 11});
}

// Balances move only through the server's operations, never through an apply.
TDef PeopleAccountsQ()
{
    // ACCOUNT_CODE comes from FN_ACCOUNT_CODE with the literal 10000000000000, the same value as
    // ComposeObjectKey's multiplier, where TransactionInfoDSP passes :PREF_ID. Account_Code,
    // ACCOUNT_CLASS and BALANCE are Computed; ACCOUNT_CLASS is a scalar subquery, keeping one
    // source. Object type 18 is prefixed; writing needs 0033.
    return Def({.Name = "PeopleAccountsQ",
                .Table = "PEOPLE_ACCOUNTS",
                .Select = "SELECT A.PEOPLE_ACCOUNT_ID, A.PEOPLE_ID,"
                          " FN_ACCOUNT_CODE(A.ACCOUNT_TYPE_ID, A.PEOPLE_ACCOUNT_ID, 10000000000000) AS ACCOUNT_CODE,"
                          " A.ACCOUNT_TYPE_ID, A.ACCOUNT_LEVEL_ID,"
                          " (SELECT T.ACCOUNT_CLASS FROM ACCOUNT_TYPES T WHERE T.ACCOUNT_TYPE_ID = A.ACCOUNT_TYPE_ID)"
                          " AS ACCOUNT_CLASS,"
                          " A.CREATE_DATE, A.AUTO_CHANGE_LEVELS, A.BALANCE, A.CREDIT_DEPTH, A.BLOCKED, A.BLOCK_REASON,"
                          " A.DELETED, A.UPDATE_DATE FROM PEOPLE_ACCOUNTS A",
                .OrderBy = "ACCOUNT_CODE",
                .Fields = {Key("PEOPLE_ACCOUNT_ID"), Field("PEOPLE_ID", ftLargeint), Computed("Account_Code", ftString, 60),
                           Field("ACCOUNT_TYPE_ID", ftLargeint), Field("ACCOUNT_LEVEL_ID", ftLargeint),
                           Computed("ACCOUNT_CLASS", ftSmallint), Field("CREATE_DATE", ftDateTime),
                           Field("AUTO_CHANGE_LEVELS", ftSmallint), Computed("BALANCE", ftBCD),
                           Field("CREDIT_DEPTH", ftBCD), Field("BLOCKED", ftSmallint),
                           Field("BLOCK_REASON", ftString, 500), Deleted(), UpdateDate()},
                .WriteRight = Right(33),
                .ObjectType = 18});
}

// Status changes of a card (operation types 7 to 10). Money columns are not
// writable here: this list only records status changes.
TDef PeopleCardTransactionsQ()
{
    // Only rows whose OPERATION_TYPE is 7, 8, 9 or 10 are read, and OPERATION_TYPE is Required on
    // insert. Of the rest, only TRANSACTION_TIME, CARD_CODE, UPDATE_DATE and USER_ID are writable.
    // CARD_CODE is the link to the card; object type 19 is prefixed; writing needs 0034, like the
    // cards.
    return Def({.Name = "PeopleCardTransactionsQ",
                .Table = "TRANSACTIONS",
                .Select = "SELECT TRANSACTION_ID, TRANSACTION_LINK, TRANSACTION_TIME, TRANSACTION_TYPE, OPERATION_TYPE,"
                          " ACCOUNT_ID, SUMM, CARD_CODE, UPDATE_DATE, CLIENT_ID, UNIT_ID, USER_ID, EXTERNAL_ID"
                          " FROM TRANSACTIONS WHERE OPERATION_TYPE BETWEEN 7 AND 10",
                .OrderBy = "TRANSACTION_TIME",
                .Fields = {Key("TRANSACTION_ID"), Computed("TRANSACTION_LINK", ftLargeint),
                           Field("TRANSACTION_TIME", ftDateTime), Computed("TRANSACTION_TYPE", ftSmallint),
                           Required("OPERATION_TYPE", ftSmallint), Computed("ACCOUNT_ID", ftLargeint),
                           Computed("SUMM", ftBCD), Field("CARD_CODE", ftLargeint), UpdateDate(),
                           Computed("CLIENT_ID", ftLargeint), Computed("UNIT_ID", ftLargeint),
                           Field("USER_ID", ftInteger), Computed("EXTERNAL_ID", ftLargeint)},
                .WriteRight = Right(34),
                .ObjectType = 19});
}

// The holder columns describe OWNER_ID, the person holding the card. Card
// passwords are never sent (a set one reads as a marker); a posted
// TEXT_PASSWORD is a new password digest.
TDef PeopleCardsQ()
{
    // The field list joins three QLists so PersonFields() lands right after OWNER_ID, exactly
    // where PersonColumns stands in the select; the explicit QList types are needed because a
    // braced list cannot be an operand of +. TEXT_PASSWORD_EDIT is "********" when a password is
    // stored and null otherwise. There is no ObjectType, and the status changes hang on CARD_CODE.
    return Def({.Name = "PeopleCardsQ",
                .Table = "CARDS",
                .Select = "SELECT C.CARD_CODE, C.PEOPLE_ID, C.STATUS, C.GROUP_ID,"
                          " (SELECT G.NAME FROM GROUPS G WHERE G.GROUP_ID = C.GROUP_ID) AS GROUP_NAME,"
                          " C.OFFERED, C.EXP_DATE, " + CardSecretColumn("PIN") + " AS PIN, " + CardSecretColumn("TEXT_PASSWORD") +
                          " AS TEXT_PASSWORD, CAST(IIF(" + CardSecretColumn("TEXT_PASSWORD") +
                          " IS NULL, NULL, '********') AS VARCHAR(32)) AS TEXT_PASSWORD_EDIT,"
                          " C.LOCK_REASON, C.OWNER_ID, " +
                          PersonColumns("C", "OWNER_ID") +
                          ", C.CARDS_RANGE_ID, C.DIVISION_ID, C.DELETED, C.UPDATE_DATE FROM CARDS C",
                .OrderBy = "CARD_CODE",
                .Fields = QList<TProviderFieldDef>{Key("CARD_CODE"), Field("PEOPLE_ID", ftLargeint),
                                                   Field("STATUS", ftSmallint), Field("GROUP_ID", ftLargeint),
                                                   Computed("GROUP_NAME", ftString, 100), Field("OFFERED", ftDate),
                                                   Field("EXP_DATE", ftDate), CardSecret(Pin("PIN")), CardSecret(CardPassword()),
                                                   PinComputed("TEXT_PASSWORD_EDIT", ftString, 32),
                                                   Field("LOCK_REASON", ftString, 255), Field("OWNER_ID", ftLargeint)} +
                          PersonFields() +
                          QList<TProviderFieldDef>{Field("CARDS_RANGE_ID", ftLargeint), Field("DIVISION_ID", ftLargeint),
                                                   Deleted(), UpdateDate()},
                .WriteRight = Right(34),
                .Nested = {Nest("PeopleCardTransactionsQ", "CARD_CODE", PeopleCardTransactionsQ())}});
}

TDef PeopleRelativesQ()
{
    // PEOPLE_ID is the profile's owner and LINK_ID the related person, whose names PersonColumns
    // looks up; the person columns sit between TRUSTED and DELETED in both lists. Object type 30
    // is prefixed; writing needs 0069.
    return Def({.Name = "PeopleRelativesQ",
                .Table = "RELATIVES",
                .Select = "SELECT R.RELATIVE_ID, R.PEOPLE_ID, R.RELATIVE_TYPE, R.LINK_ID, R.BLOCKED, R.TRUSTED, " +
                          PersonColumns("R", "LINK_ID") + ", R.DELETED, R.UPDATE_DATE FROM RELATIVES R",
                .OrderBy = "RELATIVE_ID",
                .Fields = QList<TProviderFieldDef>{Key("RELATIVE_ID"), Field("PEOPLE_ID", ftLargeint),
                                                   Field("RELATIVE_TYPE", ftLargeint), Field("LINK_ID", ftLargeint),
                                                   Field("BLOCKED", ftSmallint), Field("TRUSTED", ftSmallint)} +
                          PersonFields() + QList<TProviderFieldDef>{Deleted(), UpdateDate()},
                .WriteRight = Right(69),
                .ObjectType = 30});
}

TDef PeopleDocumentsQ()
{
    // Object type 32 (otDocument) is prefixed; DOCUMENT_TYPE holds a DocumentTypesDSP key; writing
    // needs 0071.
    return Def({.Name = "PeopleDocumentsQ",
                .Table = "DOCUMENTS",
                .Select = "SELECT DOCUMENT_ID, PEOPLE_ID, DOCUMENT_TYPE, SERIES, DOC_NUMBER, OFFERED, PRODUCED, BLOCKED,"
                          " DELETED, UPDATE_DATE FROM DOCUMENTS",
                .OrderBy = "DOCUMENT_ID",
                .Fields = {Key("DOCUMENT_ID"), Field("PEOPLE_ID", ftLargeint), Field("DOCUMENT_TYPE", ftLargeint),
                           Field("SERIES", ftString, 20), Field("DOC_NUMBER", ftString, 30), Field("OFFERED", ftDate),
                           Field("PRODUCED", ftString, 255), Field("BLOCKED", ftSmallint), Deleted(), UpdateDate()},
                .WriteRight = Right(71),
                .ObjectType = 32});
}

TDef PeoplePropertiesQ()
{
    // The key (PROPERTY_ID, PEOPLE_ID) allows one row per property per owner, with
    // PROPERTY_VALUE_ID holding the chosen value. The client fills PROPERTY_ID and PEOPLE_ID comes
    // from the master; writing needs 0036 and there is no ObjectType.
    return Def({.Name = "PeoplePropertiesQ",
                .Table = "PEOPLE_PROPERTIES",
                .Select = "SELECT PROPERTY_ID, PEOPLE_ID, PROPERTY_VALUE_ID, DELETED, UPDATE_DATE FROM PEOPLE_PROPERTIES",
                .OrderBy = "PROPERTY_ID",
                .Fields = {RequiredKey("PROPERTY_ID"), LinkKey("PEOPLE_ID"), Field("PROPERTY_VALUE_ID", ftLargeint),
                           Deleted(), UpdateDate()},
                .WriteRight = Right(36)});
}

// A link of a contract to one item of the owner: the item key, CONTRACT_ID,
// the owner, DELETED, UPDATE_DATE.
TDef ContractLink(const QString &name, const QString &table, const QString &itemKey)
{
    // ContractLink("PeopleContractCardsQ", "CONTRACT_CARDS", "CARD_CODE") selects "CARD_CODE,
    // CONTRACT_ID, PEOPLE_ID, DELETED, UPDATE_DATE FROM CONTRACT_CARDS", ordered by CARD_CODE. The
    // key is (item, CONTRACT_ID), the contract coming from the master. The three arguments go
    // verbatim into SQL; callers pass literals only. Writing needs 0073.
    return Def({.Name = name,
                .Table = table,
                .Select = QStringLiteral("SELECT %1, CONTRACT_ID, PEOPLE_ID, DELETED, UPDATE_DATE FROM %2")
                              .arg(itemKey, table),
                .OrderBy = itemKey,
                .Fields = {RequiredKey(itemKey), LinkKey("CONTRACT_ID"), Field("PEOPLE_ID", ftLargeint), Deleted(),
                           UpdateDate()},
                .WriteRight = Right(73)});
}

TDef PeopleContractPeoplesQ()
{
    // LINK_ID is the person the contract covers and the key part the client fills; the person
    // columns follow UPDATE_DATE, so PersonFields() is appended last. Writing needs 0073 and there
    // is no ObjectType.
    return Def({.Name = "PeopleContractPeoplesQ",
                .Table = "CONTRACT_PEOPLES",
                .Select = "SELECT L.LINK_ID, L.CONTRACT_ID, L.PEOPLE_ID, L.DELETED, L.UPDATE_DATE, " +
                          PersonColumns("L", "LINK_ID") + " FROM CONTRACT_PEOPLES L",
                .OrderBy = "LINK_ID",
                .Fields = QList<TProviderFieldDef>{RequiredKey("LINK_ID"), LinkKey("CONTRACT_ID"),
                                                   Field("PEOPLE_ID", ftLargeint), Deleted(), UpdateDate()} +
                          PersonFields(),
                .WriteRight = Right(73)});
}

// The owner's contracts and those of other owners that cover him, through
// the view V_PEOPLE_CONTRACTS (VIEWER_ID: the person whose profile shows the
// row; its triggers write CONTRACTS). With Contract_Show_DayEnabled = 1 only
// contracts started in the last Contract_Show_DayCount days come; unbound
// parameters show every contract.
TDef PeopleContractsQ()
{
    // With Contract_Show_DayEnabled 1 and Contract_Show_DayCount 30, only contracts offered on or
    // after the date 30 days before today come, plus those with no OFFERED; a null DayCount counts
    // as 0, leaving today's and later ones. The person columns describe V.PEOPLE_ID. Object type
    // 33 is prefixed; the five links hang on CONTRACT_ID.
    return Def({.Name = "PeopleContractsQ",
                .Table = "V_PEOPLE_CONTRACTS",
                .Select = "SELECT V.CONTRACT_ID, V.PEOPLE_ID, V.NAME, V.CONTRACT_TYPE, V.OFFERED, V.EXP_DATE,"
                          " V.SIGNATURE, V.DOC_BODY, V.REMARKS, V.BLOCKED, V.DELETED, V.UPDATE_DATE, " +
                          PersonColumns("V", "PEOPLE_ID") +
                          ", V.VIEWER_ID FROM V_PEOPLE_CONTRACTS V"
                          " WHERE (COALESCE(CAST(:Contract_Show_DayEnabled AS INTEGER), 0) = 0 OR V.OFFERED IS NULL"
                          " OR V.OFFERED >= DATEADD(DAY, -COALESCE(CAST(:Contract_Show_DayCount AS INTEGER), 0),"
                          " CURRENT_DATE))",
                .OrderBy = "CONTRACT_ID",
                .Fields = QList<TProviderFieldDef>{Key("CONTRACT_ID"), Field("PEOPLE_ID", ftLargeint),
                                                   Field("NAME", ftString, 100), Field("CONTRACT_TYPE", ftLargeint),
                                                   Field("OFFERED", ftDate), Field("EXP_DATE", ftDate),
                                                   Field("SIGNATURE", ftDateTime), Field("DOC_BODY", ftBlob),
                                                   Field("REMARKS", ftString, 500), Field("BLOCKED", ftSmallint),
                                                   Deleted(), UpdateDate()} +
                          PersonFields() + QList<TProviderFieldDef>{Field("VIEWER_ID", ftLargeint)},
                .Params = {Param("Contract_Show_DayEnabled", ftInteger), Param("Contract_Show_DayCount", ftInteger)},
                .WriteRight = Right(73),
                .ObjectType = 33,
                .Nested = {Nest("PeopleContractPeoplesQ", "CONTRACT_ID", PeopleContractPeoplesQ()),
                           Nest("PeopleContractContactsQ", "CONTRACT_ID",
                                ContractLink("PeopleContractContactsQ", "CONTRACT_CONTACTS", "CONTACT_ID")),
                           Nest("PeopleContractAddressesQ", "CONTRACT_ID",
                                ContractLink("PeopleContractAddressesQ", "CONTRACT_ADDRESSES", "ADDRESS_ID")),
                           Nest("PeopleContractDocumentsQ", "CONTRACT_ID",
                                ContractLink("PeopleContractDocumentsQ", "CONTRACT_DOCUMENTS", "DOCUMENT_ID")),
                           Nest("PeopleContractCardsQ", "CONTRACT_ID",
                                ContractLink("PeopleContractCardsQ", "CONTRACT_CARDS", "CARD_CODE"))}});
}

// Reading serves adding (0027), editing (0028) and viewing (0029). Each
// dependent list carries the right that lets it change.
TDef PeopleEditDSP()
{
    // Reads one owner by :PEOPLE_ID, so it has no OrderBy; an unknown key gives an empty result.
    // The master also declares both contract parameters, which its own select does not use.
    // PeopleContractsQ hangs on VIEWER_ID, not PEOPLE_ID, so it also shows contracts of other
    // owners. L_NAME, F_NAME and FULL_NAME are Required; object type 9 (otPeople) is prefixed.
    return Def({.Name = "PeopleEditDSP",
                .Table = "PEOPLE",
                .Select = "SELECT PEOPLE_ID, DIVISION_ID, GROUP_ID, LOGIN, L_NAME, F_NAME, M_NAME, FULL_NAME, BIRTHDAY,"
                          " SEX, MARRITAL_STATUS, LANG, SOURCE, NOTES, EXTERNAL_CODE, INN, UNPAY_TYPE_ID, FLAGS, PHOTO,"
                          " UPDATE_DATE FROM PEOPLE WHERE PEOPLE_ID = :PEOPLE_ID",
                .Fields = {Key("PEOPLE_ID"), Field("DIVISION_ID", ftLargeint), Field("GROUP_ID", ftLargeint),
                           Field("LOGIN", ftString, 20), Required("L_NAME", ftString, 60),
                           Required("F_NAME", ftString, 60), Field("M_NAME", ftString, 60),
                           Required("FULL_NAME", ftString, 200), Field("BIRTHDAY", ftDate), Field("SEX", ftSmallint),
                           Field("MARRITAL_STATUS", ftSmallint), Field("LANG", ftInteger),
                           Field("SOURCE", ftString, 255), Field("NOTES", ftString, 1000),
                           Field("EXTERNAL_CODE", ftString, 60), Field("INN", ftString, 20),
                           Field("UNPAY_TYPE_ID", ftLargeint), Field("FLAGS", ftInteger), Field("PHOTO", ftBlob),
                           UpdateDate()},
                .Params = {Param("PEOPLE_ID", ftLargeint), Param("Contract_Show_DayEnabled", ftInteger),
                           Param("Contract_Show_DayCount", ftInteger)},
                .ReadRight = AnyRight({27, 28, 29}),
                .WriteRight = Right(28),
                .InsertRight = Right(27),
                .ObjectType = 9,
                .Nested = {Nest("PeopleAddressesQ", "PEOPLE_ID", PeopleAddressesQ()),
                           Nest("PeopleContactsQ", "PEOPLE_ID", PeopleContactsQ()),
                           Nest("PeopleAccountsQ", "PEOPLE_ID", PeopleAccountsQ()),
                           Nest("PeopleCardsQ", "PEOPLE_ID", PeopleCardsQ()),
                           Nest("PeopleRelativesQ", "PEOPLE_ID", PeopleRelativesQ()),
                           Nest("PeopleDocumentsQ", "PEOPLE_ID", PeopleDocumentsQ()),
                           Nest("PeopleContractsQ", "VIEWER_ID", PeopleContractsQ()),
                           Nest("PeoplePropertiesQ", "PEOPLE_ID", PeoplePropertiesQ())}});
}

} // namespace

// Builds fresh definitions on every call. Only top-level providers are listed: the nested
// children, such as DIVISIONLINKSQ or PeopleAddressesQ, exist only inside their masters' Nested.
// Seven list factories appear twice under different names, each call giving an independent copy.
QList<std::shared_ptr<TProviderDef>> ProviderCatalogue()
{
    // Mostly alphabetical by provider name; the PeopleEdit_ variants are grouped right after
    // PeopleEditDSP.
    return {
        AccountLevelsListDSP(),
        AccountTypesDSP(),
        AccountTypesList("AccountTypesListDSP"),
        AddressTypesDSP(),
        AddressTypesList("AddressTypesListDSP"),
        CardSearchDSP(),
        CardsRangesDSP(),
        CardsRangesListDSP(),
        CitiesDSP(),
        CitiesListDSP(),
        ClientsDSP(),
        ClientsListDSP(),
        ContactTypesDSP(),
        ContactTypesList("ContactTypesListDSP"),
        ContractBodyDSP(),
        ContractTypesDSP(),
        ContractTypesList("ContractTypesListDSP"),
        CountriesDSP(),
        CountriesListDSP(),
        DivisionsDSP(),
        DivisionsListDSP(),
        DocumentTypesDSP(),
        DocumentTypesList("DocumentTypesListDSP"),
        FreeCardsListDSP(),
        GraphTimePeriodsDSP(),
        GroupsDSP(),
        GroupsList("GroupsListDSP"),
        ImportsDSP(),
        OperationParamsDSP(),
        OperationParamsListDSP(),
        PeopleEditDSP(),
        AccountTypesList("PeopleEdit_AccountTypesListDSP"),
        AddressTypesList("PeopleEdit_AddressTypesListDSP"),
        ContactTypesList("PeopleEdit_ContactTypesListDSP"),
        ContractTypesList("PeopleEdit_ContractTypesListDSP"),
        DocumentTypesList("PeopleEdit_DocumentTypesListDSP"),
        GroupsList("PeopleEdit_GroupsListDSP"),
        RelativeTypesList("PeopleEdit_RelativeTypesListDSP"),
        PeopleSearchDSP(),
        PropertiesADSP(),
        PropertiesAListDSP(),
        PropertiesDSP(),
        PropertiesListDSP(),
        RelativeTypesDSP(),
        RelativeTypesList("RelativeTypesListDSP"),
        SchedulesDSP(),
        SchedulesListDSP(),
        SchemesDSP(),
        SchemesListDSP(),
        StoredParamsDSP(),
        StreetsListDSP(),
        TablesDSP(),
        TimesDSP(),
        TimesListDSP(),
        TransactionInfoDSP(),
        TransferReasonsDSP(),
        TransferReasonsListDSP(),
        UnpayTypesDSP(),
        UnpayTypesListDSP(),
        UsersForLogonDSP(),
    };
}
