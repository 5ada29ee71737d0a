#include "cleaner/sqlsupport.h"

#include <QSqlError>
#include <QSqlQuery>

QString placeholders(int count)
{
    QString text;
    text.reserve(count * 2);
    for (int i = 0; i < count; ++i) {
        text += i == 0 ? QStringLiteral("?") : QStringLiteral(",?");
    }
    return text;
}

bool failed(const QSqlQuery& query)
{
    const QSqlError error = query.lastError();
    return error.type() != QSqlError::NoError || !error.nativeErrorCode().isEmpty();
}
