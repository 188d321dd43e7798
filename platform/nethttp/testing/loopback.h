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
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "utils/testing/scoped_env.h"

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

  // Listens on a free port of `address` (any of 127.0.0.0/8 is this machine's).
  void Start(const std::string& address = "127.0.0.1") {
    address_ = address;
    port_ = server_->bind_to_any_port(address);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    for (int i = 0; i < 500 && !server_->is_running(); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" (https for a TLS server), followed by path.
  std::string URL(const std::string& path = "") const {
    return std::string(tls_ ? "https" : "http") + "://" + address_ + ":" + std::to_string(port_) + path;
  }

 private:
  // An idle kept connection holds a server thread until it times out, so the
  // server answers one request per connection ("Connection: close") unless a
  // test asks for more. (A zero keep-alive wait instead would drop a
  // connection whose first request arrives a moment after it opens.)
  void Init() { server_->set_keep_alive_max_count(1); }

  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  std::string address_ = "127.0.0.1";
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

// A proxy as the process's environment names it, for as long as it lives:
// a plain server on 127.0.0.2 that http_proxy and https_proxy point at (and
// no no_proxy list), which answers every request itself with the body
// "from the proxy" and records what it was asked ("GET http://host/path")
// and the Authorization header it was given.
class RecordingProxy {
 public:
  RecordingProxy() {
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      seen_.push_back(req.method + " " + req.target + " " + req.get_header_value("Authorization"));
      res.set_content("from the proxy", "text/plain");
    };
    server_.server().Get(".*", record);
    server_.server().Post(".*", record);
    server_.server().Put(".*", record);
    server_.Start("127.0.0.2");
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY"}) Set(name, server_.URL().c_str());
    for (const char* name : {"no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"}) Set(name, nullptr);
  }
  RecordingProxy(const RecordingProxy&) = delete;
  RecordingProxy& operator=(const RecordingProxy&) = delete;

  std::string URL() const { return server_.URL(); }
  // Sets the variable (unsets it for null) until the proxy goes.
  void Set(const char* name, const char* value) { env_.Set(name, value); }
  // What it was asked, one line per request.
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  LoopbackServer server_;
  std::mutex mu_;
  std::vector<std::string> seen_;
  tarqo::testing::ScopedEnv env_;
};

}  // namespace nethttp::testing
