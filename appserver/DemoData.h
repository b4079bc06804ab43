#pragma once
// A demo database: believable dictionaries, owners with cards, accounts,
// addresses and contacts, and two users whose passwords are printed once.

#include <QString>

class TAppServerModule;

namespace DemoData {

// Fills an empty database; refuses one that already holds owners or departments.
bool Fill(TAppServerModule &module, qint64 owners, QString *error);
// Gives the demo users admin and viewer new passwords and prints them once.
bool NewPasswords(TAppServerModule &module, QString *error);

} // namespace DemoData
