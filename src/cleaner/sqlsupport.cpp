/*
 * Reports a statement as failed on any error type or native code.
 */
#include "cleaner/sqlsupport.h"

#include <QSqlError>
#include <QSqlQuery>

bool failed(const QSqlQuery& query)
{
    const QSqlError error = query.lastError();
    return error.type() != QSqlError::NoError || !error.nativeErrorCode().isEmpty();
}
