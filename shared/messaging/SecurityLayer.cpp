/*
 * Provides an SSPI-style NTLM layer on top of GSSAPI: packages, credentials and security contexts
 * report SSPI status numbers and raise ESSPIException with a readable text. TSSPIInterface checks
 * once whether the NTLM mechanism is installed, and the package, acquire and handshake calls
 * require it. Credentials are acquired first, for a named domain user with a password or for the
 * running user; a client context then calls Initialize and a server context Accept, passing tokens
 * back and forth while SEC_I_CONTINUE_NEEDED comes back. A finished handshake must grant
 * confidentiality, after which Seal and Unseal wrap and unwrap message bodies.
 */
#include "SecurityLayer.h"

#include "sxText.h"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>

#include <cstring>
#include <mutex>

namespace {

// The NTLM mechanism of gss-ntlmssp.
gss_OID_desc kNtlmOid = {10, const_cast<char *>("\x2b\x06\x01\x04\x01\x82\x37\x02\x02\x0a")};
// A one-member mechanism set, so credentials are acquired for NTLM only.
gss_OID_set_desc kNtlmSet = {1, &kNtlmOid};

// SSPI status numbers used in this file; SSPIStatusText gives each of them its text.
constexpr quint32 SEC_E_INVALID_HANDLE = 0x80090301;
constexpr quint32 SEC_E_TARGET_UNKNOWN = 0x80090303;
constexpr quint32 SEC_E_SECPKG_NOT_FOUND = 0x80090305;
constexpr quint32 SEC_E_OUT_OF_SEQUENCE = 0x80090310;
constexpr quint32 SEC_E_CONTEXT_EXPIRED = 0x80090317;
constexpr quint32 SEC_E_ENCRYPT_FAILURE = 0x80090329;
constexpr quint32 SEC_E_DECRYPT_FAILURE = 0x80090330;
constexpr quint32 SEC_E_SECURITY_QOS_FAILED = 0x80090332;

// Context attribute bits, paired with GSSAPI flags in kFlagPairs below.
constexpr quint32 ISC_REQ_REPLAY_DETECT = 0x4;
constexpr quint32 ISC_REQ_SEQUENCE_DETECT = 0x8;
constexpr quint32 ISC_REQ_INTEGRITY = 0x10000;

// Length of the signature that Seal splits off the front of each wrapped message.
constexpr int kSignatureSize = 16;

// A GSSAPI status as the system's status number. `fallback` names what a
// plain failure means at the step that failed.
quint32 MapStatus(OM_uint32 major, quint32 fallback)
{
    // Non-error statuses are checked first: continue-needed wins, then any replay or order bit
    // turns an otherwise complete call into SEC_E_OUT_OF_SEQUENCE. Errors map by their routine
    // part, and one not listed, such as a plain GSS_S_FAILURE, becomes the caller's fallback, e.g.
    // SEC_E_ENCRYPT_FAILURE from Seal.
    if (!GSS_ERROR(major)) {
        if (major & GSS_S_CONTINUE_NEEDED)
            return SEC_I_CONTINUE_NEEDED;
        if (major & (GSS_S_DUPLICATE_TOKEN | GSS_S_OLD_TOKEN | GSS_S_UNSEQ_TOKEN | GSS_S_GAP_TOKEN))
            return SEC_E_OUT_OF_SEQUENCE;
        return SEC_E_OK;
    }
    switch (GSS_ROUTINE_ERROR(major)) {
    case GSS_S_BAD_MECH: return SEC_E_SECPKG_NOT_FOUND;
    case GSS_S_BAD_NAME:
    case GSS_S_BAD_NAMETYPE: return SEC_E_TARGET_UNKNOWN;
    case GSS_S_BAD_BINDINGS:
    case GSS_S_DEFECTIVE_TOKEN: return SEC_E_INVALID_TOKEN;
    case GSS_S_BAD_SIG: return SEC_E_MESSAGE_ALTERED;
    case GSS_S_NO_CRED: return SEC_E_NO_CREDENTIALS;
    case GSS_S_NO_CONTEXT: return SEC_E_INVALID_HANDLE;
    case GSS_S_DEFECTIVE_CREDENTIAL:
    case GSS_S_UNAUTHORIZED: return SEC_E_LOGON_DENIED;
    case GSS_S_CREDENTIALS_EXPIRED:
    case GSS_S_CONTEXT_EXPIRED: return SEC_E_CONTEXT_EXPIRED;
    case GSS_S_BAD_QOP: return SEC_E_QOP_NOT_SUPPORTED;
    case GSS_S_UNAVAILABLE: return SEC_E_UNSUPPORTED_FUNCTION;
    default: return fallback;
    }
}

// The status is kept in the exception and worded by SSPIErrorText.
[[noreturn]] void Raise(const char *function, quint32 status)
{
    throw ESSPIException(SSPIErrorText(function, status), status);
}

// For faults of use rather than of the mechanism: a translated text with no status passed.
[[noreturn]] void Raise(const char *text)
{
    throw ESSPIException(TranslateText(text));
}

// The context attributes and the GSSAPI flags that carry them.
struct TFlagPair
{
    quint32 attribute;
    OM_uint32 flag;
};
// Attributes without a pair here are neither asked of nor reported by the mechanism, except the
// stream bit that FromGssFlags carries through.
constexpr TFlagPair kFlagPairs[] = {
    {ISC_REQ_MUTUAL_AUTH, GSS_C_MUTUAL_FLAG},
    {ISC_REQ_CONFIDENTIALITY, GSS_C_CONF_FLAG},
    {ISC_REQ_INTEGRITY, GSS_C_INTEG_FLAG},
    {ISC_REQ_REPLAY_DETECT, GSS_C_REPLAY_FLAG},
    {ISC_REQ_SEQUENCE_DETECT, GSS_C_SEQUENCE_FLAG},
};

OM_uint32 ToGssFlags(quint32 attributes)
{
    // For ISC_REQ_CONFIDENTIALITY alone the result is GSS_C_CONF_FLAG | GSS_C_INTEG_FLAG.
    OM_uint32 flags = 0;
    for (const TFlagPair &p : kFlagPairs)
        if (attributes & p.attribute)
            flags |= p.flag;
    // Sealing comes with signing.
    if (attributes & ISC_REQ_CONFIDENTIALITY)
        flags |= GSS_C_INTEG_FLAG;
    return flags;
}

quint32 FromGssFlags(OM_uint32 flags, quint32 requested)
{
    quint32 attributes = requested & ISC_REQ_STREAM; // a TCP stream is what we run over
    // Every other attribute comes from what the mechanism granted, so requested mutual
    // authentication that was not granted is absent from the result.
    for (const TFlagPair &p : kFlagPairs)
        if (flags & p.flag)
            attributes |= p.attribute;
    return attributes;
}

// Copies the mechanism's buffer and releases it, so the buffer must not be used afterwards; an
// empty or null buffer gives an empty array.
QByteArray TakeBuffer(gss_buffer_desc &buffer)
{
    QByteArray bytes;
    if (buffer.length > 0 && buffer.value)
        bytes = QByteArray(static_cast<const char *>(buffer.value), qsizetype(buffer.length));
    OM_uint32 minor = 0;
    gss_release_buffer(&minor, &buffer);
    return bytes;
}

// Points at the array's bytes without copying; the array must stay alive and unchanged while the
// descriptor is in use.
gss_buffer_desc BufferOf(const QByteArray &bytes)
{
    gss_buffer_desc b;
    b.length = size_t(bytes.size());
    b.value = const_cast<char *>(bytes.constData());
    return b;
}

// Imports a name; GSS_C_NO_NAME when it cannot be imported.
gss_name_t ImportName(const QByteArray &text, gss_OID type)
{
    gss_buffer_desc b = BufferOf(text);
    gss_name_t name = GSS_C_NO_NAME;
    OM_uint32 minor = 0;
    if (GSS_ERROR(gss_import_name(&minor, &b, type, &name)))
        return GSS_C_NO_NAME;
    return name;
}

// Resets the handle after releasing it, so a second call, or a call on a name never imported, does
// nothing.
void ReleaseName(gss_name_t &name)
{
    if (name != GSS_C_NO_NAME) {
        OM_uint32 minor = 0;
        gss_release_name(&minor, &name);
        name = GSS_C_NO_NAME;
    }
}

// Writes zeros through a volatile pointer so the stores are not dropped before the array is
// cleared.
void Wipe(QByteArray &secret)
{
    if (!secret.isEmpty()) {
        volatile char *p = secret.data();
        for (qsizetype i = 0; i < secret.size(); ++i)
            p[i] = 0;
    }
    secret.clear();
}

} // namespace

// ---------------------------------------------------------------------------

ESSPIException::ESSPIException(const QString &message, quint32 status)
    : std::runtime_error(message.toUtf8().toStdString()), m_status(status)
{
}

// Returns the translated text for a listed status; any other number gives the unknown-error text.
QString SSPIStatusText(quint32 status)
{
    switch (status) {
    case 0x00000000: return TranslateText("Successfull API call");
    case 0x00090312: return TranslateText("The function completed successfully, but must be called again to complete the context");
    case 0x00090313: return TranslateText("The function completed successfully, but CompleteToken must be called");
    case 0x00090314: return TranslateText("The function completed successfully, but both CompleteToken and this function must be called to complete the context");
    case 0x00090315: return TranslateText("The logon was completed, but no network authority was available. The logon was made using locally known information");
    case 0x00090320: return TranslateText("The credentials supplied were not complete, and could not be verified. Additional information can be returned from the context.");
    case 0x00090321: return TranslateText("The context data must be renegotiated with the peer.");
    case 0x00090323: return TranslateText("There is no LSA mode context associated with this context.");
    case 0x80090300: return TranslateText("Not enough memory is available to complete this request");
    case 0x80090301: return TranslateText("The handle specified is invalid");
    case 0x80090302: return TranslateText("The function requested is not supported");
    case 0x80090303: return TranslateText("The specified target is unknown or unreachable");
    case 0x80090304: return TranslateText("The Local Security Authority cannot be contacted");
    case 0x80090305: return TranslateText("The requested security package does not exist");
    case 0x80090306: return TranslateText("The caller is not the owner of the desired credentials");
    case 0x80090307: return TranslateText("The security package failed to initialize, and cannot be installed");
    case 0x80090308: return TranslateText("The token supplied to the function is invalid");
    case 0x80090309: return TranslateText("The security package is not able to marshall the logon buffer, so the logon attempt has failed");
    case 0x8009030A: return TranslateText("The per-message Quality of Protection is not supported by the security package");
    case 0x8009030B: return TranslateText("The security context does not allow impersonation of the client");
    case 0x8009030C: return TranslateText("The logon attempt failed");
    case 0x8009030D: return TranslateText("The credentials supplied to the package were not recognized");
    case 0x8009030E: return TranslateText("No credentials are available in the security package");
    case 0x8009030F: return TranslateText("The message or signature supplied for verification has been altered");
    case 0x80090310: return TranslateText("The message supplied for verification is out of sequence");
    case 0x80090311: return TranslateText("No authority could be contacted for authentication.");
    case 0x80090316: return TranslateText("The requested security package does not exist");
    case 0x80090317: return TranslateText("The context has expired and can no longer be used.");
    case 0x80090318: return TranslateText("The supplied message is incomplete.  The signature was not verified.");
    case 0x80090320: return TranslateText("The credentials supplied were not complete, and could not be verified. The context could not be initialized.");
    case 0x80090321: return TranslateText("The buffers supplied to a function was too small.");
    case 0x80090322: return TranslateText("The target principal name is incorrect.");
    case 0x80090324: return TranslateText("The clocks on the client and server machines are skewed.");
    case 0x80090325: return TranslateText("The certificate chain was issued by an untrusted authority.");
    case 0x80090326: return TranslateText("The message received was unexpected or badly formatted.");
    case 0x80090327: return TranslateText("An unknown error occurred while processing the certificate.");
    case 0x80090328: return TranslateText("The received certificate has expired.");
    case 0x80090329: return TranslateText("The specified data could not be encrypted.");
    case 0x80090330: return TranslateText("The specified data could not be decrypted.");
    case 0x80090331: return TranslateText("The client and server cannot communicate, because they do not possess a common algorithm.");
    case 0x80090332: return TranslateText("The security context could not be established due to a failure in the requested quality of service (e.g. mutual authentication or delegation).");
    default: return TranslateText("Unknown error");
    }
}

QString SSPIErrorText(const char *function, quint32 status)
{
    // Joins the function name, the status in upper-case hexadecimal and its text; for
    // EncryptMessage with SEC_E_ENCRYPT_FAILURE the number shows as 0x80090329.
    return sxText::Format("SSPI %s returns error 0x%x: %s",
                          {QString::fromLatin1(function), QString::number(status, 16).toUpper(), SSPIStatusText(status)});
}

// ---------------------------------------------------------------------------

TSSPIInterface &TSSPIInterface::Instance()
{
    // Created on first use; a function-local static is initialised once even with concurrent
    // callers.
    static TSSPIInterface instance;
    return instance;
}

bool TSSPIInterface::Available()
{
    // Looked up once: the mechanism list does not change while we run.
    static std::once_flag once;
    static bool available = false;
    // If the mechanism list cannot be read the answer stays false for the rest of the run.
    std::call_once(once, [] {
        OM_uint32 minor = 0;
        gss_OID_set mechs = GSS_C_NO_OID_SET;
        if (GSS_ERROR(gss_indicate_mechs(&minor, &mechs)) || mechs == GSS_C_NO_OID_SET)
            return;
        int present = 0;
        gss_test_oid_set_member(&minor, &kNtlmOid, mechs, &present);
        gss_release_oid_set(&minor, &mechs);
        available = present != 0;
    });
    return available;
}

void TSSPIInterface::Require()
{
    // Throws ESSPIInterfaceInitFailed when Available is false; each entry point here that talks to
    // the mechanism calls this first.
    if (!Available())
        throw ESSPIInterfaceInitFailed(TranslateText("SSPI interface has failed to initialise properly"));
}

// ---------------------------------------------------------------------------

TCustomSSPIPackage::TCustomSSPIPackage(const QString &name)
{
    // The mechanism check runs before the name check, so with no mechanism installed even a
    // request for NTLM fails with the init error.
    TSSPIInterface::Instance().Require();
    // NTLM is the one package this layer knows.
    if (name.compare(QLatin1String("NTLM"), Qt::CaseInsensitive) != 0)
        Raise("QuerySecurityPackageInfoA", SEC_E_SECPKG_NOT_FOUND);
    // Any spelling accepted above, such as "ntlm", is stored as "NTLM".
    m_name = QStringLiteral("NTLM");
}

TCustomSSPIPackage::~TCustomSSPIPackage() = default;

QString TCustomSSPIPackage::Name() const
{
    if (m_name.isEmpty())
        Raise("No PSecPkgInfo specified");
    return m_name;
}

TSSPINTLMPackage::TSSPINTLMPackage() : TCustomSSPIPackage(QStringLiteral("NTLM")) {}

// ---------------------------------------------------------------------------

struct TSSPICredentials::TImpl
{
    TCustomSSPIPackage *package = nullptr;
    TUse use = cuOutbound;
    // True from a successful Acquire until Release; Handle and SetUse depend on it.
    bool acquired = false;
    gss_cred_id_t handle = GSS_C_NO_CREDENTIAL;
};

TSSPICredentials::TSSPICredentials(TCustomSSPIPackage *package) : d(std::make_unique<TImpl>())
{
    d->package = package;
}

TSSPICredentials::~TSSPICredentials()
{
    Release();
}

void TSSPICredentials::Acquire(TUse use, const QString &domain, const QString &user, const QString &password)
{
    // Any earlier handle is released first, which also lets SetUse below change the use without
    // raising.
    Release();
    SetUse(use);
    TSSPIInterface::Instance().Require();

    // cuInbound maps to accept, cuOutbound to initiate, and anything else to both.
    const gss_cred_usage_t usage = use == cuInbound ? GSS_C_ACCEPT : use == cuOutbound ? GSS_C_INITIATE : GSS_C_BOTH;
    OM_uint32 minor = 0;
    OM_uint32 major = 0;
    gss_cred_id_t handle = GSS_C_NO_CREDENTIAL;
    // Named credentials need both a domain and a user; with either empty the password is ignored
    // and the running user's credentials are taken.
    if (!domain.isEmpty() && !user.isEmpty()) {
        // Named credentials: the password goes to the mechanism and nowhere else.
        gss_name_t name = ImportName(user.toUtf8(), GSS_C_NT_USER_NAME);
        if (name == GSS_C_NO_NAME)
            Raise("AcquireCredentialsHandleA", 0x8009030D);
        QByteArray domainBytes = domain.toUtf8();
        QByteArray secret = password.toUtf8();
        // The elements point into domainBytes and secret, which stay alive until after the acquire
        // call.
        gss_key_value_element_desc elements[2] = {{"ntlmssp_domain", domainBytes.constData()},
                                                   {"ntlmssp_password", secret.constData()}};
        gss_key_value_set_desc store = {2, elements};
        major = gss_acquire_cred_from(&minor, name, GSS_C_INDEFINITE, &kNtlmSet, usage, &store, &handle, nullptr,
                                      nullptr);
        // The password bytes are zeroed as soon as the mechanism has had them, on success and
        // failure alike.
        Wipe(secret);
        ReleaseName(name);
    } else {
        // The user running the program: NTLM_USER_FILE, or winbind.
        major = gss_acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &kNtlmSet, usage, &handle, nullptr, nullptr);
    }
    if (GSS_ERROR(major)) {
        // A failure without a more specific routine error becomes SEC_E_NO_CREDENTIALS.
        quint32 status = MapStatus(major, SEC_E_NO_CREDENTIALS);
        if (status == SEC_E_TARGET_UNKNOWN)
            status = 0x8009030D; // a user name the mechanism does not take
        Raise("AcquireCredentialsHandleA", status);
    }
    d->handle = handle;
    d->acquired = true;
}

void TSSPICredentials::Release()
{
    // Does nothing before an Acquire, so the destructor may call it at any time.
    if (!d->acquired)
        return;
    OM_uint32 minor = 0;
    if (d->handle != GSS_C_NO_CREDENTIAL)
        gss_release_cred(&minor, &d->handle);
    d->handle = GSS_C_NO_CREDENTIAL;
    d->acquired = false;
}

bool TSSPICredentials::Acquired() const
{
    return d->acquired;
}

TSSPICredentials::TUse TSSPICredentials::Use() const
{
    return d->use;
}

void TSSPICredentials::SetUse(TUse use)
{
    // The use can change only while no handle is held, which is why Acquire releases first.
    if (d->acquired)
        Raise("Can not change credentials after handle aquired. Use Release first");
    if (use != cuInbound && use != cuOutbound && use != cuBoth)
        Raise("Unknown credentials use");
    d->use = use;
}

TCustomSSPIPackage *TSSPICredentials::Package() const
{
    return d->package;
}

// Returns the GSSAPI credential as an opaque pointer for the contexts; raises before Acquire.
void *TSSPICredentials::Handle() const
{
    if (!d->acquired)
        Raise("No credential handle acquired");
    return d->handle;
}

// ---------------------------------------------------------------------------

struct TSSPIContext::TImpl
{
    TSSPICredentials *credentials = nullptr;
    gss_ctx_id_t handle = GSS_C_NO_CONTEXT;
    bool established = false;
    // requested is what the caller asks for; granted is rebuilt from the mechanism's flags after
    // each handshake step.
    quint32 requested = 0;
    quint32 granted = 0;
    QString serverHost;
    QString clientName;
};

TSSPIContext::TSSPIContext(TSSPICredentials *credentials) : d(std::make_unique<TImpl>())
{
    d->credentials = credentials;
}

TSSPIContext::~TSSPIContext()
{
    Delete();
}

bool TSSPIContext::HasContext() const
{
    return d->handle != GSS_C_NO_CONTEXT;
}

quint32 TSSPIContext::RequestedAttributes() const
{
    return d->requested;
}

void TSSPIContext::SetRequestedAttributes(quint32 attributes)
{
    d->requested = attributes;
}

quint32 TSSPIContext::GrantedAttributes() const
{
    return d->granted;
}

// Also resets established, the granted attributes and the client name, so a failed handshake
// leaves the context as if new; without a context only those fields are reset.
void TSSPIContext::Delete()
{
    if (d->handle != GSS_C_NO_CONTEXT) {
        OM_uint32 minor = 0;
        gss_delete_sec_context(&minor, &d->handle, GSS_C_NO_BUFFER);
    }
    d->handle = GSS_C_NO_CONTEXT;
    d->established = false;
    d->granted = 0;
    d->clientName.clear();
}

bool TSSPIContext::Seal(const QByteArray &plain, QByteArray &data, QByteArray &token, QByteArray &padding,
                        quint32 *status)
{
    // The outputs are cleared first, so they are empty whenever the method raises.
    data.clear();
    token.clear();
    padding.clear();
    if (status)
        *status = SEC_E_OK;
    if (d->handle == GSS_C_NO_CONTEXT)
        Raise("No credential handle acquired");
    // The mechanism has no seal of zero bytes (SSPI would give a bare token).
    if (plain.isEmpty()) {
        if (status)
            *status = SEC_E_UNSUPPORTED_FUNCTION;
        return false;
    }
    OM_uint32 minor = 0;
    gss_buffer_desc in = BufferOf(plain);
    gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
    int conf = 0;
    // Passing 1 asks for sealing; a result that is only signed leaves conf at 0 and raises below.
    const OM_uint32 major = gss_wrap(&minor, d->handle, 1, GSS_C_QOP_DEFAULT, &in, &conf, &out);
    QByteArray wrapped = TakeBuffer(out);
    if (GSS_ERROR(major))
        Raise("EncryptMessage", MapStatus(major, SEC_E_ENCRYPT_FAILURE));
    if (!conf)
        Raise("EncryptMessage", SEC_E_QOP_NOT_SUPPORTED);
    // A result shorter than the signature cannot be split into token and data.
    if (wrapped.size() < kSignatureSize)
        Raise("EncryptMessage", SEC_E_ENCRYPT_FAILURE);
    // gss-ntlmssp writes the signature first, then the sealed bytes.
    token = wrapped.left(kSignatureSize);
    // For example a wrapped result of 116 bytes gives a 16-byte token and 100 data bytes; padding
    // is always left empty.
    data = wrapped.mid(kSignatureSize);
    return true;
}

bool TSSPIContext::Unseal(const QByteArray &data, const QByteArray &token, const QByteArray &padding,
                          QByteArray &plain, quint32 *status)
{
    plain.clear();
    if (status)
        *status = SEC_E_OK;
    if (d->handle == GSS_C_NO_CONTEXT)
        Raise("No credential handle acquired");
    // Rebuilds the layout gss_wrap produced, signature first; padding from Seal is empty and adds
    // nothing.
    const QByteArray joined = token + data + padding;
    OM_uint32 minor = 0;
    gss_buffer_desc in = BufferOf(joined);
    gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
    int conf = 0;
    gss_qop_t qop = 0;
    const OM_uint32 major = gss_unwrap(&minor, d->handle, &in, &out, &conf, &qop);
    QByteArray result = TakeBuffer(out);
    // MapStatus is applied to non-error statuses too, so a replayed or reordered message raises
    // SEC_E_OUT_OF_SEQUENCE although gss_unwrap reported no error.
    const quint32 mapped = MapStatus(major, SEC_E_DECRYPT_FAILURE);
    if (mapped != SEC_E_OK)
        Raise("DecryptMessage", mapped);
    // A sealed protocol takes no unsealed data.
    if (!conf)
        Raise("DecryptMessage", SEC_E_QOP_NOT_SUPPORTED);
    plain = result;
    return true;
}

// ---------------------------------------------------------------------------

void TSSPIClientContext::SetServerHost(const QString &host)
{
    d->serverHost = host;
}

quint32 TSSPIClientContext::Initialize(const QString &targetName, const QByteArray &input, QByteArray &output)
{
    output.clear();
    TSSPIInterface::Instance().Require();
    if (!d->credentials)
        Raise("No credential handle acquired");
    gss_cred_id_t credentials = static_cast<gss_cred_id_t>(d->credentials->Handle());

    // With no target given the server host is named as a host-based service: a server host "mail"
    // gives "host@mail".
    QString target = targetName;
    if (target.isEmpty()) {
        if (d->serverHost.isEmpty())
            Raise("InitializeSecurityContextA", SEC_E_TARGET_UNKNOWN);
        target = QStringLiteral("host@") + d->serverHost;
    }
    gss_name_t name = ImportName(target.toUtf8(), GSS_C_NT_HOSTBASED_SERVICE);
    if (name == GSS_C_NO_NAME)
        Raise("InitializeSecurityContextA", SEC_E_TARGET_UNKNOWN);

    // The first call has no context yet and sends no input, whatever input holds; later calls pass
    // the peer's token to the existing context.
    const bool continuing = d->handle != GSS_C_NO_CONTEXT;
    gss_buffer_desc in = BufferOf(input);
    gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
    OM_uint32 minor = 0;
    OM_uint32 flags = 0;
    const OM_uint32 major =
        gss_init_sec_context(&minor, credentials, &d->handle, name, &kNtlmOid, ToGssFlags(d->requested), 0,
                             GSS_C_NO_CHANNEL_BINDINGS, continuing ? &in : GSS_C_NO_BUFFER, nullptr, &out, &flags,
                             nullptr);
    ReleaseName(name);
    output = TakeBuffer(out);
    // On failure the partial context is deleted so the next call starts a new handshake; the
    // fallback status depends on whether a peer token was being processed.
    if (GSS_ERROR(major)) {
        output.clear();
        Delete();
        Raise("InitializeSecurityContextA",
              MapStatus(major, continuing ? SEC_E_INVALID_TOKEN : SEC_E_INTERNAL_ERROR));
    }
    // Granted attributes are updated after every step, including steps that still need to
    // continue.
    d->granted = FromGssFlags(flags, d->requested);
    // The caller sends output to the peer and calls again with its answer.
    if (major & GSS_S_CONTINUE_NEEDED)
        return SEC_I_CONTINUE_NEEDED;
    // Every body after the handshake is sealed: a context without
    // confidentiality is of no use and is not sent on.
    if (!(flags & GSS_C_CONF_FLAG)) {
        output.clear();
        Delete();
        Raise("InitializeSecurityContextA", SEC_E_SECURITY_QOS_FAILED);
    }
    d->established = true;
    return SEC_E_OK;
}

// ---------------------------------------------------------------------------

quint32 TSSPIServerContext::Accept(const QByteArray &input, QByteArray &output)
{
    output.clear();
    TSSPIInterface::Instance().Require();
    // An acceptor always needs the client's token, even on the first call.
    if (input.isEmpty())
        Raise("AcceptSecurityContext", SEC_E_INVALID_TOKEN);
    // Without acquired credentials the mechanism's default acceptor credentials are used.
    gss_cred_id_t credentials = GSS_C_NO_CREDENTIAL;
    if (d->credentials && d->credentials->Acquired())
        credentials = static_cast<gss_cred_id_t>(d->credentials->Handle());

    const bool continuing = d->handle != GSS_C_NO_CONTEXT;
    gss_buffer_desc in = BufferOf(input);
    gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
    gss_name_t source = GSS_C_NO_NAME;
    OM_uint32 minor = 0;
    OM_uint32 flags = 0;
    const OM_uint32 major = gss_accept_sec_context(&minor, &d->handle, credentials, &in, GSS_C_NO_CHANNEL_BINDINGS,
                                                   &source, nullptr, &out, &flags, nullptr, nullptr);
    output = TakeBuffer(out);
    // The source name is released on every path out of this method, including each raise.
    if (GSS_ERROR(major)) {
        ReleaseName(source);
        output.clear();
        Delete();
        quint32 status = MapStatus(major, continuing ? SEC_E_LOGON_DENIED : SEC_E_INVALID_TOKEN);
        // Checking the client's answer: an unknown user or a wrong password.
        if (continuing && (GSS_ROUTINE_ERROR(major) == GSS_S_FAILURE || GSS_ROUTINE_ERROR(major) == GSS_S_NO_CRED ||
                           GSS_ROUTINE_ERROR(major) == GSS_S_CREDENTIALS_EXPIRED))
            status = SEC_E_LOGON_DENIED;
        Raise("AcceptSecurityContext", status);
    }
    d->granted = FromGssFlags(flags, d->requested);
    if (major & GSS_S_CONTINUE_NEEDED) {
        ReleaseName(source);
        return SEC_I_CONTINUE_NEEDED;
    }
    // As on the client, a finished context without confidentiality is deleted and its output
    // dropped before it can reach the client.
    if (!(flags & GSS_C_CONF_FLAG)) {
        ReleaseName(source);
        output.clear();
        Delete();
        Raise("AcceptSecurityContext", SEC_E_SECURITY_QOS_FAILED);
    }
    // The client name is set only on completion; if it cannot be displayed it stays empty while
    // the context is still established.
    if (source != GSS_C_NO_NAME) {
        gss_buffer_desc text = GSS_C_EMPTY_BUFFER;
        if (!GSS_ERROR(gss_display_name(&minor, source, &text, nullptr))) {
            QByteArray name = TakeBuffer(text);
            while (name.endsWith('\0')) // the mechanism counts the terminator
                name.chop(1);
            d->clientName = QString::fromUtf8(name);
        }
        ReleaseName(source);
    }
    d->established = true;
    return SEC_E_OK;
}

// True only after Accept completed; Delete clears it.
bool TSSPIServerContext::Established() const
{
    return d->established;
}

// Empty until Accept completes with a displayable name, and again after Delete.
QString TSSPIServerContext::ClientName() const
{
    return d->clientName;
}
