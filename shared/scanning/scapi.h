/* The contract between the editor's scanning worker and the document scanning
 * and recognition library (scproxy.so in the program's folder). The
 * library exports the 23 functions below by these names, with the C calling
 * convention. Handles are 32-bit values; 0 means failure or none. Texts are
 * zero-terminated UTF-8; texts the library returns stay valid until the next
 * call on the same instance.
 *
 * Every call of one instance comes from one thread at a time (the worker's).
 * The library never shows a window of its own: choosing a source goes through
 * the chooser the host hands to ScScannerSelectTWAINSource, which the host
 * runs on its window thread. */
#ifndef SCAPI_H
#define SCAPI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t SC_HANDLE;
typedef int32_t SC_BOOL;

/* Flags in the first byte of a field's flag buffer. */
#define SC_FIELD_SUSPECT 0x04u
#define SC_FIELD_ERROR 0x08u

#define SC_PACKAGE_INFO_SIZE 256
#define SC_FIELD_BUFFER_SIZE 256
#define SC_FORM_INFO_SIZE 1024
#define SC_DOC_INFO_SIZE 1024
#define SC_FORM_NAME_SIZE 64
#define SC_EXPORT_PARAMS_SIZE (8 + 256)

/* The host's way of letting the operator choose a source: names of the
 * sources the library offers (SANE devices, and the image-file source).
 * The chooser writes the chosen name, or "file:" followed by an image file's
 * absolute path, zero-terminated into chosen, and answers non-zero; it
 * answers 0 when the operator chose nothing. */
typedef SC_BOOL (*SC_ChooseSourceProc)(void *context, int32_t count, const char *const *names, char *chosen,
                                       int32_t chosenSize);
typedef struct SC_SourceChooser
{
    uint32_t Size; /* sizeof(SC_SourceChooser) */
    SC_ChooseSourceProc Choose;
    void *Context;
} SC_SourceChooser;

typedef const char *(*ScGetScanifyAPIVersion_t)(void);
typedef SC_HANDLE (*ScInitialize_t)(int32_t reserved);
/* The settings file: an absolute path, or a name looked up in the folder of
 * the library itself. */
typedef void (*ScSetupContext_t)(SC_HANDLE instance, const char *settingsFile);
typedef void (*ScTerminate_t)(SC_HANDLE instance, int32_t reserved);
typedef int32_t (*ScGetErrorCode_t)(SC_HANDLE instance);
typedef const char *(*ScGetErrorMessage_t)(SC_HANDLE instance, int32_t reserved);
/* A package lives in a private folder of its own, made when it is created
 * and removed with everything in it when it is destroyed. */
typedef SC_HANDLE (*ScPackageCreate_t)(SC_HANDLE instance, int32_t reserved);
typedef void (*ScPackageDestroy_t)(SC_HANDLE *package);
typedef void (*ScPackageGetInformation_t)(SC_HANDLE package, char *buffer /* SC_PACKAGE_INFO_SIZE */);
typedef int32_t (*ScScannerGetTWAINSourceCount_t)(SC_HANDLE instance);
typedef const char *(*ScScannerGetTWAINSourceName_t)(SC_HANDLE instance, int32_t index);
/* A source named in the settings is taken without asking; otherwise the
 * chooser (may be null) asks the operator. */
typedef SC_BOOL (*ScScannerSelectTWAINSource_t)(SC_HANDLE instance, const SC_SourceChooser *chooser);
/* name null or empty: the source chosen last. */
typedef SC_HANDLE (*ScScannerOpen_t)(SC_HANDLE instance, int32_t mode, const char *name);
typedef void (*ScScannerSetConfiguration_t)(SC_HANDLE scanner, const char *configuration);
typedef void (*ScScannerClose_t)(SC_HANDLE scanner);
typedef SC_HANDLE (*ScPackageScan_t)(SC_HANDLE package, SC_HANDLE scanner, int32_t reserved);
/* params: two 32-bit integers (format 16 = JPEG, quality 35) and 256 zero
 * bytes. Answers non-zero when the file was written. */
typedef SC_BOOL (*ScImageExport_t)(SC_HANDLE image, const char *path, const void *params);
typedef SC_BOOL (*ScPackageRecog_t)(SC_HANDLE package, int32_t reserved);
typedef SC_HANDLE (*ScPackageGetFirstDoc_t)(SC_HANDLE package);
typedef SC_HANDLE (*ScPackageGetNextDoc_t)(SC_HANDLE document);
/* The first 32-bit value written identifies the document's form. */
typedef SC_BOOL (*ScPackageGetDocInformation_t)(SC_HANDLE document, void *buffer /* SC_DOC_INFO_SIZE */);
/* The form's name in the first SC_FORM_NAME_SIZE bytes, zero-terminated. */
typedef SC_BOOL (*ScPackageGetFormInformation_t)(SC_HANDLE package, int32_t formId,
                                                 void *buffer /* SC_FORM_INFO_SIZE */);
/* The field's text (never null; "" when absent). flags, when given, is a
 * SC_FIELD_BUFFER_SIZE buffer the caller cleared; the library sets
 * SC_FIELD_ERROR or SC_FIELD_SUSPECT in its first byte. For "photo" the text
 * is the name of a picture file in the package's folder. */
typedef const char *(*ScPackageGetFieldValue_t)(SC_HANDLE document, const char *field, unsigned char *flags);

#ifdef __cplusplus
}
#endif

#endif
