/*
 * Default Translate: restores the frame's source texts, then translates the form through the
 * localizer.
 */
#include "BaseFrameUnit.h"

#include "ConfiguratorLocalizer.h"

void TBase_FRM::Translate()
{
    RetranslateSourceTexts(this);
    Localizer().TranslateForm(this);
}
