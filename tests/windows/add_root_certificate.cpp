// Adds the CA certificate of a PEM file to the machine's Root store, so that Schannel trusts
// the test download server. Wine cannot import a CA without its key the way Qt's Schannel
// backend adds extra CAs, so the Windows tests trust theirs like a Windows machine would.
//   add-root-certificate.exe CA.pem

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <windows.h>
#include <wincrypt.h>

int main(int argc, char* argv[])
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: add-root-certificate CA.pem\n");
        return 2;
    }
    std::ifstream file(argv[1], std::ios::binary);
    const std::string pem{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    DWORD size = 0;
    if (!CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr,
            nullptr))
    {
        std::fprintf(stderr, "no certificate in %s\n", argv[1]);
        return 1;
    }
    std::vector<BYTE> der(size);
    CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr,
        nullptr);
    const HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
        CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
    const bool added = store && CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(),
        size, CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    if (store)
        CertCloseStore(store, 0);
    std::printf(added ? "trusted %s\n" : "could not add %s\n", argv[1]);
    return added ? 0 : 1;
}
