// The editor's language files without a server: the file format read and
// written, the header rules, damaged files, the list's registration and
// selection, the capture save, and the form walk on a small window.

#include "EditorLanguages.h"
#include "LanguageSource.h"
#include "Localization.h"
#include "Windows1251.h"

#include <QAction>
#include <QComboBox>
#include <QDialog>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTabWidget>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

namespace {

// A file as the format has it: signature, then the inverted body.
QByteArray FileOf(const QByteArray &body)
{
    // The four-byte signature is kept as it is, and each body byte b becomes 255 - b, so 'A' (65)
    // is stored as 190.
    QByteArray out("\x04LNG", 4);
    for (char c : body)
        out += char(255 - uchar(c));
    return out;
}

// Encodes text as Windows-1251 bytes, the code page the file body is checked against.
QByteArray Cp(const QString &text)
{
    return Platform::EncodeWindows1251(text, false);
}

void Write(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// The built-in language's dictionary, keyed by English source texts; its last entry is keyed by a
// Cyrillic text that maps to itself.
TDictionary Russian()
{
    TDictionary d;
    d.Name = QStringLiteral("Russian");
    d.Extension = QStringLiteral(".RUS");
    d.Add(QStringLiteral("Cancel"), QStringLiteral("Отмена"));
    d.Add(QStringLiteral("Name:"), QStringLiteral("Имя:"));
    d.Add(QStringLiteral("Owners"), QStringLiteral("Владельцы"));
    d.Add(QStringLiteral("Cards"), QStringLiteral("Карты"));
    d.Add(QStringLiteral("Male"), QStringLiteral("Мужской"));
    d.Add(QStringLiteral("Female"), QStringLiteral("Женский"));
    d.Add(QStringLiteral("Card number"), QStringLiteral("Номер карты"));
    d.Add(QStringLiteral("Save the changes"), QStringLiteral("Сохранить изменения"));
    d.Add(QStringLiteral("Блок"), QStringLiteral("Блок"));
    return d;
}

// Keyed by Russian texts, so it translates only texts written in Russian, for example "Блок" to
// "Block".
TDictionary English()
{
    TDictionary d;
    d.Name = QStringLiteral("English");
    d.Extension = QStringLiteral(".ENG");
    d.Add(QStringLiteral("Редактор карт"), QStringLiteral("Card editor"));
    d.Add(QStringLiteral("Блок"), QStringLiteral("Block"));
    return d;
}

} // namespace

class TstLanguageFiles : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

private slots:
    // Languages() is shared by the whole process; resetting it keeps one test's dictionaries and
    // selection out of the next.
    void init() { ResetLanguages(); }
    void cleanupTestCase() { ResetLanguages(); }

    // Written and read back: every header value and entry, a line feed inside
    // a text, Cyrillic in the code page, and a text over 255 characters.
    void roundTrip()
    {
        TDictionary d = Russian();
        d.CharSet = 204;
        d.SourceCharSet = 204;
        d.HeaderExtension = QStringLiteral(".RUS");
        d.Add(QStringLiteral("Open tabs remain.\r\n\r\nClose?"), QStringLiteral("Остались вкладки.\r\n\r\nЗакрыть?"));
        d.Add(QString(300, QLatin1Char('x')), QStringLiteral("long"));
        const QString path = m_dir.filePath(QStringLiteral("prog.RUS"));
        QString error;
        // Saving sets the dictionary's file name, which LoadFromFile then reports back as the
        // path.
        QVERIFY2(d.SaveToFile(path, &error), qPrintable(error));
        TDictionary back;
        QVERIFY2(back.LoadFromFile(path, &error), qPrintable(error));
        QCOMPARE(back.Name, QStringLiteral("Russian"));
        QCOMPARE(back.Extension, QStringLiteral(".RUS"));
        QCOMPARE(back.HeaderExtension, QStringLiteral(".RUS"));
        QCOMPARE(back.FileName, path);
        QCOMPARE(back.Count(), d.Count());
        QCOMPARE(back.Find(QStringLiteral("Cancel"))->Text, QStringLiteral("Отмена"));
        // Lookups compare trimmed keys, so padding around "Name:" still finds the entry.
        QCOMPARE(back.Find(QStringLiteral("  Name:  "))->Text,
                 QStringLiteral("Имя:")); // keys compared trimmed
        QCOMPARE(back.Find(QStringLiteral("Open tabs remain.\r\n\r\nClose?"))->Text,
                 QStringLiteral("Остались вкладки.\r\n\r\nЗакрыть?"));
        // A long text is kept whole, so that it is still found.
        QVERIFY(back.Find(QString(300, QLatin1Char('x'))));
        // The body is inverted Windows-1251 with LF endings.
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray bytes = f.readAll();
        QCOMPARE(bytes.left(4), QByteArray("\x04LNG", 4));
        // The saved pair must appear as the inverted bytes of "Cancel", LF, the Windows-1251
        // translation, LF. mid(4) drops FileOf's signature, so only the body bytes are searched
        // for.
        QVERIFY(bytes.contains(FileOf("Cancel\n" + Cp(QStringLiteral("Отмена")) + "\n").mid(4)));
    }

    // Header pairs only while their first line is one blank; a number that is
    // not one leaves the default; the last line without LF is dropped with its
    // pair; an empty source is skipped; a later twin replaces the earlier one.
    void readingRules_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("headerExt");
        QTest::addColumn<int>("sourceCharSet");
        QTest::addColumn<QStringList>("entries"); // source=translation
        // Traced: after the name "Lang", three pairs each start with a one-blank line.
        // ".LNGEXTRA9" is stored cut to ".LNGEXTR", "204" sets CharSet and "1251" sets
        // SourceCharSet, and then comes the entry Owners=O.
        QTest::newRow("full header") << QByteArray("Lang\n \n.LNGEXTRA9\n \n204\n \n1251\nOwners\nO\n") << ".LNGEXTR"
                                     << 1251 << QStringList{"Owners=O"};
        // Entries are listed in the order Entries() iterates them, here Cards before Owners.
        QTest::newRow("no header") << QByteArray("Lang\nOwners\nO\nCards\nC\n") << "" << 204
                                   << QStringList{"Cards=C", "Owners=O"};
        QTest::newRow("one header pair") << QByteArray("Lang\n \n.L\nOwners\nO\n") << ".L" << 204
                                         << QStringList{"Owners=O"};
        // "abc" is not a decimal number, so SourceCharSet keeps its default of 204.
        QTest::newRow("number not decimal")
            << QByteArray("Lang\n \n.L\n \n204\n \nabc\nOwners\nO\n") << ".L" << 204 << QStringList{"Owners=O"};
        // "C" has no LF, so the whole Cards pair is lost, not only its translation.
        QTest::newRow("unterminated last line")
            << QByteArray("Lang\nOwners\nO\nCards\nC") << "" << 204 << QStringList{"Owners=O"};
        QTest::newRow("unterminated source line")
            << QByteArray("Lang\nOwners\nO\nCards") << "" << 204 << QStringList{"Owners=O"};
        // A source of two blanks is empty once trimmed, so the pair is skipped.
        QTest::newRow("empty source skipped")
            << QByteArray("Lang\n  \nX\nOwners\nO\n") << "" << 204 << QStringList{"Owners=O"};
        QTest::newRow("later twin wins") << QByteArray("Lang\nOwners\nO1\nOwners\nO2\n") << "" << 204
                                         << QStringList{"Owners=O2"};
    }
    void readingRules()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, headerExt);
        QFETCH(int, sourceCharSet);
        QFETCH(QStringList, entries);
        TDictionary d;
        QString error;
        QVERIFY2(d.Parse(FileOf(body), &error), qPrintable(error));
        QCOMPARE(d.Name, QStringLiteral("Lang"));
        QCOMPARE(d.HeaderExtension, headerExt);
        // CharSet is 204 in every row, whether it was read from the header or left at its default.
        QCOMPARE(d.CharSet, 204);
        QCOMPARE(d.SourceCharSet, sourceCharSet);
        QStringList got;
        for (auto it = d.Entries().cbegin(); it != d.Entries().cend(); ++it)
            got << it.key() + QLatin1Char('=') + it.value().Text;
        QCOMPARE(got, entries);
    }

    // Refused files: one message each, and the loader keeps the built-in
    // language.
    void refusedFiles_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("reason");
        // Only the first byte differs from the signature; the rest is a valid inverted body.
        QTest::newRow("wrong signature") << QByteArray("\x05LNG") + FileOf("Lang\nA\nB\n").mid(4)
                                         << "not a language file";
        // Plain text with no signature and no inversion.
        QTest::newRow("plain text") << QByteArray("Lang\nOwners\nВладельцы\n") << "not a language file";
        QTest::newRow("empty name line") << FileOf("\nOwners\nO\nCards\nC\n") << "has no name";
        QTest::newRow("only the signature") << FileOf("") << "has no name";
        // UTF-8 Cyrillic is refused as not being Windows-1251.
        QTest::newRow("UTF-8 body") << FileOf(QStringLiteral("Русский\nOwners\nВладельцы\n").toUtf8())
                                    << "Windows-1251";
        QTest::newRow("other character set") << FileOf("Lang\n \n.L\n \n1252\nOwners\nO\n") << "Windows-1251";
        // A NUL inside a key marks the file as damaged; the explicit length of 15 keeps the NUL in
        // the byte array.
        QTest::newRow("binary garbage") << FileOf(QByteArray("Lang\nOw\0ners\nO\n", 15)) << "damaged";
    }
    void refusedFiles()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        Write(dir.filePath(QStringLiteral("prog.RUS")), bytes);
        TDictList list;
        QStringList errors;
        list.LoadLanguages(dir.path(), QStringLiteral("prog"), &errors);
        // Exactly one error for the refused file, naming the file and giving the reason.
        QCOMPARE(errors.size(), 1);
        QVERIFY2(errors[0].contains(QStringLiteral("prog.RUS")) && errors[0].contains(reason), qPrintable(errors[0]));
        // After registration the list holds only the built-in language, and translating returns
        // the source text.
        list.RegisterBuiltInLanguage(QStringLiteral("Russian"), QStringLiteral(".RUS"), 204);
        QCOMPARE(list.Count(), 1);
        QCOMPARE(list.Translate(QStringLiteral("Owners")), QStringLiteral("Owners"));
    }

    // The loader: files named after the program, the skip list, the built-in
    // language first, and InstallEditorLanguages' one message.
    void loading()
    {
        QTemporaryDir dir;
        QString error;
        QVERIFY(English().SaveToFile(dir.filePath(QStringLiteral("prog.ENG")), &error));
        QVERIFY(Russian().SaveToFile(dir.filePath(QStringLiteral("prog.RUS")), &error));
        QVERIFY(Russian().SaveToFile(dir.filePath(QStringLiteral("prog.TXT")),
                                     &error)); // skipped
        QVERIFY(Russian().SaveToFile(dir.filePath(QStringLiteral("other.DEU")),
                                     &error)); // another program's
        Write(dir.filePath(QStringLiteral("prog.debug")),
              "not ours"); // not "<program>.<EXT>"
        Write(dir.filePath(QStringLiteral("prog.BAD")), "not ours");
        const QString refused = InstallEditorLanguages(dir.path(), QStringLiteral("prog"));
        // No line feed in the returned text means a single message, and it names prog.BAD.
        QCOMPARE(refused.count(QLatin1Char('\n')), 0);
        QVERIFY2(refused.contains(QStringLiteral("prog.BAD")), qPrintable(refused));
        TDictList &list = Languages();
        // Two languages load, Russian from prog.RUS and English from prog.ENG; prog.TXT,
        // other.DEU, prog.debug and prog.BAD add none.
        QCOMPARE(list.Count(), 2);
        QCOMPARE(list.Extension(0),
                 QStringLiteral(".RUS")); // the built-in language leads
        QCOMPARE(list.Extension(1), QStringLiteral(".ENG"));
        QCOMPARE(list.CurrentIndex(), 0);
        QCOMPARE(TranslateText("Cancel"), QStringLiteral("Отмена"));
        // With Russian selected, a Russian source text has no entry and comes back as it is.
        QCOMPARE(TranslateText("Редактор карт"), QStringLiteral("Редактор карт"));
        list.SelectLanguage(1);
        QCOMPARE(TranslateText("Редактор карт"), QStringLiteral("Card editor"));
        QCOMPARE(TranslateText("Cancel"), QStringLiteral("Cancel"));
        // The extension lookup ignores case and the leading dot, so "rus" finds ".RUS".
        QVERIFY(list.SelectLanguageByExtension(QStringLiteral("rus")));
        QCOMPARE(list.CurrentIndex(), 0);
        // An extension that was not loaded leaves the selection where it was.
        QVERIFY(!list.SelectLanguageByExtension(QStringLiteral("DEU")));
        QCOMPARE(list.CurrentIndex(), 0);
    }

    // Registration without files: the built-in language alone, renamed; a
    // file with the registered extension keeps its own name.
    void registration()
    {
        TDictList list;
        QStringList errors;
        // A folder that does not exist still leaves one language, a fileless English with ".ENG".
        list.LoadLanguages(m_dir.filePath(QStringLiteral("none")), QStringLiteral("prog"), &errors);
        QCOMPARE(list.Count(), 1);
        QCOMPARE(list.Extension(0), QStringLiteral(".ENG"));
        // "rusx" is stored as ".RUS": a leading dot, upper case and three letters.
        list.RegisterBuiltInLanguage(QStringLiteral("Russian"), QStringLiteral("rusx"), 204);
        QCOMPARE(list.Count(), 1); // the fileless English went away
        QCOMPARE(list.Extension(0), QStringLiteral(".RUS"));
        QCOMPARE(list.Name(0), QStringLiteral("Russian"));
        // A second registration leaves the first built-in extension in place.
        list.RegisterBuiltInLanguage(QStringLiteral("X"), QStringLiteral("."), 204);
        QCOMPARE(list.BuiltInExtension(), QStringLiteral(".RUS"));

        // Files: the registered one moves to the front keeping its name; the
        // one it displaced stays when it has a file, goes when it has none.
        for (bool englishFile : {true, false}) {
            TDictList withFile;
            TDictionary en = English();
            en.FileName = englishFile ? QStringLiteral("prog.ENG") : QString();
            withFile.AddDictionary(en);
            TDictionary ru = Russian();
            ru.Name = QStringLiteral("Русский");
            ru.FileName = QStringLiteral("prog.RUS");
            withFile.AddDictionary(ru);
            withFile.RegisterBuiltInLanguage(QStringLiteral("Russian"), QStringLiteral(".RUS"), 204);
            // The registered language keeps the name from its file, "Русский", not the registered
            // "Russian".
            QCOMPARE(withFile.Name(0), QStringLiteral("Русский"));
            // The displaced English stays only when it has a file name.
            QCOMPARE(withFile.Count(), englishFile ? 2 : 1);
            if (englishFile)
                QCOMPARE(withFile.Extension(1), QStringLiteral(".ENG"));
        }
    }

    // Translation: a miss is captured once; an entry translated to empty shows
    // the source (and is not a miss).
    void translateAndCapture()
    {
        TDictList list;
        TDictionary d = Russian();
        d.Add(QStringLiteral("Untranslated yet"), QString());
        list.AddDictionary(d);
        QCOMPARE(list.Translate(QStringLiteral("Cancel")), QStringLiteral("Отмена"));
        // An empty translation returns the source, and the entry is not counted as a miss.
        QCOMPARE(list.Translate(QStringLiteral("Untranslated yet")), QStringLiteral("Untranslated yet"));
        QCOMPARE(list.Translate(QStringLiteral("Brand new")), QStringLiteral("Brand new"));
        // Asking twice for the same missing text captures it only once.
        QCOMPARE(list.Translate(QStringLiteral("Brand new")), QStringLiteral("Brand new"));
        // An empty text passes through and is not captured.
        QCOMPARE(list.Translate(QString()), QString());
        const TDictionary captured = list.Captured();
        QCOMPARE(captured.Count(), 1);
        QVERIFY(captured.Find(QStringLiteral("Brand new")));
    }

    // Capture mode's file: the misses with empty translations merged with the
    // built-in language's file, written under its extension, loading back.
    void captureFileLoadsBack()
    {
        QTemporaryDir dir;
        QString error;
        QVERIFY(Russian().SaveToFile(dir.filePath(QStringLiteral("prog.RUS")), &error));
        QVERIFY(English().SaveToFile(dir.filePath(QStringLiteral("prog.ENG")), &error));
        TDictList list;
        QStringList errors;
        list.LoadLanguages(dir.path(), QStringLiteral("prog"), &errors);
        list.RegisterBuiltInLanguage(QStringLiteral("Russian"), QStringLiteral(".RUS"), 204);
        list.Translate(QStringLiteral("A new window title"));
        list.Translate(QStringLiteral("Cancel")); // found: not captured
        // Writes prog.RUS into dir, over the loaded Russian file, with its entries plus the
        // captured misses.
        QVERIFY2(list.SaveCapturedDictionary(dir.path(), QStringLiteral("prog"), &error), qPrintable(error));
        TDictionary back;
        QVERIFY2(back.LoadFromFile(dir.filePath(QStringLiteral("prog.RUS")), &error), qPrintable(error));
        QCOMPARE(back.Name, QStringLiteral("Russian"));
        // One entry more than Russian(): the new title, with an empty translation.
        QCOMPARE(back.Count(), Russian().Count() + 1);
        QCOMPARE(back.Find(QStringLiteral("A new window title"))->Text, QString());
        QCOMPARE(back.Find(QStringLiteral("Cancel"))->Text, QStringLiteral("Отмена"));
        // The readable form the repository keeps round-trips it too.
        const QString source = dir.filePath(QStringLiteral("prog.RUS.txt"));
        QVERIFY2(WriteLanguageSource(source, back, &error), qPrintable(error));
        TDictionary fromSource;
        QVERIFY2(ReadLanguageSource(source, &fromSource, &error), qPrintable(error));
        QCOMPARE(fromSource.Count(), back.Count());
        // Serialize() compares the whole dictionary, not only the entry count.
        QCOMPARE(fromSource.Serialize(), back.Serialize());
        // Unwritable folder: an error, nothing claimed.
        QVERIFY(!list.SaveCapturedDictionary(dir.filePath(QStringLiteral("missing/deeper")), QStringLiteral("prog"),
                                             &error));
        // A failed save must explain itself in error.
        QVERIFY(!error.isEmpty());
    }

    // The walk on a window: texts of every kind translated and restored,
    // contents and other properties untouched, one-letter texts and texts equal
    // to the object's name kept, a window made under another language
    // re-translated from its translated texts.
    void formWalk()
    {
        TDictList &list = Languages();
        TDictionary en = English(), ru = Russian();
        en.FileName = QStringLiteral("prog.ENG");
        ru.FileName = QStringLiteral("prog.RUS");
        list.AddDictionary(en);
        list.AddDictionary(ru);
        // Routes TranslateText through the shared list, so texts given at creation already come
        // out in the selected language.
        SetTextTranslator([](const QString &t) { return Languages().Translate(t); });
        list.RegisterBuiltInLanguage(QStringLiteral("Russian"), QStringLiteral(".RUS"), 204);
        // index 0: Russian (with entries), 1: English
        list.SelectLanguage(1);

        // Builds one window with a text of every kind: title, labels, a line edit with a tooltip,
        // a button, combo items, tabs, grid headers with a data cell, a tree with its header, an
        // action and a menu. Texts passed through TranslateText come out in whatever language is
        // selected when make() runs.
        auto make = [] {
            auto *w = new QDialog;
            w->setWindowTitle(TranslateText("Owners"));
            auto *label = new QLabel(TranslateText("Name:"), w);
            label->setObjectName(QStringLiteral("label"));
            // A one-letter text, which the walk leaves alone.
            auto *one = new QLabel(QStringLiteral("X"), w);
            one->setObjectName(QStringLiteral("one"));
            // A text equal to its object's name, which the walk leaves alone.
            auto *named = new QLabel(QStringLiteral("Cards"), w);
            named->setObjectName(QStringLiteral("Cards"));
            // The edit's text is its content, so "Cancel" stays in every language; only its
            // tooltip is translated.
            auto *edit = new QLineEdit(QStringLiteral("Cancel"), w);
            edit->setObjectName(QStringLiteral("edit"));
            edit->setToolTip(TranslateText("Card number"));
            auto *button = new QPushButton(TranslateText("Cancel"), w);
            button->setObjectName(QStringLiteral("button"));
            auto *combo = new QComboBox(w);
            combo->setObjectName(QStringLiteral("combo"));
            combo->addItems({TranslateText("Male"), TranslateText("Female")});
            // The selected item has to survive the item texts being replaced.
            combo->setCurrentIndex(1);
            auto *tabs = new QTabWidget(w);
            tabs->setObjectName(QStringLiteral("tabs"));
            tabs->addTab(new QWidget, TranslateText("Owners"));
            tabs->addTab(new QWidget, TranslateText("Cards"));
            auto *model = new QStandardItemModel(1, 2, w);
            model->setHorizontalHeaderLabels({TranslateText("Card number"), TranslateText("Name:")});
            model->setItem(0, 0, new QStandardItem(QStringLiteral("Cancel"))); // a data cell
            auto *grid = new QTableView(w);
            grid->setModel(model);
            auto *tree = new QTreeWidget(w);
            tree->setObjectName(QStringLiteral("tree"));
            tree->setHeaderLabels({TranslateText("Cards")});
            tree->addTopLevelItem(new QTreeWidgetItem(QStringList{TranslateText("Owners")}));
            auto *action = new QAction(TranslateText("Save the changes"), w);
            action->setObjectName(QStringLiteral("action"));
            w->addAction(action);
            auto *menu = new QMenu(TranslateText("Cards"), w);
            w->addAction(menu->menuAction());
            return w;
        };
        struct TShown
        {
            QString Title, Label, One, Named, Edit, EditTip, Button, Item0, Item1, Tab0, Head0, Head1, Cell, Tree,
                TreeHead, Action;
            int Current;
            bool operator==(const TShown &) const = default;
            // All fields joined by '|', ending with Current. Comparing these strings instead of
            // using == makes a failure print both sides.
            QString Text() const
            {
                return QStringList{Title, Label, One,  Named, Edit, EditTip, Button, Item0,
                                   Item1, Tab0,  Head0, Head1, Cell, Tree,    TreeHead, Action}
                           .join(QLatin1Char('|'))
                       + QLatin1Char('|') + QString::number(Current);
            }
        };
        auto shown = [](QDialog *w) {
            auto *model = w->findChild<QTableView *>()->model();
            auto *tree = w->findChild<QTreeWidget *>(QStringLiteral("tree"));
            auto *combo = w->findChild<QComboBox *>(QStringLiteral("combo"));
            return TShown{w->windowTitle(),
                          w->findChild<QLabel *>(QStringLiteral("label"))->text(),
                          w->findChild<QLabel *>(QStringLiteral("one"))->text(),
                          w->findChild<QLabel *>(QStringLiteral("Cards"))->text(),
                          w->findChild<QLineEdit *>(QStringLiteral("edit"))->text(),
                          w->findChild<QLineEdit *>(QStringLiteral("edit"))->toolTip(),
                          w->findChild<QPushButton *>(QStringLiteral("button"))->text(),
                          combo->itemText(0),
                          combo->itemText(1),
                          w->findChild<QTabWidget *>(QStringLiteral("tabs"))->tabText(0),
                          model->headerData(0, Qt::Horizontal).toString(),
                          model->headerData(1, Qt::Horizontal).toString(),
                          model->index(0, 0).data().toString(),
                          tree->topLevelItem(0)->text(0),
                          tree->headerItem()->text(0),
                          w->findChild<QAction *>(QStringLiteral("action"))->text(),
                          combo->currentIndex()};
        };
        // With English selected these are the source texts, because the English dictionary has no
        // entries keyed by English texts.
        const TShown english{
            "Owners", "Name:",       "X",     "Cards",  "Cancel", "Card number", "Cancel",           "Male", "Female",
            "Owners", "Card number", "Name:", "Cancel", "Owners", "Cards",       "Save the changes", 1};
        // Russian translations everywhere except the one-letter label, the label named "Cards",
        // the edit's content and the data cell.
        const TShown russian{"Владельцы",           "Имя:",   "X",       "Cards",     "Cancel",
                             "Номер карты",         "Отмена", "Мужской", "Женский",   "Владельцы",
                             "Номер карты",         "Имя:",   "Cancel",  "Владельцы", "Карты",
                             "Сохранить изменения", 1};

        std::unique_ptr<QDialog> w(make());
        list.TranslateForm(w.get());
        QCOMPARE(shown(w.get()).Text(), english.Text());
        // Switching the language re-translates w without another call to TranslateForm.
        list.SelectLanguage(0);
        QCOMPARE(shown(w.get()).Text(), russian.Text());
        // A window made now, in Russian, goes back to the source texts too.
        std::unique_ptr<QDialog> later(make());
        QCOMPARE(shown(later.get()).Text(), russian.Text());
        // later was never passed to TranslateForm, yet it also follows this switch back to the
        // source texts.
        list.SelectLanguage(1);
        QCOMPARE(shown(w.get()).Text(), english.Text());
        QCOMPARE(shown(later.get()).Text(), english.Text());
        // A text the program changed meanwhile follows the switch as well.
        later->findChild<QLabel *>(QStringLiteral("label"))->setText(TranslateText("Cards"));
        // Under English, TranslateText("Cards") gave "Cards", and switching to Russian turns that
        // new text into "Карты".
        list.SelectLanguage(0);
        QCOMPARE(later->findChild<QLabel *>(QStringLiteral("label"))->text(), QStringLiteral("Карты"));
        QCOMPARE(shown(w.get()).Text(), russian.Text());
        // Removes the shared translator, so later tests translate without it.
        SetTextTranslator(nullptr);
    }
};

QTEST_MAIN(TstLanguageFiles)
#include "tst_languagefiles.moc"
