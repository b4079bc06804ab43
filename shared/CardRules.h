#pragma once
// Rules of the card scheme that the editor and the application server must
// apply alike.

#include <QPair>
#include <QString>

// An owner key's two parts in his number: installation prefix and sequence.
inline constexpr qint64 kOwnerNumberSplit = 10'000'000'000'000LL;

// "C" + key div 10^13 (3 digits) + "." + key mod 10^13 (7 digits), at most 20 characters.
inline QString OwnerNumber(qint64 peopleId)
{
    return QStringLiteral("C%1.%2")
        .arg(peopleId / kOwnerNumberSplit, 3, 10, QLatin1Char('0'))
        .arg(peopleId % kOwnerNumberSplit, 7, 10, QLatin1Char('0'))
        .left(20);
}

// Right codes of manual charging and charging-off by account class; {0, 0} for a class without them.
inline QPair<int, int> ManualOperationRights(int accountClass)
{
    switch (accountClass) {
    case 1: return {80, 81};
    case 2: return {82, 83};
    case 3: return {86, 87};
    case 4: return {88, 89};
    case 5: return {84, 85};
    case 6: return {90, 91};
    default: return {0, 0};
    }
}
