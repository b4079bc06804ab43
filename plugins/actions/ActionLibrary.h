#pragma once
/* The contract of an action library (csa_*.so in the program's folder): the
 * entry points the editor and the promotions service look up by name, with
 * the C calling convention. Texts are zero-terminated UTF-8. Only
 * CSA_Initialize, CSA_Finalize, CSA_Description, CSA_ShowConfigDialog and
 * CSA_LastErrorText are called by the editor; the rest belong to the service. */

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The answer of a query made through the host: empty (Kind 0) or a table
 * (Kind 1) as text, the field names on the first line, one row a line, fields
 * separated by tabs (tabs and line breaks inside values become blanks). The
 * host owns Text; it stays valid until the next query on the same answer or
 * the end of the dialog call. */
typedef struct CsaVariant
{
    int Kind;
    int RowCount;
    int ColumnCount;
    const char *Text;
} CsaVariant;

/* Clears result, then fills it with the rows of query (one SELECT, run with
 * the operator's rights); an empty query or an error leaves it empty. */
typedef void (*CsaQueryCallback)(CsaVariant *result, const char *query);

/* logFolder: a length-prefixed string (first byte the length, at most 255). */
typedef bool (*CSA_Initialize_t)(const char *mode, const unsigned char *logFolder);
typedef bool (*CSA_Finalize_t)(void);
typedef const char *(*CSA_Description_t)(void);
typedef const char *(*CSA_LastErrorText_t)(void);
/* config points to the host's buffer with the current configuration; on true
 * the library points it to the new text, which must stay valid until the
 * call returns. mainWindow is the host's QWidget * (may be null). */
typedef bool (*CSA_ShowConfigDialog_t)(void *mainWindow, CsaQueryCallback query, const char **config);
typedef void (*CSA_Generic_t)(void);

#ifdef __cplusplus
}
#endif
