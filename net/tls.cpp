/*
 * Runs a TLS client session over a TcpConn by giving OpenSSL a custom BIO whose callbacks move the
 * encrypted bytes through the TCP helpers. startTls joins the two: a heap-held TlsLink owns the
 * connection, and the BIO keeps a bare pointer to it. The callbacks can return only a number, so
 * they leave the reason for a failure in that link, and the read, write and handshake code picks
 * it up afterwards. The session must be freed before the link it points to.
 */
#include "net/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <climits>

namespace orb {

// Defined here because the header only forward-declares ssl_st. SSL_free also releases the
// attached BIO, but not the TlsLink behind it, which its unique_ptr owns.
void SslFree::operator()(ssl_st* s) const { SSL_free(s); }

namespace {

TlsLink* linkOf(BIO* b) { return static_cast<TlsLink*>(BIO_get_data(b)); }

// Returning 0 tells OpenSSL the stream ended. With the retry flags cleared, -1 is a final failure
// and not a request to call again.
int bioRead(BIO* b, char* buf, int len) {
  BIO_clear_retry_flags(b);
  TlsLink* l = linkOf(b);
  if (len <= 0) return 0;
  IoResult r = tcpReadSome(l->tcp, buf, static_cast<size_t>(len));
  if (r.eof) {
    l->eof = true;
    return 0;
  }
  if (!r.err.empty()) {
    l->lastErr = r.err;
    return -1;
  }
  return static_cast<int>(r.n);
}

// All or nothing: a partial write is never reported, so the result is either len or -1 with the
// reason in lastErr.
int bioWrite(BIO* b, const char* buf, int len) {
  BIO_clear_retry_flags(b);
  TlsLink* l = linkOf(b);
  if (len <= 0) return 0;
  if (std::string e = tcpWriteAll(l->tcp, std::string_view(buf, static_cast<size_t>(len))); !e.empty()) {
    l->lastErr = e;
    return -1;
  }
  return len;
}

// OpenSSL flushes the BIO during the handshake and takes 0 as a failure, so flush must report
// success although nothing is buffered here.
long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

// Reads and writes block under the connection's deadline, so the TLS engine
// sees an ordinary blocking transport and never has to retry.
BIO_METHOD* linkMethod() {
  // The static initializer runs once even when threads race, so one method table serves all
  // sessions.
  static BIO_METHOD* m = [] {
    BIO_METHOD* meth = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "orbelline tcp");
    BIO_meth_set_read(meth, bioRead);
    BIO_meth_set_write(meth, bioWrite);
    BIO_meth_set_ctrl(meth, bioCtrl);
    return meth;
  }();
  return m;
}

SSL_CTX* newContext(const std::string& caFile) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return nullptr;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // On a client this makes a certificate that fails verification end the handshake.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  int ok = caFile.empty() ? SSL_CTX_set_default_verify_paths(ctx)
                          : SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr);
  if (ok != 1) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

// The system store is read once per process.
SSL_CTX* systemContext() {
  static SSL_CTX* ctx = newContext("");
  return ctx;
}

// The transport's own message comes first because it is the most exact; OpenSSL's queued error is
// next, and the end of the stream is the last resort.
std::string sslErrText(const TlsLink& l, const char* what) {
  if (!l.lastErr.empty()) return std::string(what) + ": " + l.lastErr;
  unsigned long e = ERR_peek_last_error();
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return std::string(what) + ": " + buf;
  }
  return l.eof ? std::string(what) + ": EOF" : std::string(what) + ": failed";
}

TlsStart startTls(TcpConn tcp, const std::string& host, SSL_CTX* ctx) {
  TlsStart out;
  if (!ctx) {
    out.err = "tls: no trusted authorities";
    return out;
  }
  // Declared before ssl, so that on an early return the session goes first and its BIO never
  // outlives the link.
  auto link = std::make_unique<TlsLink>();
  link->tcp = std::move(tcp);
  std::unique_ptr<ssl_st, SslFree> ssl(SSL_new(ctx));
  BIO* bio = ssl ? BIO_new(linkMethod()) : nullptr;
  if (!bio) {
    out.err = "tls: out of memory";
    return out;
  }
  BIO_set_data(bio, link.get());
  // OpenSSL refuses to read or write through a BIO that is not marked initialised.
  BIO_set_init(bio, 1);
  // Passing the same BIO for both directions hands over a single reference, so it must not be
  // freed separately.
  SSL_set_bio(ssl.get(), bio, bio);
  SSL_set_verify(ssl.get(), SSL_VERIFY_PEER, nullptr);
  ERR_clear_error();
  bool named = true;
  if (isIPAddress(host)) {
    // An address is checked against the certificate's IP entries and is never a server name.
    named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str()) == 1;
  } else {
    // The first call sends the name to the server, the second makes the certificate match it;
    // neither implies the other.
    named = SSL_set_tlsext_host_name(ssl.get(), host.c_str()) == 1 && SSL_set1_host(ssl.get(), host.c_str()) == 1;
    // A pattern such as "www*.example.com" is not accepted, while "*.example.com" still is.
    SSL_set_hostflags(ssl.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  }
  // An empty name would clear the expected host and switch the name check off, so it is refused
  // before the handshake.
  if (!named || host.empty()) {
    out.err = "tls: bad server name";
    return out;
  }
  if (SSL_connect(ssl.get()) != 1) {
    out.err = sslErrText(*link, "tls handshake");
    long v = SSL_get_verify_result(ssl.get());
    // A verification failure replaces the general handshake text, since it names the actual cause.
    if (v != X509_V_OK) out.err = std::string("tls: certificate: ") + X509_verify_cert_error_string(v);
    ERR_clear_error();
    return out;
  }
  out.conn.link = std::move(link);
  out.conn.ssl = std::move(ssl);
  return out;
}

}  // namespace

TlsStart tlsClient(TcpConn tcp, const std::string& host) { return startTls(std::move(tcp), host, systemContext()); }

namespace detail {
TlsStart tlsClientTrusting(TcpConn tcp, const std::string& host, const std::string& caFile) {
  if (caFile.empty()) return tlsClient(std::move(tcp), host);
  // A null context needs no check here: startTls turns it into an error, and SSL_CTX_free ignores
  // null.
  SSL_CTX* ctx = newContext(caFile);
  TlsStart out = startTls(std::move(tcp), host, ctx);
  SSL_CTX_free(ctx);  // the session holds its own reference
  return out;
}
}  // namespace detail

void tlsSetDeadline(TlsConn& c, std::chrono::steady_clock::time_point deadline) {
  if (c.link) tcpSetDeadline(c.link->tcp, deadline);
}

IoResult tlsReadSome(TlsConn& c, char* buf, size_t cap) {
  IoResult r;
  if (!c) {
    r.err = "use of closed connection";
    return r;
  }
  if (cap == 0) return r;
  // SSL_get_error also looks at this thread's error queue, so entries left by earlier calls could
  // change its verdict.
  ERR_clear_error();
  c.link->lastErr.clear();
  // SSL_read takes an int, so a larger buffer is filled only in part; the caller learns the amount
  // from n.
  int n = SSL_read(c.ssl.get(), buf, cap > INT_MAX ? INT_MAX : static_cast<int>(cap));
  if (n > 0) {
    r.n = static_cast<size_t>(n);
    return r;
  }
  int e = SSL_get_error(c.ssl.get(), n);
  if (e == SSL_ERROR_ZERO_RETURN || (c.link->eof && c.link->lastErr.empty())) {
    r.eof = true;
    r.err = "EOF";
  } else {
    r.err = sslErrText(*c.link, "tls read");
  }
  ERR_clear_error();
  return r;
}

std::string tlsWriteAll(TlsConn& c, std::string_view data) {
  if (!c) return "use of closed connection";
  if (data.empty()) return "";
  if (data.size() > INT_MAX) return "tls write: too large";
  ERR_clear_error();
  c.link->lastErr.clear();
  // Partial writes are not enabled, so on this blocking transport success means the whole buffer
  // was taken.
  int n = SSL_write(c.ssl.get(), data.data(), static_cast<int>(data.size()));
  if (n == static_cast<int>(data.size())) return "";
  std::string err = sslErrText(*c.link, "tls write");
  ERR_clear_error();
  return err;
}

void tlsClose(TlsConn& c) {
  if (c.ssl) {
    ERR_clear_error();
    // One close_notify under the deadline still in force; the answer is not awaited.
    if (!c.link->eof && c.link->lastErr.empty()) SSL_shutdown(c.ssl.get());
    ERR_clear_error();
  }
  // The session's BIO points into the link, so this order matters. Both pointers end up null,
  // which makes a second close harmless and later transfers report a closed connection.
  c.ssl.reset();
  if (c.link) tcpClose(c.link->tcp);
  c.link.reset();
}

}  // namespace orb
