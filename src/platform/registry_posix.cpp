#include "platform/registry.h"

#include <QFile>
#include <QStringList>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

const char kDefaultRegistryFile[] = "/etc/tidewell/registry.ini";

// Reads the lines of `section` from `file` into `values` (lower-cased name -> verbatim text,
// surrounding blanks trimmed; a later line of the same name wins). Returns whether the file
// could be read; `found` tells whether the section was there. Sections of the same name are
// merged. Lines starting with ';' or '#' are comments.
bool readSection(const QString& file, const QString& section, bool* found,
                 QMap<QString, QString>* values)
{
    *found = false;
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QString text = QString::fromUtf8(in.readAll());
    bool inSection = false;
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (const QString& rawLine : lines) {
        const QString line = rawLine.trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char(';')) ||
            line.startsWith(QLatin1Char('#'))) {
            continue;
        }
        if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))) {
            const QString name = line.mid(1, line.size() - 2).trimmed();
            inSection = name.compare(section, Qt::CaseInsensitive) == 0;
            *found = *found || inSection;
            continue;
        }
        if (!inSection) {
            continue;
        }
        const int eq = line.indexOf(QLatin1Char('='));
        if (eq <= 0) {
            continue;
        }
        values->insert(line.left(eq).trimmed().toLower(), line.mid(eq + 1).trimmed());
    }
    return true;
}

// The one-letter lines of a section, by upper-case letter; false when the file cannot be read
// or has no such section.
bool readLetterSection(const QString& registryFile, const QString& section,
                       QMap<QChar, QString>* map)
{
    map->clear();
    bool found = false;
    QMap<QString, QString> values;
    if (!readSection(registryFile, section, &found, &values) || !found) {
        return false;
    }
    for (auto it = values.constBegin(); it != values.constEnd(); ++it) {
        if (it.key().size() == 1) {
            map->insert(it.key().at(0).toUpper(), it.value());
        }
    }
    return true;
}

}  // namespace

QString registryFilePath()
{
    const char* env = std::getenv("TIDEWELL_REGISTRY");
    if (env != nullptr && *env != '\0') {
        return QString::fromLocal8Bit(env);
    }
    return QString::fromLatin1(kDefaultRegistryFile);
}

QString registryFileProblem(const QString& registryFile)
{
    const int fd = ::open(QFile::encodeName(registryFile).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return QString::fromLocal8Bit(std::strerror(errno));
    }
    // A folder opens but does not read.
    struct stat st = {};
    const int error = ::fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
    ::close(fd);
    return error == 0 ? QString() : QString::fromLocal8Bit(std::strerror(error));
}

RegistryKey::RegistryKey(const QString& keyPath) : RegistryKey(keyPath, registryFilePath()) {}

RegistryKey::RegistryKey(const QString& keyPath, const QString& registryFile)
{
    bool found = false;
    m_open = readSection(registryFile, keyPath, &found, &m_values) && found;
    if (!m_open) {
        m_values.clear();
    }
}

QString RegistryKey::value(const QString& name) const
{
    return m_values.value(name.toLower());
}

bool RegistryKey::contains(const QString& name) const
{
    return m_values.contains(name.toLower());
}

bool readDriveMap(DriveMap* map, const QString& registryFile)
{
    return readLetterSection(registryFile, QStringLiteral("Drives"), map);
}

MountMap readDeclaredMounts(const QString& registryFile)
{
    MountMap mounts;
    readLetterSection(registryFile, QStringLiteral("Mounts"), &mounts);
    return mounts;
}

bool loadDriveMapFromRegistry(const QString& registryFile)
{
    DriveMap map;
    const bool ok = readDriveMap(&map, registryFile);
    setDeclaredMounts(readDeclaredMounts(registryFile));
    return setDriveMap(map) > 0 && ok;
}

}  // namespace platform
