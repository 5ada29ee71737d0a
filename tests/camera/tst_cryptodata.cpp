// Block decryption against the openssl tool: the same bytes for whole and short last blocks,
// appended to what the output already holds, nothing cut.
#include "camera/cryptodata.h"

#include "opensslcli.h"

#include <QtTest>

class tst_CryptoData : public QObject
{
    Q_OBJECT

private slots:
    void decrypt_data();
    void decrypt();
    void emptyInputAppendsNothing();
};

// Rows with 16 and 48 bytes are whole blocks, 20 leaves a 4-byte last piece and 5 is under one
// block; when setKey is false the passphrase column goes unused.
void tst_CryptoData::decrypt_data()
{
    QTest::addColumn<bool>("setKey");
    QTest::addColumn<QString>("passphrase");
    QTest::addColumn<int>("length");

    QTest::newRow("one block") << true << "Pelto47" << 16;
    QTest::newRow("short last piece") << true << "Pelto47" << 20;
    QTest::newRow("three blocks") << true << "Pelto47" << 48;
    QTest::newRow("less than a block") << true << "another passphrase" << 5;
    QTest::newRow("non-ASCII passphrase as UTF-8") << true << QStringLiteral("Пароль") << 32;
    QTest::newRow("key all zero until set") << false << "" << 32;
}

void tst_CryptoData::decrypt()
{
    QFETCH(bool, setKey);
    QFETCH(QString, passphrase);
    QFETCH(int, length);

    QByteArray input(length, '\0');
    // Fills a fixed byte pattern, (i * 37 + 11) & 0xff, so byte 0 is 11 and byte 1 is 48, and runs
    // are repeatable.
    for (int i = 0; i < length; ++i) {
        input[i] = static_cast<char>((i * 37 + 11) & 0xff);
    }
    const QByteArray hexKey = setKey ? opensslcli::keyHex(passphrase) : QByteArray(64, '0');
    QByteArray expected;
    QString error;
    // The reference input is zero-padded, so a 20-byte input gives 32 expected bytes: CryptoData
    // must decrypt the short last piece as a full padded block.
    QVERIFY2(opensslcli::run(false, hexKey, opensslcli::zeroPadded(input), expected, error),
             qPrintable(error));
    QCOMPARE(expected.size() % 16, 0);

    CryptoData crypto;
    if (setKey) {
        crypto.setKey(passphrase);
    }
    // Prefilled so the check proves decryptDataStream appends after existing bytes instead of
    // replacing them.
    QByteArray out("kept");
    crypto.decryptDataStream(input, out);
    QCOMPARE(out, QByteArray("kept") + expected);
}

void tst_CryptoData::emptyInputAppendsNothing()
{
    CryptoData crypto;
    crypto.setKey(QStringLiteral("Pelto47"));
    QByteArray out("kept");
    crypto.decryptDataStream(QByteArray(), out);
    QCOMPARE(out, QByteArray("kept"));
}

QTEST_GUILESS_MAIN(tst_CryptoData)
#include "tst_cryptodata.moc"
