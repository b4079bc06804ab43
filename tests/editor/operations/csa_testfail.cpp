// An action library whose initialisation fails: every call it gets is
// written to the file named by CSA_TESTFAIL_LOG, one line a call.

#include <cstdio>
#include <cstdlib>

#define CSA_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

void Note(const char *call)
{
    if (const char *name = std::getenv("CSA_TESTFAIL_LOG"))
        if (FILE *f = std::fopen(name, "a")) {
            std::fprintf(f, "%s\n", call);
            std::fclose(f);
        }
}

} // namespace

CSA_EXPORT bool CSA_Initialize(const char *, const unsigned char *)
{
    Note("init");
    return false;
}

CSA_EXPORT const char *CSA_LastErrorText()
{
    return "no licence for this terminal";
}

CSA_EXPORT const char *CSA_Description()
{
    return "Failing sample";
}

CSA_EXPORT bool CSA_ShowConfigDialog(void *, void *, const char **)
{
    Note("dialog");
    return true;
}

CSA_EXPORT bool CSA_Finalize()
{
    Note("finalize");
    return true;
}
