// Windows path texts, the drive map and the cameras' default folders. A local path is null or
// lies in its drive's folder (or below "/" for a rooted text), never holds a control character
// nor a ".." segment; cleaning a text settles; a default folder that counts as
// inside the video folder is a clean text strictly inside it, without a trailing separator.
#include "camera/camerasettings.h"
#include "fuzzsupport.h"
#include "platform/drivemap.h"
#include "platform/pathtext.h"
#include "platform/programdir.h"

#include <QStringList>

namespace {

const QString kDriveC = QStringLiteral("/fuzz/c");
const QString kDriveD = QStringLiteral("/fuzz/d dir");

bool hasDotDotSegment(const QString& local)
{
    return local.split(QLatin1Char('/')).contains(QStringLiteral(".."));
}

void checkLocalPath(const QString& text)
{
    const QString local = platform::toLocalPath(text);
    if (fuzz::hasControlCharacter(text)) {
        FUZZ_CHECK(local.isNull(), "%s -> %s", fuzz::show(text).constData(),
                   fuzz::show(local).constData());
    }
    if (local.isNull()) {
        return;
    }
    FUZZ_CHECK(!fuzz::hasControlCharacter(local) && !local.contains(QLatin1Char('\\')), "%s -> %s",
               fuzz::show(text).constData(), fuzz::show(local).constData());
    const bool rooted = text.startsWith(QLatin1Char('\\')) || text.startsWith(QLatin1Char('/'));
    const bool drive = !rooted && text.size() >= 2 && text.at(1) == QLatin1Char(':');
    // A relative text stays relative, ".." and all; a drive or rooted one never climbs.
    FUZZ_CHECK(!hasDotDotSegment(local) || !local.startsWith(QLatin1Char('/')), "%s -> %s",
               fuzz::show(text).constData(), fuzz::show(local).constData());
    if (drive) {
        const QChar letter = text.at(0).toUpper();
        const QString dir = letter == QLatin1Char('C') ? kDriveC : kDriveD;
        FUZZ_CHECK((letter == QLatin1Char('C') || letter == QLatin1Char('D')) &&
                       (local == dir || local.startsWith(dir + QLatin1Char('/'))),
                   "%s -> %s", fuzz::show(text).constData(), fuzz::show(local).constData());
    } else if (rooted) {
        FUZZ_CHECK(local.startsWith(QLatin1Char('/')) && !text.startsWith(QLatin1String("\\\\")) &&
                       !text.startsWith(QLatin1String("//")) &&
                       !text.startsWith(QLatin1String("\\/")) &&
                       !text.startsWith(QLatin1String("/\\")),
                   "%s -> %s", fuzz::show(text).constData(), fuzz::show(local).constData());
    } else {
        FUZZ_CHECK(!local.startsWith(QLatin1Char('/')), "%s -> %s", fuzz::show(text).constData(),
                   fuzz::show(local).constData());
    }
}

void checkCleanPath(const QString& text)
{
    const QString cleaned = platform::winCleanPath(text);
    FUZZ_CHECK(cleaned.isEmpty() == text.isEmpty(), "%s", fuzz::show(text).constData());
    // A UNC prefix with an empty host ("///.", three separators or more) loses a separator on
    // each cleaning, as the prefix rule reads it; such a text has no local form either way.
    if (cleaned.startsWith(QLatin1String("//"))) {
        return;
    }
    // Cleaning settles: a second pass may still read a first name ending in ':' as a drive
    // designator ("./d:./d:" gives "d:./d:", then "d:d:"), a third changes nothing.
    const QString twice = platform::winCleanPath(cleaned);
    FUZZ_CHECK(platform::winCleanPath(twice) == twice &&
                   (twice == cleaned || (twice.size() >= 2 && twice.at(1) == QLatin1Char(':'))),
               "%s -> %s -> %s", fuzz::show(text).constData(), fuzz::show(cleaned).constData(),
               fuzz::show(twice).constData());
    FUZZ_CHECK(
        !cleaned.contains(QLatin1Char('\\')) && !cleaned.mid(1).contains(QLatin1String("//")),
        "%s -> %s", fuzz::show(text).constData(), fuzz::show(cleaned).constData());
}

void checkDefaultFolder(const QString& name)
{
    CameraSettings camera(name, 1);
    const QString folder = camera.defaultArchiveFolder();
    const QString root = CameraSettings::videoRoot();
    FUZZ_CHECK(root == QLatin1String("C:\\Recorder\\Video"), "%s", fuzz::show(root).constData());
    // The archive settings of a camera without a folder of its own name that same folder.
    FUZZ_CHECK(camera.archiveSettings().archiveFolder == folder, "%s",
               fuzz::show(name).constData());
    // Clean: cleaning it again changes nothing, whatever the name.
    FUZZ_CHECK(platform::winToNativeSeparators(platform::winCleanPath(folder)) == folder ||
                   folder.startsWith(QLatin1String("\\\\")),
               "%s -> %s", fuzz::show(name).constData(), fuzz::show(folder).constData());
    if (!camera.defaultArchiveFolderInsideVideoRoot()) {
        // Only a name that climbs, or holds nothing but what is removed, or separators, lands
        // there: a name of ordinary characters always makes a folder inside.
        static const QString special = QStringLiteral(".\\/:*?\"<>|");
        bool ordinary = !name.trimmed().isEmpty();
        for (const QChar c : name) {
            ordinary = ordinary && !special.contains(c);
        }
        FUZZ_CHECK(!ordinary, "%s -> %s", fuzz::show(name).constData(),
                   fuzz::show(folder).constData());
        return;
    }
    FUZZ_CHECK(!folder.endsWith(QLatin1Char('\\')) && folder.startsWith(root + QLatin1Char('\\')),
               "%s -> %s", fuzz::show(name).constData(), fuzz::show(folder).constData());
    const QStringList segments = folder.split(QLatin1Char('\\'));
    FUZZ_CHECK(!segments.contains(QStringLiteral("..")) &&
                   !segments.contains(QStringLiteral(".")) && !segments.contains(QString()),
               "%s -> %s", fuzz::show(name).constData(), fuzz::show(folder).constData());
    static const QString forbidden = QStringLiteral("*?\"<>|:");
    for (const QChar c : folder.mid(2)) {
        FUZZ_CHECK(!forbidden.contains(c), "%s -> %s", fuzz::show(name).constData(),
                   fuzz::show(folder).constData());
    }
    // On disk, through the drive map, it is a folder below the video folder.
    const QString local = platform::toLocalPath(folder);
    if (!fuzz::hasControlCharacter(folder)) {
        const QString localRoot = platform::toLocalPath(root);
        FUZZ_CHECK(
            local.startsWith(localRoot + QLatin1Char('/')) && local.size() > localRoot.size() + 1,
            "%s -> %s -> %s", fuzz::show(name).constData(), fuzz::show(folder).constData(),
            fuzz::show(local).constData());
    } else {
        FUZZ_CHECK(local.isNull(), "%s", fuzz::show(name).constData());
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    platform::setDriveMap({{QLatin1Char('C'), kDriveC}, {QLatin1Char('d'), kDriveD}});
    platform::setProgramDirectory(QStringLiteral("C:\\Recorder"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), int(size));
    checkLocalPath(text);
    checkCleanPath(text);
    checkDefaultFolder(text);
    // Latin-1 reaches every code unit below 256, the control characters included.
    const QString latin = QString::fromLatin1(reinterpret_cast<const char*>(data), int(size));
    checkLocalPath(latin);
    checkDefaultFolder(latin);
    return 0;
}
