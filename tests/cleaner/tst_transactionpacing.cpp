// TransactionPacing's gap against SQLite's busy handler as a writer meets it: a writer that
// began to wait at any moment of a transaction tries again (its sleeps 1, 2, 5, 10, 15, 20, 25,
// 25, 25, 50, 50 ms, then 100 ms each, counted from its first try) before the gap after the
// transaction has passed, so the next transaction cannot catch it a second time.
#include "cleaner/transactionpacing.h"

#include <QtTest>

namespace {

// The writer's tries, as SQLite's default busy handler spaces them, from its first one at 0.
QVector<qint64> tries(qint64 until)
{
    const qint64 sleeps[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50};
    QVector<qint64> at{0};
    int step = 0;
    while (at.last() <= until) {
        at.append(at.last() + (step < 11 ? sleeps[step] : 100));
        ++step;
    }
    return at;
}

}  // namespace

class tst_TransactionPacing : public QObject
{
    Q_OBJECT

private slots:
    void gapCoversTheNextTry_data();
    void gapCoversTheNextTry();
};

void tst_TransactionPacing::gapCoversTheNextTry_data()
{
    QTest::addColumn<qint64>("heldMs");
    for (const qint64 held : {0, 1, 3, 7, 8, 9, 12, 17, 18, 25, 32, 33, 60, 120, 240, 1000}) {
        QTest::addRow("held %lld ms", static_cast<long long>(held)) << held;
    }
}

void tst_TransactionPacing::gapCoversTheNextTry()
{
    QFETCH(qint64, heldMs);
    const qint64 gap = TransactionPacing::gapMs(heldMs);
    // Writers that found the transaction in the way at every moment of it, the ends too.
    for (qint64 began = 0; began <= heldMs; ++began) {
        const QVector<qint64> at = tries(heldMs + 1000);
        qint64 next = -1;
        for (const qint64 t : at) {
            if (began + t > heldMs) {
                next = began + t;
                break;
            }
        }
        QVERIFY(next > heldMs);
        QVERIFY2(next <= heldMs + gap,
                 qPrintable(QStringLiteral("a writer waiting from %1 ms tries again at %2 ms, after "
                                           "the gap of %3 ms that follows %4 ms held")
                                .arg(began)
                                .arg(next)
                                .arg(gap)
                                .arg(heldMs)));
    }
    // No more than that: the gap is the writer's step and its try, not a pause of the deleter.
    QVERIFY(gap <= qMax<qint64>(5, heldMs < 228 ? 52 : 102));
}

QTEST_GUILESS_MAIN(tst_TransactionPacing)
#include "tst_transactionpacing.moc"
