// Test helpers: a cpp-httplib server on 127.0.0.1 with a free port, plain or
// TLS with a certificate from a throwaway CA made here. For test programs only
// (they link dep::httplib and dep::ssl).
#pragma once

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace nethttp::testing {

// A certificate authority and one server certificate for 127.0.0.1 and
// localhost, or for the names given (OpenSSL's form: "DNS:kube.example").
class TestCA {
 public:
  TestCA() : TestCA("IP:127.0.0.1,DNS:localhost", "127.0.0.1") {}
  explicit TestCA(const std::string& names, const char* cn = "tarqo test server") {
    caKey_ = EVP_EC_gen("P-256");
    caCert_ = Make(caKey_, nullptr, nullptr, "tarqo test CA", true, "");
    key_ = EVP_EC_gen("P-256");
    cert_ = Make(key_, caCert_, caKey_, cn, false, names);
  }
  ~TestCA() {
    X509_free(caCert_);
    X509_free(cert_);
    EVP_PKEY_free(caKey_);
    EVP_PKEY_free(key_);
  }
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  std::string CAPEM() const { return Pem(caCert_); }
  X509* cert() const { return cert_; }
  EVP_PKEY* key() const { return key_; }

 private:
  static void AddExt(X509* x, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }

  static X509* Make(EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, const char* cn, bool ca,
                    const std::string& names) {
    static long serial = 1;
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
    AddExt(x, issuer, NID_subject_key_identifier, "hash");
    if (ca) {
      AddExt(x, issuer, NID_basic_constraints, "critical,CA:TRUE");
      AddExt(x, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
      AddExt(x, issuer, NID_authority_key_identifier, "keyid:always");
      AddExt(x, issuer, NID_basic_constraints, "CA:FALSE");
      AddExt(x, issuer, NID_ext_key_usage, "serverAuth");
      AddExt(x, issuer, NID_subject_alt_name, names.c_str());
    }
    X509_sign(x, issuerKey ? issuerKey : key, EVP_sha256());
    return x;
  }

  static std::string Pem(X509* x) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, x);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
  }

  EVP_PKEY* caKey_ = nullptr;
  X509* caCert_ = nullptr;
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
};

// Runs a server on a free loopback port until destroyed. Set the routes on
// `server()` before Start.
class LoopbackServer {
 public:
  LoopbackServer() : server_(std::make_unique<httplib::Server>()) { Init(); }
  explicit LoopbackServer(const TestCA& ca)
      : server_(std::make_unique<httplib::SSLServer>(ca.cert(), ca.key())), tls_(true) {
    Init();
  }
  ~LoopbackServer() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }

  httplib::Server& server() { return *server_; }

  void Start() {
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    for (int i = 0; i < 500 && !server_->is_running(); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" (https for a TLS server), followed by path.
  std::string URL(const std::string& path = "") const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  // An idle kept connection holds a server thread until it times out, so the
  // server answers one request per connection ("Connection: close") unless a
  // test asks for more. (A zero keep-alive wait instead would drop a
  // connection whose first request arrives a moment after it opens.)
  void Init() { server_->set_keep_alive_max_count(1); }

  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int port_ = 0;
  std::thread thread_;
};

// Answers every GET with a 302 to the same path under base (such as a plain
// http server's address). Call before Start.
inline void RedirectEveryGet(LoopbackServer& s, std::string base) {
  s.server().Get(".*", [base = std::move(base)](const httplib::Request& req, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", base + req.path);
  });
}

}  // namespace nethttp::testing
