#pragma once
// Declarations of the application server's providers: what each one selects,
// which table its applies write, its parameters, rights and nested lists. The
// SQL engine (TSqlProvider) serves any declaration; the catalogue lists them all.

#include "RemoteTypes.h"

#include <QList>
#include <QString>

#include <memory>

// What a client gets for a secret that is set.
inline constexpr char kSecretMarker[] = "********";

struct TProviderFieldDef
{
    QString Name;
    TFieldType Type = ftUnknown;
    int Size = 0;          // characters of a string field
    bool Required = false; // the client may not post it null
    bool Key = false;      // identifies the row in applies (the first field is the key)
    bool Computed = false; // from a join or an expression: sent, never written
    QString Label;
    QString ReadRight;     // sent null (and never compared) unless the session holds it ("a|b")
    QString WriteRight;    // changing the value needs it
    bool Hashed = false;   // a secret: sent as kSecretMarker when set; a posted digest is stored as a slow hash
    QString SecretTable;   // kept in this table of secrets (keyed by the provider's key column), not in Table
    bool AfterLogon = false; // sent null to a session that has not logged on
};

struct TProviderDef;

// A nested list: rows of the child whose LinkField equals the master's key.
struct TNestedDef
{
    QString FieldName; // the nested field of the master row, e.g. "ADDRESSESQ"
    QString LinkField; // column of the child holding the master's key
    std::shared_ptr<TProviderDef> Child;
    // Sent null with the master rows; the client reads one master row's list
    // when it shows it (a records request naming the field and the key).
    bool OnDemand = false;
};

struct TProviderDef
{
    QString Name;    // e.g. "CountriesDSP"
    QString Table;   // table written by applies; empty: read-only provider
    // SELECT with the columns in field order, FROM and an optional WHERE.
    // Parameters are named :Name and bound from Params (never spliced into text).
    QString Select;
    QString OrderBy; // e.g. "NAME"; the key when empty
    QList<TProviderFieldDef> Fields;
    TParamList Params;
    QString ReadRight;  // "CARD_SYSTEM_0005"; empty: any logged-on user
    QString WriteRight; // needed to apply; empty: any logged-on user without view-only 0002
    QString InsertRight; // when set, new master rows need it instead of WriteRight (owners: adding)
    bool BeforeLogon = false; // readable before log-on (shared dictionaries, user list)
    bool ReadOnly = false;    // applies refused
    int ObjectType = 0;       // object type of the key for CS_Get_Next_ID, 0 when none
    QList<TNestedDef> Nested;
    // A reference dictionary: changed only at the central site (the department
    // of the system-wide DIVISION ID is the main one), never by a holder of
    // ReadOnlyRight, and a row marked deleted may have no live references.
    bool Dictionary = false;
    QString ReadOnlyRight;
};

// Every provider of the application server.
QList<std::shared_ptr<TProviderDef>> ProviderCatalogue();
