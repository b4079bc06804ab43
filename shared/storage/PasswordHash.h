#pragma once
// Passwords are kept as slow salted hashes (Argon2id, libsodium) of the
// digest a client sends, never the digest itself. Both servers hash alike.

#include <QString>

namespace PasswordHash {

// Starts the hashing library; false when it cannot (call once before the rest).
bool Init();
// A new hash of the digest (trimmed, upper case); empty when memory ran out.
QString Hash(const QString &digest);
bool Verify(const QString &stored, const QString &digest);
// Whether a stored hash was made with other parameters than new ones get.
bool NeedsRehash(const QString &stored);

} // namespace PasswordHash
