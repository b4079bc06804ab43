#pragma once
// Changes over many rows of the search tabs: "Card parameters" for the
// selected cards and "Holders' parameters" for the selected owners.

#include <QDate>
#include <QList>
#include <QString>

#include <functional>

class QWidget;
class TMessageWindow;
class TParentDM;
class TSearchPage;

// The values to set; the "mixed" ones (status -1, no date, group <= 0, an
// empty reason) leave each card's own value.
struct TCardChange
{
    qint32 Status = -1;
    QDate Issued, Expires;
    qint32 Group = -1;
    QString Reason;
};

// How a run over many cards ended.
struct TCardChangeOutcome
{
    int Changed = 0;
    int NotChanged = 0;
    qint64 FailedCard = 0; // the card the server refused; 0 when it named none
    QString Error;         // the server's text; empty when nothing failed
    bool Cancelled = false;
};

// Cards per call: each call is one transaction on the server.
constexpr int kCardsPerCall = 1000;

// Sends the change for the cards in their order, kCardsPerCall at a time. A
// card the server refuses ends the run; the cards before it still change.
// progress(done, total) runs before each call and answers false to stop.
TCardChangeOutcome ChangeCardParams(TParentDM &dm, const QList<qint64> &cards, const TCardChange &change,
                                    const std::function<bool(int done, int total)> &progress = {});

// The two commands: the dialog, the server calls, what went wrong, and the
// grid read again whatever happened.
void CardsGroupChange(TSearchPage &page, TParentDM &dm, QWidget *parent);
void PeoplesGroupChange(TSearchPage &page, TParentDM &dm, TMessageWindow *progress, QWidget *parent);
