// Settings decryption. The first byte gives the passphrase's length, the passphrase follows,
// the rest is the ciphertext. The plain text appended is the ciphertext's length rounded up
// to whole blocks, what came before in the output stays, and encrypting it again (OpenSSL's
// EVP directly, not our code) gives back the ciphertext padded with zero bytes. Reading past
// the input would be an AddressSanitizer finding.
#include "camera/cryptodata.h"
#include "fuzzsupport.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <memory>

namespace {

struct CipherFree
{
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

QByteArray encrypt(const QByteArray& passphraseUtf8, const QByteArray& plain)
{
    unsigned char key[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(passphraseUtf8.constData()),
           size_t(passphraseUtf8.size()), key);
    std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
    QByteArray out(plain.size() + 16, '\0');
    int written = 0;
    int last = 0;
    FUZZ_CHECK(
        ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr, key, nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
            EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &written,
                              reinterpret_cast<const unsigned char*>(plain.constData()),
                              plain.size()) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + written,
                                &last) == 1,
        "encryption failed");
    out.truncate(written + last);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    const int keyLength = qMin<int>(data[0], int(size) - 1);
    // Exactly the input's bytes, in a buffer of their own size.
    const QByteArray passphraseBytes(reinterpret_cast<const char*>(data) + 1, keyLength);
    const QByteArray cipher(reinterpret_cast<const char*>(data) + 1 + keyLength,
                            int(size) - 1 - keyLength);
    const QString passphrase = QString::fromUtf8(passphraseBytes);

    CryptoData crypto;
    crypto.setKey(passphrase);
    const QByteArray before("kept");
    QByteArray out = before;
    crypto.decryptDataStream(cipher, out);

    const int blocks = (cipher.size() + 15) / 16;
    FUZZ_CHECK(out.size() == before.size() + blocks * 16, "%d bytes in, %d out", cipher.size(),
               out.size() - before.size());
    FUZZ_CHECK(out.startsWith(before), "the output's start changed");
    QByteArray padded = cipher;
    padded.append(blocks * 16 - cipher.size(), '\0');
    FUZZ_CHECK(encrypt(passphrase.toUtf8(), out.mid(before.size())) == padded,
               "%d bytes: decryption does not encrypt back", cipher.size());
    return 0;
}
