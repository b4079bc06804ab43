#include "PasswordHash.h"

#include <QSemaphore>
#include <QThread>

#include <sodium.h>

#include <algorithm>

namespace PasswordHash {

namespace {

// Argon2id at m = 19 MiB, t = 2, p = 1 (the current minimum of common
// guidance): about 40 ms of one core, so log-ons stay quick under load.
constexpr unsigned long long kHashOps = 2;
constexpr size_t kHashMemory = 19u * 1024u * 1024u;

// Hashes at once: each takes its memory and a core; more only queue.
QSemaphore &HashSlots()
{
    static QSemaphore hashSlots(std::max(2, QThread::idealThreadCount()));
    return hashSlots;
}

} // namespace

bool Init()
{
    return sodium_init() >= 0;
}

QString Hash(const QString &digest)
{
    const QByteArray pw = digest.trimmed().toUpper().toUtf8();
    char out[crypto_pwhash_STRBYTES];
    HashSlots().acquire();
    QSemaphoreReleaser slot(HashSlots());
    if (crypto_pwhash_str_alg(out, pw.constData(), quint64(pw.size()), kHashOps, kHashMemory, crypto_pwhash_ALG_ARGON2ID13) != 0)
        return QString();
    return QString::fromLatin1(out);
}

bool Verify(const QString &stored, const QString &digest)
{
    const QByteArray s = stored.toLatin1();
    const QByteArray pw = digest.trimmed().toUpper().toUtf8();
    if (s.isEmpty() || s.size() >= crypto_pwhash_STRBYTES)
        return false;
    HashSlots().acquire();
    QSemaphoreReleaser slot(HashSlots());
    return crypto_pwhash_str_verify(s.constData(), pw.constData(), quint64(pw.size())) == 0;
}

bool NeedsRehash(const QString &stored)
{
    const QByteArray s = stored.toLatin1();
    return crypto_pwhash_str_needs_rehash(s.constData(), kHashOps, kHashMemory) != 0;
}

} // namespace PasswordHash
