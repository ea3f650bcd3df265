/*
 * Implements the AES block cipher over QByteArray data. The constructor fixes key length and round
 * count from the level, expandKey turns a key into round keys, and encryptBlock and decryptBlock
 * transform one 16-byte block in place with them. encrypt and decrypt check key and IV lengths,
 * copy the input (padding it first when encrypting), expand the key once per call, then walk the
 * blocks and chain them by mode. The static helpers make a one-off instance for each call, so
 * nothing is kept between calls.
 */
#include "qaes_encryption.h"

#include <cstring>

namespace {

// Block size in bytes; the state and every round key are this long.
constexpr int kBlock = 16;

// Substitution table indexed by byte value; the rounds and the key schedule use it, and it is
// inverted at start-up for decryption.
const uint8_t kSbox[256] = {
    0x63, 0x7c, 0x77, 0x7b, 0xf2, 0x6b, 0x6f, 0xc5, 0x30, 0x01, 0x67, 0x2b, 0xfe, 0xd7, 0xab, 0x76,
    0xca, 0x82, 0xc9, 0x7d, 0xfa, 0x59, 0x47, 0xf0, 0xad, 0xd4, 0xa2, 0xaf, 0x9c, 0xa4, 0x72, 0xc0,
    0xb7, 0xfd, 0x93, 0x26, 0x36, 0x3f, 0xf7, 0xcc, 0x34, 0xa5, 0xe5, 0xf1, 0x71, 0xd8, 0x31, 0x15,
    0x04, 0xc7, 0x23, 0xc3, 0x18, 0x96, 0x05, 0x9a, 0x07, 0x12, 0x80, 0xe2, 0xeb, 0x27, 0xb2, 0x75,
    0x09, 0x83, 0x2c, 0x1a, 0x1b, 0x6e, 0x5a, 0xa0, 0x52, 0x3b, 0xd6, 0xb3, 0x29, 0xe3, 0x2f, 0x84,
    0x53, 0xd1, 0x00, 0xed, 0x20, 0xfc, 0xb1, 0x5b, 0x6a, 0xcb, 0xbe, 0x39, 0x4a, 0x4c, 0x58, 0xcf,
    0xd0, 0xef, 0xaa, 0xfb, 0x43, 0x4d, 0x33, 0x85, 0x45, 0xf9, 0x02, 0x7f, 0x50, 0x3c, 0x9f, 0xa8,
    0x51, 0xa3, 0x40, 0x8f, 0x92, 0x9d, 0x38, 0xf5, 0xbc, 0xb6, 0xda, 0x21, 0x10, 0xff, 0xf3, 0xd2,
    0xcd, 0x0c, 0x13, 0xec, 0x5f, 0x97, 0x44, 0x17, 0xc4, 0xa7, 0x7e, 0x3d, 0x64, 0x5d, 0x19, 0x73,
    0x60, 0x81, 0x4f, 0xdc, 0x22, 0x2a, 0x90, 0x88, 0x46, 0xee, 0xb8, 0x14, 0xde, 0x5e, 0x0b, 0xdb,
    0xe0, 0x32, 0x3a, 0x0a, 0x49, 0x06, 0x24, 0x5c, 0xc2, 0xd3, 0xac, 0x62, 0x91, 0x95, 0xe4, 0x79,
    0xe7, 0xc8, 0x37, 0x6d, 0x8d, 0xd5, 0x4e, 0xa9, 0x6c, 0x56, 0xf4, 0xea, 0x65, 0x7a, 0xae, 0x08,
    0xba, 0x78, 0x25, 0x2e, 0x1c, 0xa6, 0xb4, 0xc6, 0xe8, 0xdd, 0x74, 0x1f, 0x4b, 0xbd, 0x8b, 0x8a,
    0x70, 0x3e, 0xb5, 0x66, 0x48, 0x03, 0xf6, 0x0e, 0x61, 0x35, 0x57, 0xb9, 0x86, 0xc1, 0x1d, 0x9e,
    0xe1, 0xf8, 0x98, 0x11, 0x69, 0xd9, 0x8e, 0x94, 0x9b, 0x1e, 0x87, 0xe9, 0xce, 0x55, 0x28, 0xdf,
    0x8c, 0xa1, 0x89, 0x0d, 0xbf, 0xe6, 0x42, 0x68, 0x41, 0x99, 0x2d, 0x0f, 0xb0, 0x54, 0xbb, 0x16};

// Indexed by i / m_keyWords in expandKey, which is at least 1, so entry 0 is never read; the
// largest index reached is 10, for 128-bit keys (43 / 4).
const uint8_t kRcon[15] = {
    0x8d, 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36, 0x6c, 0xd8, 0xab, 0x4d};

struct InverseSbox
{
    uint8_t table[256];
    // Stores each index i in the slot kSbox[i], so table[kSbox[x]] == x for every byte x; this
    // holds only because kSbox contains every byte value exactly once.
    InverseSbox() { for (int i = 0; i < 256; ++i) table[kSbox[i]] = static_cast<uint8_t>(i); }
};

const InverseSbox kInverseSbox;

// Doubles x in the field of 256 elements: it shifts left and, when the top bit falls off, folds it
// back in with 0x1b, e.g. 0x80 gives 0x1b and 0x57 gives 0xae.
uint8_t xtime(uint8_t x) { return static_cast<uint8_t>((x << 1) ^ ((x >> 7) * 0x1b)); }

// Field product by shift-and-add: for each set bit of y, x doubled that many times is xored into
// the result, e.g. multiply(x, 3) = x ^ xtime(x).
uint8_t multiply(uint8_t x, uint8_t y)
{
    uint8_t result = 0;
    while (y)
    {
        if (y & 1)
            result ^= x;
        x = xtime(x);
        y >>= 1;
    }
    return result;
}

void addRoundKey(uint8_t* state, const uint8_t* roundKey)
{
    for (int i = 0; i < kBlock; ++i)
        state[i] ^= roundKey[i];
}

// The state is column-major, with byte (row, col) at s[col * 4 + row]. Row r is rotated left by r
// places, or right when inverse, and row 0 stays as it is; e.g. going forward, row 1 of column 0
// takes the byte from column 1.
void shiftRows(uint8_t* s, bool inverse)
{
    uint8_t copy[kBlock];
    std::memcpy(copy, s, kBlock);
    for (int row = 1; row < 4; ++row)
    {
        for (int col = 0; col < 4; ++col)
        {
            const int from = inverse ? (col - row + 4) % 4 : (col + row) % 4;
            s[col * 4 + row] = copy[from * 4 + row];
        }
    }
}

// Each column is replaced by a matrix product with rotating coefficients, 2, 3, 1, 1 forward and
// 14, 11, 13, 9 inverse, so row 0 becomes 2·a0 ^ 3·a1 ^ a2 ^ a3.
void mixColumns(uint8_t* s, bool inverse)
{
    const uint8_t m[4] = {
        uint8_t(inverse ? 14 : 2), uint8_t(inverse ? 11 : 3), uint8_t(inverse ? 13 : 1),
        uint8_t(inverse ? 9 : 1)};
    for (int col = 0; col < 4; ++col)
    {
        uint8_t* c = s + col * 4;
        // The column is copied first because every output row reads all four input bytes.
        const uint8_t a[4] = {c[0], c[1], c[2], c[3]};
        for (int row = 0; row < 4; ++row)
        {
            c[row] = multiply(a[row], m[0]) ^ multiply(a[(row + 1) % 4], m[1])
                ^ multiply(a[(row + 2) % 4], m[2]) ^ multiply(a[(row + 3) % 4], m[3]);
        }
    }
}

void xorBlock(uint8_t* target, const uint8_t* with)
{
    for (int i = 0; i < kBlock; ++i)
        target[i] ^= with[i];
}

} // namespace

// 4, 6 or 8 key words give key lengths of 16, 24 or 32 bytes and 10, 12 or 14 rounds; m_keyLength
// and m_rounds read m_keyWords, which works only because the members are declared in that order.
QAESEncryption::QAESEncryption(Aes level, Mode mode, Padding padding):
    m_level(level),
    m_mode(mode),
    m_padding(padding),
    m_keyWords(level == AES_128 ? 4 : level == AES_192 ? 6 : 8),
    m_keyLength(m_keyWords * 4),
    m_rounds(m_keyWords + 6)
{
}

QByteArray QAESEncryption::expandKey(const QByteArray& key)
{
    // One four-word round key per round plus the initial one, e.g. 4 × 11 = 44 words (176 bytes)
    // for a 128-bit key.
    const int totalWords = m_blockWords * (m_rounds + 1);
    QByteArray schedule(totalWords * 4, '\0');
    auto* w = reinterpret_cast<uint8_t*>(schedule.data());
    // Copies at most the key length, so a longer key is cut and a shorter one leaves the rest of
    // the first words zero; encrypt and decrypt pass only keys of exactly m_keyLength.
    std::memcpy(w, key.constData(), static_cast<size_t>(qMin(key.size(), m_keyLength)));
    for (int i = m_keyWords; i < totalWords; ++i)
    {
        uint8_t temp[4];
        std::memcpy(temp, w + (i - 1) * 4, 4);
        // At each key-length boundary the previous word is rotated by one byte and substituted,
        // and its first byte is xored with the round constant.
        if (i % m_keyWords == 0)
        {
            const uint8_t first = temp[0];
            temp[0] = kSbox[temp[1]] ^ kRcon[i / m_keyWords];
            temp[1] = kSbox[temp[2]];
            temp[2] = kSbox[temp[3]];
            temp[3] = kSbox[first];
        }
        else if (m_keyWords > 6 && i % m_keyWords == 4)
        {
            // Eight-word keys also substitute the word halfway through each group of eight.
            for (uint8_t& b: temp)
                b = kSbox[b];
        }
        // Each new word is the word one key length back xored with temp.
        for (int j = 0; j < 4; ++j)
            w[i * 4 + j] = w[(i - m_keyWords) * 4 + j] ^ temp[j];
    }
    return schedule;
}

void QAESEncryption::encryptBlock(const QByteArray& schedule, uint8_t* state) const
{
    const auto* keys = reinterpret_cast<const uint8_t*>(schedule.constData());
    addRoundKey(state, keys);
    for (int round = 1; round <= m_rounds; ++round)
    {
        for (int i = 0; i < kBlock; ++i)
            state[i] = kSbox[state[i]];
        shiftRows(state, false);
        // The last round skips the column mixing.
        if (round != m_rounds)
            mixColumns(state, false);
        addRoundKey(state, keys + round * kBlock);
    }
}

void QAESEncryption::decryptBlock(const QByteArray& schedule, uint8_t* state) const
{
    const auto* keys = reinterpret_cast<const uint8_t*>(schedule.constData());
    // Runs the rounds backwards, starting from the last round key with the inverse steps in
    // reverse order; no unmixing follows round key 0.
    addRoundKey(state, keys + m_rounds * kBlock);
    for (int round = m_rounds - 1; round >= 0; --round)
    {
        shiftRows(state, true);
        for (int i = 0; i < kBlock; ++i)
            state[i] = kInverseSbox.table[state[i]];
        addRoundKey(state, keys + round * kBlock);
        if (round != 0)
            mixColumns(state, true);
    }
}

bool QAESEncryption::acceptsKeyAndIv(const QByteArray& key, const QByteArray& iv) const
{
    // ECB ignores the IV; every other mode needs exactly 16 bytes.
    if (m_mode != ECB && iv.size() != kBlock)
        return false;
    return key.size() == m_keyLength;
}

QByteArray QAESEncryption::pad(const QByteArray& data) const
{
    // Bytes needed to reach a block multiple, 0 when already aligned; e.g. 20 bytes gives 12.
    const int p = (kBlock - data.size() % kBlock) % kBlock;
    switch (m_padding)
    {
        case ZERO: return data + QByteArray(p, '\0');
        case PKCS7:
        {
            // PKCS7 always adds at least one byte: 20 bytes get twelve 0x0c bytes, and 32 bytes
            // get a full block of 0x10.
            const int n = p == 0 ? kBlock : p;
            return data + QByteArray(n, static_cast<char>(n));
        }
        default:
            // ISO adds 0x80 and then p - 1 zeros, e.g. 20 bytes get 0x80 and 11 zeros.
            return p == 0 ? data : data + char(0x80) + QByteArray(p - 1, '\0');
    }
}

QByteArray QAESEncryption::encrypt(const QByteArray& data, const QByteArray& key,
    const QByteArray& iv)
{
    if (!acceptsKeyAndIv(key, iv))
        return {};
    // With ZERO or ISO padding, empty data stays empty, so the result looks the same as a rejected
    // key.
    QByteArray out = pad(data);
    const QByteArray schedule = expandKey(key);
    auto* bytes = reinterpret_cast<uint8_t*>(out.data());
    // Left at zero for ECB, where it is never read; otherwise it starts as the IV.
    uint8_t chain[kBlock] = {};
    if (m_mode != ECB)
        std::memcpy(chain, iv.constData(), kBlock);
    for (int offset = 0; offset < out.size(); offset += kBlock)
    {
        uint8_t* block = bytes + offset;
        switch (m_mode)
        {
            case ECB: encryptBlock(schedule, block); break;
            // CBC xors the plaintext with the previous ciphertext (the IV for the first block)
            // before encrypting, and the new ciphertext becomes the chain.
            case CBC:
                xorBlock(block, chain);
                encryptBlock(schedule, block);
                std::memcpy(chain, block, kBlock);
                break;
            // CFB uses the encrypted chain as the keystream and feeds back the ciphertext it
            // produces.
            case CFB:
                encryptBlock(schedule, chain);
                xorBlock(block, chain);
                std::memcpy(chain, block, kBlock);
                break;
            // OFB encrypts the chain again for each block without regard to the data, so the chain
            // is a pure keystream.
            default: //< OFB
                encryptBlock(schedule, chain);
                xorBlock(block, chain);
        }
    }
    return out;
}

QByteArray QAESEncryption::decrypt(const QByteArray& data, const QByteArray& key,
    const QByteArray& iv)
{
    // Every mode needs whole blocks here, CFB and OFB included, because encrypt always pads to a
    // block multiple.
    if (!acceptsKeyAndIv(key, iv) || data.size() % kBlock != 0)
        return {};
    QByteArray out = data;
    const QByteArray schedule = expandKey(key);
    auto* bytes = reinterpret_cast<uint8_t*>(out.data());
    uint8_t chain[kBlock] = {};
    if (m_mode != ECB)
        std::memcpy(chain, iv.constData(), kBlock);
    for (int offset = 0; offset < out.size(); offset += kBlock)
    {
        uint8_t* block = bytes + offset;
        uint8_t cipher[kBlock];
        // The ciphertext is saved before the block is overwritten, because CBC and CFB chain on
        // it.
        std::memcpy(cipher, block, kBlock);
        switch (m_mode)
        {
            case ECB: decryptBlock(schedule, block); break;
            case CBC:
                decryptBlock(schedule, block);
                xorBlock(block, chain);
                std::memcpy(chain, cipher, kBlock);
                break;
            case CFB:
                // CFB and OFB decrypt with the forward cipher: they rebuild the keystream that
                // encrypt used and xor it off.
                encryptBlock(schedule, chain);
                xorBlock(block, chain);
                std::memcpy(chain, cipher, kBlock);
                break;
            default: //< OFB
                encryptBlock(schedule, chain);
                xorBlock(block, chain);
        }
    }
    return out;
}

QByteArray QAESEncryption::encryptData(Aes level, Mode mode, const QByteArray& data,
    const QByteArray& key, const QByteArray& iv, Padding padding)
{
    // A temporary instance per call, so the key is expanded again every time.
    return QAESEncryption(level, mode, padding).encrypt(data, key, iv);
}

QByteArray QAESEncryption::decryptData(Aes level, Mode mode, const QByteArray& data,
    const QByteArray& key, const QByteArray& iv, Padding padding)
{
    return QAESEncryption(level, mode, padding).decrypt(data, key, iv);
}
