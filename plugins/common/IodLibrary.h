#pragma once
// What the device libraries share: the reads waiting for the engine, posted
// one message per read, and the library's own settings element under the
// category of the configuration file.

#include "iod_api.h"

#include <QHash>
#include <QString>

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

class TIodReadQueue
{
public:
    // Reads kept while the engine has not taken them; more are refused.
    static constexpr size_t kMaxReads = 256;

    void Enable(IOD_Queue *listen, uint32_t message)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_listen = listen;
        m_message = message;
    }
    void Disable()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_listen = nullptr;
        m_reads.clear();
    }
    // From the library's own thread: queues the read and tells the engine.
    bool Push(const std::string &read)
    {
        IOD_Queue *listen = nullptr;
        uint32_t message = 0;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (!m_listen || m_reads.size() >= kMaxReads)
                return false;
            m_reads.push_back(read);
            listen = m_listen;
            message = m_message;
        }
        return IOD_PostMessage(listen, message, 0, 0) != 0;
    }
    uint32_t Length()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_reads.empty() ? 0 : uint32_t(m_reads.front().size());
    }
    // Valid until the next call.
    const char *Buffer()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_reads.empty())
            return nullptr;
        m_current = m_reads.front();
        return m_current.c_str();
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!m_reads.empty())
            m_reads.pop_front();
    }

private:
    std::mutex m_lock;
    std::deque<std::string> m_reads;
    std::string m_current;
    IOD_Queue *m_listen = nullptr;
    uint32_t m_message = 0;
};

// The exports every library built on a TIodReadQueue shares: the last error
// text, the length of the read at the head, and clearing it.
#define IOD_QUEUE_EXPORTS(queue, lastError)                                                                            \
    IOD_EXPORT const char *IOD_GetLastErrorText(void)                                                                  \
    {                                                                                                                  \
        return (lastError).c_str();                                                                                    \
    }                                                                                                                  \
    IOD_EXPORT uint32_t IOD_GetInputBufferLen(void)                                                                    \
    {                                                                                                                  \
        return (queue).Length();                                                                                       \
    }                                                                                                                  \
    IOD_EXPORT void IOD_ClearBuffer(void)                                                                              \
    {                                                                                                                  \
        (queue).Clear();                                                                                               \
    }

inline QString IodString(const IOD_Text *text)
{
    return QString::fromUtf8(IOD_TextChars(text), qsizetype(IOD_TextLength(text)));
}

// The attributes of <category><element .../></category>; false with a text
// when the file cannot be read.
bool IodReadSettings(const QString &configFile, const QString &category, const QString &element,
                     QHash<QString, QString> &values, QString &error);
// Writes the attributes into that element, keeping everything else of the file.
bool IodWriteSettings(const QString &configFile, const QString &category, const QString &element,
                      const QHash<QString, QString> &values, QString &error);
