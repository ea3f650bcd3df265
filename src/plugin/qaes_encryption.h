#pragma once

#include <QByteArray>
#include <QObject>

/** AES (FIPS-197) with 128/192/256-bit keys in ECB, CBC, CFB or OFB, with three paddings. */
class QAESEncryption: public QObject
{
    Q_OBJECT

public:
    enum Aes: int { AES_128 = 0, AES_192 = 1, AES_256 = 2 };
    enum Mode: int { ECB = 0, CBC = 1, CFB = 2, OFB = 3 };
    enum Padding: int
    {
        ZERO = 0, //< Zero bytes up to the block length; none when already aligned.
        PKCS7 = 1, //< 1 to 16 bytes, each holding the count.
        ISO = 2, //< ISO/IEC 7816-4: 0x80 then zero bytes; none when already aligned.
    };

    QAESEncryption(Aes level, Mode mode, Padding padding = ISO);

    /** Pads, then encrypts; empty on a wrong key or IV length. */
    QByteArray encrypt(const QByteArray& data, const QByteArray& key,
        const QByteArray& iv = QByteArray());
    /** Decrypts and leaves any padding in place; empty on wrong lengths. */
    QByteArray decrypt(const QByteArray& data, const QByteArray& key,
        const QByteArray& iv = QByteArray());
    /** The FIPS-197 key schedule for the level. */
    QByteArray expandKey(const QByteArray& key);

    static QByteArray encryptData(Aes level, Mode mode, const QByteArray& data,
        const QByteArray& key, const QByteArray& iv = QByteArray(), Padding padding = ISO);
    static QByteArray decryptData(Aes level, Mode mode, const QByteArray& data,
        const QByteArray& key, const QByteArray& iv = QByteArray(), Padding padding = ISO);

private:
    bool acceptsKeyAndIv(const QByteArray& key, const QByteArray& iv) const;
    QByteArray pad(const QByteArray& data) const;
    void encryptBlock(const QByteArray& schedule, uint8_t* block) const;
    void decryptBlock(const QByteArray& schedule, uint8_t* block) const;

    const int m_level;
    const int m_mode;
    const int m_padding;
    const int m_blockWords = 4;
    const int m_keyWords;
    const int m_keyLength;
    const int m_rounds;
};
