#pragma once
// The card editor's own section: the last user who logged on and the options
// of the script editors.

#include <QString>

#include <array>

// One highlighting style of the script editor. Colours are Windows colour
// values (0x00BBGGRR), as the file has always held them.
struct TScriptColor
{
    int FG = 0x000000;
    int BG = 0xFFFFFF;
    int FS = 0; // font style bits, see kScriptFontBold and the rest

    bool operator==(const TScriptColor &) const = default;
};

constexpr int kScriptFontBold = 1;
constexpr int kScriptFontItalic = 2;
constexpr int kScriptFontUnderline = 4;
constexpr int kScriptFontStyleMask = 0x0F; // only these bits are kept

constexpr int kScriptColorCount = 20;
// Element n (1 to 20) is at index n - 1.
using TScriptColors = std::array<TScriptColor, kScriptColorCount>;

namespace cfg_Editor {
// The light colour scheme, the default; DarkScriptColors below is the other.
TScriptColors LightScriptColors();
}

struct TScriptEditorOptions
{
    bool SCE_VisibleRightMargin = true;
    int SCE_RightMarginPos = 80;
    bool SCE_VisibleGutter = true;
    int SCE_GutterWidth = 30;
    QString SCE_EditorFont = QStringLiteral("Courier New");
    bool SCE_AutoIndentMode = true;
    bool SCE_GroupUndo = true;
    bool SCE_SmartTabs = true;
    bool SCE_SmartTabsDelete = true;
    bool SCE_TabIndentMode = true;
    bool SCE_TabToSpaces = true;
    bool SCE_TrimTrailingSpaces = true;
    TScriptColors Colors = cfg_Editor::LightScriptColors();

    bool operator==(const TScriptEditorOptions &) const = default;
};

namespace cfg_Editor {

constexpr char kEditorSection[] = "CARD_SYSTEM_Editor";

// The last user who logged on (0 = none). The file holds it masked so that
// the plain ID is not lying in the configuration file.
extern qint32 LastUserID;
constexpr quint32 kLastUserMask = 0x5A3C96E1;

// Options/Last_User of the editor's section; an absent value reads as 0.
bool LoadLastUser(const QString &fileName, QString *error = nullptr);
bool SaveLastUser(const QString &fileName, QString *error = nullptr);

extern TScriptEditorOptions ScriptEditorOptions;

// Script_Editor below the given section. Loading starts from the light colours
// and keeps whatever the file lacks; a colour element it lacks stays light.
bool LoadScriptEditorOptions(const QString &fileName, const QString &section, QString *error = nullptr);
bool SaveScriptEditorOptions(const QString &fileName, const QString &section, QString *error = nullptr);

// The scheme "Dark"; like the light one it leaves the general options alone.
TScriptColors DarkScriptColors();

// Name of colour element n (1 to 20) as the options dialog lists it; empty
// for any other n.
QString ScriptColorElementName(int n);

} // namespace cfg_Editor
