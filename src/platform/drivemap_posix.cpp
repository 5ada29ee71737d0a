#include "platform/drivemap.h"

#include <QMutex>
#include <QMutexLocker>
#include <QStringList>

namespace platform {

namespace {

QMutex& mapMutex()
{
    static QMutex mutex;
    return mutex;
}

DriveMap& theMap()
{
    static DriveMap map;
    return map;
}

MountMap& theMounts()
{
    static MountMap mounts;
    return mounts;
}

bool isSeparator(QChar c)
{
    return c == QLatin1Char('\\') || c == QLatin1Char('/');
}

// U+0000-U+001F and U+007F: never part of a Windows file name, and a zero would end the text
// at the system call, which would then act on a path other than the one checked.
bool hasControlCharacter(const QString& text)
{
    for (const QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) {
            return true;
        }
    }
    return false;
}

bool isAsciiLetter(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z');
}

// Joins `rest` (separators already '/') below `base`, dropping "." segments and letting ".."
// remove the previous segment but never climb above `base`. Empty segments (doubled or
// trailing separators) are kept as they are.
QString joinBelow(const QString& base, const QString& rest)
{
    QStringList kept;
    const QStringList parts = rest.split(QLatin1Char('/'), Qt::KeepEmptyParts);
    for (const QString& part : parts) {
        if (part == QLatin1String(".")) {
            continue;
        }
        if (part == QLatin1String("..")) {
            while (!kept.isEmpty()) {
                const QString dropped = kept.takeLast();
                if (!dropped.isEmpty()) {
                    break;
                }
            }
            continue;
        }
        kept.append(part);
    }
    QString result = base;
    if (!result.endsWith(QLatin1Char('/'))) {
        result += QLatin1Char('/');
    }
    return result + kept.join(QLatin1Char('/'));
}

QString withoutTrailingSlashes(QString dir)
{
    while (dir.size() > 1 && dir.endsWith(QLatin1Char('/'))) {
        dir.chop(1);
    }
    return dir;
}

// Absolute directories by upper-case ASCII letter; other entries dropped.
QMap<QChar, QString> cleanedLetters(const QMap<QChar, QString>& map)
{
    QMap<QChar, QString> cleaned;
    for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
        if (!isAsciiLetter(it.key()) || !it.value().startsWith(QLatin1Char('/'))) {
            continue;
        }
        cleaned.insert(it.key().toUpper(), withoutTrailingSlashes(it.value()));
    }
    return cleaned;
}

}  // namespace

int setDriveMap(const DriveMap& map)
{
    const DriveMap cleaned = cleanedLetters(map);
    QMutexLocker lock(&mapMutex());
    theMap() = cleaned;
    return cleaned.size();
}

DriveMap driveMap()
{
    QMutexLocker lock(&mapMutex());
    return theMap();
}

int setDeclaredMounts(const MountMap& mounts)
{
    const MountMap cleaned = cleanedLetters(mounts);
    QMutexLocker lock(&mapMutex());
    theMounts() = cleaned;
    return cleaned.size();
}

MountMap declaredMounts()
{
    QMutexLocker lock(&mapMutex());
    return theMounts();
}

QString toLocalPath(const QString& windowsPath)
{
    if (windowsPath.isEmpty() || hasControlCharacter(windowsPath)) {
        return QString();
    }
    const bool rooted = isSeparator(windowsPath.at(0));
    if (rooted && windowsPath.size() > 1 && isSeparator(windowsPath.at(1))) {
        return QString();  // UNC share: no local form
    }
    QString slashed = windowsPath;
    slashed.replace(QLatin1Char('\\'), QLatin1Char('/'));

    if (rooted) {
        return joinBelow(QStringLiteral("/"), slashed.mid(1));
    }
    if (windowsPath.size() >= 2 && windowsPath.at(1) == QLatin1Char(':')) {
        if (!isAsciiLetter(windowsPath.at(0))) {
            return QString();
        }
        if (windowsPath.size() > 2 && !isSeparator(windowsPath.at(2))) {
            return QString();  // "X:rest" is relative to a per-drive current directory
        }
        QString dir;
        {
            QMutexLocker lock(&mapMutex());
            dir = theMap().value(windowsPath.at(0).toUpper());
        }
        if (dir.isEmpty()) {
            return QString();
        }
        if (windowsPath.size() == 2) {
            return dir;
        }
        return joinBelow(dir, slashed.mid(3));
    }
    return slashed;
}

}  // namespace platform
