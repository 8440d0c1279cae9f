// The SOCKS probe client against a small SOCKS5 server in the test process
// that plays every role: the core's port, the tunnel and the far TLS site,
// with certificates from an authority made here.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "base/process.h"
#include "data/deploy.h"
#include "os/fs.h"
#include "probe/socks.h"
#include "testutil.h"
#include "util/clock.h"

namespace orb {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Takes int values so that bytes above 127, such as 0xFF, can be listed without a narrowing error.
// Zero bytes are kept, because the string is built by push_back and not from a C string.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// ---- a test authority and one server certificate for every probe host ----

struct TestPki {
  // Must stay the first member: the two paths below are initialised from it, in declaration order.
  std::string dir = test::makeTempDir();
  std::string caFile = dir + "/ca.pem";
  std::string otherCaFile = dir + "/other-ca.pem";
  EVP_PKEY* serverKey = nullptr;
  X509* serverCert = nullptr;

  static EVP_PKEY* newKey() { return EVP_EC_gen("P-256"); }

  // Builds and signs one certificate. Without an issuer it names itself as issuer and signs with
  // its own key, which is how both authorities are made; the caller owns the result.
  static X509* newCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuerKey,
                       const std::vector<std::string>& dnsNames, bool ca) {
    X509* c = X509_new();
    // The field counts from zero, so 2 means X.509 version 3, the version that allows the
    // extensions added below.
    X509_set_version(c, 2);
    static std::atomic<long> serial{1};
    ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
    // Valid from an hour ago until a day from now, so a clock slightly behind does not reject it.
    X509_gmtime_adj(X509_getm_notBefore(c), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c), 86400);
    X509_set_pubkey(c, key);
    // This points into the certificate itself, so the entry added next changes the certificate and
    // nothing here needs freeing.
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer ? issuer : c, c, nullptr, nullptr, 0);
    std::vector<std::pair<int, std::string>> exts;
    if (ca) {
      exts = {{NID_basic_constraints, "critical,CA:TRUE"}, {NID_key_usage, "critical,keyCertSign,cRLSign"}};
    } else {
      std::string san;
      // Builds the list in OpenSSL's text form: the names a and b become "DNS:a,DNS:b".
      for (const auto& n : dnsNames) san += (san.empty() ? "DNS:" : ",DNS:") + n;
      exts = {{NID_basic_constraints, "critical,CA:FALSE"}, {NID_subject_alt_name, san},
              {NID_ext_key_usage, "serverAuth"}};
    }
    for (const auto& [nid, value] : exts) {
      X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
      // The certificate stores its own copy of the extension, which is why the local one is freed
      // right after.
      X509_add_ext(c, e, -1);
      X509_EXTENSION_free(e);
    }
    // Signing comes last because the signature covers the names, dates, key and extensions set
    // above.
    X509_sign(c, issuerKey ? issuerKey : key, EVP_sha256());
    return c;
  }

  static void writePem(const std::string& path, X509* c) {
    BIO* b = BIO_new_file(path.c_str(), "w");
    PEM_write_bio_X509(b, c);
    BIO_free(b);
  }

  // Makes two unrelated authorities and lets only the first sign the server certificate. A client
  // given otherCaFile must therefore refuse the same server that it accepts with caFile. The
  // authorities can be freed at the end, since clients load them from the PEM files and the server
  // certificate is already signed.
  TestPki() {
    const Deploy& d = deploy();
    EVP_PKEY* caKey = newKey();
    X509* ca = newCert(caKey, "Orbelline Test CA", nullptr, nullptr, {}, true);
    writePem(caFile, ca);
    EVP_PKEY* otherKey = newKey();
    X509* other = newCert(otherKey, "Someone Else CA", nullptr, nullptr, {}, true);
    writePem(otherCaFile, other);
    serverKey = newKey();
    serverCert = newCert(serverKey, "probe hosts", ca, caKey,
                         {d.resolverHost, d.gstatic, d.yandex, d.discordSite, d.youtube, d.tiktok, d.instagram,
                          d.speedHost},
                         false);
    X509_free(ca);
    X509_free(other);
    EVP_PKEY_free(caKey);
    EVP_PKEY_free(otherKey);
  }
  ~TestPki() {
    X509_free(serverCert);
    EVP_PKEY_free(serverKey);
    // The directory goes only when the object is destroyed, because clients read the authority
    // files from it throughout the tests.
    std::string cmd = "rm -rf '" + dir + "'";
    if (std::system(cmd.c_str()) != 0) {
    }
  }
};

// Built on first use and then shared by all servers in the process, so keys are generated once.
// Initialisation of a function's static is thread-safe in C++.
TestPki& pki() {
  static TestPki p;
  return p;
}

// ---- the fake SOCKS5 server ----

struct Scenario {
  // Version 5, method 0: no authentication. A second byte of 2 makes the server ask for user and
  // password instead.
  std::string methodReply = bytes({5, 0});
  std::string authReply = bytes({1, 0});
  // Bound address 0.0.0.0:0 by default.
  std::string connectReply = bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0});
  bool silentAfterConnect = false;  // close instead of answering the CONNECT
  // The far site's answer to the HTTP request, by server name; nullopt: close at once.
  std::function<std::optional<std::string>(const std::string& host)> respond = [](const std::string&) {
    return std::optional<std::string>("HTTP/1.1 200 OK\r\n\r\n");
  };
};

// What one connection sent, stage by stage. Fields past the point where the talk ended stay empty,
// and a stage cut short keeps the bytes that did arrive.
struct Seen {
  std::string greeting, auth, connect, sni, request;
};

// Appends exactly n bytes to what is already there, looping because recv may return fewer. On a
// close, error or timeout it trims the string to the bytes received and returns false.
bool readN(int fd, std::string& into, size_t n) {
  size_t start = into.size();
  into.resize(start + n);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, into.data() + start + got, n - got, 0);
    if (r <= 0) {
      into.resize(start + got);
      return false;
    }
    got += static_cast<size_t>(r);
  }
  return true;
}

void sendAll(int fd, const std::string& s) {
  // MSG_NOSIGNAL turns a write to a client that has already hung up into an ignored error instead
  // of a SIGPIPE.
  if (!s.empty()) ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
}

class FakeSocks {
 public:
  explicit FakeSocks(Scenario sc) : sc_(std::move(sc)) {
    ::signal(SIGPIPE, SIG_IGN);  // the TLS engine writes to peers that may have gone
    test::LoopbackListener l = test::listenLoopback(16);
    lfd_ = l.fd;
    port_ = l.port;
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, pki().serverCert);
    SSL_CTX_use_PrivateKey(ctx_, pki().serverKey);
    // Started last, since the new thread immediately uses the listening socket and its connections
    // use the TLS context.
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~FakeSocks() {
    // Joins the threads before the context they use is freed.
    stop();
    SSL_CTX_free(ctx_);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // What every connection sent; stops the server so that all have finished.
  std::vector<Seen> seen() {
    // After this no thread is running, so seen_ can be copied without the lock. The server takes
    // no further connections once its records have been asked for.
    stop();
    return seen_;
  }

 private:
  void stop() {
    // Only the first call does the work; the destructor calls this again after seen() has already
    // stopped the server.
    if (stop_.exchange(true)) return;
    // The acceptor is joined first because it alone adds to conns_; after that the list is fixed
    // and can be walked below.
    acceptor_.join();
    ::close(lfd_);
    for (auto& t : conns_) t.join();
  }

  void acceptLoop() {
    while (!stop_) {
      pollfd p{lfd_, POLLIN, 0};
      // The 20 ms timeout lets the loop look at stop_ again even when nobody connects; a plain
      // accept could block the join forever.
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // The descriptor is captured by value, as the local variable is gone by the time the thread
      // runs.
      conns_.emplace_back([this, fd] {
        Seen s = serve(fd);
        ::close(fd);
        // Connections may finish together, so the append is locked, and the records are in order
        // of finishing, not of connecting.
        std::lock_guard<std::mutex> l(mu_);
        seen_.push_back(s);
      });
    }
  }

  Seen serve(int fd) {
    Seen s;
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // 05, the number of methods, the methods
    if (!readN(fd, s.greeting, 2) || !readN(fd, s.greeting, static_cast<unsigned char>(s.greeting[1]))) return s;
    sendAll(fd, sc_.methodReply);
    if (sc_.methodReply.size() == 2 && sc_.methodReply[1] == 2) {
      // 01, ulen, user, plen, pass
      if (!readN(fd, s.auth, 2) || !readN(fd, s.auth, static_cast<unsigned char>(s.auth[1])) ||
          !readN(fd, s.auth, 1) || !readN(fd, s.auth, static_cast<unsigned char>(s.auth.back())))
        return s;
      sendAll(fd, sc_.authReply);
    }
    if (sc_.methodReply.size() != 2 || (sc_.methodReply[1] != 0 && sc_.methodReply[1] != 2)) return s;
    if (!readN(fd, s.connect, 4)) return s;
    unsigned char atyp = static_cast<unsigned char>(s.connect[3]);
    if (atyp == 1) {
      readN(fd, s.connect, 6);
    } else if (atyp == 3) {
      readN(fd, s.connect, 1);
      readN(fd, s.connect, static_cast<unsigned char>(s.connect.back()) + 2u);
    }
    if (sc_.silentAfterConnect) return s;
    sendAll(fd, sc_.connectReply);
    if (sc_.connectReply.size() < 4 || sc_.connectReply[1] != 0) return s;
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
      s.sni = sni ? sni : "";
      char buf[1024];
      while (s.request.find("\r\n\r\n") == std::string::npos) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        s.request.append(buf, static_cast<size_t>(n));
      }
      auto answer = sc_.respond(s.sni);
      if (answer && s.request.find("\r\n\r\n") != std::string::npos) {
        SSL_write(ssl, answer->data(), static_cast<int>(answer->size()));
        SSL_shutdown(ssl);
      }
    }
    SSL_free(ssl);
    ERR_clear_error();
    return s;
  }

  Scenario sc_;
  int lfd_ = -1;
  uint16_t port_ = 0;
  SSL_CTX* ctx_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> conns_;  // touched by the acceptor only until it is joined
  // Guards seen_ while connection threads are running.
  std::mutex mu_;
  std::vector<Seen> seen_;
};

// An address where nothing listens.
std::string deadAddr() {
  return "127.0.0.1:" + std::to_string(test::deadLoopbackPort());
}

class Socks : public ::testing::Test {
 protected:
  // Sets known credentials before each test. Their lengths, 16 and 32, are the length bytes that
  // the exact-bytes test expects in the password step.
  void SetUp() override {
    socksUser = "0123456789abcdef";
    socksPass = "00112233445566778899aabbccddeeff";
  }
};

// Makes a responder that gives the same page whatever the server name. The body is captured by
// value because the responder outlives this call.
std::function<std::optional<std::string>(const std::string&)> trace(const std::string& body) {
  return [body](const std::string&) {
    return std::optional<std::string>("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n" + body);
  };
}

const std::string kTraceOk = "fl=1\nh=one.one.one.one\nip=198.51.100.7\nloc=DE\n";

// ---- exit check ----

struct IPCase {
  const char* name;
  Scenario sc;
  std::string ip, err;
  SocksAuth auth = SocksAuth::none;
};

TEST_F(Socks, ExitCheckTable) {
  auto with = [](auto change) {
    Scenario s;
    s.respond = trace(kTraceOk);
    change(s);
    return s;
  };
  const IPCase cases[] = {
      {"no authentication", with([](Scenario&) {}), "198.51.100.7", ""},
      {"no authentication, credentials offered", with([](Scenario&) {}), "198.51.100.7", "", SocksAuth::credentials},
      {"user and password", with([](Scenario& s) { s.methodReply = bytes({5, 2}); }), "198.51.100.7", "",
       SocksAuth::credentials},
      {"user and password demanded, none offered", with([](Scenario& s) { s.methodReply = bytes({5, 2}); }), "",
       "socks fail"},
      {"auth reply version byte not examined",
       with([](Scenario& s) { s.methodReply = bytes({5, 2}), s.authReply = bytes({5, 0}); }), "198.51.100.7", "",
       SocksAuth::credentials},
      {"credentials refused", with([](Scenario& s) { s.methodReply = bytes({5, 2}), s.authReply = bytes({1, 1}); }),
       "", "socks fail", SocksAuth::credentials},
      {"no acceptable method", with([](Scenario& s) { s.methodReply = bytes({5, 0xFF}); }), "", "socks fail"},
      {"not SOCKS5", with([](Scenario& s) { s.methodReply = bytes({4, 0}); }), "", "socks fail"},
      {"connect refused", with([](Scenario& s) { s.connectReply = bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}); }), "",
       "туннель не встал (ключ неактивен?)"},
      {"reply version byte not examined",
       with([](Scenario& s) { s.connectReply = bytes({0, 0, 0, 1, 10, 0, 0, 1, 0x30, 0x39}); }), "198.51.100.7", ""},
      {"bound name skipped by its length",
       with([](Scenario& s) { s.connectReply = bytes({5, 0, 0, 3, 9}) + "localhost" + bytes({0x30, 0x39}); }),
       "198.51.100.7", ""},
      {"bound IPv6 address skipped",
       with([](Scenario& s) { s.connectReply = bytes({5, 0, 0, 4}) + std::string(16, '\1') + bytes({0, 80}); }),
       "198.51.100.7", ""},
      {"unknown address type skips only the port",
       with([](Scenario& s) { s.connectReply = bytes({5, 0, 0, 9, 0x30, 0x39}); }), "198.51.100.7", ""},
      {"no CONNECT reply", with([](Scenario& s) { s.silentAfterConnect = true; }), "", "нет ответа"},
      {"truncated CONNECT reply", with([](Scenario& s) { s.connectReply = bytes({5, 0}); }), "", "нет ответа"},
      {"first ip= line invalid, later one ignored",
       with([](Scenario& s) { s.respond = trace("fl=1\nip=not-an-address\nip=198.51.100.8\n"); }), "",
       "пустой ответ (ключ неактивен/сервер недоступен)"},
      {"trailing CR and spaces",
       with([](Scenario& s) { s.respond = trace("fl=1\r\nip= 2001:db8::5 \r\nloc=SE\r\n"); }), "2001:db8::5", ""},
      {"last line without line feed", with([](Scenario& s) { s.respond = trace("loc=DE\nip=203.0.113.9"); }),
       "203.0.113.9", ""},
      {"upper-case IP= is not the line", with([](Scenario& s) { s.respond = trace("IP=203.0.113.9\n"); }), "",
       "пустой ответ (ключ неактивен/сервер недоступен)"},
      {"leading zeros are no address", with([](Scenario& s) { s.respond = trace("ip=010.0.0.1\n"); }), "",
       "пустой ответ (ключ неактивен/сервер недоступен)"},
      {"peer closes without a page",
       with([](Scenario& s) { s.respond = [](const std::string&) { return std::optional<std::string>(); }; }), "",
       "пустой ответ (ключ неактивен/сервер недоступен)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSocks srv(c.sc);
    IPResult r = detail::socksGetIPTTrusting(srv.addr(), seconds(3), pki().caFile, c.auth);
    EXPECT_EQ(r.ip, c.ip);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(Socks, ExitCheckSendsExactBytes) {
  Scenario sc;
  sc.methodReply = bytes({5, 2});
  sc.respond = trace(kTraceOk);
  FakeSocks srv(sc);
  IPResult r = detail::socksGetIPTTrusting(srv.addr(), seconds(3), pki().caFile, SocksAuth::credentials);
  ASSERT_EQ(r.err, "");
  auto seen = srv.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].greeting, bytes({5, 2, 0, 2}));
  EXPECT_EQ(seen[0].auth, bytes({1, 16}) + socksUser + bytes({32}) + socksPass);
  EXPECT_EQ(seen[0].connect, bytes({5, 1, 0, 1, 1, 1, 1, 1, 1, 0xBB}));
  EXPECT_EQ(seen[0].sni, deploy().resolverHost);
  EXPECT_EQ(seen[0].request,
            "GET /cdn-cgi/trace HTTP/1.0\r\nHost: " + deploy().resolverHost + "\r\nConnection: close\r\n\r\n");
}

TEST_F(Socks, ExitCheckWithoutCredentialsSendsNone) {
  Scenario sc;
  sc.respond = trace(kTraceOk);
  FakeSocks srv(sc);
  ASSERT_EQ(detail::socksGetIPTTrusting(srv.addr(), seconds(3), pki().caFile, SocksAuth::credentials).err, "");
  EXPECT_EQ(srv.seen().at(0).auth, "");
}

// Whoever listens first on a probe core's fixed port and asks for user name
// and password gets nothing: every check there offers "no authentication" only
// and gives up when the port wants more.
TEST_F(Socks, AProbePortThatDemandsCredentialsReceivesNone) {
  Scenario sc;
  sc.methodReply = bytes({5, 2});
  sc.respond = trace(kTraceOk);
  struct Case {
    const char* name;
    std::function<bool(const std::string& addr)> failed;
  };
  const Case cases[] = {
      {"greeting", [](const std::string& addr) {
         TcpDial d = tcpDial(addr, seconds(2));
         tcpSetDeadline(d.conn, Clock::now() + seconds(3));
         return d.err.empty() && socksGreet(d.conn) == "socks fail";
       }},
      {"exit check", [](const std::string& addr) {
         return detail::socksGetIPTTrusting(addr, seconds(3), pki().caFile).err == "socks fail";
       }},
      {"TLS dial", [](const std::string& addr) {
         SocksTls t = detail::socksDialTLSTrusting(addr, deploy().gstatic, seconds(3), pki().caFile);
         return t.err == "socks fail" && !t.conn;
       }},
      {"ping", [](const std::string& addr) { return socksPing(addr) == -1; }},
      {"sites", [](const std::string& addr) {
         return detail::socksSitesTrusting(addr, pki().caFile).summary == "0/6";
       }},
      {"speed", [](const std::string& addr) { return detail::socksSpeedTrusting(addr, pki().caFile) == 0.0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSocks srv(sc);
    EXPECT_TRUE(c.failed(srv.addr()));
    auto seen = srv.seen();
    ASSERT_FALSE(seen.empty());
    for (const Seen& s : seen) {
      EXPECT_EQ(s.greeting, bytes({5, 1, 0}));
      EXPECT_EQ(s.auth, "");
      EXPECT_EQ(s.connect, "");
    }
  }
}

TEST_F(Socks, ExitCheckCoreNotUp) {
  IPResult r = socksGetIPT(deadAddr(), seconds(2));
  EXPECT_EQ(r.err, "ядро не поднялось");
  EXPECT_EQ(r.ip, "");
}

// The same working server must be refused twice: once with the system store and once with a
// trusted authority that did not sign its certificate.
TEST_F(Socks, ExitCheckTrustsOnlyTheRightAuthority) {
  Scenario sc;
  sc.respond = trace(kTraceOk);
  {
    FakeSocks srv(sc);
    EXPECT_EQ(socksGetIPT(srv.addr(), seconds(3)).err, "TLS не встал");  // system store: test CA unknown
  }
  {
    FakeSocks srv(sc);
    EXPECT_EQ(detail::socksGetIPTTrusting(srv.addr(), seconds(3), pki().otherCaFile).err, "TLS не встал");
  }
}

TEST_F(Socks, GreetingRefusedCredentials) {
  Scenario sc;
  sc.methodReply = bytes({5, 2});
  sc.authReply = bytes({1, 1});
  FakeSocks srv(sc);
  TcpDial d = tcpDial(srv.addr(), seconds(2));
  ASSERT_EQ(d.err, "");
  tcpSetDeadline(d.conn, Clock::now() + seconds(3));
  EXPECT_EQ(socksGreet(d.conn, SocksAuth::credentials), "socks auth fail");
}

// ---- TLS through a core ----

TEST_F(Socks, DialTLSTable) {
  const std::string host = deploy().gstatic;
  struct Case {
    const char* name;
    Scenario sc;
    std::string host, err;
  };
  Scenario ok;
  Scenario noMethod;
  noMethod.methodReply = bytes({5, 0xFF});
  Scenario refused;
  refused.connectReply = bytes({5, 1, 0, 1, 0, 0, 0, 0, 0, 0});
  Scenario silent;
  silent.silentAfterConnect = true;
  // The certificate row fails on the name alone, since its authority is trusted. The last row uses
  // 256 characters because SOCKS5 gives the name's length in one byte, at most 255.
  const Case cases[] = {
      {"established", ok, host, ""},
      {"greeting failed", noMethod, host, "socks fail"},
      {"connect refused", refused, host, "connect fail"},
      {"no connect reply", silent, host, "connect fail"},
      {"certificate for other names", ok, "not-a-probe-host.test", "TLS fail"},
      {"name too long for SOCKS", ok, std::string(256, 'a'), "connect fail"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSocks srv(c.sc);
    SocksTls t = detail::socksDialTLSTrusting(srv.addr(), c.host, seconds(3), pki().caFile);
    EXPECT_EQ(t.err, c.err);
    // A connection is returned exactly when the error is empty. The close below runs for failed
    // rows too.
    EXPECT_EQ(static_cast<bool>(t.conn), c.err.empty());
    tlsClose(t.conn);
  }
}

TEST_F(Socks, DialTLSConnectsByNameAndKeepsTheConnection) {
  Scenario sc;
  sc.respond = [](const std::string& sni) { return std::optional<std::string>("hello " + sni); };
  FakeSocks srv(sc);
  const std::string host = deploy().youtube;
  SocksTls t = detail::socksDialTLSTrusting(srv.addr(), host, seconds(3), pki().caFile);
  ASSERT_EQ(t.err, "");
  // The fake server answers once it has seen a blank line, so this need not be a real HTTP
  // request.
  ASSERT_EQ(tlsWriteAll(t.conn, "X\r\n\r\n"), "");
  char buf[128];
  IoResult r = tlsReadSome(t.conn, buf, sizeof buf);
  ASSERT_EQ(r.err, "");
  EXPECT_EQ(std::string(buf, r.n), "hello " + host);
  tlsClose(t.conn);
  auto seen = srv.seen();
  ASSERT_EQ(seen.size(), 1u);
  // Unlike the exit check, this sends address type 3 with the name itself, so resolving it is left
  // to the far end. The two last bytes are port 443.
  EXPECT_EQ(seen[0].connect, bytes({5, 1, 0, 3, static_cast<int>(host.size())}) + host + bytes({1, 0xBB}));
}

TEST_F(Socks, DialTLSPassesTheConnectErrorOn) {
  SocksTls t = socksDialTLS(deadAddr(), deploy().gstatic, seconds(2));
  // Only the start of the message and its reason are compared, because the port between them
  // changes from run to run.
  EXPECT_TRUE(t.err.rfind("dial tcp 127.0.0.1:", 0) == 0) << t.err;
  EXPECT_NE(t.err.find("connection refused"), std::string::npos) << t.err;
}

// ---- tunnelled connect time ----

TEST_F(Socks, PingTable) {
  Scenario ok;
  Scenario upstreamDown;
  upstreamDown.connectReply = bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0});
  Scenario noMethod;
  noMethod.methodReply = bytes({5, 0xFF});
  Scenario silent;
  silent.silentAfterConnect = true;
  struct Case {
    const char* name;
    Scenario sc;
    bool up;
  };
  const Case cases[] = {
      {"tunnel opens", ok, true},
      {"upstream down", upstreamDown, false},
      {"greeting failed", noMethod, false},
      {"no reply", silent, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSocks srv(c.sc);
    // No authority is passed, yet a server with the test certificate must count as up: the CONNECT
    // reply is enough.
    int ms = socksPing(srv.addr());
    if (c.up) {
      // Zero is a valid time, as a loopback exchange can take under a millisecond; only -1 means
      // failure.
      EXPECT_GE(ms, 0);
    } else {
      EXPECT_EQ(ms, -1);
    }
  }
  EXPECT_EQ(socksPing(deadAddr()), -1);
}

// ---- six sites ----

TEST_F(Socks, SitesTable) {
  const Deploy& d = deploy();
  struct Case {
    const char* name;
    std::map<std::string, std::string> answers;  // host -> reply; absent: the site stays silent
    bool pass;
    std::string summary;
  };
  const std::string ok = "HTTP/1.1 204 No Content\r\n\r\n";
  // Five answers out of six are enough to pass and four are not. In the last row the 11-byte
  // "HTTP/1.1 20" and the SSH banner do not count, while the 403 and the 12-byte "HTTP/1.1 200"
  // do, which makes 4/6.
  const Case cases[] = {
      {"all six",
       {{d.gstatic, ok}, {d.yandex, ok}, {d.discordSite, ok}, {d.youtube, ok}, {d.tiktok, ok}, {d.instagram, ok}},
       true, "6/6"},
      {"five of six", {{d.gstatic, ok}, {d.yandex, ok}, {d.discordSite, ok}, {d.youtube, ok}, {d.tiktok, ok}}, true,
       "5/6"},
      {"four of six", {{d.gstatic, ok}, {d.yandex, ok}, {d.discordSite, ok}, {d.youtube, ok}}, false, "4/6"},
      {"any status line counts, 11 bytes do not",
       {{d.gstatic, "HTTP/1.1 403 Forbidden\r\n\r\n"},
        {d.yandex, "HTTP/1.1 20"},
        {d.discordSite, "HTTP/1.1 200"},
        {d.youtube, "SSH-2.0-OpenSSH_9.2\r\n"},
        {d.tiktok, ok},
        {d.instagram, ok}},
       false, "4/6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario sc;
    auto answers = c.answers;
    // Holds its own copy of the map and only looks names up, so several connection threads can
    // call it at once.
    sc.respond = [answers](const std::string& sni) -> std::optional<std::string> {
      auto it = answers.find(sni);
      if (it == answers.end()) return std::nullopt;
      return it->second;
    };
    FakeSocks srv(sc);
    SitesResult r = detail::socksSitesTrusting(srv.addr(), pki().caFile);
    EXPECT_EQ(r.pass, c.pass);
    EXPECT_EQ(r.summary, c.summary);
  }
}

TEST_F(Socks, SitesAskEachSiteItsPath) {
  const Deploy& d = deploy();
  FakeSocks srv(Scenario{});
  EXPECT_EQ(detail::socksSitesTrusting(srv.addr(), pki().caFile).summary, "6/6");
  std::map<std::string, std::string> requests;
  // Keyed by server name because the records come in no fixed order.
  for (const auto& s : srv.seen()) requests[s.sni] = s.request;
  auto expected = [](const std::string& host, const std::string& path) {
    return "GET " + path + " HTTP/1.0\r\nHost: " + host +
           "\r\nUser-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64)\r\nConnection: close\r\n\r\n";
  };
  // A site that was never asked gives an empty string here, so the comparison fails with a
  // readable difference.
  EXPECT_EQ(requests[d.gstatic], expected(d.gstatic, "/generate_204"));
  EXPECT_EQ(requests[d.yandex], expected(d.yandex, "/"));
  EXPECT_EQ(requests[d.discordSite], expected(d.discordSite, "/"));
  EXPECT_EQ(requests[d.youtube], expected(d.youtube, "/generate_204"));
  EXPECT_EQ(requests[d.tiktok], expected(d.tiktok, "/"));
  EXPECT_EQ(requests[d.instagram], expected(d.instagram, "/"));
}

TEST_F(Socks, SitesWithoutACore) {
  SitesResult r = socksSites(deadAddr());
  EXPECT_FALSE(r.pass);
  EXPECT_EQ(r.summary, "0/6");
}

// ---- speed arithmetic ----

TEST(SpeedTally, Rules) {
  // One read as the tally sees it: seconds since the start, and the bytes received so far in
  // total, not in this read.
  struct Read {
    double at;
    uint64_t total;
  };
  struct Case {
    const char* name;
    std::vector<Read> reads;
    double endAt;
    double mbits;
  };
  // In the steady row the mark falls at 0.5 s with 100,000 bytes, so 1,000,000 bytes over 3.5 s
  // give about 2.29 Mbit/s. In the fallback row the mark at 0.6 s is only 0.3 s before the end, so
  // all 300,000 bytes over 0.9 s count, about 2.67.
  const Case cases[] = {
      {"150,000 bytes in the first half second, nothing after",
       {{0.1, 50000}, {0.3, 100000}, {0.45, 150000}, {4.0, 150000}}, 4.0, 0},
      {"300,000 bytes ending at 0.35 s, reconnection failed",
       {{0.1, 100000}, {0.2, 200000}, {0.35, 300000}, {0.35, 300000}}, 0.36, 300000.0 * 8 / 0.36 / 1e6},
      {"steady after the warm-up mark", {{0.2, 50000}, {0.5, 100000}, {2.0, 600000}, {4.0, 1100000}}, 4.0,
       1000000.0 * 8 / 3.5 / 1e6},
      {"mark too recent falls back to the whole window", {{0.2, 100000}, {0.6, 250000}, {0.8, 300000}}, 0.9,
       300000.0 * 8 / 0.9 / 1e6},
      {"too little and too early", {{0.1, 199999}}, 0.2, 0},
      {"nothing read", {}, 4.0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpeedTally t;
    for (const auto& r : c.reads) t.onRead(r.at, r.total);
    EXPECT_DOUBLE_EQ(t.mbits(c.endAt), c.mbits);
  }
}

TEST_F(Socks, SpeedWithoutACoreIsZero) { EXPECT_EQ(socksSpeed(deadAddr()), 0.0); }

}  // namespace
}  // namespace orb
