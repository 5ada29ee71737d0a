// The registry stand-in reader. The input is the registry file. The key of the recorder reads
// its values without regard to the name's case and as trimmed text; the drive map holds only
// one-letter names, and once set holds only upper-case ASCII letters mapped to absolute
// folders without a trailing '/', whose drive texts map below them; the declared mounts keep
// to the same rules.
#include "fuzzsupport.h"
#include "platform/drivemap.h"
#include "platform/registry.h"

#include <QFile>

namespace {

// The key path under which the registry file's values are looked up; the harness also opens it
// lower-cased to check that key names match regardless of case.
const QString kKey =
    QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\TARVO\\ZarelRaduzOraz");

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Each input overwrites the same file in the process-wide scratch folder, so a run sees only
    // this input's bytes.
    const QString file = fuzz::scratchFolder() + QStringLiteral("/registry.ini");
    {
        QFile out(file);
        FUZZ_CHECK(out.open(QIODevice::WriteOnly | QIODevice::Truncate), "cannot write");
        out.write(reinterpret_cast<const char*>(data), qint64(size));
    }
    // A null problem text means the file was accepted as readable, and any bytes that could be
    // written must read.
    FUZZ_CHECK(platform::registryFileProblem(file).isNull(), "a written file reads");

    const platform::RegistryKey key(kKey, file);
    const platform::RegistryKey lower(kKey.toLower(), file);
    FUZZ_CHECK(key.isOpen() == lower.isOpen(), "key case");
    // The empty name is included so that a lookup of an empty value name is held to the same case
    // and trimming rules.
    for (const char* name : {"Installpath", "LogPath", ""}) {
        const QString n = QString::fromLatin1(name);
        const QString value = key.value(n);
        FUZZ_CHECK(value == key.value(n.toUpper()) && value == lower.value(n.toLower()),
                   "value case");
        FUZZ_CHECK(value == value.trimmed(), "%s", fuzz::show(value).constData());
        // A key that did not open must yield empty values and contain none of the names.
        FUZZ_CHECK(key.isOpen() || (value.isEmpty() && !key.contains(n)), "closed key has values");
    }

    platform::DriveMap map;
    const bool read = platform::readDriveMap(&map, file);
    // readDriveMap may return false only when it also leaves the map empty.
    FUZZ_CHECK(read || map.isEmpty(), "a map without [Drives]");
    for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
        FUZZ_CHECK(it.key() == it.key().toUpper(), "letter case");
    }
    // setDriveMap drops entries that break its rules and returns how many it kept, which must
    // match the map it then reports and never exceed what was read.
    const int kept = platform::setDriveMap(map);
    const platform::DriveMap set = platform::driveMap();
    FUZZ_CHECK(kept == set.size() && set.size() <= map.size(), "kept %d of %d", kept,
               int(map.size()));
    for (auto it = set.constBegin(); it != set.constEnd(); ++it) {
        const char16_t u = it.key().unicode();
        const QString& dir = it.value();
        FUZZ_CHECK(u >= 'A' && u <= 'Z', "letter %x", unsigned(u));
        FUZZ_CHECK(dir.startsWith(QLatin1Char('/')) &&
                       (dir == QLatin1String("/") || !dir.endsWith(QLatin1Char('/'))),
                   "%s", fuzz::show(dir).constData());
        // The check accepts only a null result or the folder with /b appended: for C mapped to
        // /mnt/c that is /mnt/c/b, and for a folder of / it is /b.
        const QString below =
            platform::toLocalPath(QString(it.key()) + QStringLiteral(":\\a\\..\\..\\b"));
        FUZZ_CHECK(below.isNull() ||
                       below == (dir == QLatin1String("/") ? QStringLiteral("/b") : dir + "/b"),
                   "%s -> %s", fuzz::show(dir).constData(), fuzz::show(below).constData());
    }
    // Clearing the map keeps one input's drives out of the next run in this process.
    platform::setDriveMap({});

    // Declared mounts get the same kept-count and letter checks, but only the folder's leading '/'
    // is checked, not a trailing one.
    const platform::MountMap mounts = platform::readDeclaredMounts(file);
    const int declared = platform::setDeclaredMounts(mounts);
    const platform::MountMap keptMounts = platform::declaredMounts();
    FUZZ_CHECK(declared == keptMounts.size() && keptMounts.size() <= mounts.size(), "declared %d of %d",
               declared, int(mounts.size()));
    for (auto it = keptMounts.constBegin(); it != keptMounts.constEnd(); ++it) {
        const char16_t u = it.key().unicode();
        FUZZ_CHECK(u >= 'A' && u <= 'Z', "mount letter %x", unsigned(u));
        FUZZ_CHECK(it.value().startsWith(QLatin1Char('/')), "%s", fuzz::show(it.value()).constData());
    }
    platform::setDeclaredMounts({});
    return 0;
}
