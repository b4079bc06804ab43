// Every window of the editor in each shipped language against cs_server: the
// texts a window shows (titles, labels, buttons, tabs, menus, column titles,
// hints) hold no letters of the other language; a switch at run time
// translates the open windows and switching back restores them; capture mode
// writes a file at close that loads back.
//
// A new window: add a line to Registry() below; then add its texts to
// editor/lang/velmora.ENG.txt and velmora.RUS.txt.

#include "DCardParamsUnit.h"
#include "DCreateCardsUnit.h"
#include "DFotoUnit.h"
#include "DFreeCardsUnit.h"
#include "DPeopleParamsUnit.h"
#include "DSearchUnit.h"
#include "CheckRecordForDelete.h"
#include "DAccountTypeUnit.h"
#include "DPropertiesUnit.h"
#include "DSystemParamsUnit.h"
#include "ETreeListPopupUnit.h"
#include "ReportPreview.h"
#include "ScriptWatchEditUnit.h"
#include "DictionaryEditors.h"
#include "EImportUnit.h"
#include "EOperationParamsUnit.h"
#include "EScriptEditorOptions.h"
#include "EditorApplication.h"
#include "EditorLanguages.h"
#include "EditorMain.h"
#include "Localization.h"
#include "LogOnDriver.h"
#include "MainForm.h"
#include "PeopleContractsPage.h"
#include "PeopleInfoFrame.h"
#include "PeopleMoneyPages.h"
#include "ReportDesigner.h"
#include "RunState.h"
#include "ScriptDebuggerUnit.h"
#include "ServerFixture.h"
#include "SharedDialogs.h"
#include "SharedUtils.h"
#include "cfg_Editor.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAction>
#include <QComboBox>
#include <QDialog>
#include <QFile>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QRegularExpression>
#include <QStatusBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

namespace {

// The log-on password of the test user. initTestCase passes it both to the server fixture and to
// AnswerLogOn, so the two always agree.
constexpr char kPassword[] = "Popcorn1";
// The owner row initTestCase inserts. The profile tab, the unbound-cards dialog and the
// language-box test all use this one record.
constexpr qint64 kOwner = 8700001;

// One window under test: a name that goes into the data-row title, and a factory that builds the
// window with the main form as its parent.
struct TWindow
{
    QString Name;
    std::function<QWidget *(TMainForm *)> Make; // nullptr: the main window itself
};

// Searches the whole page control for a profile frame and returns null when none is open. The
// contract-setting factory dereferences the result, so the profile must already be open when that
// row runs.
TFr_PeopleInfoFrame *ProfileOf(TMainForm *form)
{
    return form->PageControl()->findChild<TFr_PeopleInfoFrame *>();
}

// Every window the editor opens; the lead extends it with new windows.
QList<TWindow> Registry()
{
    // everyWindow_data stores only an index into this list, so each call must build the same
    // entries in the same order. The entry with a null factory stands for the main window itself.
    QList<TWindow> list{
        {QStringLiteral("main window with a profile"), nullptr},
        {QStringLiteral("search dialog, owner"),
         [](TMainForm *f) { return new TSearchDialog(TSearchDialog::smChooseOwner, f); }},
        {QStringLiteral("search dialog, cards"),
         [](TMainForm *f) { return new TSearchDialog(TSearchDialog::smChooseCards, f); }},
        {QStringLiteral("card parameters"), [](TMainForm *f) { return new TDCardParamsForm(f); }},
        {QStringLiteral("owner parameters"), [](TMainForm *f) { return new TDPeopleParamsForm(f); }},
        {QStringLiteral("card issue"), [](TMainForm *f) { return new TDCreateCardsForm(f); }},
        {QStringLiteral("unbound cards"), [](TMainForm *f) { return new TDFreeCardsForm(kOwner, f); }},
        {QStringLiteral("photo selection"), [](TMainForm *f) { return new TDFotoForm(f); }},
        {QStringLiteral("manual operation"), [](TMainForm *f) { return new TDManualOperationForm(f); }},
        {QStringLiteral("level change"), [](TMainForm *f) { return new TDLevelUpForm(f); }},
        {QStringLiteral("contract setting"),
         [](TMainForm *f) -> QWidget * { return new TDContractParamsForm(*ProfileOf(f), false, f); }},
        {QStringLiteral("script debugger"), [](TMainForm *f) { return new TScriptDebuggerForm(0, f); }},
        {QStringLiteral("script editor options"), [](TMainForm *f) { return new TEScriptEditorOptionsForm(f); }},
        {QStringLiteral("system parameters"), [](TMainForm *f) { return new TDSystemParamsForm(f); }},
        {QStringLiteral("about"), [](TMainForm *f) { return new TAboutForm(f); }},
        {QStringLiteral("transactions import"), [](TMainForm *f) { return new TEImportForm(f); }},
        {QStringLiteral("contract designer"), [](TMainForm *f) { return new TReportDesigner(f); }},
        {QStringLiteral("contract preview"),
         [](TMainForm *f) { return new TReportPreview(TPreparedContract(), TReportPreview::Draft, f); }},
        {QStringLiteral("watch edit"), [](TMainForm *f) { return new TScriptWatchEditForm(f); }},
        {QStringLiteral("references before a delete"), [](TMainForm *f) { return new TCheckRecordForDeleteForm(f); }},
        {QStringLiteral("account type"), [](TMainForm *f) { return new TDAccountTypeForm(f); }},
        {QStringLiteral("properties"), [](TMainForm *f) { return new TDPropertiesForm(f); }},
        {QStringLiteral("table and field replace"),
         [](TMainForm *f) { return new TDTableAndFieldReplaceForm(QStringLiteral("1.2"), f); }},
        {QStringLiteral("tree chooser"), [](TMainForm *f) { return new TETreeListPopupForm(f); }},
        {QStringLiteral("promotions"), [](TMainForm *f) { return new TEOperationParamsForm(f); }},
        {QStringLiteral("operation name and code"), [](TMainForm *f) { return new TDOperationParamsForm(f); }},
    };
    // Each registered dictionary editor gets its own row, tagged by name. The factory is captured
    // by value because the lambda lives on after the loop ends.
    for (const auto &[tag, factory] : DictionaryEditorFactories())
        list.append({QStringLiteral("dictionary %1").arg(tag), [factory](TMainForm *f) { return factory(f); }});
    return list;
}

// The texts of a window the operator reads as the program's own.
QStringList ShownTexts(QWidget *root)
{
    // Each entry reads "where: text". The where part gives the class, the object name and the kind
    // of text, so a failure points to its source.
    QStringList out;
    auto add = [&out](const QString &where, const QString &text) {
        // Empty or whitespace-only texts are dropped, so blank labels and buttons without captions
        // never count.
        if (!text.trimmed().isEmpty())
            out << where + QStringLiteral(": ") + text;
    };
    // The root is listed with its descendants, so a dialog's own title and hint are read too.
    QList<QWidget *> widgets{root};
    widgets += root->findChildren<QWidget *>();
    for (QWidget *w : widgets) {
        bool data = false;
        // Walks from the widget up to the top. If any ancestor is a status bar, a calendar, a spin
        // box or carries the lngSkip property, the widget's texts are data rather than program
        // text, and the whole subtree is skipped.
        for (QWidget *p = w; p && !data; p = p->parentWidget())
            data = qobject_cast<QStatusBar *>(p) || p->property("lngSkip").toBool() || p->inherits("QCalendarWidget") ||
                   p->inherits("QAbstractSpinBox");
        if (data)
            continue;
        // Builds a label such as "QPushButton/okButton". An empty object name leaves only the
        // class and a slash.
        const QString name = QString::fromLatin1(w->metaObject()->className()) + QLatin1Char('/') + w->objectName();
        // Only top-level widgets have a title the operator sees.
        if (w->isWindow())
            add(name + QStringLiteral(" title"), w->windowTitle());
        add(name + QStringLiteral(" hint"), w->toolTip());
        // A label that shows a pixmap has no text worth checking.
        if (auto *l = qobject_cast<QLabel *>(w); l && l->pixmap().isNull())
            add(name, l->text());
        if (auto *b = qobject_cast<QAbstractButton *>(w))
            add(name, b->text());
        if (auto *g = qobject_cast<QGroupBox *>(w))
            add(name, g->title());
        if (auto *t = qobject_cast<QTabWidget *>(w))
            for (int i = 0; i < t->count(); ++i)
                if (!t->widget(i)->findChild<TFr_PeopleInfoFrame *>()) // a profile's tab names its owner
                    add(name + QStringLiteral(" tab"), t->tabText(i));
        // A header view is itself an item view, so it is excluded here. Only real views read
        // column titles, and only when a model is set.
        if (auto *v = qobject_cast<QAbstractItemView *>(w); v && !qobject_cast<QHeaderView *>(w) && v->model()) {
            // Column titles the operator sees: hidden columns are the data's own.
            QHeaderView *header = nullptr;
            // Takes the last horizontal header whose direct parent is this view, so headers of
            // nested views are not used.
            for (QHeaderView *h : v->findChildren<QHeaderView *>())
                if (h->orientation() == Qt::Horizontal && h->parentWidget() == v)
                    header = h;
            // A hidden header, or no header at all, ends the loop before the first column. Each
            // visible section's horizontal header data is then read as a string.
            for (int i = 0; header && !header->isHidden() && i < v->model()->columnCount(); ++i)
                if (!header->isSectionHidden(i))
                    add(name + QStringLiteral(" column"), v->model()->headerData(i, Qt::Horizontal).toString());
        }
        // Actions attached to the widget, such as its context-menu entries, are read unless marked
        // with lngSkip.
        for (QAction *a : w->actions())
            if (!a->property("lngSkip").toBool()) {
                add(name + QStringLiteral(" action"), a->text());
                add(name + QStringLiteral(" action hint"), a->toolTip());
            }
    }
    // Identical entries collapse into one, for example two same-class widgets with no object name
    // and the same caption.
    out.removeDuplicates();
    return out;
}

// Letters of the other language; a few names stay as they are in both.
QStringList Foreign(const QStringList &texts, bool russian)
{
    // Whole-word names that may appear in either language. They are cut out before the letter
    // check, so "Нажмите Enter" passes in Russian.
    static const QRegularExpression names(
        QStringLiteral("\\b(VIP|SMS|E-mail|PIN|ID|IP|TCP/IP|Ctrl|Shift|Alt|Del|Ins|Enter|Esc|F\\d+|"
                       "PDF|JPEG|BMP|PNG|ZIP|XML|CSV|UTF-8|Windows-1251)\\b"));
    // A single Latin letter in a Russian text, or a single Cyrillic letter in an English text,
    // flags the whole entry.
    static const QRegularExpression latin(QStringLiteral("[A-Za-z]")), cyrillic(QStringLiteral("[А-Яа-яЁё]"));
    QStringList out;
    for (const QString &t : texts) {
        // Cuts off everything up to the first ": ", so the Latin class and object names in the
        // prefix never count. A text that itself contains ": " stays whole.
        QString text = t.mid(t.indexOf(QStringLiteral(": ")) + 2);
        // Every match is removed, not only the first.
        text.remove(names);
        // Words the card-number expressions take in either language, quoted in the hint.
        text.remove(QRegularExpression(QStringLiteral("\"[A-Za-zА-Яа-яЁё]+\"")));
        // The full entry, prefix included, is reported so the message names the widget.
        if (text.contains(russian ? latin : cyrillic))
            out << t;
    }
    return out;
}

} // namespace

// Records the texts of each window when it is first shown (the start-up's
// dialogs come and go inside Startup()).
class TShownWindows : public QObject
{
public:
    // Keyed by class and object name. A dialog shown again under the same key keeps only its
    // latest texts.
    QMap<QString, QStringList> Texts;
    bool eventFilter(QObject *o, QEvent *e) override
    {
        // Only dialogs are recorded. The filter always returns false, so the Show event still
        // reaches the dialog unchanged.
        if (e->type() == QEvent::Show && qobject_cast<QDialog *>(o))
            Texts.insert(QString::fromLatin1(o->metaObject()->className()) + QLatin1Char('/') + o->objectName(),
                         ShownTexts(static_cast<QWidget *>(o)));
        return false;
    }
};

// QTest runs the private slots in the order they are declared, and they share one main form and
// one server. captureModeAtClose closes and destroys the form, so it has to stay last;
// cleanupTestCase copes with the form already gone.
class TstLanguages : public QObject
{
    Q_OBJECT

    TShownWindows m_startupWindows;

    // A fresh runtime directory that is removed together with the test object.
    QTemporaryDir m_runtime;
    TServerFixture m_server;
    // Created in initTestCase. It is released either in captureModeAtClose or in cleanupTestCase,
    // whichever comes first.
    std::unique_ptr<TMainForm> m_form;
    // Indices into Languages(). They stay -1 until initTestCase finds the .RUS and .ENG files.
    int m_russian = -1, m_english = -1;

    void Select(int index)
    {
        Languages().SelectLanguage(index);
        // Handles pending events so that anything queued by the switch is done before the caller
        // reads any texts.
        QCoreApplication::processEvents();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_runtime.isValid());
        // Points the Qt runtime directory at the temporary one instead of the user's own.
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime.path()));
        // Must be on before the first message box, because TakeShown and QueueAnswer below rely on
        // it.
        MessageBoxSeam::Enable(true);
        // One user with id 100 and all rights except view-only; the failure message comes from the
        // fixture.
        QVERIFY2(m_server.Start({TTestUser{100, "cashier", kPassword, AllRightsButViewOnly()}}),
                 qPrintable(m_server.Error()));
        // The stored LANG value 1049 is the identifier ownerLanguageBox later expects to be
        // selected.
        QVERIFY(m_server.Exec(QStringLiteral("INSERT INTO PEOPLE (PEOPLE_ID, DIVISION_ID, LOGIN, "
                                             "L_NAME, F_NAME, FULL_NAME, SEX, "
                                             "MARRITAL_STATUS, FLAGS, LANG) VALUES (%1, 1, "
                                             "'C000.%1', 'Petrov', 'Pavel', "
                                             "'Petrov Pavel', 0, 0, 0, 1049)")
                                  .arg(kOwner)));
        // The shipped files, as the program finds them beside itself.
        const QString bin = qEnvironmentVariable("CS_DIST_DIR") + QStringLiteral("/Bin");
        // Returns an empty string when every shipped file is accepted. Otherwise it returns the
        // reason, which becomes the failure message.
        const QString refused = InstallEditorLanguages(bin, QStringLiteral("velmora"));
        QVERIFY2(refused.isEmpty(), qPrintable(refused));
        for (int i = 0; i < Languages().Count(); ++i) {
            if (Languages().Extension(i) == QLatin1String(".RUS"))
                m_russian = i;
            if (Languages().Extension(i) == QLatin1String(".ENG"))
                m_english = i;
        }
        // The Russian file must be index 0 and current at start, and the later tests count on
        // that.
        QCOMPARE(m_russian, 0); // the built-in language, current at start
        QVERIFY(m_english > 0);
        QCOMPARE(Languages().CurrentIndex(), m_russian);

        SetApplicationTitle(TranslateText("Редактор карт"));
        SetInstallRoot(m_server.Root());
        ResetRunState();
        cfg_Editor::LastUserID = 0;
        m_form = std::make_unique<TMainForm>();
        // Queues the log-on answer before Startup shows the log-on dialog.
        AnswerLogOn(QStringLiteral("cashier"), QString::fromLatin1(kPassword));
        // The filter is installed only around Startup, so m_startupWindows holds just the dialogs
        // that start-up shows.
        qApp->installEventFilter(&m_startupWindows);
        QVERIFY(m_form->Startup());
        qApp->removeEventFilter(&m_startupWindows);
        m_form->show();
        QCoreApplication::processEvents();
        // Opens the owner's profile as a tab; most later tests reach it through ProfileOf.
        m_form->OpenOwnerProfile(1, kOwner);
        QVERIFY(ProfileOf(m_form.get()));
        // Clears the recorded message boxes, so later tests see only their own.
        MessageBoxSeam::TakeShown();
    }

    void cleanupTestCase()
    {
        // Null when captureModeAtClose has already closed and destroyed the form.
        if (m_form) {
            m_form->close();
            // Delivers events posted to the form while it still exists, before reset destroys it.
            QCoreApplication::sendPostedEvents(m_form.get());
            m_form.reset();
        }
        ResetLanguages();
    }

    // The language menu lists both files, the current one checked.
    void languageMenu()
    {
        QMenu *menu = m_form->findChild<QMenu *>(QStringLiteral("LanguageMenu"));
        QVERIFY(menu);
        QVERIFY(menu->menuAction()->isEnabled());
        QStringList captions;
        for (QAction *a : menu->actions())
            captions << a->text() + (a->isChecked() ? QStringLiteral(" *") : QString());
        // Each caption is "[extension] name", with " *" added to the checked action. The order
        // follows the language indices.
        QCOMPARE(captions, (QStringList{QStringLiteral("[.RUS] Russian *"), QStringLiteral("[.ENG] English")}));
        // The switch must move both the current index and the check mark. Switching back leaves
        // Russian current for the tests that follow.
        menu->actions().at(1)->trigger();
        QCOMPARE(Languages().CurrentIndex(), m_english);
        QVERIFY(menu->actions().at(1)->isChecked());
        menu->actions().at(0)->trigger();
        QCOMPARE(Languages().CurrentIndex(), m_russian);
    }

    // The log-on dialog as the start-up showed it, in Russian.
    void startupWindows()
    {
        bool logOn = false;
        for (const QStringList &texts : m_startupWindows.Texts)
            logOn = logOn || texts.join('\n').contains(QStringLiteral("Пароль:"));
        QVERIFY2(logOn, qPrintable(m_startupWindows.Texts.keys().join(' ')));
        // Each start-up dialog, shown in Russian, must hold no Latin letters.
        for (auto it = m_startupWindows.Texts.cbegin(); it != m_startupWindows.Texts.cend(); ++it)
            QVERIFY2(Foreign(it.value(), true).isEmpty(), qPrintable(Foreign(it.value(), true).join('\n')));
    }

    void everyWindow_data()
    {
        QTest::addColumn<int>("window");
        QTest::addColumn<bool>("russian");
        const QList<TWindow> list = Registry();
        // Every registry entry gives two rows, all Russian rows first. With the fixed entries
        // alone, index 3 yields "card parameters, Russian".
        for (bool russian : {true, false})
            for (int i = 0; i < list.size(); ++i)
                QTest::newRow(
                    qPrintable(list[i].Name + (russian ? QStringLiteral(", Russian") : QStringLiteral(", English"))))
                    << i << russian;
    }

    // Opened in a language, a window shows nothing of the other one; the
    // profile is one of the main window's tabs.
    void everyWindow()
    {
        QFETCH(int, window);
        QFETCH(bool, russian);
        // The language is chosen before the window is built, so the window's texts come from
        // construction in that language.
        Select(russian ? m_russian : m_english);
        const TWindow w = Registry().at(window);
        // The row owns the window it made, and the window is deleted when the row ends. The
        // main-window row makes nothing and reads the form itself.
        std::unique_ptr<QWidget> made(w.Make ? w.Make(m_form.get()) : nullptr);
        QWidget *shown = made ? made.get() : m_form.get();
        if (made) {
            made->setWindowModality(Qt::NonModal);
            // show() returns at once, so the texts can be read while the window stays open.
            made->show();
        } else {
            // For the main-window row, the profile's tab is made current so its pages are the ones
            // on view.
            QTabWidget *pages = m_form->PageControl();
            for (int i = 0; i < pages->count(); ++i)
                if (pages->widget(i)->isAncestorOf(ProfileOf(m_form.get())))
                    pages->setCurrentIndex(i);
        }
        QCoreApplication::processEvents();
        QStringList texts = ShownTexts(shown);
        // For the main window, every action under the form is checked, including menu entries that
        // are not on view.
        if (!made)
            for (QAction *a : m_form->findChildren<QAction *>())
                if (!a->isSeparator() && !a->property("lngSkip").toBool())
                    texts << QStringLiteral("action: ") + a->text();
        const QStringList foreign = Foreign(texts, russian);
        QVERIFY2(foreign.isEmpty(), qPrintable(foreign.join(QLatin1Char('\n'))));
        // Discards any message box the window raised, so the next row starts empty.
        MessageBoxSeam::TakeShown();
    }

    // A switch translates the open windows, a dialog made before it included;
    // switching back restores every text.
    void switchAtRunTime()
    {
        Select(m_russian);
        // Built while Russian is current, so the English check proves that an existing dialog is
        // retranslated.
        std::unique_ptr<QDialog> search(new TSearchDialog(TSearchDialog::smChooseOwner, m_form.get()));
        search->show();
        QCoreApplication::processEvents();
        const QStringList mainBefore = ShownTexts(m_form.get()), searchBefore = ShownTexts(search.get());
        QVERIFY2(Foreign(mainBefore, true).isEmpty(), qPrintable(Foreign(mainBefore, true).join('\n')));
        // The modified flag is saved to show afterwards that the switch changed no data.
        const bool modified = ProfileOf(m_form.get())->Modified();
        Select(m_english);
        const QStringList mainEnglish = ShownTexts(m_form.get());
        QVERIFY2(Foreign(mainEnglish, false).isEmpty(), qPrintable(Foreign(mainEnglish, false).join('\n')));
        QVERIFY(Foreign(ShownTexts(search.get()), false).isEmpty());
        // Proves the switch actually changed something on the main window.
        QVERIFY(mainEnglish != mainBefore);
        Select(m_russian);
        // Strict equality, order included: the return switch must restore each text exactly.
        QCOMPARE(ShownTexts(m_form.get()), mainBefore);
        QCOMPARE(ShownTexts(search.get()), searchBefore);
        // Texts only: the owner's record is as it was.
        QCOMPARE(ProfileOf(m_form.get())->Modified(), modified);
    }

    // The profile's language box: every system language, sorted, the stored
    // identifier selected; an identifier the list lacks is still shown.
    void ownerLanguageBox()
    {
        TFr_PeopleInfoFrame *frame = ProfileOf(m_form.get());
        QComboBox *box = frame->LanguageBox;
        // The box is filled from the system's language list, so it must hold more than twenty
        // entries.
        QVERIFY(box->count() > 20);
        QCOMPARE(box->currentData().toInt(), 1049);
        QStringList names;
        for (int i = 0; i < box->count(); ++i)
            names << box->itemText(i);
        QStringList sorted = names;
        // Sorted by the locale-aware order, the same order the box is expected to use.
        std::sort(sorted.begin(), sorted.end(),
                  [](const QString &a, const QString &b) { return QString::localeAwareCompare(a, b) < 0; });
        QCOMPARE(names, sorted);
        QVERIFY(box->findData(1033) >= 0);
        // Stores an identifier the list lacks. A second frame opened afresh reads the updated row,
        // while the open profile keeps its old value.
        QVERIFY(m_server.Exec(QStringLiteral("UPDATE PEOPLE SET LANG = 7777 WHERE PEOPLE_ID = %1").arg(kOwner)));
        TFr_PeopleInfoFrame other(m_form.get());
        QVERIFY(other.Open(pmView, kOwner));
        QCOMPARE(other.LanguageBox->currentData().toInt(), 7777);
        // An identifier the list lacks is shown as its own number.
        QCOMPARE(other.LanguageBox->currentText(), QStringLiteral("7777"));
    }

    // Capture mode: the close writes the texts met without a translation
    // into "<program>.RUS" beside the program, and the file loads back.
    void captureModeAtClose()
    {
        // The file sits beside the test binary, named by its complete base name: /d/tst_languages
        // gives /d/tst_languages.RUS.
        const QString file = QCoreApplication::applicationDirPath() + QStringLiteral("/") +
                             QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName() +
                             QStringLiteral(".RUS");
        // A leftover file is removed first, so loading it later proves this run wrote it.
        QFile::remove(file);
        // Asks for a text that no dictionary holds; the captured file is then expected to list it.
        Languages().Translate(QStringLiteral("A text no file has"));
        RunState().LangerMode = true;
        MessageBoxSeam::TakeShown();
        // The answers are used in the order the close asks its questions.
        MessageBoxSeam::QueueAnswer(mrYes); // the open tabs
        MessageBoxSeam::QueueAnswer(mrNo);  // the contract setting changed the profile: not kept
        m_form->close();
        QCoreApplication::sendPostedEvents(m_form.get());
        QStringList shown;
        for (const auto &box : MessageBoxSeam::TakeShown())
            shown << box.Text;
        // The form must be hidden after the close. On failure, the message boxes shown explain
        // why.
        QVERIFY2(!m_form->isVisible(), qPrintable(shown.join('\n')));
        m_form.reset();
        RunState().LangerMode = false;
        TDictionary back;
        QString error;
        QVERIFY2(back.LoadFromFile(file, &error), qPrintable(error));
        QFile::remove(file);
        QVERIFY(back.Find(QStringLiteral("A text no file has")));
        // Untranslated texts are written with an empty translation.
        QCOMPARE(back.Find(QStringLiteral("A text no file has"))->Text, QString());
        QCOMPARE(back.Name, Languages().Name(m_russian));
        // The captured file must hold more entries than the shipped Russian dictionary.
        QVERIFY(back.Count() > Languages().Dictionary(m_russian)->Count());
    }
};

int main(int argc, char **argv)
{
    // The application object is made before the test object, whose slots create widgets.
    TEditorApplication app(argc, argv);
    TstLanguages test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_languages.moc"
