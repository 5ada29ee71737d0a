// The camera settings record: its defaults, every value of the settings document, the zone
// groups and presets, the archive-folder rules on Windows path texts and the ONVIF removal.
#include "camera/camerasettings.h"

#include "camera/xmldoc.h"
#include "common/logcapture.h"
#include "platform/programdir.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QtTest>

namespace {

// Every element the record reads, each holding a value other than its default.
const char kFullDocument[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<Camera>
  <Brand>Dahua</Brand>
  <Model>IPC-HFW</Model>
  <DeviceType>IPCamera</DeviceType>
  <Network>
    <IP>10.1.2.3</IP>
    <HttpPort>8080</HttpPort>
    <DahuaPort>37778</DahuaPort>
    <ConnectionTimeout>9</ConnectionTimeout>
    <HttpsPort>8443</HttpsPort>
    <HttpStreamPort>8009</HttpStreamPort>
    <RtspPort>5554</RtspPort>
    <SSL>TRUE</SSL>
    <Gateway>10.1.2.1</Gateway>
    <SubnetMask>255.255.255.0</SubnetMask>
    <Multicast>false</Multicast>
    <MulticastPort>40100</MulticastPort>
    <MulticastAddress>239.0.0.1</MulticastAddress>
    <Assist>0</Assist>
    <AssistPort>40116</AssistPort>
    <AssistAddress>10.1.2.4</AssistAddress>
    <IPFilterEnable>1</IPFilterEnable>
  </Network>
  <Archive>
    <ArchiveFolder>E:/Video//Yard/</ArchiveFolder>
    <DaysInArchive>14</DaysInArchive>
    <ForceRequiredFPS>12</ForceRequiredFPS>
    <RecordingFragmentLength>10</RecordingFragmentLength>
    <RecordOnAlarm>false</RecordOnAlarm>
    <ProtectFolder>true</ProtectFolder>
  </Archive>
  <SpecialAccount>
    <UserName>b3BlcmF0b3I=</UserName>
    <Password>UzNjcsOpdCE=</Password>
  </SpecialAccount>
  <ViewParams>
    <Channel>1</Channel>
    <Codec>H264</Codec>
    <Resolution>704x576</Resolution>
    <GopLength>25</GopLength>
    <VideoBitrate>1024</VideoBitrate>
    <Compression>3</Compression>
    <RequiredFPS>12</RequiredFPS>
    <VideoRequest>sub</VideoRequest>
  </ViewParams>
  <RecordParams>
    <Channel>2</Channel>
    <Codec>H265</Codec>
    <Resolution>1920x1080</Resolution>
    <GopLength>50</GopLength>
    <VideoBitrate>4096</VideoBitrate>
    <Compression>4</Compression>
    <RequiredFPS>25</RequiredFPS>
    <VideoRequest>main</VideoRequest>
  </RecordParams>
  <Sound>
    <SoundVolume>55</SoundVolume>
    <Listen>true</Listen>
    <AudioProfile>LC</AudioProfile>
    <AudioCodec>AAC</AudioCodec>
    <AudioBitrate>64</AudioBitrate>
    <AudioFrequency>16000</AudioFrequency>
    <RecordAudio>1</RecordAudio>
    <AudioChannels>2</AudioChannels>
  </Sound>
  <Detector>
    <Type>3</Type>
    <DrawDetectionZones>true</DrawDetectionZones>
    <RecordBeforeAlarm>7</RecordBeforeAlarm>
    <RecordAfterAlarm>8</RecordAfterAlarm>
    <ZonesGroup>
      <Group>
        <Number>1</Number>
        <MaxDuration>3</MaxDuration>
        <MinTriggerInterval>4</MinTriggerInterval>
        <MinTriggerTime>5</MinTriggerTime>
        <ObjectSize>6</ObjectSize>
        <Sensetivity>7</Sensetivity>
        <Threshold>8</Threshold>
        <Zone>
          <Number>1</Number><Left>10</Left><Top>20</Top><Width>30</Width><Height>40</Height>
        </Zone>
        <Mask><Number>9</Number></Mask>
        <Zone><Number>2</Number><Top>5</Top></Zone>
      </Group>
      <!-- disabled group -->
      <Group><Number>2</Number><MaxDuration>2.5</MaxDuration></Group>
    </ZonesGroup>
  </Detector>
  <FishEye>true</FishEye>
  <PTZPresets>
    <Preset><Number>1</Number><Name>Gate</Name></Preset>
    <Preset><Number>x</Number></Preset>
  </PTZPresets>
</Camera>
)";

}  // namespace

// Slots run without init; cleanup clears the program directory after each one, so a directory set
// by one test never decides the next test's default folder.
class tst_CameraSettings : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void constructorDefaults_data();
    void constructorDefaults();
    void fullDocument();
    void sparseDocument_data();
    void sparseDocument();
    void recordAudioIsANumber_data();
    void recordAudioIsANumber();
    void account_data();
    void account();
    void archiveFolder_data();
    void archiveFolder();
    void defaultFolderFollowsProgramDirectory();
    void defaultFolderOfHostileNames_data();
    void defaultFolderOfHostileNames();
    void onvifRemoval_data();
    void onvifRemoval();
};

void tst_CameraSettings::cleanup()
{
    // An empty directory sends the default folder back to the application's own directory, as
    // defaultFolderFollowsProgramDirectory checks.
    platform::setProgramDirectory(QString());
}

void tst_CameraSettings::constructorDefaults_data()
{
    // True builds with CameraSettings(); false uses the name, gIndex and defaultPassword columns.
    QTest::addColumn<bool>("defaultConstructed");
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("gIndex");
    QTest::addColumn<QString>("defaultPassword");
    // Null: no loadFromXml call.
    QTest::addColumn<QString>("xml");

    QTest::newRow("default-constructed") << true << "" << 0 << "" << QString();
    QTest::newRow("named, with a default password")
        << false << "Gate 1" << 7 << "pw-from-ini" << QString();
    // Malformed XML fails to load, logs one error, and the constructor's values stay.
    QTest::newRow("text that does not load") << false << "Gate 1" << 7 << "pw-from-ini"
                                             << "<Camera><Brand>x</Camera>";
    // Empty text also counts as a failed load.
    QTest::newRow("empty text") << false << "Hall" << 3 << ""
                                << "";
}

void tst_CameraSettings::constructorDefaults()
{
    QFETCH(bool, defaultConstructed);
    QFETCH(QString, name);
    QFETCH(int, gIndex);
    QFETCH(QString, defaultPassword);
    QFETCH(QString, xml);

    LogCapture log;
    // CameraSettings() must look like the named constructor given an empty name, index 0 and an
    // empty password.
    CameraSettings s =
        defaultConstructed ? CameraSettings() : CameraSettings(name, gIndex, defaultPassword);
    if (!xml.isNull()) {
        s.loadFromXml(xml);
        // A failing text logs exactly this one line and nothing else.
        QCOMPARE(log.entries(), QStringList{QStringLiteral("ERROR|Load xml failed")});
    }

    // A failed load leaves settingsLoaded false, yet settingsXml still holds the text that was
    // passed in.
    QVERIFY(!s.settingsLoaded());
    QCOMPARE(s.settingsXml, xml.isNull() ? QString() : xml);
    QCOMPARE(s.name, name);
    QCOMPARE(s.gIndex(), gIndex);
    // Without a loaded document the user name is admin and the password is the constructor's
    // default password.
    QCOMPARE(s.userName, QStringLiteral("admin"));
    QCOMPARE(s.password, defaultPassword);
    for (const QString& text : {s.brand, s.model, s.deviceType, s.assistAddress, s.multicastAddress,
                                s.network.ip, s.network.subnetMask, s.network.gateway}) {
        QVERIFY(text.isEmpty());
    }

    // A loaded document that omits dahuaPort and rtspPort keeps these same values, as
    // sparseDocument checks.
    QCOMPARE(s.network.dahuaPort, 37777);
    QCOMPARE(s.network.httpPort, 80);
    QCOMPARE(s.network.rtspPort, 554);
    QCOMPARE(s.network.httpsPort, 443);
    QCOMPARE(s.network.httpStreamPort, 8008);
    QCOMPARE(s.network.ssl, false);
    QCOMPARE(s.network.connectionTimeout, 5);
    QCOMPARE(s.ipFilterEnable, false);
    QCOMPARE(s.multicast, true);
    QCOMPARE(s.assist, true);
    QCOMPARE(s.multicastPort, 40000);
    QCOMPARE(s.assistPort, 40016);

    // Both streams use -1 for every number that has not been set.
    for (const CameraStreamParams& stream : {s.viewParams, s.recordParams}) {
        QCOMPARE(stream.channel, -1);
        QCOMPARE(stream.gopLength, -1);
        QCOMPARE(stream.videoBitrate, -1);
        QCOMPARE(stream.compression, -1);
        QCOMPARE(stream.requiredFps, -1);
        QVERIFY(stream.codec.isEmpty());
        QVERIFY(stream.resolution.isEmpty());
        QVERIFY(stream.videoRequest.isEmpty());
    }

    QCOMPARE(s.sound.soundVolume, 80);
    QCOMPARE(s.sound.listen, false);
    QVERIFY(s.sound.audioProfile.isEmpty());
    QVERIFY(s.sound.audioCodec.isEmpty());
    // Unset audio numbers are -1, like the stream numbers.
    QCOMPARE(s.sound.audioBitrate, -1);
    QCOMPARE(s.sound.audioFrequency, -1);
    QCOMPARE(s.sound.recordAudio, false);
    QCOMPARE(s.sound.audioChannels, -1);

    // These detector defaults differ from the 0 that a loaded document gives when they are absent.
    QCOMPARE(s.detector.type, 10);
    QCOMPARE(s.detector.drawDetectionZones, false);
    QCOMPARE(s.detector.recordBeforeAlarm, 10);
    QCOMPARE(s.detector.recordAfterAlarm, 20);
    QVERIFY(s.detector.zoneGroups.isEmpty());

    // Archive defaults; sparseDocument shows that recordingFragmentLength and recordOnAlarm keep
    // them when a loaded document omits them.
    QCOMPARE(s.archive.daysInArchive, 30);
    QCOMPARE(s.archive.forceRequiredFps, 0);
    QCOMPARE(s.archive.recordingFragmentLength, 5);
    QCOMPARE(s.archive.recordOnAlarm, true);
    QCOMPARE(s.archive.protectFolder, false);
    QVERIFY(s.archive.archiveFolder.isEmpty());
    QVERIFY(s.ptzPresets.isEmpty());
    QCOMPARE(s.fishEye, false);

    // The blocks a record creates later start from their own defaults.
    const DetectionZoneGroup group;
    // These new-group values are not what a group read from a document gets for an absent element,
    // which is 0.
    QCOMPARE(group.number, 0);
    QCOMPARE(group.threshold, 10);
    QCOMPARE(group.objectSize, 15);
    QCOMPARE(group.sensetivity, 15);
    QCOMPARE(group.minTriggerInterval, 15);
    QCOMPARE(group.minTriggerTime, 15);
    QCOMPARE(group.maxDuration, 0.1);
    QVERIFY(group.zones.isEmpty());
    const DetectionZone zone;
    // A new zone covers 100 by 100 from the origin; a zone read from a document without sizes gets
    // 0 instead.
    QCOMPARE(zone.left, 0);
    QCOMPARE(zone.top, 0);
    QCOMPARE(zone.width, 100);
    QCOMPARE(zone.height, 100);
}

void tst_CameraSettings::fullDocument()
{
    // Set so that a default folder could be worked out, although this document names its own.
    platform::setProgramDirectory(QStringLiteral("C:\\Srv"));
    const QString xml = QString::fromUtf8(kFullDocument);
    // The default password passed here is replaced by the document's account.
    CameraSettings s(QStringLiteral("Yard"), 12, QStringLiteral("unused"));
    s.loadFromXml(xml);

    QVERIFY(s.settingsLoaded());
    // The loaded text is kept verbatim because this brand triggers no rewriting.
    QCOMPARE(s.settingsXml, xml);
    QCOMPARE(s.name, QStringLiteral("Yard"));
    QCOMPARE(s.gIndex(), 12);
    QCOMPARE(s.brand, QStringLiteral("Dahua"));
    QCOMPARE(s.model, QStringLiteral("IPC-HFW"));
    QCOMPARE(s.deviceType, QStringLiteral("IPCamera"));

    QCOMPARE(s.network.ip, QStringLiteral("10.1.2.3"));
    QCOMPARE(s.network.httpPort, 8080);
    QCOMPARE(s.network.dahuaPort, 37778);
    QCOMPARE(s.network.connectionTimeout, 9);
    QCOMPARE(s.network.httpsPort, 8443);
    QCOMPARE(s.network.httpStreamPort, 8009);
    QCOMPARE(s.network.rtspPort, 5554);
    // Booleans accept TRUE and true as well as 1 and 0, as SSL, Multicast, Assist and
    // IPFilterEnable show.
    QCOMPARE(s.network.ssl, true);
    QCOMPARE(s.network.gateway, QStringLiteral("10.1.2.1"));
    QCOMPARE(s.network.subnetMask, QStringLiteral("255.255.255.0"));
    QCOMPARE(s.multicast, false);
    QCOMPARE(s.multicastPort, 40100);
    QCOMPARE(s.multicastAddress, QStringLiteral("239.0.0.1"));
    QCOMPARE(s.assist, false);
    QCOMPARE(s.assistPort, 40116);
    QCOMPARE(s.assistAddress, QStringLiteral("10.1.2.4"));
    QCOMPARE(s.ipFilterEnable, true);

    // E:/Video//Yard/ comes back with backslashes, the doubled separator collapsed and the
    // trailing one dropped.
    QCOMPARE(s.archive.archiveFolder, QStringLiteral("E:\\Video\\Yard"));
    QCOMPARE(s.archive.daysInArchive, 14);
    QCOMPARE(s.archive.forceRequiredFps, 12);
    QCOMPARE(s.archive.recordingFragmentLength, 10);
    QCOMPARE(s.archive.recordOnAlarm, false);
    QCOMPARE(s.archive.protectFolder, true);
    // With an explicit folder, archiveSettings returns the same archive values as the archive
    // member.
    const CameraArchiveSettings archive = s.archiveSettings();
    QCOMPARE(archive.daysInArchive, 14);
    QCOMPARE(archive.archiveFolder, QStringLiteral("E:\\Video\\Yard"));
    QCOMPARE(archive.protectFolder, true);

    // The account values are decoded from the Base64 texts in SpecialAccount.
    QCOMPARE(s.userName, QStringLiteral("operator"));
    QCOMPARE(s.password, QStringLiteral("S3cr\u00e9t!"));

    QCOMPARE(s.viewParams.channel, 1);
    QCOMPARE(s.viewParams.codec, QStringLiteral("H264"));
    QCOMPARE(s.viewParams.resolution, QStringLiteral("704x576"));
    QCOMPARE(s.viewParams.gopLength, 25);
    QCOMPARE(s.viewParams.videoBitrate, 1024);
    QCOMPARE(s.viewParams.compression, 3);
    QCOMPARE(s.viewParams.requiredFps, 12);
    QCOMPARE(s.viewParams.videoRequest, QStringLiteral("sub"));
    QCOMPARE(s.recordParams.channel, 2);
    QCOMPARE(s.recordParams.codec, QStringLiteral("H265"));
    QCOMPARE(s.recordParams.resolution, QStringLiteral("1920x1080"));
    QCOMPARE(s.recordParams.gopLength, 50);
    QCOMPARE(s.recordParams.videoBitrate, 4096);
    QCOMPARE(s.recordParams.compression, 4);
    QCOMPARE(s.recordParams.requiredFps, 25);
    QCOMPARE(s.recordParams.videoRequest, QStringLiteral("main"));

    QCOMPARE(s.sound.soundVolume, 55);
    QCOMPARE(s.sound.listen, true);
    QCOMPARE(s.sound.audioProfile, QStringLiteral("LC"));
    QCOMPARE(s.sound.audioCodec, QStringLiteral("AAC"));
    QCOMPARE(s.sound.audioBitrate, 64);
    QCOMPARE(s.sound.audioFrequency, 16000);
    // RecordAudio holds 1 and is read as a number, giving true.
    QCOMPARE(s.sound.recordAudio, true);
    QCOMPARE(s.sound.audioChannels, 2);

    QCOMPARE(s.detector.type, 3);
    QCOMPARE(s.detector.drawDetectionZones, true);
    QCOMPARE(s.detector.recordBeforeAlarm, 7);
    QCOMPARE(s.detector.recordAfterAlarm, 8);

    // Three groups: the first element, the comment, the second element.
    QCOMPARE(s.detector.zoneGroups.size(), 3);
    const DetectionZoneGroup& first = s.detector.zoneGroups.at(0);
    QCOMPARE(first.number, 1);
    QCOMPARE(first.maxDuration, 3.0);
    QCOMPARE(first.minTriggerInterval, 4);
    QCOMPARE(first.minTriggerTime, 5);
    QCOMPARE(first.objectSize, 6);
    QCOMPARE(first.sensetivity, 7);
    QCOMPARE(first.threshold, 8);
    // Only the children named Zone; values missing from a zone are 0, not the new-zone sizes.
    QCOMPARE(first.zones.size(), 2);
    QCOMPARE(first.zones.at(0).number, 1);
    QCOMPARE(first.zones.at(0).left, 10);
    QCOMPARE(first.zones.at(0).top, 20);
    QCOMPARE(first.zones.at(0).width, 30);
    QCOMPARE(first.zones.at(0).height, 40);
    QCOMPARE(first.zones.at(1).number, 2);
    QCOMPARE(first.zones.at(1).left, 0);
    QCOMPARE(first.zones.at(1).top, 5);
    QCOMPARE(first.zones.at(1).width, 0);
    QCOMPARE(first.zones.at(1).height, 0);

    // The comment node and the second group get 0 for every value that is absent or unreadable,
    // not the new-group defaults.
    for (const DetectionZoneGroup& zeroed :
         {s.detector.zoneGroups.at(1), s.detector.zoneGroups.at(2)}) {
        QCOMPARE(zeroed.threshold, 0);
        QCOMPARE(zeroed.objectSize, 0);
        QCOMPARE(zeroed.sensetivity, 0);
        QCOMPARE(zeroed.minTriggerInterval, 0);
        QCOMPARE(zeroed.minTriggerTime, 0);
        QCOMPARE(zeroed.maxDuration, 0.0);
        QVERIFY(zeroed.zones.isEmpty());
    }
    // A comment node has no Number, so it reads 0.
    QCOMPARE(s.detector.zoneGroups.at(1).number, 0);
    // MaxDuration is read as an integer: "2.5" is not one.
    QCOMPARE(s.detector.zoneGroups.at(2).number, 2);

    QCOMPARE(s.fishEye, true);
    QCOMPARE(s.ptzPresets.size(), 2);
    QCOMPARE(s.ptzPresets.at(0).number, 1);
    QCOMPARE(s.ptzPresets.at(0).name, QStringLiteral("Gate"));
    // A Number that is not an integer gives 0, and a missing Name gives a null text.
    QCOMPARE(s.ptzPresets.at(1).number, 0);
    QCOMPARE(s.ptzPresets.at(1).name, QString());
}

void tst_CameraSettings::sparseDocument_data()
{
    QTest::addColumn<QString>("root");
    QTest::addColumn<bool>("numbersRead");

    QTest::newRow("root Camera") << "Camera" << true;
    QTest::newRow("root of another name: only texts, groups and presets") << "Kamera" << false;
}

void tst_CameraSettings::sparseDocument()
{
    QFETCH(QString, root);
    QFETCH(bool, numbersRead);

    // The document has a Network text, numbers and booleans, an archive number, and a group and
    // preset whose element names are G and P.
    const QString xml =
        QStringLiteral(
            "<%1><Brand>B</Brand><Network><IP>1.2.3.4</IP><HttpPort>8080</HttpPort>"
            "<SSL>true</SSL><Multicast>false</Multicast></Network>"
            "<Archive><DaysInArchive>9</DaysInArchive></Archive>"
            "<Detector><ZonesGroup><G><Number>2</Number></G></ZonesGroup></Detector>"
            "<PTZPresets><P><Number>4</Number><Name>Door</Name></P></PTZPresets></%1>")
            .arg(root);
    CameraSettings s(QStringLiteral("Gate"), 1, QStringLiteral("pw-from-ini"));
    s.loadFromXml(xml);

    // A root other than Camera still loads.
    QVERIFY(s.settingsLoaded());
    QCOMPARE(s.brand, QStringLiteral("B"));
    QCOMPARE(s.network.ip, QStringLiteral("1.2.3.4"));
    // Under the root Kamera, numbers and booleans keep the constructor's values: HttpPort 80, SSL
    // false, Multicast true and DaysInArchive 30.
    QCOMPARE(s.network.httpPort, numbersRead ? 8080 : 80);
    QCOMPARE(s.network.ssl, numbersRead);
    QCOMPARE(s.multicast, !numbersRead);
    QCOMPARE(s.archive.daysInArchive, numbersRead ? 9 : 30);
    // Children of ZonesGroup and PTZPresets are read whatever their element name.
    QCOMPARE(s.detector.zoneGroups.size(), 1);
    QCOMPARE(s.detector.zoneGroups.at(0).number, 2);
    QCOMPARE(s.ptzPresets.size(), 1);
    QCOMPARE(s.ptzPresets.at(0).number, 4);
    QCOMPARE(s.ptzPresets.at(0).name, QStringLiteral("Door"));

    // What a loaded document leaves out takes the document's defaults, which differ from
    // the constructor's for several values; the account is empty, not admin.
    QCOMPARE(s.userName, QString());
    QCOMPARE(s.password, QString());
    QCOMPARE(s.viewParams.channel, 0);
    QCOMPARE(s.recordParams.requiredFps, 0);
    QCOMPARE(s.sound.soundVolume, 0);
    QCOMPARE(s.sound.audioChannels, 0);
    QCOMPARE(s.detector.type, 0);
    QCOMPARE(s.detector.recordAfterAlarm, 0);
    // These match the constructor's values, so an omitted element looks the same either way.
    QCOMPARE(s.network.dahuaPort, 37777);
    QCOMPARE(s.network.rtspPort, 554);
    QCOMPARE(s.assistPort, 40016);
    QCOMPARE(s.assist, true);
    QCOMPARE(s.archive.recordingFragmentLength, 5);
    QCOMPARE(s.archive.recordOnAlarm, true);
}

void tst_CameraSettings::recordAudioIsANumber_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("recordAudio");

    QTest::newRow("1") << "1" << true;
    // Any non-zero number counts as true.
    QTest::newRow("5") << "5" << true;
    QTest::newRow("TRUE is not a number") << "TRUE" << false;
    QTest::newRow("0") << "0" << false;
    QTest::newRow("empty") << "" << false;
}

void tst_CameraSettings::recordAudioIsANumber()
{
    QFETCH(QString, value);
    QFETCH(bool, recordAudio);

    CameraSettings s;
    s.loadFromXml(
        QStringLiteral("<Camera><Sound><RecordAudio>%1</RecordAudio></Sound></Camera>").arg(value));
    QVERIFY(s.settingsLoaded());
    QCOMPARE(s.sound.recordAudio, recordAudio);
}

void tst_CameraSettings::account_data()
{
    QTest::addColumn<QString>("element");
    QTest::addColumn<QString>("value");

    QTest::newRow("plain Base64") << "<UserName>b3BlcmF0b3I=</UserName>"
                                  << "operator";
    // Whitespace, a newline and * inside the Base64 text are skipped instead of failing the value.
    QTest::newRow("characters outside the alphabet skipped")
        << "<UserName>b3Bl\n cmF0*b3I=</UserName>"
        << "operator";
    // Decoding stops at the first zero byte and drops the rest.
    QTest::newRow("ends at the first zero byte") << "<UserName>c2VjcmV0AGdhcmJhZ2U=</UserName>"
                                                 << "secret";
    QTest::newRow("UTF-8") << "<UserName>0L/QsNGA0L7Qu9GM</UserName>" << QStringLiteral("пароль");
    // An empty element reads as empty text.
    QTest::newRow("empty element") << "<UserName/>"
                                   << "";
    QTest::newRow("missing") << ""
                             << "";
}

void tst_CameraSettings::account()
{
    QFETCH(QString, element);
    QFETCH(QString, value);

    CameraSettings s(QStringLiteral("Gate"), 1, QStringLiteral("pw-from-ini"));
    // With no UserName element the Password element is left out too, so both come back empty
    // instead of admin and the default password.
    s.loadFromXml(
        QStringLiteral(
            "<Camera><SpecialAccount>%1<Password>%2</Password></SpecialAccount></Camera>")
            .arg(element, element.isEmpty() ? QString() : QStringLiteral("UzNjcsOpdCE=")));
    QVERIFY(s.settingsLoaded());
    QCOMPARE(s.userName, value);
    QCOMPARE(s.password, element.isEmpty() ? QString() : QStringLiteral("S3cr\u00e9t!"));
}

void tst_CameraSettings::archiveFolder_data()
{
    QTest::addColumn<QString>("name");
    // Null: no ArchiveFolder element.
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("fromArchiveSettings");
    QTest::addColumn<QString>("normalized");

    // The program runs in C:\Srv.
    QTest::newRow("no element: default folder") << "Gate 1" << QString() << ""
                                                << "C:\\Srv\\Video\\Gate 1"
                                                << "C:\\Srv\\Video\\Gate 1";
    QTest::newRow("empty element: default folder") << "Gate 1"
                                                   << ""
                                                   << ""
                                                   << "C:\\Srv\\Video\\Gate 1"
                                                   << "C:\\Srv\\Video\\Gate 1";
    // Separators are normalized on load, and the result is stored because it differs from the
    // default.
    QTest::newRow("forward, doubled and trailing separators") << "cam1"
                                                              << "D:/Archive//cam1/"
                                                              << "D:\\Archive\\cam1"
                                                              << "D:\\Archive\\cam1"
                                                              << "D:\\Archive\\cam1";
    // A folder equal to the default once normalized is stored as empty, so it keeps following the
    // program directory.
    QTest::newRow("default with forward slashes stored empty") << "Gate 1"
                                                               << "C:/Srv/Video/Gate 1"
                                                               << ""
                                                               << "C:\\Srv\\Video\\Gate 1"
                                                               << "C:\\Srv\\Video\\Gate 1";
    QTest::newRow("default with trailing separator stored empty") << "Gate 1"
                                                                  << "C:\\Srv\\Video\\Gate 1\\"
                                                                  << ""
                                                                  << "C:\\Srv\\Video\\Gate 1"
                                                                  << "C:\\Srv\\Video\\Gate 1";
    // Dot-dot segments are resolved before the comparison with the default.
    QTest::newRow("default through dot-dot stored empty") << "Gate 1"
                                                          << "C:\\Srv\\Other\\..\\Video\\Gate 1"
                                                          << ""
                                                          << "C:\\Srv\\Video\\Gate 1"
                                                          << "C:\\Srv\\Video\\Gate 1";
    // The comparison is case-sensitive, so text differing only in letter case is stored as given.
    QTest::newRow("default in other letter case is another folder") << "Gate 1"
                                                                    << "c:\\srv\\video\\gate 1"
                                                                    << "c:\\srv\\video\\gate 1"
                                                                    << "c:\\srv\\video\\gate 1"
                                                                    << "c:\\srv\\video\\gate 1";
    // Forbidden characters survive in the stored value and in archiveSettings; only
    // archiveFolder() removes them.
    QTest::newRow("forbidden characters kept when stored") << "Gate 1"
                                                           << "D:\\Arch?ive"
                                                           << "D:\\Arch?ive"
                                                           << "D:\\Arch?ive"
                                                           << "D:\\Archive";
    // After the drive, every one of : * ? " < > | is removed.
    QTest::newRow("every forbidden character after the drive") << "Gate 1"
                                                               << "D:\\a:b*c?d\"e<f>g|h"
                                                               << "D:\\a:b*c?d\"e<f>g|h"
                                                               << "D:\\a:b*c?d\"e<f>g|h"
                                                               << "D:\\abcdefgh";
    // Anything before the drive letter and its colon is dropped.
    QTest::newRow("text before the drive dropped") << "Gate 1"
                                                   << "x<D:\\Arch"
                                                   << "x<D:\\Arch"
                                                   << "x<D:\\Arch"
                                                   << "D:\\Arch";
    // A path without a drive loses even its colons.
    QTest::newRow("no drive: every colon goes") << "Gate 1"
                                                << "\\\\nas\\rec:1"
                                                << "\\\\nas\\rec:1"
                                                << "\\\\nas\\rec:1"
                                                << "\\\\nas\\rec1";
    // The default folder drops : and * from the camera name.
    QTest::newRow("camera named Hall:1*") << "Hall:1*" << QString() << ""
                                          << "C:\\Srv\\Video\\Hall1"
                                          << "C:\\Srv\\Video\\Hall1";
    // The stored text is compared with the cleaned default, so this form is stored empty.
    QTest::newRow("camera named Hall:1*, its cleaned default stored empty")
        << "Hall:1*"
        << "C:/Srv/Video/Hall1/"
        << ""
        << "C:\\Srv\\Video\\Hall1"
        << "C:\\Srv\\Video\\Hall1";
}

void tst_CameraSettings::archiveFolder()
{
    QFETCH(QString, name);
    QFETCH(QString, folder);
    QFETCH(QString, stored);
    QFETCH(QString, fromArchiveSettings);
    QFETCH(QString, normalized);

    platform::setProgramDirectory(QStringLiteral("C:\\Srv"));
    CameraSettings s(name, 4);
    const QString element =
        folder.isNull()
            ? QString()
            : QStringLiteral("<ArchiveFolder>%1</ArchiveFolder>").arg(folder.toHtmlEscaped());
    s.loadFromXml(QStringLiteral("<Camera><Archive>%1</Archive></Camera>").arg(element));
    QVERIFY(s.settingsLoaded());

    QCOMPARE(s.archive.archiveFolder, stored);
    QCOMPARE(s.archiveSettings().archiveFolder, fromArchiveSettings);
    QCOMPARE(s.archiveFolder(), normalized);
    // The expected default removes only : and *, which is enough for the names in these rows.
    QCOMPARE(s.defaultArchiveFolder(),
             QStringLiteral("C:\\Srv\\Video\\") + QString(name).remove(QRegularExpression("[:*]")));
}

void tst_CameraSettings::defaultFolderOfHostileNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<bool>("inside");  // strictly inside C:\Srv\Video

    QTest::newRow("plain") << "Gate 1"
                           << "C:\\Srv\\Video\\Gate 1" << true;
    // The removal once left a trailing separator: the age query then matched no folder row.
    QTest::newRow("Gate/?") << "Gate/?"
                            << "C:\\Srv\\Video\\Gate" << true;
    QTest::newRow("Gate\\?") << "Gate\\?"
                             << "C:\\Srv\\Video\\Gate" << true;
    // Slashes in a name become nested folders, with doubled and trailing ones collapsed.
    QTest::newRow("a//b/") << "a//b/"
                           << "C:\\Srv\\Video\\a\\b" << true;
    // A dot-dot name climbs out of Video, so the folder is not inside it.
    QTest::newRow("..") << ".."
                        << "C:\\Srv" << false;
    // Dots around a forbidden character make ".." only once it is removed.
    QTest::newRow(".<.") << ".<."
                         << "C:\\Srv" << false;
    // A name made only of forbidden characters leaves the Video root itself, which is not strictly
    // inside.
    QTest::newRow("?") << "?"
                       << "C:\\Srv\\Video" << false;
    QTest::newRow("empty") << ""
                           << "C:\\Srv\\Video" << false;
    // Resolving the dots climbs to C:\Srv, then descends into x.
    QTest::newRow("a/../../x") << "a/../../x"
                               << "C:\\Srv\\x" << false;
    QTest::newRow("..\\Video2") << "..\\Video2"
                                << "C:\\Srv\\Video2" << false;
}

void tst_CameraSettings::defaultFolderOfHostileNames()
{
    QFETCH(QString, name);
    QFETCH(QString, folder);
    QFETCH(bool, inside);

    platform::setProgramDirectory(QStringLiteral("C:\\Srv"));
    // Resets the directory whenever this function returns, including after a failed check.
    const auto reset = qScopeGuard([] { platform::setProgramDirectory(QString()); });
    CameraSettings s(name, 4);
    // An empty Archive element leaves the folder to the default.
    s.loadFromXml(QStringLiteral("<Camera><Archive/></Camera>"));
    QCOMPARE(CameraSettings::videoRoot(), QStringLiteral("C:\\Srv\\Video"));
    QCOMPARE(s.defaultArchiveFolder(), folder);
    QCOMPARE(s.archiveSettings().archiveFolder, folder);
    // Strictly inside means below C:\Srv\Video, never the root itself.
    QCOMPARE(s.defaultArchiveFolderInsideVideoRoot(), inside);
}

void tst_CameraSettings::defaultFolderFollowsProgramDirectory()
{
    // Nothing set: the directory the test runs from, in Windows form.
    CameraSettings s(QStringLiteral("Gate 1"), 1);
    const QString appDir = QCoreApplication::applicationDirPath();
    // The forward slashes in applicationDirPath become backslashes.
    QCOMPARE(s.defaultArchiveFolder(),
             QString(appDir).replace(QLatin1Char('/'), QLatin1Char('\\')) +
                 QStringLiteral("\\Video\\Gate 1"));

    // The folder is worked out when asked for, from the directory set at that time.
    platform::setProgramDirectory(QStringLiteral("E:\\Recorder"));
    QCOMPARE(s.archiveSettings().archiveFolder, QStringLiteral("E:\\Recorder\\Video\\Gate 1"));
}

void tst_CameraSettings::onvifRemoval_data()
{
    QTest::addColumn<QString>("brand");
    QTest::addColumn<bool>("withOnvif");
    QTest::addColumn<bool>("removed");

    // The brand must equal this text as a whole, in any letter case, and an ONVIF element must
    // exist.
    QTest::newRow("tarvo") << "tarvo" << true << true;
    QTest::newRow("TARVO") << "TARVO" << true << true;
    QTest::newRow("TaRvO") << "TaRvO" << true << true;
    QTest::newRow("TARVO without ONVIF") << "TARVO" << false << false;
    QTest::newRow("other brand") << "Dahua" << true << false;
    // A brand that merely contains the text is not enough.
    QTest::newRow("brand containing tarvo") << "tarvo2" << true << false;
}

void tst_CameraSettings::onvifRemoval()
{
    QFETCH(QString, brand);
    QFETCH(bool, withOnvif);
    QFETCH(bool, removed);

    // Built with an XML declaration so the rewritten text can be checked to keep its encoding.
    const QString xml =
        QStringLiteral(
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Camera>\n  <Brand>%1</Brand>\n  %2"
            "<Archive><DaysInArchive>7</DaysInArchive></Archive>\n</Camera>\n")
            .arg(brand,
                 withOnvif ? QStringLiteral("<ONVIF><Port>8899</Port></ONVIF>\n  ") : QString());
    CameraSettings s(QStringLiteral("Gate"), 1);
    s.loadFromXml(xml);
    QVERIFY(s.settingsLoaded());

    if (!removed) {
        // Without a removal, settingsXml is identical to the loaded text.
        QCOMPARE(s.settingsXml, xml);
        return;
    }
    QVERIFY(s.settingsXml != xml);
    QVERIFY2(!s.settingsXml.contains(QStringLiteral("ONVIF")), qPrintable(s.settingsXml));
    QVERIFY2(s.settingsXml.contains(QStringLiteral("encoding=\"UTF-8\"")),
             qPrintable(s.settingsXml));
    // The rewritten text is parsed again to show that it still loads and keeps the other values.
    XmlDoc again;
    QVERIFY(again.load(s.settingsXml));
    QCOMPARE(again.readString(QStringLiteral("/Camera/Brand"), QString()), brand);
    QCOMPARE(again.readInt(QStringLiteral("/Camera/Archive/DaysInArchive"), 30), 7);
    // The record's own values come from the document as loaded, unaffected by the rewrite.
    QCOMPARE(s.archive.daysInArchive, 7);
}

QTEST_GUILESS_MAIN(tst_CameraSettings)
#include "tst_camerasettings.moc"
