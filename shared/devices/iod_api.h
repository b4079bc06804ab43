/* The contract between the card-reader device engine and a device library
 * (iod_*.so). A library exports the functions below by these names; each may
 * be missing. Every call reaches the library on one thread of its host
 * process; the library's own threads only post to the queues it was given.
 *
 * Texts handed to a library are IOD_Text: a 32-bit length, that many UTF-8
 * bytes and a terminating zero byte, so longer paths arrive whole. Texts a
 * library returns are zero-terminated and stay valid until its next call.
 * A result of type IOD_BOOL means success when its low byte is not 0. */
#ifndef IOD_API_H
#define IOD_API_H

#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Message numbers of libraries start here (the user message base + 0x1000). */
#define IOD_MESSAGE_BASE 0x1400u

typedef int32_t IOD_BOOL;

typedef struct IOD_Text IOD_Text;

static inline uint32_t IOD_TextLength(const IOD_Text *text)
{
    uint32_t n = 0;
    if (text)
        memcpy(&n, text, sizeof n);
    return n;
}

static inline const char *IOD_TextChars(const IOD_Text *text)
{
    return text ? (const char *)text + sizeof(uint32_t) : "";
}

/* A thread-message queue of the host. Post may be called from any thread of
 * the library; it never blocks and returns 0 when the queue refused the
 * message (full, or closed). */
typedef struct IOD_Queue IOD_Queue;
typedef IOD_BOOL (*IOD_PostProc)(IOD_Queue *queue, uint32_t message, uintptr_t wParam, intptr_t lParam);
struct IOD_Queue
{
    uint32_t Size; /* sizeof(IOD_Queue) of the host */
    IOD_PostProc Post;
};

static inline IOD_BOOL IOD_PostMessage(IOD_Queue *queue, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    return queue && queue->Post ? queue->Post(queue, message, wParam, lParam) : 0;
}

/* The exports. */
typedef uint32_t (*IOD_GetDeviceType_t)(void);
typedef const char *(*IOD_GetLastErrorText_t)(void);
/* The configuration file, the category the library keeps its settings under,
 * the log folder (with its trailing '/'), and the application's window as an
 * opaque value. */
typedef IOD_BOOL (*IOD_Initialize_t)(const IOD_Text *configFile, const IOD_Text *category, const IOD_Text *logFolder,
                                     uintptr_t applicationHandle);
typedef void (*IOD_Finalize_t)(void);
/* Once enabled, the library posts message to listenQueue whenever input is
 * ready and keeps it until IOD_ClearBuffer. hookQueue stands for the main
 * thread; its messages are not delivered anywhere. */
typedef IOD_BOOL (*IOD_EnableDevice_t)(IOD_Queue *listenQueue, IOD_Queue *hookQueue, uint32_t message);
typedef IOD_BOOL (*IOD_DisableDevice_t)(void);
typedef uint32_t (*IOD_GetInputBufferLen_t)(void);
typedef const char *(*IOD_GetBuffer_t)(void);
typedef void (*IOD_ClearBuffer_t)(void);
typedef void (*IOD_DeviceDescription_t)(const char **name, const char **description);
typedef void (*IOD_ConfigDialog_t)(void);

#define IOD_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
}
#endif

#endif /* IOD_API_H */
