// The client's TLS against a real TLS server on 127.0.0.1: a certificate
// nobody vouches for is refused, however well the handshake goes, and a
// server that does not speak TLS is a failure with the reason, never an
// answer. The reason is in words although the library starts without its
// error texts.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "http.hpp"
#include "support/http_server.hpp"

namespace http = corvane::http;

namespace {

// A self-signed certificate for 127.0.0.1 and its key, in a context that
// serves them.
SSL_CTX* self_signed_context() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                             0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  return ctx;
}

// Takes connections until stopped and, with TLS, runs each handshake as far
// as the client lets it; without, answers every connection in plain HTTP.
class LoopbackServer {
 public:
  explicit LoopbackServer(bool tls) : ctx_(tls ? self_signed_context() : nullptr) {
    fd_ = corvane::testing::listen_on("127.0.0.1", 0, port_);
    if (fd_ >= 0) thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    if (ctx_) SSL_CTX_free(ctx_);
  }
  bool listening() const { return fd_ >= 0; }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/api/x"; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      if (ctx_ == nullptr) {
        constexpr std::string_view kPlain = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        (void)!::write(c, kPlain.data(), kPlain.size());
      } else {
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, c);
        (void)SSL_accept(ssl);  // the client ends it once it has seen the certificate
        SSL_free(ssl);
      }
      ::close(c);
    }
  }

  SSL_CTX* ctx_;
  std::uint16_t port_ = 0;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

TEST(Tls, ACertificateNobodyVouchesForAndAServerWithoutTlsAreRefusedWithTheirReason) {
  struct Case {
    const char* name;
    bool tls;
    const char* reason;  // in the failure's text
  };
  const Case cases[] = {
      {"self-signed certificate", true, "SSL certificate problem: self-signed certificate"},
      {"plain HTTP where TLS was asked", false, "wrong version number"},
  };
  // Started before the server's own TLS context, which would otherwise load
  // the error texts at the start of the process.
  http::start_transfers();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server(c.tls);
    ASSERT_TRUE(server.listening());
    auto client = http::make_client({.timeout_ms = 5000});
    ASSERT_TRUE(client) << client.error().display();
    auto sent = http::send(**client, {.url = server.url()}, server.url());
    ASSERT_FALSE(sent) << "answered " << sent->status;
    // The reason comes from the handshake itself: the certificate was seen
    // and judged, or the answer was not TLS at all.
    EXPECT_TRUE(sent.error().chain_contains(c.reason)) << sent.error().debug();
  }
}

TEST(Tls, ErrorCodesWithoutTheirTextsAreWrittenOutInWordsAndOtherTextIsLeftAlone) {
  http::start_transfers();
  struct Case {
    const char* text;
    const char* readable;
  };
  const Case cases[] = {
      {"OpenSSL/3.0.19: error:0A00010B:lib(20)::reason(267)",
       "OpenSSL/3.0.19: error:0A00010B:SSL routines::wrong version number"},
      {"error:0A000086:lib(20)::reason(134), then error:0A00010B:lib(20)::reason(267) again",
       "error:0A000086:SSL routines::certificate verify failed, then error:0A00010B:SSL routines::wrong version "
       "number again"},
      {"error:0A00010B:SSL routines::wrong version number", "error:0A00010B:SSL routines::wrong version number"},
      {"SSL certificate problem: self-signed certificate", "SSL certificate problem: self-signed certificate"},
      {"error:0A00010B:SSL routines::wrong version number (see reason(2))",
       "error:0A00010B:SSL routines::wrong version number (see reason(2))"},
      {"error:0A0001:lib(20)::reason(1)", "error:0A0001:lib(20)::reason(1)"},
      {"error:0A00010B:lib(20)::reason(x)", "error:0A00010B:lib(20)::reason(x)"},
      {"error:nothexxx:lib(20)::reason(1)", "error:nothexxx:lib(20)::reason(1)"},
      {"error:0A00010B:lib(20)::reason(267", "error:0A00010B:lib(20)::reason(267"},
      {"ends in error:", "ends in error:"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(http::readable_transfer_error(c.text), c.readable) << c.text;
}

extern "C" int _gnutls_global_init_skip();

// GnuTLS, which libcurl's LDAP and RTMP support load, asks the program
// through this hook before it starts itself at load; a program that does not
// export the hook pays for a library it never calls.
TEST(Tls, TheProgramAnswersGnuTlsStartUpHookSoTheUnusedLibraryStaysUnstarted) {
  void* found = dlsym(RTLD_DEFAULT, "_gnutls_global_init_skip");
  ASSERT_NE(found, nullptr);
  // The first definition in the process's lookup order is the program's own,
  // not the library's default.
  EXPECT_EQ(found, reinterpret_cast<void*>(&_gnutls_global_init_skip));
  EXPECT_EQ(_gnutls_global_init_skip(), 1);
}
