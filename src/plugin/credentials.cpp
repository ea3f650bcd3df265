#include "credentials.h"

#include <QByteArray>

#include "qaes_encryption.h"

namespace ostrel {

namespace {

// Fixed for every installation and both builds: values stored by one must stay readable.
const QByteArray kCredentialKey("Zp4QmT8vLx2NcR6wYh1JkB9sGd3FeU7a");
const QByteArray kCredentialIv("Hb7TqW2mXe9RzK4p");

} // namespace

std::string encryptCredential(const std::string& plain)
{
    const QByteArray cipher = QAESEncryption::encryptData(QAESEncryption::AES_256,
        QAESEncryption::CBC, QByteArray::fromStdString(plain), kCredentialKey, kCredentialIv,
        QAESEncryption::PKCS7);
    return cipher.toBase64().toStdString();
}

std::string decryptCredential(const std::string& cipherText)
{
    const QByteArray decoded = QByteArray::fromBase64(QByteArray::fromStdString(cipherText));
    const QByteArray plain = QAESEncryption::decryptData(QAESEncryption::AES_256,
        QAESEncryption::CBC, decoded, kCredentialKey, kCredentialIv, QAESEncryption::PKCS7);
    if (plain.isEmpty())
        return {};
    const int n = static_cast<unsigned char>(plain.back());
    // n = 0 would "strip" nothing and pass garbage through as a password.
    if (n == 0 || n > plain.size())
        return {};
    for (int i = plain.size() - n; i < plain.size(); ++i)
    {
        if (static_cast<unsigned char>(plain[i]) != n)
            return {};
    }
    return plain.left(plain.size() - n).toStdString();
}

} // namespace ostrel
