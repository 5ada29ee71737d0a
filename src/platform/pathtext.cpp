#include "platform/pathtext.h"

#include <QStringList>
#include <QVector>

namespace platform {

namespace {

// Length of the part that cleaning leaves alone: "//host/" (or "//host" alone), "X:/", "X:",
// or a single leading "/". Expects forward slashes.
int rootLength(const QString& path)
{
    if (path.startsWith(QLatin1String("//"))) {
        const int nextSlash = path.indexOf(QLatin1Char('/'), 2);
        return nextSlash >= 0 ? nextSlash + 1 : path.size();
    }
    if (path.size() >= 2 && path.at(1) == QLatin1Char(':')) {
        return path.size() > 2 && path.at(2) == QLatin1Char('/') ? 3 : 2;
    }
    if (path.startsWith(QLatin1Char('/'))) {
        return 1;
    }
    return 0;
}

}  // namespace

QString winCleanPath(const QString& path)
{
    if (path.isEmpty()) {
        return path;
    }
    QString name = path;
    name.replace(QLatin1Char('\\'), QLatin1Char('/'));

    const int prefixLength = rootLength(name);
    const QString prefix = name.left(prefixLength);

    // ".." removes the part before it; one that has nothing left to remove is kept, as Qt does,
    // so that a relative text keeps its meaning and an absolute one shows the overflow.
    QVector<QStringRef> parts;
    const QVector<QStringRef> pieces =
        name.midRef(prefixLength).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (const QStringRef& piece : pieces) {
        if (piece == QLatin1String(".")) {
            continue;
        }
        if (piece == QLatin1String("..") && !parts.isEmpty() &&
            parts.constLast() != QLatin1String("..")) {
            parts.removeLast();
            continue;
        }
        parts.append(piece);
    }

    QString rest;
    for (const QStringRef& part : parts) {
        if (!rest.isEmpty()) {
            rest += QLatin1Char('/');
        }
        rest += part;
    }

    if (prefix.isEmpty()) {
        return rest.isEmpty() ? QStringLiteral(".") : rest;
    }
    QString result = prefix + rest;
    // "//host/" alone loses its slash like any other trailing one; "X:/" and "/" keep theirs.
    if (rest.isEmpty() && result.size() > 1 && result.endsWith(QLatin1Char('/')) &&
        !(result.size() == 3 && result.at(1) == QLatin1Char(':'))) {
        result.chop(1);
    }
    return result;
}

QString winToNativeSeparators(const QString& path)
{
    QString result = path;
    result.replace(QLatin1Char('/'), QLatin1Char('\\'));
    return result;
}

QChar winSeparator()
{
    return QLatin1Char('\\');
}

}  // namespace platform
