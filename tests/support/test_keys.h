#pragma once
// Keys and certificates made at test time, written as PEM files into a folder.
#include <filesystem>
#include <string>

#include "support/http_server.h"

namespace testsupport {

struct KeyPair {
  std::filesystem::path privatePem;
  std::filesystem::path publicPem;
};

// A fresh Ed25519 key pair: dir/<stem>.key (private) and dir/<stem>.pub (public).
KeyPair MakeEd25519KeyPair(const std::filesystem::path& dir, const std::string& stem);

// A fresh P-256 key pair in the same layout: a key that is not Ed25519.
KeyPair MakeEcKeyPair(const std::filesystem::path& dir, const std::string& stem);

// A self-signed server certificate for `ipAddress` (subjectAltName IP), made with the
// openssl command line: dir/<stem>.crt and dir/<stem>.key. It is its own authority, so
// handing the .crt to a client as its CA file makes the client trust it.
TlsFiles MakeSelfSignedCert(const std::filesystem::path& dir, const std::string& stem,
                            const std::string& ipAddress);

}  // namespace testsupport
