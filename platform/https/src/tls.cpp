/*
 * Runs TLS 1.3 over any ByteStream by handing GnuTLS two hooks that read and write the underlying
 * transport. Both sides build a State, configure a session on it, run the handshake, and only then
 * wrap it in a TlsStream; a failure on the way destroys the State and the transport with it. The
 * caller's Context reaches the hooks through two slots in the State, filled for the length of a
 * call, and a transport error travels back the same way so that it is reported in place of
 * GnuTLS's general code. The client accepts a server by comparing its certificate with a pinned
 * one.
 */
#include "corvane/https/tls.hpp"

#include <gnutls/gnutls.h>

#include <atomic>
#include <cerrno>

#include "corvane/platform/crypto.hpp"
#include "corvane/quic/certificate.hpp"

namespace corvane::https {

namespace {

// TLS 1.3 only.
constexpr const char* tlsPriorities = "NORMAL:-VERS-ALL:+VERS-TLS1.3";
// The tests compare this text literally, so both have to change together.
constexpr const char* pinMismatch = "server certificate did not match";

// The entries point into the strings of `protocols` and own nothing, so that vector must stay
// alive and unchanged while the result is in use. The const_cast is there only because
// gnutls_datum_t has no const form.
std::vector<gnutls_datum_t> alpnData(const std::vector<std::string>& protocols) {
    std::vector<gnutls_datum_t> data;
    for (const auto& protocol : protocols) {
        data.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(protocol.data())),
                        static_cast<unsigned>(protocol.size())});
    }
    return data;
}

// ALPN puts a one-byte length before each name, so a name has 1 to 255 bytes. An empty list is
// refused as well.
bool validAlpn(const std::vector<std::string>& protocols) {
    if (protocols.empty()) return false;
    for (const auto& protocol : protocols) {
        if (protocol.empty() || protocol.size() > 255) return false;
    }
    return true;
}

}  // namespace

// Holds the GnuTLS handle without freeing it; the destructor of TlsServerCredentials does that.
// Streams share the object, so the handle lives as long as the last session that uses it.
struct TlsServerCredentials::Native {
    gnutls_certificate_credentials_t credentials = nullptr;
    std::vector<std::string> alpn;
};

Result<std::shared_ptr<TlsServerCredentials>> TlsServerCredentials::load(
    ByteView certificate, ByteView privateKey, std::vector<std::string> alpn) {
    // Checked before the certificate is loaded, so that this early return has no GnuTLS handle to
    // release.
    if (!validAlpn(alpn)) return Error(ErrorKind::invalidArgument, "ALPN protocol is invalid");
    auto credentials = quic::loadCertificateCredentials(certificate, privateKey);
    if (!credentials) return credentials.error();
    std::shared_ptr<TlsServerCredentials> result(new TlsServerCredentials);
    result->native_ = std::make_unique<Native>();
    result->native_->credentials = *credentials;
    result->native_->alpn = std::move(alpn);
    return result;
}

TlsServerCredentials::~TlsServerCredentials() {
    // The object exists for a moment before its Native does, hence the test of both pointers.
    if (native_ && native_->credentials) gnutls_certificate_free_credentials(native_->credentials);
}

// Everything one session needs. GnuTLS keeps the State's address as its session and transport
// pointer, so a State must stay where it was allocated; moving the unique_ptr that owns it is
// fine.
struct TlsStream::State {
    std::unique_ptr<ByteStream> transport;
    gnutls_session_t session = nullptr;
    gnutls_certificate_credentials_t clientCredentials = nullptr;  // owned, client side only
    std::shared_ptr<const TlsServerCredentials> serverCredentials;
    Bytes pinned;
    // Set by verifyPinned, which can hand GnuTLS only a number; handshakeError turns the flag into
    // the pin message.
    bool pinRefused = false;
    // The contexts of the running read and write; GnuTLS's hooks block within them.
    std::atomic<const Context*> readContext{nullptr};
    std::atomic<const Context*> writeContext{nullptr};
    // The transport's error behind the last failed hook, reported instead of GnuTLS's own.
    Error readError;
    Error writeError;

    // The session goes first because it refers to the credentials. The shared server credentials
    // and the transport are members, so they are released after this body has run.
    ~State() {
        if (session != nullptr) gnutls_deinit(session);
        if (clientCredentials != nullptr) gnutls_certificate_free_credentials(clientCredentials);
    }
};

namespace {

// Called by GnuTLS whenever it needs bytes. Zero from the transport is passed on as the end of the
// stream, and a failure is kept in `readError` before GnuTLS is told.
ssize_t pullHook(gnutls_transport_ptr_t pointer, void* data, size_t size) {
    auto* state = static_cast<TlsStream::State*>(pointer);
    const Context* ctx = state->readContext.load();
    // GnuTLS may read during a call that the application made to write, and then that call's
    // context applies. At least one slot must be set whenever GnuTLS runs, since the pointer is
    // dereferenced next.
    if (ctx == nullptr) ctx = state->writeContext.load();
    auto result = state->transport->read(*ctx, {static_cast<std::uint8_t*>(data), size});
    if (!result) {
        state->readError = result.error();
        // EIO makes GnuTLS report a fatal pull error. EAGAIN or EINTR would count as temporary,
        // and the loops around it would try again.
        gnutls_transport_set_errno(state->session, EIO);
        return -1;
    }
    return static_cast<ssize_t>(*result);
}

ssize_t pushHook(gnutls_transport_ptr_t pointer, const void* data, size_t size) {
    auto* state = static_cast<TlsStream::State*>(pointer);
    const Context* ctx = state->writeContext.load();
    // The reverse case: a read can make GnuTLS send something, such as its answer to a key update.
    if (ctx == nullptr) ctx = state->readContext.load();
    Error error = state->transport->write(*ctx, {static_cast<const std::uint8_t*>(data), size});
    if (error) {
        state->writeError = std::move(error);
        gnutls_transport_set_errno(state->session, EIO);
        return -1;
    }
    // The transport's write sends everything or fails, so there is no partial count to report.
    return static_cast<ssize_t>(size);
}

// Accepts only a leaf certificate equal to the pinned bytes.
int verifyPinned(gnutls_session_t session) {
    auto* state = static_cast<TlsStream::State*>(gnutls_session_get_ptr(session));
    unsigned count = 0;
    const gnutls_datum_t* chain = gnutls_certificate_get_peers(session, &count);
    if (chain == nullptr || count == 0 ||
        !constantTimeEqual(ByteView(chain[0].data, chain[0].size), state->pinned)) {
        state->pinRefused = true;
        return GNUTLS_E_CERTIFICATE_ERROR;
    }
    return 0;
}

// Binds a context to a direction for the length of one call.
class ContextScope {
  public:
    // Stores the address of `ctx`, which must outlive the scope. The destructor clears the slot
    // instead of restoring an earlier value, so two calls in the same direction must not overlap.
    ContextScope(std::atomic<const Context*>& slot, const Context& ctx) : slot_(slot) {
        slot_.store(&ctx);
    }
    ~ContextScope() { slot_.store(nullptr); }

  private:
    std::atomic<const Context*>& slot_;
};

// Goes from the most specific cause to the least. If the context expires while the hook waits for
// the peer, the transport's error lands in `readError`, GnuTLS returns GNUTLS_E_PULL_ERROR, and
// the caller sees the expiry rather than a failed handshake.
Error handshakeError(TlsStream::State& state, int rc) {
    if (state.pinRefused) return Error(ErrorKind::handshakeFailed, pinMismatch);
    if (rc == GNUTLS_E_PUSH_ERROR && state.writeError) return state.writeError;
    if (rc == GNUTLS_E_PULL_ERROR && state.readError) return state.readError;
    if (rc == GNUTLS_E_PREMATURE_TERMINATION || rc == GNUTLS_E_UNEXPECTED_PACKET_LENGTH) {
        return Error(ErrorKind::connectionClosed, "connection closed during the TLS handshake");
    }
    return Error(ErrorKind::handshakeFailed,
                 std::string("TLS handshake failed: ") + gnutls_strerror(rc));
}

// On failure a session that was already created stays in `state`, whose destructor releases it.
Error setupSession(TlsStream::State& state, unsigned flags) {
    if (gnutls_init(&state.session, flags) != 0) {
        return Error(ErrorKind::handshakeFailed, "TLS session could not be created");
    }
    gnutls_session_set_ptr(state.session, &state);
    gnutls_transport_set_ptr(state.session, &state);
    gnutls_transport_set_pull_function(state.session, pullHook);
    gnutls_transport_set_push_function(state.session, pushHook);
    // The caller's context bounds the handshake, not a timer of GnuTLS's own.
    gnutls_handshake_set_timeout(state.session, 0);
    if (gnutls_priority_set_direct(state.session, tlsPriorities, nullptr) != 0) {
        return Error(ErrorKind::handshakeFailed, "TLS session could not be configured");
    }
    return {};
}

Error runHandshake(TlsStream::State& state, const Context& ctx) {
    // A handshake both sends and receives, so the one context fills both slots.
    ContextScope reading(state.readContext, ctx);
    ContextScope writing(state.writeContext, ctx);
    int rc;
    do {
        // Non-fatal codes mean that the handshake can continue, so it is called again until it
        // succeeds or fails for good.
        rc = gnutls_handshake(state.session);
    } while (rc < 0 && gnutls_error_is_fatal(rc) == 0);
    if (rc < 0) return handshakeError(state, rc);
    return {};
}

// Returns an empty string when no protocol was negotiated; connect() relies on that to detect such
// a server.
std::string selectedAlpn(gnutls_session_t session) {
    gnutls_datum_t protocol{};
    if (gnutls_alpn_get_selected_protocol(session, &protocol) != 0) return {};
    return std::string(reinterpret_cast<const char*>(protocol.data), protocol.size);
}

}  // namespace

// To be called only after a completed handshake, as the protocol is read from the session once and
// kept. `transport_` is initialised through `state_`, so `state_` has to be declared before it.
TlsStream::TlsStream(std::unique_ptr<State> state)
    : state_(std::move(state)), transport_(state_->transport) {
    alpn_ = selectedAlpn(state_->session);
}

TlsStream::~TlsStream() = default;

Result<std::unique_ptr<TlsStream>> TlsStream::accept(
    const Context& ctx, std::unique_ptr<ByteStream> transport,
    std::shared_ptr<const TlsServerCredentials> credentials) {
    auto state = std::make_unique<State>();
    state->transport = std::move(transport);
    // Kept in the State because the session uses the credentials without owning them; the caller
    // may drop its own reference.
    state->serverCredentials = std::move(credentials);
    if (Error error = setupSession(*state, GNUTLS_SERVER)) return error;
    const auto& native = state->serverCredentials->native();
    auto protocols = alpnData(native.alpn);
    // A client that offers no ALPN at all is served; one that offers only others is not.
    if (gnutls_credentials_set(state->session, GNUTLS_CRD_CERTIFICATE, native.credentials) != 0 ||
        gnutls_alpn_set_protocols(state->session, protocols.data(),
                                  static_cast<unsigned>(protocols.size()), 0) != 0) {
        return Error(ErrorKind::handshakeFailed, "TLS session could not be configured");
    }
    if (Error error = runHandshake(*state, ctx)) return error;
    return std::unique_ptr<TlsStream>(new TlsStream(std::move(state)));
}

Result<std::unique_ptr<TlsStream>> TlsStream::connect(const Context& ctx,
                                                      std::unique_ptr<ByteStream> transport,
                                                      const TlsClientOptions& options) {
    // Without a pin there is nothing to check the server against, so the call fails before any
    // byte is sent.
    if (options.pinnedCertificate.empty()) {
        return Error(ErrorKind::invalidArgument, "pinned certificate is missing");
    }
    if (!validAlpn(options.alpn))
        return Error(ErrorKind::invalidArgument, "ALPN protocol is invalid");
    auto state = std::make_unique<State>();
    state->transport = std::move(transport);
    state->pinned = options.pinnedCertificate;
    if (Error error = setupSession(*state, GNUTLS_CLIENT)) return error;
    if (gnutls_certificate_allocate_credentials(&state->clientCredentials) != 0) {
        return Error(ErrorKind::handshakeFailed, "TLS credentials could not be allocated");
    }
    gnutls_certificate_set_verify_function(state->clientCredentials, verifyPinned);
    auto protocols = alpnData(options.alpn);
    if (gnutls_credentials_set(state->session, GNUTLS_CRD_CERTIFICATE, state->clientCredentials) !=
            0 ||
        gnutls_alpn_set_protocols(state->session, protocols.data(),
                                  static_cast<unsigned>(protocols.size()),
                                  GNUTLS_ALPN_MANDATORY) != 0) {
        return Error(ErrorKind::handshakeFailed, "TLS session could not be configured");
    }
    // The name is only sent to the server as a hint about which host is wanted; an empty one
    // leaves the extension out.
    if (!options.serverName.empty() &&
        gnutls_server_name_set(state->session, GNUTLS_NAME_DNS, options.serverName.data(),
                               options.serverName.size()) != 0) {
        return Error(ErrorKind::invalidArgument, "server name is invalid");
    }
    if (Error error = runHandshake(*state, ctx)) return error;
    std::unique_ptr<TlsStream> stream(new TlsStream(std::move(state)));
    // Known only once the handshake is over: a server may finish it without naming a protocol, and
    // this side insists on one.
    if (stream->alpn_.empty()) {
        return Error(ErrorKind::handshakeFailed, "server selected no ALPN protocol");
    }
    return stream;
}

Result<std::size_t> TlsStream::read(const Context& ctx, std::span<std::uint8_t> buffer) {
    ContextScope scope(state_->readContext, ctx);
    while (true) {
        ssize_t n = gnutls_record_recv(state_->session, buffer.data(), buffer.size());
        // Zero is the peer's closure alert, the regular end of the stream.
        if (n >= 0) return static_cast<std::size_t>(n);
        if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
        if (n == GNUTLS_E_PULL_ERROR && state_->readError) return state_->readError;
        // A peer that closes without a closure alert ends the stream here too; the message
        // framing above says whether anything was cut short.
        if (n == GNUTLS_E_PREMATURE_TERMINATION) return std::size_t{0};
        // Other non-fatal codes, such as a warning alert, carry no data for the caller, so the
        // read goes on.
        if (gnutls_error_is_fatal(static_cast<int>(n)) == 0) continue;
        return Error(ErrorKind::connectionClosed,
                     std::string("TLS read failed: ") + gnutls_strerror(static_cast<int>(n)));
    }
}

Error TlsStream::write(const Context& ctx, ByteView data) {
    ContextScope scope(state_->writeContext, ctx);
    while (!data.empty()) {
        // One call takes at most one record. With records of 16384 bytes, 40000 bytes go out as
        // 16384, 16384 and 7232.
        ssize_t n = gnutls_record_send(state_->session, data.data(), data.size());
        if (n > 0) {
            data = data.subspan(static_cast<std::size_t>(n));
            continue;
        }
        // `data` is unchanged here, so the retry passes the same bytes, as GnuTLS requires after
        // an interrupted send.
        if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
        if (n == GNUTLS_E_PUSH_ERROR && state_->writeError) return state_->writeError;
        return Error(ErrorKind::connectionClosed,
                     std::string("TLS write failed: ") + gnutls_strerror(static_cast<int>(n)));
    }
    return {};
}

// Sends the closure alert but leaves the transport open, so the peer's remaining data can still be
// read.
Error TlsStream::closeWrite(const Context& ctx) {
    ContextScope scope(state_->writeContext, ctx);
    int rc;
    do {
        rc = gnutls_bye(state_->session, GNUTLS_SHUT_WR);
    } while (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED);
    if (rc == GNUTLS_E_PUSH_ERROR && state_->writeError) return state_->writeError;
    if (rc < 0) return Error(ErrorKind::connectionClosed, "TLS closure alert was not sent");
    return {};
}

// Ends the transport without a closure alert and without touching the session; it is meant to
// break off calls that are blocked on the transport.
void TlsStream::close() {
    state_->transport->close();
}

}  // namespace corvane::https
