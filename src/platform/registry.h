// The registry stand-in: a text file in ini layout whose sections are registry key paths
// written as on Windows ("HKEY_LOCAL_MACHINE\SOFTWARE\...") and whose lines are that key's
// values, taken verbatim (no escapes, no quotes: "C:\Recorder" needs no doubling). The extra
// section [Drives] holds the drive map, one "LETTER=local directory" line per drive, and the
// extra section [Mounts] the drives declared to be file systems of their own, one
// "LETTER=local mount point" line per drive.
// The file is named by the environment variable TIDEWELL_REGISTRY, by default
// /etc/tidewell/registry.ini. Values are read once, when a key is opened; no locks needed.
#pragma once

#include "platform/drivemap.h"

#include <QMap>
#include <QString>

namespace platform {

// The file the stand-in reads: $TIDEWELL_REGISTRY when set and not empty, else the default.
QString registryFilePath();

// Why `registryFile` cannot be read (the system's reason, e.g. "No such file or directory"), or
// a null QString when it can. A file that reads but holds no keys is readable.
QString registryFileProblem(const QString& registryFile = registryFilePath());

// One opened key. Key paths and value names are matched without regard to case, as the
// Windows registry matches them.
class RegistryKey
{
public:
    // Opens `keyPath` in the file named by registryFilePath().
    explicit RegistryKey(const QString& keyPath);
    // Opens `keyPath` in the given file.
    RegistryKey(const QString& keyPath, const QString& registryFile);

    // True when the file was readable and has a section for the key: the "no error" status.
    bool isOpen() const { return m_open; }

    // The value's text; empty when the key is not open or has no such value.
    QString value(const QString& name) const;
    bool contains(const QString& name) const;

private:
    bool m_open = false;
    QMap<QString, QString> m_values;  // lower-cased name -> text
};

// Reads the [Drives] section of the registry file. Returns false (and an empty map) when the
// file cannot be read or has no [Drives] section. Lines whose name is not one letter are ignored.
bool readDriveMap(DriveMap* map, const QString& registryFile = registryFilePath());

// Reads the [Mounts] section of the registry file; an empty map when the file cannot be read or
// has no such section. Lines whose name is not one letter are ignored.
MountMap readDeclaredMounts(const QString& registryFile = registryFilePath());

// readDriveMap + setDriveMap, and readDeclaredMounts + setDeclaredMounts. Returns false when
// the file had no usable [Drives] section; the map is replaced all the same (then empty: no
// drive has a local form).
bool loadDriveMapFromRegistry(const QString& registryFile = registryFilePath());

}  // namespace platform
