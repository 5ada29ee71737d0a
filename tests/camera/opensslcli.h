// The openssl command-line tool as an encryptor independent of the code under test:
// AES-256 block by block (ECB, no padding, no salt), keyed with the SHA-256 of a passphrase.
#pragma once

#include <QByteArray>
#include <QCryptographicHash>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace opensslcli {

inline QByteArray keyHex(const QString& passphrase)
{
    return QCryptographicHash::hash(passphrase.toUtf8(), QCryptographicHash::Sha256).toHex();
}

// Zero bytes appended up to a whole number of 16-byte blocks.
inline QByteArray zeroPadded(QByteArray bytes)
{
    if (bytes.size() % 16 != 0) {
        bytes.append(16 - bytes.size() % 16, '\0');
    }
    return bytes;
}

// Runs `openssl enc` in the given direction on `input` (a whole number of blocks) with the
// hex key. Returns false, with the tool's error text in `error`, when the tool fails.
inline bool run(bool encrypt, const QByteArray& hexKey, const QByteArray& input, QByteArray& output,
                QString& error)
{
    QProcess process;
    QStringList arguments{QStringLiteral("enc"),    QStringLiteral("-aes-256-ecb"),
                          QStringLiteral("-nopad"), QStringLiteral("-nosalt"),
                          QStringLiteral("-K"),     QString::fromLatin1(hexKey)};
    if (!encrypt) {
        arguments << QStringLiteral("-d");
    }
    process.start(QStringLiteral("openssl"), arguments);
    if (!process.waitForStarted(10000)) {
        error = process.errorString();
        return false;
    }
    process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        error = QString::fromLocal8Bit(process.readAllStandardError());
        return false;
    }
    output = process.readAllStandardOutput();
    return true;
}

// The stored form of encrypted settings: Base64 of the zero-padded UTF-8 text, encrypted.
inline bool encryptSettings(const QString& xml, const QString& passphrase, QString& stored,
                            QString& error)
{
    QByteArray cipher;
    if (!run(true, keyHex(passphrase), zeroPadded(xml.toUtf8()), cipher, error)) {
        return false;
    }
    stored = QString::fromLatin1(cipher.toBase64());
    return true;
}

}  // namespace opensslcli
