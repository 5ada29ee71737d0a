// TransactionPacing's gap against SQLite's busy handler as a writer meets it: a writer that
// began to wait at any moment of a transaction tries again (its sleeps 1, 2, 5, 10, 15, 20, 25,
// 25, 25, 50, 50 ms, then 100 ms each, counted from its first try) before the gap after the
// transaction has passed, so the next transaction cannot catch it a second time. And the rows
// of a transaction give way to the rest of its hold (the COMMIT's flushes) as the last
// transactions took it, so that a whole hold stays within the writer's try at 33 ms.
#include "cleaner/transactionpacing.h"

#include <QtTest>

#include <cmath>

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
    void rowsGiveWayToASlowCommit_data();
    void rowsGiveWayToASlowCommit();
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

void tst_TransactionPacing::rowsGiveWayToASlowCommit_data()
{
    // The time each committed transaction spent on other than its rows, in order; each deleted
    // 100 rows in 5 ms.
    QTest::addColumn<QVector<qint64>>("rests");
    QTest::addColumn<double>("budgetMs");
    QTest::addColumn<int>("batchSize");
    QTest::newRow("none yet") << QVector<qint64>{} << 8.0 << 32;
    QTest::newRow("a quick disk") << QVector<qint64>{2, 3, 2} << 8.0 << 128;
    QTest::newRow("one slow commit") << QVector<qint64>{2, 20} << 4.0 << 64;
    QTest::newRow("slower than the aim") << QVector<qint64>{30} << 2.0 << 32;
    QTest::newRow("slow, one quick after") << QVector<qint64>{40, 2} << 2.0 << 32;
    // 40 ms fading: 32, 25.6, 20.48 after one, two, three quick ones.
    QTest::newRow("slow, three quick after") << QVector<qint64>{40, 2, 2, 2} << 3.52 << 56;
    QTest::newRow("slow, quick again") << QVector<qint64>{40, 2, 2, 2, 2, 2, 2} << 8.0 << 128;
}

void tst_TransactionPacing::rowsGiveWayToASlowCommit()
{
    QFETCH(QVector<qint64>, rests);
    QFETCH(double, budgetMs);
    QFETCH(int, batchSize);
    TransactionPacing pacing;
    for (const qint64 rest : rests) {
        pacing.transactionEnded(5 + rest);
        pacing.rowsTimed(100, 5.0);
    }
    QVERIFY2(qAbs(pacing.rowsBudgetMs() - budgetMs) < 0.01,
             qPrintable(QString::number(pacing.rowsBudgetMs())));
    // At 0.05 ms a row, 80 % of the budget, at most twice the last size.
    QCOMPARE(pacing.batchSize(0), batchSize);
    // A transaction ends once its rows have spent the budget, never before its first row and
    // never with a fixed size.
    const qint64 budget = qint64(std::ceil(budgetMs));
    QVERIFY(!pacing.rowsBudgetSpent(0, 1, budget - 1));
    QVERIFY(pacing.rowsBudgetSpent(0, 1, budget));
    QVERIFY(!pacing.rowsBudgetSpent(0, 0, 1000));
    QVERIFY(!pacing.rowsBudgetSpent(50, 1, 1000));
}

QTEST_GUILESS_MAIN(tst_TransactionPacing)
#include "tst_transactionpacing.moc"
