#pragma once
// The reference check every dictionary delete goes through, and the window
// that shows what still refers to a record before it is deleted.

#include "ClientDataSet.h"

#include <QDialog>

class QTableView;
class QPushButton;

class TCheckRecordForDeleteForm : public QDialog
{
    Q_OBJECT
public:
    explicit TCheckRecordForDeleteForm(QWidget *parent = nullptr);
    ~TCheckRecordForDeleteForm() override;
    TClientDataSet CheckForDeleteCDS; // Message, Count
    QTableView *Grid = nullptr;
    QPushButton *OkBtn = nullptr, *CancelBtn = nullptr;
    // Takes the server's answer (field definitions and rows); false when it cannot be read.
    bool LoadData(const QVariant &data);
};

// True when the record may be deleted: asked plainly when the server knows
// of no references (or the object type or key is not positive), through the
// window listing the references otherwise.
bool CheckRecordForDelete(int objectType, qint64 id, QWidget *parent = nullptr);

// Opens the window instead of a user (tests): called with the window before it shows;
// the answer it returns stands for the operator's.
void SetCheckForDeleteHook(std::function<bool(TCheckRecordForDeleteForm &)> hook);
