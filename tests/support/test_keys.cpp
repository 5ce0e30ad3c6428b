/*
 * Generates key pairs with OpenSSL's EVP calls and writes them as unencrypted PEM, while the
 * certificate comes from the openssl command run through the shell. Both pair makers pass a fresh
 * key straight to one shared writer, and a failed generation, write or command surfaces as a
 * std::runtime_error.
 */
#include "support/test_keys.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace testsupport {

namespace {

// Takes ownership of the key and frees it before the result is checked, so a failed write does not
// leak it. A failed EVP_PKEY_Q_keygen returns null, which is turned into an exception here; that
// is why the callers need no check.
KeyPair WriteKeyPair(EVP_PKEY* key, const std::filesystem::path& dir, const std::string& stem) {
  if (!key) throw std::runtime_error("test keys: key generation failed");
  KeyPair pair{dir / (stem + ".key"), dir / (stem + ".pub")};
  FILE* priv = std::fopen(pair.privatePem.c_str(), "w");
  FILE* pub = std::fopen(pair.publicPem.c_str(), "w");
  const bool ok = priv && pub &&
                  PEM_write_PrivateKey(priv, key, nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
                  PEM_write_PUBKEY(pub, key) == 1;
  if (priv) std::fclose(priv);
  if (pub) std::fclose(pub);
  EVP_PKEY_free(key);
  if (!ok) throw std::runtime_error("test keys: cannot write " + pair.privatePem.string());
  return pair;
}

}  // namespace

KeyPair MakeEd25519KeyPair(const std::filesystem::path& dir, const std::string& stem) {
  return WriteKeyPair(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), dir, stem);
}

KeyPair MakeEcKeyPair(const std::filesystem::path& dir, const std::string& stem) {
  return WriteKeyPair(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), dir, stem);
}

TlsFiles MakeSelfSignedCert(const std::filesystem::path& dir, const std::string& stem,
                            const std::string& ipAddress) {
  TlsFiles files{(dir / (stem + ".crt")).string(), (dir / (stem + ".key")).string()};
  const std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
      " -subj /CN=fwmanager-test -addext subjectAltName=IP:" +
      ipAddress + " -keyout '" + files.keyFile + "' -out '" + files.certFile + "' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("test keys: openssl req failed");
  return files;
}

}  // namespace testsupport
