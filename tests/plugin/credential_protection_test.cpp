/*
 * Tests QAESEncryption against published AES test vectors and against OpenSSL, then the credential
 * helpers that turn a value into Base64 text of padded 16-byte blocks and back. opensslEncrypt is
 * the reference for random data of each length from 0 to 64. The padding cases show what each
 * padding scheme leaves after decryption, because decrypt keeps the padding bytes. The credential
 * tests check round trips, the sizes of stored forms, and that malformed or badly padded input
 * gives an empty string.
 */
#include <random>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <plugin/credentials.h>
#include <plugin/qaes_encryption.h>

namespace {

// Turns the hex text of the test data into raw bytes.
QByteArray hex(const char* text)
{
    return QByteArray::fromHex(text);
}

/** AES-256-CBC with PKCS#7 padding by OpenSSL, the reference. */
QByteArray opensslEncrypt(const QByteArray& data, const QByteArray& key, const QByteArray& iv)
{
    // The output gets one spare block because PKCS#7 adds 1 to 16 bytes, and resize then trims it
    // to what Update and Final wrote. For 20 bytes of input, Update writes 16 and Final writes 16,
    // which gives 32.
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    QByteArray out(data.size() + 16, '\0');
    int written = 0;
    int last = 0;
    EVP_EncryptInit_ex(context, EVP_aes_256_cbc(), nullptr,
        reinterpret_cast<const unsigned char*>(key.constData()),
        reinterpret_cast<const unsigned char*>(iv.constData()));
    EVP_EncryptUpdate(context, reinterpret_cast<unsigned char*>(out.data()), &written,
        reinterpret_cast<const unsigned char*>(data.constData()), data.size());
    EVP_EncryptFinal_ex(context, reinterpret_cast<unsigned char*>(out.data()) + written, &last);
    EVP_CIPHER_CTX_free(context);
    out.resize(written + last);
    return out;
}

// Four-block plaintext, IV and keys shared by the multi-block cases below.
const char* const kSp800Plain = "6bc1bee22e409f96e93d7e117393172a" "ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef" "f69f2445df4f9b17ad2b417be66c3710";
const char* const kSp800Iv = "000102030405060708090a0b0c0d0e0f";
const char* const kSp800Key128 = "2b7e151628aed2a6abf7158809cf4f3c";
const char* const kSp800Key192 = "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b";
const char* const kSp800Key256 =
    "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";

} // namespace

TEST(QAESEncryptionTest, PublishedVectors)
{
    // One vector: key size, mode, and hex key, IV, plaintext and ciphertext. ECB cases pass an
    // empty IV.
    struct Case
    {
        const char* name;
        QAESEncryption::Aes level;
        QAESEncryption::Mode mode;
        const char* key;
        const char* iv;
        const char* plain;
        const char* cipher;
    };
    const Case cases[] = {
        {"FIPS-197 C.1", QAESEncryption::AES_128, QAESEncryption::ECB,
            "000102030405060708090a0b0c0d0e0f", "", "00112233445566778899aabbccddeeff",
            "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"FIPS-197 C.2", QAESEncryption::AES_192, QAESEncryption::ECB,
            "000102030405060708090a0b0c0d0e0f1011121314151617", "",
            "00112233445566778899aabbccddeeff", "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"FIPS-197 C.3", QAESEncryption::AES_256, QAESEncryption::ECB,
            "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "",
            "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
        {"SP 800-38A F.1.1 ECB-AES128", QAESEncryption::AES_128, QAESEncryption::ECB,
            kSp800Key128, "", kSp800Plain,
            "3ad77bb40d7a3660a89ecaf32466ef97" "f5d3d58503b9699de785895a96fdbaaf"
            "43b1cd7f598ece23881b00e3ed030688" "7b0c785e27e8ad3f8223207104725dd4"},
        {"SP 800-38A F.1.3 ECB-AES192", QAESEncryption::AES_192, QAESEncryption::ECB,
            kSp800Key192, "", kSp800Plain,
            "bd334f1d6e45f25ff712a214571fa5cc" "974104846d0ad3ad7734ecb3ecee4eef"
            "ef7afd2270e2e60adce0ba2face6444e" "9a4b41ba738d6c72fb16691603c18e0e"},
        {"SP 800-38A F.1.5 ECB-AES256", QAESEncryption::AES_256, QAESEncryption::ECB,
            kSp800Key256, "", kSp800Plain,
            "f3eed1bdb5d2a03c064b5a7e3db181f8" "591ccb10d410ed26dc5ba74a31362870"
            "b6ed21b99ca6f4f9f153e7b1beafed1d" "23304b7a39f9f3ff067d8d8f9e24ecc7"},
        {"SP 800-38A F.2.1 CBC-AES128", QAESEncryption::AES_128, QAESEncryption::CBC,
            kSp800Key128, kSp800Iv, kSp800Plain,
            "7649abac8119b246cee98e9b12e9197d" "5086cb9b507219ee95db113a917678b2"
            "73bed6b8e3c1743b7116e69e22229516" "3ff1caa1681fac09120eca307586e1a7"},
        {"SP 800-38A F.2.5 CBC-AES256", QAESEncryption::AES_256, QAESEncryption::CBC,
            kSp800Key256, kSp800Iv, kSp800Plain,
            "f58c4c04d6e5f1ba779eabfb5f7bfbd6" "9cfc4e967edb808d679f777bc6702c7d"
            "39f23369a9d9bacfa530e26304231461" "b2eb05e2c39be9fcda6c19078c6a9d1b"},
        {"SP 800-38A F.3.13 CFB128-AES128", QAESEncryption::AES_128, QAESEncryption::CFB,
            kSp800Key128, kSp800Iv, kSp800Plain,
            "3b3fd92eb72dad20333449f8e83cfb4a" "c8a64537a0b3a93fcde3cdad9f1ce58b"
            "26751f67a3cbb140b1808cf187a4f4df" "c04b05357c5d1c0eeac4c66f9ff7f2e6"},
        {"SP 800-38A F.4.1 OFB-AES128", QAESEncryption::AES_128, QAESEncryption::OFB,
            kSp800Key128, kSp800Iv, kSp800Plain,
            "3b3fd92eb72dad20333449f8e83cfb4a" "7789508d16918f03f53c52dac54ed825"
            "9740051e9c5fecf64344f7a82260edcc" "304c6528f659c77866a510d9c1d6ae5e"},
    };
    for (const Case& c: cases)
    {
        // Whole blocks: zero padding adds nothing, so the vectors apply unchanged.
        QAESEncryption aes(c.level, c.mode, QAESEncryption::ZERO);
        // Each case is checked in both directions, encryption to the ciphertext and decryption
        // back to the plaintext.
        EXPECT_EQ(aes.encrypt(hex(c.plain), hex(c.key), hex(c.iv)).toHex(), QByteArray(c.cipher))
            << c.name;
        EXPECT_EQ(aes.decrypt(hex(c.cipher), hex(c.key), hex(c.iv)).toHex(), QByteArray(c.plain))
            << c.name;
    }
}

TEST(QAESEncryptionTest, MatchesOpenSslOnEveryLengthUpTo64)
{
    // A fixed seed, so the keys, IVs and data are the same on every run.
    std::mt19937 random(20261212);
    const auto bytes = [&](int n) {
        QByteArray data(n, '\0');
        for (char& byte: data)
            byte = static_cast<char>(random());
        return data;
    };
    for (int length = 0; length <= 64; ++length)
    {
        // A fresh key and IV are drawn for each length, before the data, so the whole sequence
        // repeats exactly.
        const QByteArray key = bytes(32);
        const QByteArray iv = bytes(16);
        const QByteArray plain = bytes(length);
        const QByteArray reference = opensslEncrypt(plain, key, iv);
        QAESEncryption aes(QAESEncryption::AES_256, QAESEncryption::CBC, QAESEncryption::PKCS7);
        EXPECT_EQ(aes.encrypt(plain, key, iv).toHex(), reference.toHex()) << length;
        // decrypt keeps the PKCS#7 padding, so the expected result has pad bytes of value pad
        // appended. Length 13 gives three bytes of 3, and length 16 or 0 gives a whole block of
        // sixteen 16s.
        const int pad = 16 - length % 16;
        EXPECT_EQ(aes.decrypt(reference, key, iv), plain + QByteArray(pad, char(pad))) << length;
    }
}

TEST(QAESEncryptionTest, PaddingsAndWrongLengths)
{
    const QByteArray key(16, 'k');
    struct Case { QAESEncryption::Padding padding; int length; QByteArray tail; };
    // What decrypt leaves after the data for each padding. Zero padding adds three zeros to 13
    // bytes and nothing to a whole block. PKCS#7 adds a full block of 16s to a whole block. ISO
    // adds 0x80 and then zeros to a partial block, and nothing to a whole one.
    const Case cases[] = {
        {QAESEncryption::ZERO, 13, QByteArray(3, '\0')},
        {QAESEncryption::ZERO, 16, QByteArray()},
        {QAESEncryption::PKCS7, 13, QByteArray(3, '\3')},
        {QAESEncryption::PKCS7, 16, QByteArray(16, '\20')},
        {QAESEncryption::ISO, 13, QByteArray("\x80\0\0", 3)},
        {QAESEncryption::ISO, 16, QByteArray()},
    };
    for (const Case& c: cases)
    {
        QAESEncryption aes(QAESEncryption::AES_128, QAESEncryption::ECB, c.padding);
        const QByteArray plain(c.length, 'p');
        // ECB uses no IV, so encrypt and decrypt are called with the key alone.
        EXPECT_EQ(aes.decrypt(aes.encrypt(plain, key), key), plain + c.tail) << c.padding;
    }
    QAESEncryption cbc(QAESEncryption::AES_256, QAESEncryption::CBC, QAESEncryption::PKCS7);
    // For AES-256 in CBC mode, a 31-byte key or a 15-byte IV makes encrypt return empty bytes
    // instead of ciphertext.
    EXPECT_TRUE(cbc.encrypt("data", QByteArray(31, 'k'), QByteArray(16, 'i')).isEmpty());
    EXPECT_TRUE(cbc.encrypt("data", QByteArray(32, 'k'), QByteArray(15, 'i')).isEmpty());
}

TEST(CredentialTest, RoundTripsAndStoredFormsStayReadable)
{
    // Lengths around the block size, an empty value and a value with an embedded NUL. The
    // four-character std::string keeps the NUL that a plain C string would cut off.
    for (const std::string& plain: {std::string(), std::string("a"), std::string(15, 'x'),
             std::string(16, 'y'), std::string(17, 'z'), std::string("p\0ss", 4)})
    {
        const std::string stored = ostrel::encryptCredential(plain);
        EXPECT_EQ(ostrel::decryptCredential(stored), plain) << plain;
        const size_t blocks = plain.size() / 16 + 1; //< PKCS#7 always adds 1 to 16 bytes.
        // The decoded size is always whole blocks: 15 bytes give 16, 16 give 32, 17 give 32, and
        // the empty value still gives 16.
        EXPECT_EQ(QByteArray::fromBase64(QByteArray::fromStdString(stored)).size(),
            static_cast<int>(blocks * 16)) << plain;
    }
    // The fixed key and IV: identical plain values give identical stored forms.
    EXPECT_EQ(ostrel::encryptCredential("secret"), ostrel::encryptCredential("secret"));
}

TEST(CredentialTest, BrokenCipherTextGivesNoValue)
{
    const QByteArray valid = QByteArray::fromBase64(
        QByteArray::fromStdString(ostrel::encryptCredential("secret")));
    // Flipping the low bit of the last ciphertext byte alters the last decrypted block, padding
    // bytes included.
    QByteArray flipped = valid;
    flipped[flipped.size() - 1] = static_cast<char>(flipped.back() ^ 0x01);
    struct Case { const char* what; std::string cipherText; };
    // Empty input, trailing bytes that break the block length, text that does not decode to a
    // whole block, and spoiled padding are each expected to give an empty string.
    const Case cases[] = {
        {"empty", ""},
        {"not whole blocks", (valid + "abcd").toBase64().toStdString()},
        {"not base64 of a block", "!!!!"},
        {"bad padding", flipped.toBase64().toStdString()},
    };
    for (const Case& c: cases)
        EXPECT_EQ(ostrel::decryptCredential(c.cipherText), "") << c.what;

    // Padding bytes of 0, 0x80 and more than the data: encrypt such blocks directly.
    const QByteArray key("Zp4QmT8vLx2NcR6wYh1JkB9sGd3FeU7a");
    const QByteArray iv("Hb7TqW2mXe9RzK4p");
    for (const char last: {'\x00', '\x80', '\xff', '\x11'})
    {
        // Zero padding adds nothing to a whole block, so the 16 bytes go in exactly as built, and
        // the chosen last byte is what the credential decryption reads as its padding count. 0x11
        // is 17, one more than a single block holds.
        const QByteArray block = QByteArray(15, 'q') + last;
        const QByteArray cipher = QAESEncryption::encryptData(QAESEncryption::AES_256,
            QAESEncryption::CBC, block, key, iv, QAESEncryption::ZERO);
        EXPECT_EQ(ostrel::decryptCredential(cipher.toBase64().toStdString()), "")
            << int(static_cast<unsigned char>(last));
    }
}
