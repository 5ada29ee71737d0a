/*
 * Derives a 32-byte key from a passphrase with SHA-256 and decrypts data with AES-256 in ECB mode,
 * padding off, through OpenSSL's EVP interface. setKey must run before decryptDataStream for the
 * decryption to use the passphrase. Each method wipes its temporary copies with OPENSSL_cleanse,
 * and the destructor wipes the key.
 */
#include "camera/cryptodata.h"

#include "zv_util/log.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>

namespace {

// The AES block size in bytes; it sets both the zero padding of the input and the spare output
// room.
constexpr int kBlockSize = 16;

// Deleters for std::unique_ptr, so each OpenSSL context is freed on every return path, early ones
// included.
struct MdContextFree
{
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

struct CipherContextFree
{
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

}  // namespace

CryptoData::CryptoData() = default;

CryptoData::~CryptoData()
{
    OPENSSL_cleanse(m_key.data(), m_key.size());
}

void CryptoData::setKey(const QString& passphrase)
{
    QByteArray bytes = passphrase.toUtf8();

    std::unique_ptr<EVP_MD_CTX, MdContextFree> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        zv_util::logError("CryptoData SHA256_Init failed");
    }
    if (!context || EVP_DigestUpdate(context.get(), bytes.constData(),
                                     static_cast<size_t>(bytes.size())) != 1) {
        zv_util::logError("CryptoData SHA256_Update failed");
    }
    unsigned int length = 0;
    // The length must equal the 32-byte key, or part of m_key would keep its earlier bytes.
    if (!context || EVP_DigestFinal_ex(context.get(), m_key.data(), &length) != 1 ||
        length != m_key.size()) {
        zv_util::logError("CryptoData SHA256_Final failed");
    }
    OPENSSL_cleanse(bytes.data(), static_cast<size_t>(bytes.size()));
}

void CryptoData::decryptDataStream(const QByteArray& in, QByteArray& out)
{
    std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> context(EVP_CIPHER_CTX_new());
    // With padding off, EVP_DecryptFinal_ex fails on input that is not whole blocks; that is why
    // the input is zero-padded below.
    if (!context ||
        EVP_DecryptInit_ex(context.get(), EVP_aes_256_ecb(), nullptr, m_key.data(), nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1) {
        zv_util::logError("CryptoData decryptDataStream failed");
        return;
    }
    if (in.isEmpty()) {
        return;
    }

    // Whole blocks only: a short last piece is completed with zero bytes.
    QByteArray padded = in;
    // For example, 20 bytes leave a remainder of 4, so 12 zero bytes are appended to make 32, two
    // blocks.
    const int remainder = padded.size() % kBlockSize;
    if (remainder != 0) {
        padded.append(kBlockSize - remainder, '\0');
    }

    // EVP_DecryptUpdate may write up to the input length plus one block, hence the extra
    // kBlockSize.
    QByteArray plain(padded.size() + kBlockSize, '\0');
    auto* plainBytes = reinterpret_cast<unsigned char*>(plain.data());
    int written = 0;
    int finalWritten = 0;
    if (EVP_DecryptUpdate(context.get(), plainBytes, &written,
                          reinterpret_cast<const unsigned char*>(padded.constData()),
                          padded.size()) != 1 ||
        EVP_DecryptFinal_ex(context.get(), plainBytes + written, &finalWritten) != 1) {
        OPENSSL_cleanse(plain.data(), static_cast<size_t>(plain.size()));
        zv_util::logError("CryptoData decryptDataStream failed");
        return;
    }
    // With padding off, written plus finalWritten equals the padded size, so the 20-byte example
    // yields 32 bytes.
    plain.truncate(written + finalWritten);
    out.append(plain);
    OPENSSL_cleanse(plain.data(), static_cast<size_t>(plain.size()));
}
