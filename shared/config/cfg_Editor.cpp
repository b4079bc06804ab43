/*
 * Moves two pieces of editor state between globals and the XML configuration file: the last
 * logged-on user ID and the script editor options. LastUserID is stored XOR-masked under the
 * editor section's Options element, so load and save both pass it through Mask, which undoes
 * itself. Script editor options live under a section the caller names, with twenty Colors_n
 * children holding foreground, background and font style for each highlighting element. The light
 * and dark schemes are built from #RRGGBB literals converted by the constexpr Rgb into the
 * 0x00BBGGRR layout the file holds. ScriptColorElementName gives display names in the same order
 * as the scheme tables.
 */
#include "cfg_Editor.h"

#include "XmlConfig.h"

using namespace XmlConfig;

namespace cfg_Editor {

qint32 LastUserID = 0;
TScriptEditorOptions ScriptEditorOptions;

namespace {

const QString kOptions = QStringLiteral("Options");
const QString kLastUser = QStringLiteral("Last_User");
const QString kScriptEditor = QStringLiteral("Script_Editor");
const QString kParams = QStringLiteral("Params");

// #RRGGBB as a Windows colour value 0x00BBGGRR.
constexpr int Rgb(unsigned rgb)
{
    // Swaps the red and blue bytes and keeps green: #000080 gives (0x80 << 16) | 0 | 0 = 0x800000,
    // while #C0C0C0 stays 0xC0C0C0; bits above the low 24 are dropped.
    return int(((rgb & 0xFF) << 16) | (rgb & 0xFF00) | ((rgb >> 16) & 0xFF));
}

// Shorthand for the scheme tables: both colours go through Rgb, and fs defaults to no style bits.
constexpr TScriptColor C(unsigned fg, unsigned bg, int fs = 0)
{
    return TScriptColor{Rgb(fg), Rgb(bg), fs};
}

constexpr int kBold = kScriptFontBold;

// XOR with kLastUserMask through quint32, so Mask(Mask(x)) == x and the same function both hides
// and restores the ID.
qint32 Mask(qint32 value)
{
    return qint32(quint32(value) ^ kLastUserMask);
}

// Child element name for colour n, for example n = 3 gives Colors_3; load and save both build
// names here so they match.
QString ColorElement(int n)
{
    return QStringLiteral("Colors_%1").arg(n);
}

} // namespace

// Entries follow the element order 1 to 20 used by ScriptColorElementName and the Colors_n loops;
// reordering one table without the others shifts every saved colour onto the wrong element.
TScriptColors LightScriptColors()
{
    return {{
        C(0x000000, 0xFFFFFF),                    // Whitespace
        C(0x000080, 0xFFFFFF, kScriptFontItalic), // Comment
        C(0x000000, 0xFFFFFF, kBold),             // Reserved word
        C(0x000000, 0xFFFFFF),                    // Identifier
        C(0x000000, 0xFFFFFF),                    // Symbol
        C(0x000080, 0xFFFFFF),                    // String
        C(0x000080, 0xFFFFFF),                    // Number
        C(0x000000, 0xFFFFFF),                    // Assembler
        C(0x000080, 0xFFFFFF),                    // Hex
        C(0x000080, 0xFFFFFF),                    // Float
        C(0xFFFFFF, 0x000080),                    // Marked block
        C(0xFFFFFF, 0x000000),                    // Search match
        C(0xFFFFFF, 0x000080),                    // Execution point
        C(0xFFFFFF, 0xFF0000),                    // Enabled break
        C(0xFF0000, 0x00FF00),                    // Disabled break
        C(0x00FF00, 0x808000),                    // Invalid break
        C(0xFFFFFF, 0x800000),                    // Error line
        C(0x008000, 0xFFFFFF),                    // Preprocessor/Directive
        C(0xC0C0C0, 0xFFFFFF),                    // Right Margin
        C(0x000000, 0xFFFFFF),                    // Char: as identifiers
    }};
}

// Same order as the light table; only the colours and bold flags differ.
TScriptColors DarkScriptColors()
{
    return {{
        C(0xFFFFFF, 0x000000, kBold), // Whitespace
        C(0xC0C0C0, 0x000000, kBold), // Comment
        C(0xFFFF00, 0x000000, kBold), // Reserved word
        C(0xFFFFFF, 0x000000),        // Identifier
        C(0xFFFFFF, 0x000000),        // Symbol
        C(0xFF0000, 0x000000),        // String
        C(0x00FF00, 0x000000),        // Number
        C(0x00FF00, 0x000000),        // Assembler
        C(0xFF00FF, 0x000000),        // Hex
        C(0xFF00FF, 0x000000),        // Float
        C(0x000000, 0xFFFFFF),        // Marked block
        C(0x0000FF, 0x008080),        // Search match
        C(0xFFFFFF, 0x0000FF),        // Execution point
        C(0xFFFFFF, 0xFF0000),        // Enabled break
        C(0xFF0000, 0x00FF00),        // Disabled break
        C(0x00FF00, 0x808000),        // Invalid break
        C(0xFFFFFF, 0x800000),        // Error line
        C(0x008000, 0x000000, kBold), // Preprocessor/Directive
        C(0xC0C0C0, 0xFFFFFF),        // Right Margin
        C(0xFFFFFF, 0x000000),        // Char: as identifiers
    }};
}

QString ScriptColorElementName(int n)
{
    static const char *const kNames[kScriptColorCount] = {
        "Whitespace",      "Comment",       "Reserved word",  "Identifier",     "Symbol",
        "String",          "Number",        "Assembler",      "Hex",            "Float",
        "Marked block",    "Search match",  "Execution point", "Enabled break", "Disabled break",
        "Invalid break",   "Error line",    "Preprocessor/Directive", "Right Margin", "Char",
    };
    // Guards the table index: n = 0 or n = 21 returns an empty string instead of reading outside
    // kNames.
    if (n < 1 || n > kScriptColorCount)
        return QString();
    return QString::fromLatin1(kNames[n - 1]);
}

bool LoadLastUser(const QString &fileName, QString *error)
{
    // Reset before reading, so a missing file, section or attribute leaves 0, meaning no user.
    LastUserID = 0;
    return ReadConfig(
        fileName,
        [](const QDomElement &root, TConfigReader &r) {
            const QDomElement options = FindChild(FindChild(root, QString::fromLatin1(kEditorSection)), kOptions);
            // With no attribute, the lambda returns before touching the reader and LastUserID
            // keeps the 0 set above.
            if (!options.hasAttribute(kLastUser))
                return;
            int masked = Mask(0); // reads back as 0 when the value does not convert
            r.Int(options, kLastUser, masked);
            // The file holds Mask(id); applying the XOR again restores id.
            LastUserID = Mask(masked);
        },
        error);
}

bool SaveLastUser(const QString &fileName, QString *error)
{
    // Masked before the lambda, so only the masked value is captured and written.
    const qint32 masked = Mask(LastUserID);
    return UpdateDocument(
        fileName,
        [masked](QDomElement &root, QString *) {
            QDomElement options = FindOrAddChild(FindOrAddChild(root, QString::fromLatin1(kEditorSection)), kOptions);
            SetInt(options, kLastUser, masked);
            return true;
        },
        error);
}

bool LoadScriptEditorOptions(const QString &fileName, const QString &section, QString *error)
{
    // Only Colors is reset here; the general options start from whatever the global already holds,
    // not from the struct defaults.
    ScriptEditorOptions.Colors = LightScriptColors();
    return ReadConfig(
        fileName,
        [&section](const QDomElement &root, TConfigReader &r) {
            const QDomElement editor = FindChild(FindChild(root, section), kScriptEditor);
            // With no Script_Editor element under the section, nothing is read and the colours
            // stay light.
            if (editor.isNull())
                return;
            TScriptEditorOptions &o = ScriptEditorOptions;
            const QDomElement p = FindChild(editor, kParams);
            r.Bool(p, QStringLiteral("SCE_VisibleRightMargin"), o.SCE_VisibleRightMargin);
            r.Int(p, QStringLiteral("SCE_RightMarginPos"), o.SCE_RightMarginPos);
            r.Bool(p, QStringLiteral("SCE_VisibleGutter"), o.SCE_VisibleGutter);
            r.Int(p, QStringLiteral("SCE_GutterWidth"), o.SCE_GutterWidth);
            r.Text(p, QStringLiteral("SCE_EditorFont"), o.SCE_EditorFont);
            r.Bool(p, QStringLiteral("SCE_AutoIndentMode"), o.SCE_AutoIndentMode);
            r.Bool(p, QStringLiteral("SCE_GroupUndo"), o.SCE_GroupUndo);
            r.Bool(p, QStringLiteral("SCE_SmartTabs"), o.SCE_SmartTabs);
            r.Bool(p, QStringLiteral("SCE_SmartTabsDelete"), o.SCE_SmartTabsDelete);
            r.Bool(p, QStringLiteral("SCE_TabIndentMode"), o.SCE_TabIndentMode);
            r.Bool(p, QStringLiteral("SCE_TabToSpaces"), o.SCE_TabToSpaces);
            r.Bool(p, QStringLiteral("SCE_TrimTrailingSpaces"), o.SCE_TrimTrailingSpaces);
            // n runs 1 to 20 to match the Colors_n names, hence the n - 1 index into the array.
            for (int n = 1; n <= kScriptColorCount; ++n) {
                const QDomElement c = FindChild(editor, ColorElement(n));
                TScriptColor &color = o.Colors[n - 1];
                r.Int(c, QStringLiteral("FG"), color.FG);
                r.Int(c, QStringLiteral("BG"), color.BG);
                r.Int(c, QStringLiteral("FS"), color.FS);
                // Drops style bits outside the mask: FS 0x13 read from the file keeps 0x03, bold
                // plus italic.
                color.FS &= kScriptFontStyleMask;
            }
        },
        error);
}

bool SaveScriptEditorOptions(const QString &fileName, const QString &section, QString *error)
{
    // Snapshot of the global taken before the update; the lambda reads only this copy.
    const TScriptEditorOptions o = ScriptEditorOptions;
    return UpdateDocument(
        fileName,
        [&o, &section](QDomElement &root, QString *) {
            QDomElement editor = FindOrAddChild(FindOrAddChild(root, section), kScriptEditor);
            QDomElement p = FindOrAddChild(editor, kParams);
            SetBool(p, QStringLiteral("SCE_VisibleRightMargin"), o.SCE_VisibleRightMargin);
            SetInt(p, QStringLiteral("SCE_RightMarginPos"), o.SCE_RightMarginPos);
            SetBool(p, QStringLiteral("SCE_VisibleGutter"), o.SCE_VisibleGutter);
            SetInt(p, QStringLiteral("SCE_GutterWidth"), o.SCE_GutterWidth);
            SetText(p, QStringLiteral("SCE_EditorFont"), o.SCE_EditorFont);
            SetBool(p, QStringLiteral("SCE_AutoIndentMode"), o.SCE_AutoIndentMode);
            SetBool(p, QStringLiteral("SCE_GroupUndo"), o.SCE_GroupUndo);
            SetBool(p, QStringLiteral("SCE_SmartTabs"), o.SCE_SmartTabs);
            SetBool(p, QStringLiteral("SCE_SmartTabsDelete"), o.SCE_SmartTabsDelete);
            SetBool(p, QStringLiteral("SCE_TabIndentMode"), o.SCE_TabIndentMode);
            SetBool(p, QStringLiteral("SCE_TabToSpaces"), o.SCE_TabToSpaces);
            SetBool(p, QStringLiteral("SCE_TrimTrailingSpaces"), o.SCE_TrimTrailingSpaces);
            for (int n = 1; n <= kScriptColorCount; ++n) {
                const TScriptColor &color = o.Colors[n - 1];
                QDomElement c = FindOrAddChild(editor, ColorElement(n));
                SetInt(c, QStringLiteral("FG"), color.FG);
                SetInt(c, QStringLiteral("BG"), color.BG);
                // Masked again on save, so style bits outside the mask that are set in memory
                // never reach the file.
                SetInt(c, QStringLiteral("FS"), color.FS & kScriptFontStyleMask);
            }
            return true;
        },
        error);
}

} // namespace cfg_Editor
