#pragma once
// Answers the editor's log-on dialog in a test once it is up: the user and
// the password, then "OK".

#include <QString>

void AnswerLogOn(const QString &user, const QString &password);
