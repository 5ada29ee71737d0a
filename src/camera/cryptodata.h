// CryptoData: the key for the cameras' encrypted settings and their decryption
// (AES-256, each 16-byte block by itself). One object per loader; one thread.
#pragma once

#include <QByteArray>
#include <QString>

#include <array>

class CryptoData
{
public:
    // The key starts all zero.
    CryptoData();
    // Wipes the key.
    ~CryptoData();

    CryptoData(const CryptoData&) = delete;
    CryptoData& operator=(const CryptoData&) = delete;

    // The key becomes the SHA-256 digest of the passphrase's UTF-8 bytes. A failing step is
    // logged and leaves a wrong key behind; nothing stops.
    void setKey(const QString& passphrase);

    // Appends the decryption of `in` to `out`, 16 bytes per block, a short last piece padded
    // with zero bytes first; nothing is cut from the end. An empty input appends nothing.
    // On failure logs "CryptoData decryptDataStream failed" and leaves `out` untouched.
    void decryptDataStream(const QByteArray& in, QByteArray& out);

private:
    std::array<unsigned char, 32> m_key{};
};
