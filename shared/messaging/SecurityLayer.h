#pragma once
// NTLM authentication and sealing of the users server's message protocol.
// The classes keep the system's names; underneath they use GSSAPI with the
// NTLM mechanism (gss-ntlmssp). Statuses are the system's status numbers, so
// error texts read the same on every platform.

#include <QByteArray>
#include <QString>

#include <memory>
#include <stdexcept>

// The error of this layer.
class ESSPIException : public std::runtime_error
{
public:
    explicit ESSPIException(const QString &message, quint32 status = 0);
    QString Message() const { return QString::fromUtf8(what()); }
    quint32 Status() const { return m_status; }

private:
    quint32 m_status;
};

// The layer cannot be used (no GSSAPI NTLM mechanism on this machine).
class ESSPIInterfaceInitFailed : public ESSPIException
{
public:
    using ESSPIException::ESSPIException;
};

// Status numbers of the layer.
constexpr quint32 SEC_E_OK = 0x00000000;
constexpr quint32 SEC_I_CONTINUE_NEEDED = 0x00090312;
constexpr quint32 SEC_E_INVALID_TOKEN = 0x80090308;
constexpr quint32 SEC_E_LOGON_DENIED = 0x8009030C;
constexpr quint32 SEC_E_MESSAGE_ALTERED = 0x8009030F;
constexpr quint32 SEC_E_UNSUPPORTED_FUNCTION = 0x80090302;
constexpr quint32 SEC_E_NO_CREDENTIALS = 0x8009030E;
constexpr quint32 SEC_E_QOP_NOT_SUPPORTED = 0x8009030A;
constexpr quint32 SEC_E_INTERNAL_ERROR = 0x80090304;

// The text of a status ("Unknown error" for one the table lacks).
QString SSPIStatusText(quint32 status);
// "SSPI %s returns error 0x%x: %s".
QString SSPIErrorText(const char *function, quint32 status);
inline bool SSPIFailed(quint32 status) { return (status & 0x80000000u) != 0; }

// Requested context attributes.
constexpr quint32 ISC_REQ_MUTUAL_AUTH = 0x2;
constexpr quint32 ISC_REQ_CONFIDENTIALITY = 0x10;
constexpr quint32 ISC_REQ_STREAM = 0x8000;

// Process-wide: loads the mechanism on first use, once.
class TSSPIInterface
{
public:
    static TSSPIInterface &Instance();
    // False when the NTLM mechanism is not there.
    bool Available();
    // Raises ESSPIInterfaceInitFailed ("SSPI interface has failed to initialise properly") when not available.
    void Require();
};

class TCustomSSPIPackage
{
public:
    explicit TCustomSSPIPackage(const QString &name);
    virtual ~TCustomSSPIPackage();
    QString Name() const; // "No PSecPkgInfo specified" when there is none

private:
    QString m_name;
};

class TSSPINTLMPackage : public TCustomSSPIPackage
{
public:
    TSSPINTLMPackage();
};

class TSSPICredentials
{
public:
    enum TUse { cuInbound = 1, cuOutbound = 2, cuBoth = 3 };
    explicit TSSPICredentials(TCustomSSPIPackage *package);
    virtual ~TSSPICredentials();
    // Empty domain or user: the credentials of the user running the program
    // (NTLM_USER_FILE, or winbind where the machine has it). With the NTLM
    // mechanism, cuBoth without a user means acceptor credentials; a client
    // asks for cuOutbound. The password is handed to the mechanism only.
    void Acquire(TUse use, const QString &domain = QString(), const QString &user = QString(),
                 const QString &password = QString());
    void Release(); // nothing when never acquired
    bool Acquired() const;
    TUse Use() const;
    void SetUse(TUse use); // refused while acquired
    TCustomSSPIPackage *Package() const;
    void *Handle() const;  // gss_cred_id_t; "No credential handle acquired" when none

private:
    struct TImpl;
    std::unique_ptr<TImpl> d;
};

class TSSPIWinNTCredentials : public TSSPICredentials
{
public:
    using TSSPICredentials::TSSPICredentials;
};

// What both sides of a context share: sealing and unsealing.
class TSSPIContext
{
public:
    explicit TSSPIContext(TSSPICredentials *credentials);
    virtual ~TSSPIContext();
    bool HasContext() const;
    quint32 RequestedAttributes() const;
    void SetRequestedAttributes(quint32 attributes);
    quint32 GrantedAttributes() const;
    void Delete();
    // Seals plain into data, token (the first 16 bytes of the wrapped message)
    // and padding (empty). False with *status on a failure that is not an
    // error: an empty plain (SEC_E_UNSUPPORTED_FUNCTION), which the mechanism
    // cannot seal. A failed seal raises ESSPIException ("SSPI EncryptMessage ...").
    bool Seal(const QByteArray &plain, QByteArray &data, QByteArray &token, QByteArray &padding, quint32 *status);
    // The reverse; token, data and padding are joined in that order. Altered,
    // replayed or unsealed data raises ESSPIException ("SSPI DecryptMessage
    // ..."); after that the context is out of step and must be dropped.
    bool Unseal(const QByteArray &data, const QByteArray &token, const QByteArray &padding, QByteArray &plain,
                quint32 *status);

protected:
    struct TImpl;
    std::unique_ptr<TImpl> d;
};

class TSSPIClientContext : public TSSPIContext
{
public:
    using TSSPIContext::TSSPIContext;
    // One step of the handshake: input is the server's last token (empty the
    // first time); output the token to send. Returns SEC_E_OK when the context
    // is complete, SEC_I_CONTINUE_NEEDED when another step is needed; a
    // failure raises ESSPIException. A context that did not grant
    // confidentiality is refused. An empty target means the users server's
    // host-based service name ("host@<server address>").
    quint32 Initialize(const QString &targetName, const QByteArray &input, QByteArray &output);
    // The server address that an empty target name stands for.
    void SetServerHost(const QString &host);
};

// The server's side (users_server).
class TSSPIServerContext : public TSSPIContext
{
public:
    using TSSPIContext::TSSPIContext;
    // One step of accepting: input the client's token, output the answer token.
    // SEC_E_OK when established, SEC_I_CONTINUE_NEEDED for more; a failure
    // (wrong password, unknown user: SEC_E_LOGON_DENIED; bad token:
    // SEC_E_INVALID_TOKEN; no confidentiality) raises ESSPIException.
    // Credentials: acquired cuInbound, or none (nullptr or not acquired) for
    // the default acceptor. Users are checked against the NTLM_USER_FILE of
    // the process environment (or winbind).
    quint32 Accept(const QByteArray &input, QByteArray &output);
    bool Established() const;
    // The authenticated client as "DOMAIN\user" (or "user" without a domain).
    QString ClientName() const;
};
