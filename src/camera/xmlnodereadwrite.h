// XmlNodeReadWrite<Node>: the typed readers (integer, flag) shared by XmlDoc and XmlNode.
// Text is read node-style from the object's own node, which for an XmlDoc is the document
// node (not its root element). Same threading as the object it is part of.
#pragma once

#include <QDomNode>
#include <QString>

template <class Node>
struct XmlNodeReadWrite
{
    virtual ~XmlNodeReadWrite() = default;

    // Empty or missing: `def`. Otherwise QString::toInt in base 10: a text that does not
    // convert gives 0, not `def`.
    int readInt(const QString& path, int def) const
    {
        const QString text = Node(ownNode()).readString(path, QString());
        if (text.isEmpty()) {
            return def;
        }
        return text.toInt(nullptr, 10);
    }

    // "TRUE" in any case or "1": true; "FALSE" in any case or "0": false; anything else,
    // empty or missing: `def`.
    bool readBool(const QString& path, bool def) const
    {
        const QString text = Node(ownNode()).readString(path, QString());
        if (text.isEmpty()) {
            return def;
        }
        if (text.compare(QLatin1String("TRUE"), Qt::CaseInsensitive) == 0 ||
            text == QLatin1String("1")) {
            return true;
        }
        if (text.compare(QLatin1String("FALSE"), Qt::CaseInsensitive) == 0 ||
            text == QLatin1String("0")) {
            return false;
        }
        return def;
    }

protected:
    XmlNodeReadWrite() = default;
    XmlNodeReadWrite(const XmlNodeReadWrite&) = default;
    XmlNodeReadWrite& operator=(const XmlNodeReadWrite&) = default;

    // The node the readers start from.
    virtual QDomNode ownNode() const = 0;
};
