// CameraSettings: one camera's settings record, filled from its XML settings document,
// with the default of every value and the rules for the camera's archive folder.
// A plain value type; any thread may use its own copy.
#pragma once

#include <QString>
#include <QVector>

struct CameraNetworkSettings
{
    QString ip;
    int dahuaPort = 37777;
    int httpPort = 80;
    int rtspPort = 554;
    int httpsPort = 443;
    int httpStreamPort = 8008;
    bool ssl = false;
    int connectionTimeout = 5;
    QString subnetMask;
    QString gateway;
};

struct CameraStreamParams
{
    int channel = -1;
    QString codec;
    QString resolution;
    int gopLength = -1;
    int videoBitrate = -1;
    int compression = -1;
    int requiredFps = -1;
    QString videoRequest;
};

struct CameraSoundSettings
{
    int soundVolume = 80;
    bool listen = false;
    QString audioProfile;
    QString audioCodec;
    int audioBitrate = -1;
    int audioFrequency = -1;
    bool recordAudio = false;
    int audioChannels = -1;
};

struct DetectionZone
{
    int number = 0;
    int left = 0;
    int top = 0;
    int width = 100;
    int height = 100;
};

struct DetectionZoneGroup
{
    int number = 0;
    QVector<DetectionZone> zones;
    int threshold = 10;
    int objectSize = 15;
    int sensetivity = 15;
    int minTriggerInterval = 15;
    int minTriggerTime = 15;
    double maxDuration = 0.1;
};

struct CameraDetectorSettings
{
    int type = 10;
    bool drawDetectionZones = false;
    int recordBeforeAlarm = 10;
    int recordAfterAlarm = 20;
    QVector<DetectionZoneGroup> zoneGroups;
};

struct CameraArchiveSettings
{
    int daysInArchive = 30;
    int forceRequiredFps = 0;
    int recordingFragmentLength = 5;
    bool recordOnAlarm = true;
    bool protectFolder = false;
    // Empty when the camera uses its default folder.
    QString archiveFolder;
};

struct PtzPreset
{
    int number = 0;
    QString name;
};

class XmlDoc;

class CameraSettings
{
public:
    // The same as CameraSettings("", 0).
    CameraSettings();
    // A record holding the defaults. The camera account's default password is not built in:
    // the creator passes it (empty when the configuration has none).
    CameraSettings(const QString& name, int gIndex, const QString& defaultPassword = QString());

    // Fills the record from the plain settings text. A text that does not load as XML
    // leaves the defaults in place (settingsXml keeps the text) and settingsLoaded() false.
    // Never throws.
    void loadFromXml(const QString& xml);

    // True only after loadFromXml loaded a document. A record whose settings did not load
    // carries defaults that say nothing about the camera: its retention and folder are unknown.
    bool settingsLoaded() const;

    // Where archive.daysInArchive came from: the document's DaysInArchive element, or the
    // default (30) because the document names none that is read: no such element, an empty
    // one, or a root element other than Camera (numbers and flags are read only below a root
    // named Camera; texts such as ArchiveFolder are read below any root).
    enum class RetentionSource { Settings, Default };
    RetentionSource retentionSource() const { return m_retentionSource; }
    // The loaded document's root element name ("Camera" in the recorder's documents); empty
    // when the settings did not load.
    QString rootElement() const { return m_rootElement; }

    // A copy of `archive`; an empty folder is replaced by archiveFolder(), the camera's default
    // folder. A configured folder is returned as stored.
    CameraArchiveSettings archiveSettings() const;
    // The configured folder (or the default one) as a Windows path text without forbidden
    // characters and without a trailing separator.
    QString archiveFolder() const;
    // <program directory>\Video\<name>, forbidden characters removed, cleaned.
    QString defaultArchiveFolder() const;
    // Whether defaultArchiveFolder() lies strictly inside <program directory>\Video. A name
    // such as "..", ".<." or "?" puts it elsewhere (or on the video folder itself): a camera
    // that uses such a folder is not to be cleaned by it.
    bool defaultArchiveFolderInsideVideoRoot() const;
    // <program directory>\Video, cleaned as an archive folder is.
    static QString videoRoot();
    int gIndex() const;

    QString settingsXml;
    CameraNetworkSettings network;
    bool ipFilterEnable = false;
    bool multicast = true;
    bool assist = true;
    int multicastPort = 40000;
    int assistPort = 40016;
    QString assistAddress;
    QString multicastAddress;
    QString name;
    QString brand;
    QString model;
    QString deviceType;
    // The camera's special account, plain text after decoding.
    QString userName;
    QString password;
    CameraStreamParams viewParams;
    CameraStreamParams recordParams;
    CameraSoundSettings sound;
    CameraDetectorSettings detector;
    CameraArchiveSettings archive;
    QVector<PtzPreset> ptzPresets;
    bool fishEye = false;

private:
    void readDocument(const XmlDoc& doc);
    QString normalizeArchivePath(const QString& folder) const;
    static QString cleanWithoutForbidden(const QString& folder);

    int m_gIndex = 0;
    bool m_settingsLoaded = false;
    RetentionSource m_retentionSource = RetentionSource::Default;
    QString m_rootElement;
};
