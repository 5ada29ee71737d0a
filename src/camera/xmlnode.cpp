/*
 * Holds a shared QDomNode handle and resolves paths relative to it through child elements. Copies
 * therefore point at the same node of the same tree.
 */
#include "camera/xmlnode.h"

#include <QStringList>

XmlNode::XmlNode(const QDomNode& node) : QObject(nullptr), m_node(node) {}

XmlNode::XmlNode(const XmlNode& other)
    : QObject(nullptr), XmlNodeReadWrite<XmlNode>(other), m_node(other.m_node)
{
}

XmlNode& XmlNode::operator=(const XmlNode& other)
{
    // Only the handle is copied, since the QObject base cannot be assigned.
    m_node = other.m_node;
    return *this;
}

XmlNode::~XmlNode() = default;

QDomNode XmlNode::findNode(const QString& path) const
{
    const QStringList parts = path.split(QLatin1Char('/'));
    // A path with no "/", such as "abc", splits into one part and yields this node.
    if (parts.size() < 2) {
        return m_node;
    }
    QDomNode current = m_node;
    // Starts at 1, so whatever precedes the first "/" is ignored: "x/Name" and "/Name" both reach
    // the child Name.
    for (int i = 1; i < parts.size(); ++i) {
        // firstChildElement with an empty name takes the first child element of any name.
        current = current.firstChildElement(parts.at(i));
        if (current.isNull()) {
            return QDomNode();
        }
    }
    return current;
}

QString XmlNode::readString(const QString& path, const QString& def) const
{
    const QDomNode found = findNode(path);
    // Unlike XmlDoc::readString, an empty element here gives def.
    if (found.isNull() || !found.hasChildNodes()) {
        return def;
    }
    return found.firstChild().nodeValue();
}

bool XmlNode::childrenNamed(const QString& name, QVector<XmlNode>& out) const
{
    for (QDomNode child = m_node.firstChild(); !child.isNull(); child = child.nextSibling()) {
        if (child.nodeName() == name) {
            out.append(XmlNode(child));
        }
    }
    return true;
}
