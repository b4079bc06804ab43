#pragma once
// The owner search dialog lives with the main window's search lists; the
// profile's pages and dialogs reach it through this entry.

#include <QString>

#include <functional>

class QWidget;

using TChooseOwnerHandler = std::function<bool(QWidget *parent, QString &login)>;

// Installed by the editor's shell at start-up.
void SetChooseOwnerHandler(TChooseOwnerHandler handler);

// The single-owner search dialog: true and the chosen owner's LOGIN (empty
// when the row has none) when the operator confirms.
bool ChooseOwner(QWidget *parent, QString &login);
