// OpenSSL is loaded when the tool first hashes, signs, verifies or sets up
// TLS, not when the program starts: mapping and relocating libcrypto took
// longer than a command that needs none of it runs. The functions the tool
// uses are defined here and forward to the library; the compiler checks them
// against OpenSSL's own prototypes. The executable exports none of them, so
// libcurl, which brings the same libssl when it is opened, binds to the real
// ones; the TLS contexts it hands to our callbacks and the ones these calls
// reach are then the same library's.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "dynload/dynload.h"

namespace {

// libssl brings libcrypto, whose symbols the handle finds too. Opened once;
// a library that cannot be opened stays an error, which every forwarder
// throws (dynload::LoadError): the many callers cannot ask first.
const tarqo::Result<void*>& Library() {
  // The first caller initialises this static and the language makes threads arriving meanwhile
  // wait, so forwarders need no lock of their own. The Result is allocated with new and not
  // deleted: no destructor runs for it at exit, and other static objects that free OpenSSL objects
  // then still find it. A failure is stored just as a handle is, so a library that could not be
  // opened is not tried again in this process. The soname fixes the major version; functions
  // forwarded below such as EVP_MD_fetch and OSSL_PARAM_BLD_new exist only from OpenSSL 3 on.
  static const auto* handle = new tarqo::Result<void*>(dynload::Open("libssl.so.3", "OpenSSL"));
  // The reference stays valid until the process ends, since the object behind it is not deleted.
  // It is returned without a test and may hold an error: Symbol passes the whole Result on to
  // dynload::Require, so a failed open and a missing symbol are dealt with in one place.
  return *handle;
}

// Finds a function by its exported name and gives the address the pointer type F. The cast cannot
// be checked: with a wrong F the code would still compile and then call the function with the
// wrong arguments. The macro below rules this out by making both the type and the string from the
// same token, so a new function should go through the macro and not call Symbol by hand. F appears
// only in the return type and cannot be deduced, which is why the macro spells it out.
template <class F>
F Symbol(const char* name) {
  // Runs within the initialiser of a forwarder's static pointer. If it throws, that static counts
  // as not initialised and the next call of the same forwarder looks the name up again. Library()
  // is not opened anew, however, so after a failed open each attempt ends in the same error. Once
  // a lookup has succeeded the pointer is kept, and later calls of that forwarder do not come
  // here. A caller must therefore expect an exception from the first use of a function, even from
  // one whose own prototype reports errors by its return value.
  return reinterpret_cast<F>(dynload::Require(Library(), name, "OpenSSL"));
}

}  // namespace

// Defines the function `name` with the parameters `params`, forwarding `args`.
#define TARQO_SSL_FN(ret, name, params, args)                \
  ret name params {                                          \
    static const auto fn = Symbol<decltype(&::name)>(#name); \
    return fn args;                                          \
  }

extern "C" {

// Expands to int BIO_free(BIO *a) with a static fn looked up as "BIO_free" and the body's return
// fn (a). The parentheses around params and args keep their commas from splitting the macro
// arguments and form the call itself. Returning a void expression is legal C++, so void functions
// need no second macro. Some entries are reached through OpenSSL's header macros: OPENSSL_free
// calls CRYPTO_free, and SSL_CTX_set_min_proto_version calls SSL_CTX_ctrl. Pointers pass through
// unchanged, so OpenSSL's ownership rules hold: ECDSA_SIG_set0 takes over r and s, while
// ECDSA_SIG_get0_r returns a borrowed number.
TARQO_SSL_FN(int, BIO_free, (BIO *a), (a))
TARQO_SSL_FN(BIO *, BIO_new_mem_buf, (const void *buf, int len), (buf, len))
TARQO_SSL_FN(BIGNUM *, BN_bin2bn, (const unsigned char *s, int len, BIGNUM *ret), (s, len, ret))
TARQO_SSL_FN(int, BN_bn2binpad, (const BIGNUM *a, unsigned char *to, int tolen), (a, to, tolen))
TARQO_SSL_FN(char *, BN_bn2dec, (const BIGNUM *a), (a))
TARQO_SSL_FN(void, BN_free, (BIGNUM *a), (a))
TARQO_SSL_FN(int, BN_num_bits, (const BIGNUM *a), (a))
TARQO_SSL_FN(void, CRYPTO_free, (void *ptr, const char *file, int line), (ptr, file, line))
TARQO_SSL_FN(int, CRYPTO_memcmp, (const void *in_a, const void *in_b, size_t len), (in_a, in_b, len))
TARQO_SSL_FN(void, ECDSA_SIG_free, (ECDSA_SIG *sig), (sig))
TARQO_SSL_FN(const BIGNUM *, ECDSA_SIG_get0_r, (const ECDSA_SIG *sig), (sig))
TARQO_SSL_FN(const BIGNUM *, ECDSA_SIG_get0_s, (const ECDSA_SIG *sig), (sig))
TARQO_SSL_FN(ECDSA_SIG *, ECDSA_SIG_new, (void), ())
TARQO_SSL_FN(int, ECDSA_SIG_set0, (ECDSA_SIG *sig, BIGNUM *r, BIGNUM *s), (sig, r, s))
TARQO_SSL_FN(void, ERR_clear_error, (void), ())
TARQO_SSL_FN(int, EVP_Digest, (const void *data, size_t count, unsigned char *md, unsigned int *size, const EVP_MD *type, ENGINE *impl), (data, count, md, size, type, impl))
TARQO_SSL_FN(int, EVP_DigestFinal_ex, (EVP_MD_CTX *ctx, unsigned char *md, unsigned int *s), (ctx, md, s))
TARQO_SSL_FN(int, EVP_DigestInit_ex, (EVP_MD_CTX *ctx, const EVP_MD *type, ENGINE *impl), (ctx, type, impl))
TARQO_SSL_FN(int, EVP_DigestSign, (EVP_MD_CTX *ctx, unsigned char *sigret, size_t *siglen, const unsigned char *tbs, size_t tbslen), (ctx, sigret, siglen, tbs, tbslen))
TARQO_SSL_FN(int, EVP_DigestSignInit, (EVP_MD_CTX *ctx, EVP_PKEY_CTX **pctx, const EVP_MD *type, ENGINE *e, EVP_PKEY *pkey), (ctx, pctx, type, e, pkey))
TARQO_SSL_FN(int, EVP_DigestUpdate, (EVP_MD_CTX *ctx, const void *d, size_t cnt), (ctx, d, cnt))
TARQO_SSL_FN(int, EVP_DigestVerify, (EVP_MD_CTX *ctx, const unsigned char *sigret, size_t siglen, const unsigned char *tbs, size_t tbslen), (ctx, sigret, siglen, tbs, tbslen))
TARQO_SSL_FN(int, EVP_DigestVerifyInit, (EVP_MD_CTX *ctx, EVP_PKEY_CTX **pctx, const EVP_MD *type, ENGINE *e, EVP_PKEY *pkey), (ctx, pctx, type, e, pkey))
TARQO_SSL_FN(void, EVP_MD_CTX_free, (EVP_MD_CTX *ctx), (ctx))
TARQO_SSL_FN(EVP_MD_CTX *, EVP_MD_CTX_new, (void), ())
TARQO_SSL_FN(EVP_MD *, EVP_MD_fetch, (OSSL_LIB_CTX *ctx, const char *algorithm, const char *properties), (ctx, algorithm, properties))
TARQO_SSL_FN(EVP_PKEY *, EVP_PKCS82PKEY, (const PKCS8_PRIV_KEY_INFO *p8), (p8))
TARQO_SSL_FN(void, EVP_PKEY_CTX_free, (EVP_PKEY_CTX *ctx), (ctx))
TARQO_SSL_FN(EVP_PKEY_CTX *, EVP_PKEY_CTX_new_from_name, (OSSL_LIB_CTX *libctx, const char *name, const char *propquery), (libctx, name, propquery))
TARQO_SSL_FN(int, EVP_PKEY_CTX_set_rsa_padding, (EVP_PKEY_CTX *ctx, int pad_mode), (ctx, pad_mode))
TARQO_SSL_FN(int, EVP_PKEY_CTX_set_rsa_pss_saltlen, (EVP_PKEY_CTX *ctx, int saltlen), (ctx, saltlen))
TARQO_SSL_FN(int, EVP_PKEY_eq, (const EVP_PKEY *a, const EVP_PKEY *b), (a, b))
TARQO_SSL_FN(void, EVP_PKEY_free, (EVP_PKEY *pkey), (pkey))
TARQO_SSL_FN(int, EVP_PKEY_fromdata, (EVP_PKEY_CTX *ctx, EVP_PKEY **ppkey, int selection, OSSL_PARAM param[]), (ctx, ppkey, selection, param))
TARQO_SSL_FN(int, EVP_PKEY_fromdata_init, (EVP_PKEY_CTX *ctx), (ctx))
TARQO_SSL_FN(int, EVP_PKEY_get_base_id, (const EVP_PKEY *pkey), (pkey))
TARQO_SSL_FN(int, EVP_PKEY_get_bn_param, (const EVP_PKEY *pkey, const char *key_name, BIGNUM **bn), (pkey, key_name, bn))
TARQO_SSL_FN(int, EVP_PKEY_get_raw_private_key, (const EVP_PKEY *pkey, unsigned char *priv, size_t *len), (pkey, priv, len))
TARQO_SSL_FN(int, EVP_PKEY_get_raw_public_key, (const EVP_PKEY *pkey, unsigned char *pub, size_t *len), (pkey, pub, len))
TARQO_SSL_FN(int, EVP_PKEY_get_utf8_string_param, (const EVP_PKEY *pkey, const char *key_name, char *str, size_t max_buf_sz, size_t *out_sz), (pkey, key_name, str, max_buf_sz, out_sz))
TARQO_SSL_FN(EVP_PKEY *, EVP_PKEY_new_raw_private_key, (int type, ENGINE *e, const unsigned char *priv, size_t len), (type, e, priv, len))
TARQO_SSL_FN(EVP_PKEY *, EVP_PKEY_new_raw_public_key, (int type, ENGINE *e, const unsigned char *pub, size_t len), (type, e, pub, len))
TARQO_SSL_FN(const EVP_MD *, EVP_md5, (void), ())
TARQO_SSL_FN(const EVP_MD *, EVP_sha1, (void), ())
TARQO_SSL_FN(const EVP_MD *, EVP_sha224, (void), ())
TARQO_SSL_FN(const EVP_MD *, EVP_sha256, (void), ())
TARQO_SSL_FN(const EVP_MD *, EVP_sha384, (void), ())
TARQO_SSL_FN(const EVP_MD *, EVP_sha512, (void), ())
TARQO_SSL_FN(const EVP_MD *, EVP_sha512_224, (void), ())
TARQO_SSL_FN(const EVP_MD *, EVP_sha512_256, (void), ())
TARQO_SSL_FN(unsigned char *, HMAC, (const EVP_MD *evp_md, const void *key, int key_len, const unsigned char *data, size_t data_len, unsigned char *md, unsigned int *md_len), (evp_md, key, key_len, data, data_len, md, md_len))
TARQO_SSL_FN(void, OPENSSL_sk_free, (OPENSSL_STACK * a0), (a0))
TARQO_SSL_FN(OPENSSL_STACK *, OPENSSL_sk_new_null, (void), ())
TARQO_SSL_FN(int, OPENSSL_sk_num, (const OPENSSL_STACK * a0), (a0))
TARQO_SSL_FN(int, OPENSSL_sk_push, (OPENSSL_STACK *st, const void *data), (st, data))
TARQO_SSL_FN(void *, OPENSSL_sk_value, (const OPENSSL_STACK * a0, int a1), (a0, a1))
TARQO_SSL_FN(void, OSSL_PARAM_BLD_free, (OSSL_PARAM_BLD *bld), (bld))
TARQO_SSL_FN(OSSL_PARAM_BLD *, OSSL_PARAM_BLD_new, (void), ())
TARQO_SSL_FN(int, OSSL_PARAM_BLD_push_BN, (OSSL_PARAM_BLD *bld, const char *key, const BIGNUM *bn), (bld, key, bn))
TARQO_SSL_FN(int, OSSL_PARAM_BLD_push_octet_string, (OSSL_PARAM_BLD *bld, const char *key, const void *buf, size_t bsize), (bld, key, buf, bsize))
TARQO_SSL_FN(int, OSSL_PARAM_BLD_push_utf8_string, (OSSL_PARAM_BLD *bld, const char *key, const char *buf, size_t bsize), (bld, key, buf, bsize))
TARQO_SSL_FN(OSSL_PARAM *, OSSL_PARAM_BLD_to_param, (OSSL_PARAM_BLD *bld), (bld))
TARQO_SSL_FN(void, OSSL_PARAM_free, (OSSL_PARAM *p), (p))
TARQO_SSL_FN(EVP_PKEY *, PEM_read_bio_PrivateKey, (BIO *out, EVP_PKEY **x, pem_password_cb *cb, void *u), (out, x, cb, u))
TARQO_SSL_FN(X509 *, PEM_read_bio_X509, (BIO *out, X509 **x, pem_password_cb *cb, void *u), (out, x, cb, u))
TARQO_SSL_FN(void, PKCS8_PRIV_KEY_INFO_free, (PKCS8_PRIV_KEY_INFO *a), (a))
TARQO_SSL_FN(unsigned char *, SHA256, (const unsigned char *d, size_t n, unsigned char *md), (d, n, md))
TARQO_SSL_FN(long, SSL_CTX_ctrl, (SSL_CTX *ctx, int cmd, long larg, void *parg), (ctx, cmd, larg, parg))
TARQO_SSL_FN(X509_STORE *, SSL_CTX_get_cert_store, (const SSL_CTX * a0), (a0))
TARQO_SSL_FN(void, SSL_CTX_set_cert_store, (SSL_CTX * a0, X509_STORE * a1), (a0, a1))
TARQO_SSL_FN(int, SSL_CTX_use_PrivateKey, (SSL_CTX *ctx, EVP_PKEY *pkey), (ctx, pkey))
TARQO_SSL_FN(int, SSL_CTX_use_certificate, (SSL_CTX *ctx, X509 *x), (ctx, x))
TARQO_SSL_FN(void, X509_STORE_CTX_free, (X509_STORE_CTX *ctx), (ctx))
TARQO_SSL_FN(STACK_OF(X509) *, X509_STORE_CTX_get0_chain, (const X509_STORE_CTX *ctx), (ctx))
TARQO_SSL_FN(X509_VERIFY_PARAM *, X509_STORE_CTX_get0_param, (const X509_STORE_CTX *ctx), (ctx))
TARQO_SSL_FN(int, X509_STORE_CTX_get_error, (const X509_STORE_CTX *ctx), (ctx))
TARQO_SSL_FN(int, X509_STORE_CTX_init, (X509_STORE_CTX *ctx, X509_STORE *trust_store, X509 *target, STACK_OF(X509) *untrusted), (ctx, trust_store, target, untrusted))
TARQO_SSL_FN(X509_STORE_CTX *, X509_STORE_CTX_new, (void), ())
TARQO_SSL_FN(int, X509_STORE_add_cert, (X509_STORE *ctx, X509 *x), (ctx, x))
TARQO_SSL_FN(void, X509_STORE_free, (X509_STORE *v), (v))
TARQO_SSL_FN(X509_STORE *, X509_STORE_new, (void), ())
TARQO_SSL_FN(int, X509_STORE_set_default_paths, (X509_STORE *ctx), (ctx))
TARQO_SSL_FN(int, X509_VERIFY_PARAM_set1_host, (X509_VERIFY_PARAM *param, const char *name, size_t namelen), (param, name, namelen))
TARQO_SSL_FN(void, X509_VERIFY_PARAM_set_time, (X509_VERIFY_PARAM *param, time_t t), (param, t))
TARQO_SSL_FN(int, X509_cmp, (const X509 *a, const X509 *b), (a, b))
TARQO_SSL_FN(void, X509_free, (X509 *a), (a))
TARQO_SSL_FN(int, X509_verify_cert, (X509_STORE_CTX *ctx), (ctx))
TARQO_SSL_FN(const char *, X509_verify_cert_error_string, (long n), (n))
TARQO_SSL_FN(ECDSA_SIG *, d2i_ECDSA_SIG, (ECDSA_SIG **a, const unsigned char **in, long len), (a, in, len))
TARQO_SSL_FN(PKCS8_PRIV_KEY_INFO *, d2i_PKCS8_PRIV_KEY_INFO, (PKCS8_PRIV_KEY_INFO **a, const unsigned char **in, long len), (a, in, len))
TARQO_SSL_FN(EVP_PKEY *, d2i_PUBKEY, (EVP_PKEY **a, const unsigned char **in, long len), (a, in, len))
TARQO_SSL_FN(EVP_PKEY *, d2i_PrivateKey, (int type, EVP_PKEY **a, const unsigned char **pp, long length), (type, a, pp, length))
TARQO_SSL_FN(EVP_PKEY *, d2i_PublicKey, (int type, EVP_PKEY **a, const unsigned char **pp, long length), (type, a, pp, length))
TARQO_SSL_FN(X509 *, d2i_X509, (X509 **a, const unsigned char **in, long len), (a, in, len))
TARQO_SSL_FN(int, i2d_ECDSA_SIG, (const ECDSA_SIG *a, unsigned char **out), (a, out))
TARQO_SSL_FN(int, i2d_X509, (const X509 *a, unsigned char **out), (a, out))

}  // extern "C"
