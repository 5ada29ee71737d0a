/*
 * Fills one camera's settings record from its XML document and works out where the camera's
 * archive folder lies. loadFromXml keeps the text, parses it with XmlDoc and records the root
 * name. readDocument then reads each section by absolute path, with readStream and readZoneGroup
 * handling the repeated blocks. For a document whose brand is tarvo, the ONVIF node is removed and
 * the saved text replaces settingsXml. Every folder query goes through normalizeArchivePath and
 * cleanWithoutForbidden, which put <program directory>\Video\<name> in place of an empty folder
 * and strip characters Windows forbids, so the name must be set before a document is read.
 */
#include "camera/camerasettings.h"

#include "camera/xmldoc.h"
#include "camera/xmlnode.h"
#include "platform/pathtext.h"
#include "platform/programdir.h"

#include <QByteArray>
#include <QException>
#include <QRegularExpression>
#include <QXmlStreamReader>

namespace {

// Base64 (characters outside the alphabet skipped), then UTF-8 up to the first zero byte.
QString decodeAccount(const QString& text)
{
    // An empty or missing element decodes to empty bytes and so to an empty text.
    QByteArray bytes = QByteArray::fromBase64(text.toUtf8());
    const int zero = bytes.indexOf('\0');
    if (zero >= 0) {
        bytes.truncate(zero);
    }
    return QString::fromUtf8(bytes);
}

// The name of the first element of a well-formed document: its root.
QString rootElementOf(const QString& xml)
{
    // Runs only on a text XmlDoc already loaded, so the first start element met is the root; the
    // empty result is reached only if no element is found.
    QXmlStreamReader reader(xml);
    while (!reader.atEnd()) {
        if (reader.readNext() == QXmlStreamReader::StartElement) {
            return reader.name().toString();
        }
    }
    return QString();
}

void readStream(const XmlDoc& doc, const QString& block, CameraStreamParams& params)
{
    // For block "ViewParams" the channel is read from "/Camera/ViewParams/Channel". A missing
    // element reads as 0 or empty, not as the struct's -1 defaults, because the fallbacks passed
    // here are literals.
    const QString prefix = QStringLiteral("/Camera/") + block + QLatin1Char('/');
    params.channel = doc.readInt(prefix + QLatin1String("Channel"), 0);
    params.codec = doc.readString(prefix + QLatin1String("Codec"), QString());
    params.resolution = doc.readString(prefix + QLatin1String("Resolution"), QString());
    params.gopLength = doc.readInt(prefix + QLatin1String("GopLength"), 0);
    params.videoBitrate = doc.readInt(prefix + QLatin1String("VideoBitrate"), 0);
    params.compression = doc.readInt(prefix + QLatin1String("Compression"), 0);
    params.requiredFps = doc.readInt(prefix + QLatin1String("RequiredFPS"), 0);
    params.videoRequest = doc.readString(prefix + QLatin1String("VideoRequest"), QString());
}

DetectionZoneGroup readZoneGroup(const XmlNode& node)
{
    DetectionZoneGroup group;
    // Paths are relative to the group node. maxDuration is read as a whole number, so its 0.1
    // default becomes 0 when the element is missing.
    group.number = node.readInt(QStringLiteral("/Number"), 0);
    group.maxDuration = node.readInt(QStringLiteral("/MaxDuration"), 0);
    group.minTriggerInterval = node.readInt(QStringLiteral("/MinTriggerInterval"), 0);
    group.minTriggerTime = node.readInt(QStringLiteral("/MinTriggerTime"), 0);
    group.objectSize = node.readInt(QStringLiteral("/ObjectSize"), 0);
    group.sensetivity = node.readInt(QStringLiteral("/Sensetivity"), 0);
    group.threshold = node.readInt(QStringLiteral("/Threshold"), 0);

    QVector<XmlNode> zoneNodes;
    // Only children named Zone count here, unlike the groups themselves, which take every child
    // node.
    node.childrenNamed(QStringLiteral("Zone"), zoneNodes);
    for (const XmlNode& zoneNode : zoneNodes) {
        DetectionZone zone;
        zone.number = zoneNode.readInt(QStringLiteral("/Number"), 0);
        zone.left = zoneNode.readInt(QStringLiteral("/Left"), 0);
        zone.top = zoneNode.readInt(QStringLiteral("/Top"), 0);
        zone.width = zoneNode.readInt(QStringLiteral("/Width"), 0);
        zone.height = zoneNode.readInt(QStringLiteral("/Height"), 0);
        group.zones.append(zone);
    }
    return group;
}

}  // namespace

// No default password, so the account password stays empty until a document supplies one.
CameraSettings::CameraSettings() : CameraSettings(QString(), 0) {}

CameraSettings::CameraSettings(const QString& name, int gIndex, const QString& defaultPassword)
    : name(name), userName(QStringLiteral("admin")), password(defaultPassword), m_gIndex(gIndex)
{
}

void CameraSettings::loadFromXml(const QString& xml)
{
    settingsXml = xml;
    XmlDoc doc;
    if (!doc.load(xml)) {
        return;
    }
    // Set before reading, so a document that throws partway still counts as loaded and keeps the
    // values read before the throw.
    m_settingsLoaded = true;
    m_rootElement = rootElementOf(xml);
    try {
        readDocument(doc);
        // The brand is compared case-insensitively. The removal changes only the in-memory
        // settingsXml, after every value has been read.
        if (brand.compare(QLatin1String("tarvo"), Qt::CaseInsensitive) == 0 &&
            doc.removeNode(QStringLiteral("/Camera/ONVIF"))) {
            doc.save(settingsXml);
        }
    } catch (const QException&) {
        // The values read so far stay.
    }
}

void CameraSettings::readDocument(const XmlDoc& doc)
{
    const QString none;
    brand = doc.readString(QStringLiteral("/Camera/Brand"), none);
    model = doc.readString(QStringLiteral("/Camera/Model"), none);
    deviceType = doc.readString(QStringLiteral("/Camera/DeviceType"), none);

    network.ip = doc.readString(QStringLiteral("/Camera/Network/IP"), none);
    // The current member is the fallback, so a missing element keeps the struct default (80 here).
    // DahuaPort instead passes its literal.
    network.httpPort = doc.readInt(QStringLiteral("/Camera/Network/HttpPort"), network.httpPort);
    network.dahuaPort = doc.readInt(QStringLiteral("/Camera/Network/DahuaPort"), 37777);
    network.connectionTimeout =
        doc.readInt(QStringLiteral("/Camera/Network/ConnectionTimeout"), network.connectionTimeout);
    network.httpsPort = doc.readInt(QStringLiteral("/Camera/Network/HttpsPort"), network.httpsPort);
    network.httpStreamPort =
        doc.readInt(QStringLiteral("/Camera/Network/HttpStreamPort"), network.httpStreamPort);
    network.rtspPort = doc.readInt(QStringLiteral("/Camera/Network/RtspPort"), network.rtspPort);
    network.ssl = doc.readBool(QStringLiteral("/Camera/Network/SSL"), network.ssl);
    network.gateway = doc.readString(QStringLiteral("/Camera/Network/Gateway"), none);
    network.subnetMask = doc.readString(QStringLiteral("/Camera/Network/SubnetMask"), none);
    multicast = doc.readBool(QStringLiteral("/Camera/Network/Multicast"), true);
    multicastPort = doc.readInt(QStringLiteral("/Camera/Network/MulticastPort"), multicastPort);
    multicastAddress = doc.readString(QStringLiteral("/Camera/Network/MulticastAddress"), none);
    assist = doc.readBool(QStringLiteral("/Camera/Network/Assist"), true);
    assistPort = doc.readInt(QStringLiteral("/Camera/Network/AssistPort"), assistPort);
    assistAddress = doc.readString(QStringLiteral("/Camera/Network/AssistAddress"), none);
    ipFilterEnable = doc.readBool(QStringLiteral("/Camera/Network/IPFilterEnable"), false);

    // A folder equal to the camera's default is stored empty, so that archiveSettings() keeps
    // following the default.
    archive.archiveFolder = platform::winToNativeSeparators(platform::winCleanPath(
        doc.readString(QStringLiteral("/Camera/Archive/ArchiveFolder"), none)));
    // Both sides are normalized with the current name. For example, with name "Gate", a stored
    // folder that cleans to <program directory>\Video\Gate is cleared, and archiveSettings() later
    // rebuilds it from the name.
    if (archiveFolder() == defaultArchiveFolder()) {
        archive.archiveFolder.clear();
    }
    archive.daysInArchive = doc.readInt(QStringLiteral("/Camera/Archive/DaysInArchive"), 30);
    // The reader gives its default for a missing or empty element: one that gives both of two
    // different defaults names no number.
    m_retentionSource =
        doc.readInt(QStringLiteral("/Camera/Archive/DaysInArchive"), -1) == -1 &&
                doc.readInt(QStringLiteral("/Camera/Archive/DaysInArchive"), -2) == -2
            ? RetentionSource::Default
            : RetentionSource::Settings;
    archive.forceRequiredFps = doc.readInt(QStringLiteral("/Camera/Archive/ForceRequiredFPS"), 0);
    archive.recordingFragmentLength =
        doc.readInt(QStringLiteral("/Camera/Archive/RecordingFragmentLength"), 5);
    archive.recordOnAlarm = doc.readBool(QStringLiteral("/Camera/Archive/RecordOnAlarm"), true);
    archive.protectFolder = doc.readBool(QStringLiteral("/Camera/Archive/ProtectFolder"), false);

    // Runs only once a document has loaded. A missing account element decodes to an empty text, so
    // the constructor's "admin" and default password are replaced by empty ones.
    userName =
        decodeAccount(doc.readString(QStringLiteral("/Camera/SpecialAccount/UserName"), none));
    password =
        decodeAccount(doc.readString(QStringLiteral("/Camera/SpecialAccount/Password"), none));

    // Both blocks share one reader, and each fills its own struct.
    readStream(doc, QStringLiteral("ViewParams"), viewParams);
    readStream(doc, QStringLiteral("RecordParams"), recordParams);

    sound.soundVolume = doc.readInt(QStringLiteral("/Camera/Sound/SoundVolume"), 0);
    sound.listen = doc.readBool(QStringLiteral("/Camera/Sound/Listen"), false);
    sound.audioProfile = doc.readString(QStringLiteral("/Camera/Sound/AudioProfile"), none);
    sound.audioCodec = doc.readString(QStringLiteral("/Camera/Sound/AudioCodec"), none);
    sound.audioBitrate = doc.readInt(QStringLiteral("/Camera/Sound/AudioBitrate"), 0);
    sound.audioFrequency = doc.readInt(QStringLiteral("/Camera/Sound/AudioFrequency"), 0);
    // Stored as a number by the recorder: "TRUE" reads as 0.
    sound.recordAudio = doc.readInt(QStringLiteral("/Camera/Sound/RecordAudio"), 0) != 0;
    sound.audioChannels = doc.readInt(QStringLiteral("/Camera/Sound/AudioChannels"), 0);

    detector.type = doc.readInt(QStringLiteral("/Camera/Detector/Type"), 0);
    detector.drawDetectionZones =
        doc.readBool(QStringLiteral("/Camera/Detector/DrawDetectionZones"), false);
    detector.recordBeforeAlarm =
        doc.readInt(QStringLiteral("/Camera/Detector/RecordBeforeAlarm"), 0);
    detector.recordAfterAlarm = doc.readInt(QStringLiteral("/Camera/Detector/RecordAfterAlarm"), 0);
    // Every child node is a group, whatever it is (a comment too).
    QVector<XmlNode> groupNodes;
    doc.childNodes(QStringLiteral("/Camera/Detector/ZonesGroup"), groupNodes);
    for (const XmlNode& groupNode : groupNodes) {
        detector.zoneGroups.append(readZoneGroup(groupNode));
    }

    fishEye = doc.readBool(QStringLiteral("/Camera/FishEye"), false);

    // As with zone groups, every child node of PTZPresets is taken as a preset.
    QVector<XmlNode> presetNodes;
    doc.childNodes(QStringLiteral("/Camera/PTZPresets"), presetNodes);
    for (const XmlNode& presetNode : presetNodes) {
        PtzPreset preset;
        preset.number = presetNode.readInt(QStringLiteral("/Number"), 0);
        preset.name = presetNode.readString(QStringLiteral("/Name"), none);
        ptzPresets.append(preset);
    }
}

bool CameraSettings::settingsLoaded() const
{
    return m_settingsLoaded;
}

CameraArchiveSettings CameraSettings::archiveSettings() const
{
    // Only the copy's folder is filled in; the stored empty folder stays empty, so the record
    // keeps following a later rename.
    CameraArchiveSettings settings = archive;
    if (settings.archiveFolder.isEmpty()) {
        settings.archiveFolder = archiveFolder();
    }
    return settings;
}

QString CameraSettings::archiveFolder() const
{
    return normalizeArchivePath(archive.archiveFolder);
}

QString CameraSettings::defaultArchiveFolder() const
{
    return normalizeArchivePath(QString());
}

int CameraSettings::gIndex() const
{
    return m_gIndex;
}

QString CameraSettings::normalizeArchivePath(const QString& folder) const
{
    QString path = folder;
    // An empty folder means the default. For example, name "Gate" gives videoRoot() + "\" +
    // "Gate", which is then cleaned like any configured folder.
    if (path.isEmpty()) {
        path = videoRoot() + platform::winSeparator() + name;
    }
    return cleanWithoutForbidden(path);
}

bool CameraSettings::defaultArchiveFolderInsideVideoRoot() const
{
    const QString root = videoRoot();
    const QString folder = defaultArchiveFolder();
    // The length test requires at least one character after the separator, which rules out the
    // video folder itself. The separator test rejects a sibling such as "...\VideoX", which also
    // starts with the root. startsWith compares case-sensitively here.
    return folder.size() > root.size() + 1 && folder.startsWith(root) &&
           folder.at(root.size()) == platform::winSeparator();
}

QString CameraSettings::videoRoot()
{
    // Static: it depends only on the program directory, not on any camera.
    return cleanWithoutForbidden(platform::programDirectory() + platform::winSeparator() +
                                 QLatin1String("Video"));
}

QString CameraSettings::cleanWithoutForbidden(const QString& folder)
{
    // Cleaned before matching, so the designator search and the removals see the cleaned text.
    QString path = platform::winCleanPath(folder);

    // Characters Windows forbids in file names go, except the colon of a drive designator;
    // anything in front of the designator goes too.
    static const QRegularExpression drive(QStringLiteral("[A-Za-z]:[\\/]"));
    static const QRegularExpression forbidden(QStringLiteral("[:\\*?\"<>\\|]"));
    // This is the first designator anywhere in the path. For example, "D:/Ga?te" keeps "D:/" and
    // strips only the rest, giving "D:/Gate"; any text in front of "D:/" is dropped.
    const QRegularExpressionMatch match = drive.match(path);
    if (match.hasMatch()) {
        path = match.captured() + path.mid(match.capturedEnd()).remove(forbidden);
    } else {
        path.remove(forbidden);
    }
    // Cleaned again: a removal can leave a trailing or doubled separator ("Gate/?") or make a
    // name of dots (".<." becomes "..").
    return platform::winToNativeSeparators(platform::winCleanPath(path));
}
