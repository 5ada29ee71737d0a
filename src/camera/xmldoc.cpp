/*
 * Wraps a QDomDocument. Text is first checked by a streaming reader for depth and well-formedness,
 * and only then parsed into the DOM. It is later read through slash-separated paths resolved from
 * the root element. findNode is the shared step behind readString, childNodes and removeNode.
 */
#include "camera/xmldoc.h"

#include "zv_util/log.h"

#include <QStringList>
#include <QTextStream>
#include <QXmlStreamReader>

XmlDoc::XmlDoc() : QObject(nullptr) {}

XmlDoc::~XmlDoc() = default;

bool XmlDoc::isWellFormed(const QString& xml)
{
    QXmlStreamReader reader(xml);
    bool hasRoot = false;
    // Counts the elements open at the current point; for "<a><b/></a>" it peaks at 2.
    int depth = 0;
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
            case QXmlStreamReader::StartElement:
                hasRoot = true;
                // Stops at the first element past kMaxDepth without reading further, so level 257
                // fails at once.
                if (++depth > kMaxDepth) {
                    return false;
                }
                break;
            case QXmlStreamReader::EndElement:
                --depth;
                break;
            default:
                break;
        }
    }
    // A text with no element at all, or one that ended the loop through a parse error, is
    // rejected.
    return hasRoot && !reader.hasError();
}

bool XmlDoc::load(const QString& xml)
{
    // The DOM is built only from a text that cannot take its recursion too deep.
    if (!isWellFormed(xml) || !m_doc.setContent(xml, false)) {
        // Clearing keeps neither a half-built tree nor the previous content after a failed load.
        m_doc.clear();
        zv_util::logError("Load xml failed");
        return false;
    }
    return true;
}

bool XmlDoc::save(QString& out)
{
    QString text;
    QTextStream stream(&text);
    stream.setCodec("UTF-8");
    m_doc.save(stream, 0, QDomNode::EncodingFromTextStream);
    stream.flush();
    out = text;
    return true;
}

QDomNode XmlDoc::findNode(const QString& path) const
{
    const QStringList parts = path.split(QLatin1Char('/'));
    // "/cfg/x" splits into "", "cfg" and "x"; the first two stand for the leading slash and the
    // root, so walking starts at index 2.
    if (parts.size() < 3) {
        return QDomNode();
    }
    QDomNode current = m_doc.documentElement();
    for (int i = 2; i < parts.size() && !current.isNull(); ++i) {
        // namedItem: the first direct child of any node type whose node name matches.
        current = current.namedItem(parts.at(i));
    }
    return current;
}

QString XmlDoc::readString(const QString& path, const QString& def) const
{
    const QDomNode found = findNode(path);
    if (found.isNull()) {
        return def;
    }
    if (!found.hasChildNodes()) {
        return QString();
    }
    return found.firstChild().nodeValue();
}

bool XmlDoc::childNodes(const QString& path, QVector<XmlNode>& out) const
{
    const QDomNode parent = findNode(path);
    // A missing path gives a null parent, whose first child is null, so nothing is appended.
    for (QDomNode child = parent.firstChild(); !child.isNull(); child = child.nextSibling()) {
        out.append(XmlNode(child));
    }
    return true;
}

bool XmlDoc::removeNode(const QString& path)
{
    QDomNode found = findNode(path);
    if (found.isNull()) {
        return false;
    }
    found.parentNode().removeChild(found);
    return true;
}
