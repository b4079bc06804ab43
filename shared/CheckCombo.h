#pragma once
// A drop-down list of checkable items, each with a tag, a description shown in
// the list and a short description shown in the closed box.

#include <QComboBox>
#include <QVariant>

class QStandardItemModel;

class TCheckComboBox : public QComboBox
{
    Q_OBJECT
public:
    explicit TCheckComboBox(QWidget *parent = nullptr);

    int ItemCount() const;
    int IndexOfTag(qint64 tag) const;
    int AddItem(qint64 tag, const QString &description, const QString &shortDescription = QString());
    void DeleteItem(int index);

    qint64 ItemTag(int index) const;
    QString ItemDescription(int index) const;
    QString ItemShortDescription(int index) const;
    void SetItemDescription(int index, const QString &description, const QString &shortDescription);
    bool ItemEnabled(int index) const;
    void SetItemEnabled(int index, bool enabled);

    bool Checked(int index) const;
    void SetChecked(int index, bool checked);
    QList<qint64> CheckedTags() const;
    void SetCheckedTags(const QList<qint64> &tags);

    // Short descriptions of the checked items, as the closed box shows them.
    QString CheckedText() const;
    // What the closed box shows while nothing is checked.
    void SetEmptyText(const QString &text);
    QString EmptyText() const { return m_emptyText; }

    void hidePopup() override;

signals:
    void CheckedChanged();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    QStandardItemModel *m_model;
    QString m_emptyText;
    bool m_keepOpen = false;
};

// Fills the items from a dataset: every item is disabled; for each record
// whose DELETED field is 0 or absent the item with the record's id as tag is
// found (or added), takes the text as description and short description and
// is enabled; items left disabled are deleted. The dataset is opened when
// closed, and closed afterwards when asked (also when reading fails).
// The dataset needs Active(), Open(), First(), Eof(), Next(), Close() and
// FieldValue(name) giving an invalid QVariant for a field it lacks.
template <class TDataSet>
void FillCheckCombo(TCheckComboBox *items, TDataSet &dataSet, const QString &idField, const QString &textField,
                    bool closeAfter)
{
    for (int i = 0; i < items->ItemCount(); ++i)
        items->SetItemEnabled(i, false);
    struct TCloser
    {
        TDataSet &ds;
        bool close;
        ~TCloser()
        {
            if (close)
                ds.Close();
        }
    } closer{dataSet, closeAfter};
    if (!dataSet.Active())
        dataSet.Open();
    for (dataSet.First(); !dataSet.Eof(); dataSet.Next()) {
        const QVariant deleted = dataSet.FieldValue(QStringLiteral("DELETED"));
        if (deleted.isValid() && !deleted.isNull() && deleted.toLongLong() != 0)
            continue;
        const qint64 tag = dataSet.FieldValue(idField).toLongLong();
        const QString text = dataSet.FieldValue(textField).toString();
        int index = items->IndexOfTag(tag);
        if (index < 0)
            index = items->AddItem(tag, text, text);
        items->SetItemDescription(index, text, text);
        items->SetItemEnabled(index, true);
    }
    for (int i = items->ItemCount() - 1; i >= 0; --i)
        if (!items->ItemEnabled(i))
            items->DeleteItem(i);
}
