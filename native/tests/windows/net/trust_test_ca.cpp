// Makes the test CA a trusted root of the Wine prefix the Windows tests run in:
// trust_test_ca <ca.pem>. Earlier test CAs of the same name are removed first, so
// the roots hold exactly the CA of this run. A test tool, never part of the app.
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: trust_test_ca <ca.pem>\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream pem;
  pem << in.rdbuf();
  const std::string text = pem.str();
  DWORD size = 0;
  if (text.empty() || !::CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64HEADER,
                                               nullptr, &size, nullptr, nullptr)) {
    std::fprintf(stderr, "trust_test_ca: no certificate in the file\n");
    return 1;
  }
  std::vector<BYTE> der(size);
  ::CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64HEADER, der.data(), &size,
                         nullptr, nullptr);
  const CERT_CONTEXT* ca = ::CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), size);
  if (ca == nullptr) {
    std::fprintf(stderr, "trust_test_ca: the certificate cannot be read (%lu)\n", ::GetLastError());
    return 1;
  }
  // The machine's roots take a certificate without asking anyone.
  HCERTSTORE root = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
  if (root == nullptr) {
    std::fprintf(stderr, "trust_test_ca: cannot open the Root store (%lu)\n", ::GetLastError());
    return 1;
  }
  for (;;) {
    const CERT_CONTEXT* old = ::CertFindCertificateInStore(root, X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_NAME,
                                                           &ca->pCertInfo->Subject, nullptr);
    if (old == nullptr) break;
    ::CertDeleteCertificateFromStore(old);  // frees `old`
  }
  const bool added = ::CertAddCertificateContextToStore(root, ca, CERT_STORE_ADD_REPLACE_EXISTING, nullptr) != FALSE;
  if (!added) std::fprintf(stderr, "trust_test_ca: cannot add the certificate (%lu)\n", ::GetLastError());
  ::CertFreeCertificateContext(ca);
  ::CertCloseStore(root, 0);
  return added ? 0 : 1;
}
