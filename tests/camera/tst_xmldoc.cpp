// The path readers over the DOM: document-style resolution (root taken whatever its name,
// any child node) against node-style resolution (element names from the start node), the
// empty-element and default rules, and the typed readers.
#include "camera/xmldoc.h"
#include "camera/xmlnode.h"

#include "common/logcapture.h"

#include <QDomDocument>
#include <QtTest>

class tst_XmlDoc : public QObject
{
    Q_OBJECT

private slots:
    void resolution_data();
    void resolution();
    void nodeReadString_data();
    void nodeReadString();
    void readInt_data();
    void readInt();
    void readBool_data();
    void readBool();
    void childNodesAndRemoveNode();
    void nodesOutliveDocument();
    void loadFailureIsLogged();
    void nestingDepthIsBounded_data();
    void nestingDepthIsBounded();
    void saveDeclaresUtf8();
    void metaObjectNames();
};

void tst_XmlDoc::resolution_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<QString>("path");
    // XmlDoc::readString(path, "def"), document-style.
    QTest::addColumn<QString>("docText");
    // readInt(path, 77), node-style from the document node.
    QTest::addColumn<int>("nodeInt");

    // One shared document: an empty element, an element holding only elements, a repeated name and
    // non-numeric text each exercise a different rule.
    const QString camera = QStringLiteral(
        "<Camera><Brand>Tarvo</Brand><Archive><DaysInArchive>12</DaysInArchive>"
        "<Gateway/></Archive><N>1</N><N>2</N><A><X>4</X></A></Camera>");
    QTest::newRow("both find") << camera << "/Camera/Archive/DaysInArchive"
                               << "12" << 12;
    QTest::newRow("missing") << camera << "/Camera/Archive/Missing"
                             << "def" << 77;
    // Document-style readString gives "" for an empty element, while readInt falls back to its
    // default.
    QTest::newRow("empty element") << camera << "/Camera/Archive/Gateway"
                                   << "" << 77;
    QTest::newRow("first match wins") << camera << "/Camera/N"
                                      << "1" << 1;
    QTest::newRow("element holding elements") << camera << "/Camera/Archive"
                                              << "" << 77;
    // An empty path part matches any element name only in node-style resolution, which takes the
    // first match, A's X; document-style finds nothing.
    QTest::newRow("empty part: any element node-style only")
        << QStringLiteral("<Camera><A><X>4</X></A><B><X>5</X></B></Camera>") << "/Camera//X"
        << "def" << 4;
    // Non-numeric text reads as 0, not as the default.
    QTest::newRow("text is not a number") << camera << "/Camera/Brand"
                                          << "Tarvo" << 0;

    const QString other = QStringLiteral("<Kamera><Brand>B</Brand><N>5</N></Kamera>");
    // Document-style resolution takes the root whatever its name and resolves the rest below it,
    // so "/Camera/Brand" reads "B" from a Kamera root; node-style needs the real name and gives
    // 77.
    QTest::newRow("root of another name: document-style ignores it") << other << "/Camera/Brand"
                                                                     << "B" << 77;
    QTest::newRow("root of another name: node-style needs it") << other << "/Kamera/N"
                                                               << "5" << 5;

    // A one-part path names only the root: document-style resolution returns nothing for it, while
    // node-style reads the root's own text, 9.
    QTest::newRow("one part below the slash") << QStringLiteral("<Camera>9</Camera>") << "/Camera"
                                              << "def" << 9;
}

void tst_XmlDoc::resolution()
{
    QFETCH(QString, xml);
    QFETCH(QString, path);
    QFETCH(QString, docText);
    QFETCH(int, nodeInt);

    // The same document is read both ways, so each row states both resolution rules for one path.
    XmlDoc doc;
    QVERIFY(doc.load(xml));
    QCOMPARE(doc.readString(path, QStringLiteral("def")), docText);
    QCOMPARE(doc.readInt(path, 77), nodeInt);
}

void tst_XmlDoc::nodeReadString_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("text");

    // Paths are resolved from the Network element, with each part after the slash naming a child
    // element.
    QTest::newRow("child element") << "/IP"
                                   << "10.0.0.1";
    // Unlike document-style readString, node-style readString returns the default for an empty
    // element.
    QTest::newRow("empty element gives default") << "/Gateway"
                                                 << "def";
    QTest::newRow("missing gives default") << "/Mask"
                                           << "def";
    QTest::newRow("grandchild") << "/Ports/Http"
                                << "80";
    // Without a leading slash the path reads the start node itself, and since its first child is
    // an element the result is "", not the default, unlike "/Gateway".
    QTest::newRow("no slash is the start node: its first child is an element") << "Network"
                                                                               << "";
}

void tst_XmlDoc::nodeReadString()
{
    QFETCH(QString, path);
    QFETCH(QString, text);

    QDomDocument dom;
    QVERIFY(
        dom.setContent(QStringLiteral("<Camera><Network><Gateway/><IP>10.0.0.1</IP>"
                                      "<Ports><Http>80</Http></Ports></Network></Camera>")));
    // Built straight from a DOM element, with no XmlDoc involved.
    const XmlNode network(dom.documentElement().firstChildElement(QStringLiteral("Network")));
    QCOMPARE(network.readString(path, QStringLiteral("def")), text);
}

void tst_XmlDoc::readInt_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<int>("result");

    // Only base-10 integer text parses; any other text gives 0, and only an empty or missing
    // element gives the default 30.
    QTest::newRow("number") << "<V>42</V>" << 42;
    QTest::newRow("negative") << "<V>-5</V>" << -5;
    QTest::newRow("not a number gives 0") << "<V>abc</V>" << 0;
    QTest::newRow("decimal gives 0") << "<V>2.5</V>" << 0;
    QTest::newRow("hex is not base 10") << "<V>0x10</V>" << 0;
    QTest::newRow("empty gives default") << "<V></V>" << 30;
    // An empty value leaves Camera with no V child at all.
    QTest::newRow("missing gives default") << "" << 30;
}

void tst_XmlDoc::readInt()
{
    QFETCH(QString, value);
    QFETCH(int, result);

    XmlDoc doc;
    QVERIFY(doc.load(QStringLiteral("<Camera>%1</Camera>").arg(value)));
    QCOMPARE(doc.readInt(QStringLiteral("/Camera/V"), 30), result);
}

void tst_XmlDoc::readBool_data()
{
    QTest::addColumn<QString>("value");
    // -1: the default comes back; otherwise 0 or 1.
    QTest::addColumn<int>("result");

    // "true" in any case and "1" read as true, "false" in any case and "0" as false; anything
    // else, including padded text or "01", returns the default.
    QTest::newRow("TRUE") << "TRUE" << 1;
    QTest::newRow("true") << "true" << 1;
    QTest::newRow("TrUe") << "TrUe" << 1;
    QTest::newRow("1") << "1" << 1;
    QTest::newRow("false") << "false" << 0;
    QTest::newRow("FALSE") << "FALSE" << 0;
    QTest::newRow("0") << "0" << 0;
    QTest::newRow("yes") << "yes" << -1;
    QTest::newRow("leading blank") << " true" << -1;
    QTest::newRow("2") << "2" << -1;
    QTest::newRow("01") << "01" << -1;
    QTest::newRow("empty") << "" << -1;
}

void tst_XmlDoc::readBool()
{
    QFETCH(QString, value);
    QFETCH(int, result);

    XmlDoc doc;
    QVERIFY(doc.load(QStringLiteral("<Camera><Flag>%1</Flag></Camera>").arg(value)));
    const QString path = QStringLiteral("/Camera/Flag");
    // Asking with both defaults separates "the default came back" from a parsed value that happens
    // to match one default.
    if (result < 0) {
        QCOMPARE(doc.readBool(path, true), true);
        QCOMPARE(doc.readBool(path, false), false);
    } else {
        QCOMPARE(doc.readBool(path, true), result == 1);
        QCOMPARE(doc.readBool(path, false), result == 1);
    }
}

void tst_XmlDoc::childNodesAndRemoveNode()
{
    XmlDoc doc;
    QVERIFY(doc.load(QStringLiteral(
        "<Camera><List><A>1</A><!--note--><B>2</B></List><ONVIF><X/></ONVIF></Camera>")));
    QString before;
    QVERIFY(doc.save(before));

    // Appends, in document order, every kind of child node.
    QVector<XmlNode> nodes{XmlNode()};
    QVERIFY(doc.childNodes(QStringLiteral("/Camera/List"), nodes));
    // Four is the seeded null node plus A, the comment and B, showing childNodes keeps what the
    // vector already held.
    QCOMPARE(nodes.size(), 4);
    QVERIFY(nodes.at(0).node().isNull());
    QCOMPARE(nodes.at(1).node().nodeName(), QStringLiteral("A"));
    QVERIFY(nodes.at(2).node().isComment());
    QCOMPARE(nodes.at(3).node().nodeName(), QStringLiteral("B"));

    QVector<XmlNode> none;
    // A missing path still returns true and adds nothing, and so does "/Camera", because
    // document-style resolution returns nothing for the root alone.
    QVERIFY(doc.childNodes(QStringLiteral("/Camera/Missing"), none));
    QVERIFY(doc.childNodes(QStringLiteral("/Camera"), none));
    QVERIFY(none.isEmpty());

    // removeNode fails for a missing path and for the root-only path, and the saved text proves
    // the document was not touched.
    QVERIFY(!doc.removeNode(QStringLiteral("/Camera/Missing")));
    QVERIFY(!doc.removeNode(QStringLiteral("/Camera")));
    QString unchanged;
    QVERIFY(doc.save(unchanged));
    QCOMPARE(unchanged, before);

    // Removing ONVIF leaves its sibling List readable.
    QVERIFY(doc.removeNode(QStringLiteral("/Camera/ONVIF")));
    QCOMPARE(doc.readString(QStringLiteral("/Camera/ONVIF"), QStringLiteral("gone")),
             QStringLiteral("gone"));
    QCOMPARE(doc.readString(QStringLiteral("/Camera/List/B"), QString()), QStringLiteral("2"));
}

// XmlNode values gathered inside the scope must stay readable after their XmlDoc is destroyed.
void tst_XmlDoc::nodesOutliveDocument()
{
    QVector<XmlNode> zones;
    {
        XmlDoc doc;
        QVERIFY(doc.load(QStringLiteral(
            "<Camera><Group><Zone><Left>3</Left></Zone><zone/><Zone><Left>4</Left></Zone>"
            "</Group></Camera>")));
        QVector<XmlNode> groups;
        QVERIFY(doc.childNodes(QStringLiteral("/Camera/Group"), groups));
        // Three children: Zone, zone and Zone.
        QCOMPARE(groups.size(), 3);
        // childrenNamed works on a copy taken from the document: names are case-sensitive.
        XmlNode group(groups.at(0).node().parentNode());
        QVERIFY(group.childrenNamed(QStringLiteral("Zone"), zones));
    }
    // The lowercase zone is skipped, leaving the two Zone elements.
    QCOMPARE(zones.size(), 2);
    QCOMPARE(zones.at(0).readInt(QStringLiteral("/Left"), -1), 3);
    const XmlNode copy = zones.at(1);
    QCOMPARE(copy.readInt(QStringLiteral("/Left"), -1), 4);
    // A copied XmlNode reports no parent.
    QVERIFY(copy.parent() == nullptr);
}

void tst_XmlDoc::loadFailureIsLogged()
{
    LogCapture log;
    XmlDoc doc;
    // The Brand element is never closed, so the load fails and logs exactly one error line.
    QVERIFY(!doc.load(QStringLiteral("<Camera><Brand>x</Camera>")));
    QCOMPARE(log.entries(), QStringList{QStringLiteral("ERROR|Load xml failed")});
    // An empty string also fails to load.
    QVERIFY(!doc.load(QString()));
}

void tst_XmlDoc::nestingDepthIsBounded_data()
{
    QTest::addColumn<int>("depth");  // elements nested, the root included
    QTest::addColumn<bool>("loads");

    // The bound is inclusive: kMaxDepth levels load, and one more level fails.
    QTest::newRow("at the bound") << XmlDoc::kMaxDepth << true;
    QTest::newRow("one deeper") << XmlDoc::kMaxDepth + 1 << false;
    // Deep enough to overflow the stack in a recursive parser or teardown.
    QTest::newRow("30001 deep") << 30001 << false;
}

void tst_XmlDoc::nestingDepthIsBounded()
{
    QFETCH(int, depth);
    QFETCH(bool, loads);
    // The depth counts Camera, depth - 2 nested a elements and Brand; depth 5 gives Camera, a, a,
    // a, Brand.
    const QString xml = QStringLiteral("<Camera>") + QStringLiteral("<a>").repeated(depth - 2) +
                        QStringLiteral("<Brand>Deep</Brand>") +
                        QStringLiteral("</a>").repeated(depth - 2) + QStringLiteral("</Camera>");

    LogCapture log;
    // The static check and load must agree on the same text.
    QCOMPARE(XmlDoc::isWellFormed(xml), loads);
    XmlDoc doc;
    QCOMPARE(doc.load(xml), loads);
    if (loads) {
        QString saved;
        QVERIFY(doc.save(saved));
        QVERIFY(saved.contains(QStringLiteral("<Brand>Deep</Brand>")));
        QVERIFY(log.entries().isEmpty());
    } else {
        QCOMPARE(log.entries(), QStringList{QStringLiteral("ERROR|Load xml failed")});
        // After a failed load nothing is findable, so no part of the rejected tree is kept.
        QVERIFY(doc.findNode(QStringLiteral("/Camera/a")).isNull());
    }
}

void tst_XmlDoc::saveDeclaresUtf8()
{
    XmlDoc doc;
    QVERIFY(
        doc.load(QStringLiteral("<?xml version=\"1.0\" encoding=\"windows-1251\"?>"
                                "<Camera><Brand>Камера</Brand></Camera>")));
    QString saved;
    // Saving rewrites the declaration to UTF-8 and adds no indentation, which the double-space
    // check catches.
    QVERIFY(doc.save(saved));
    QVERIFY2(saved.contains(QStringLiteral("encoding=\"UTF-8\"")), qPrintable(saved));
    QVERIFY2(!saved.contains(QStringLiteral("  ")), qPrintable(saved));

    XmlDoc again;
    // Reloading the saved text must give back the Cyrillic text unchanged.
    QVERIFY(again.load(saved));
    QCOMPARE(again.readString(QStringLiteral("/Camera/Brand"), QString()),
             QStringLiteral("Камера"));
}

void tst_XmlDoc::metaObjectNames()
{
    XmlDoc doc;
    XmlNode node;
    QCOMPARE(doc.metaObject()->className(), "XmlDoc");
    QCOMPARE(node.metaObject()->className(), "XmlNode");
    // qt_metacast with the base's name must return the address of that base subobject, for XmlDoc
    // and for XmlNode alike.
    QCOMPARE(doc.qt_metacast("XmlNodeReadWrite<XmlNode>"),
             static_cast<void*>(static_cast<XmlNodeReadWrite<XmlNode>*>(&doc)));
    QCOMPARE(node.qt_metacast("XmlNodeReadWrite<XmlNode>"),
             static_cast<void*>(static_cast<XmlNodeReadWrite<XmlNode>*>(&node)));
}

QTEST_GUILESS_MAIN(tst_XmlDoc)
#include "tst_xmldoc.moc"
