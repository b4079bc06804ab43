#pragma once
// The shell every editing frame shares, and the list of open frames. A frame
// fills one tab of the main window's page control.

#include "ClientDataSet.h"

#include <QList>
#include <functional>
#include <QPointer>
#include <QWidget>

class QTableView;

// Runs a command of a profile page: a refused post (its message already shown)
// or an abort ends it quietly, any other error is shown.
void RunPageCommand(const std::function<void()> &command);

class TFr_BaseFrame : public QWidget
{
    Q_OBJECT

public:
    explicit TFr_BaseFrame(QWidget *parent = nullptr);
    ~TFr_BaseFrame() override;

    TClientDataSet &MasterCDS() { return m_master; }
    bool Modified() const { return m_modified; }
    void SetModified(bool value);
    // Gives one column of a grid the width the other visible columns leave
    // (never less than minimum).
    static void FitColumnWidth(QTableView *view, int gridWidth, int column, int minimum);

    virtual void InitFrame();
    virtual void DoneFrame() {}
    virtual void ModifiedChanged() {}
    // Around a save, a cancel or a refresh; the shell refreshes MasterCDS.
    virtual void KeepPositions(bool remember, bool cancelling);
    virtual QString GetCaption() const { return QString(); }
    // No (7) when nothing changed; else the Yes/No/Cancel question.
    virtual int AskSave();
    virtual bool Save();
    virtual void CancelChanges();
    virtual bool CloseData() { return true; }

signals:
    // Modified changed its value (the main window updates its actions).
    void ModifiedStateChanged(bool modified);

private:
    TClientDataSet m_master;
    bool m_modified = false;
};

// Kinds of entries in the list of open frames.
constexpr int ProfileKind = 3;

struct TFrameItem
{
    int ID = 0;
    int Kind = 0;
    QPointer<TFr_BaseFrame> Frame;
    QPointer<QWidget> Sheet; // the tab page hosting the frame; its tag is ID + 100000
};

class TFramesList
{
public:
    static TFramesList &Instance();
    // A new entry with a unique ID.
    TFrameItem &Add(int kind, TFr_BaseFrame *frame, QWidget *sheet);
    TFrameItem *Find(int id);
    // Frees the frame of the entry and drops it.
    void Remove(int id);
    void Clear();
    QList<TFrameItem> &Items() { return m_items; }

private:
    QList<TFrameItem> m_items;
    int m_lastId = 0;
};
