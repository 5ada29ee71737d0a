// IDataClient: the four operations every database client of the service offers, and the
// row types query results come back in. An interface only: no state, never destroyed through it.
#pragma once

#include <QMap>
#include <QString>
#include <QVariant>
#include <QVector>

// One result row: column name -> value as the driver delivers it. A sorted map, so the query's
// column order is not kept, and of two result columns with one name the later one's value stays.
using DataRow = QMap<QString, QVariant>;
// A query's result, rows in the order the query returned them.
using DataRows = QVector<DataRow>;

struct IDataClient
{
    // 0, or the driver's (non-zero) error number when the database could not be opened.
    virtual int connectToDb(const QString& path) = 0;
    // Always 0.
    virtual int close() = 0;
    // 0 when the statement ran, -1 when it did not (database not open, statement failed).
    virtual int execute(const QString& statement) = 0;
    // Appends the query's rows to `rows`. 0 when the query ran or failed (a failure is logged
    // and appends nothing); -1 when the database is not open.
    virtual int select(const QString& query, DataRows& rows) = 0;

protected:
    ~IDataClient() = default;
};
