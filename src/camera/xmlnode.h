// XmlNode: a handle to one node of a parsed XML document with path-based readers.
// Copies share the node (the tree lives while any handle to it exists), so values taken from
// an XmlDoc stay valid after it is gone. Same threading as the DOM: one thread per tree.
#pragma once

#include "camera/xmlnodereadwrite.h"

#include <QDomNode>
#include <QObject>
#include <QString>
#include <QVector>

class XmlNode : public QObject, public XmlNodeReadWrite<XmlNode>
{
    Q_OBJECT

public:
    // A null handle stands for a node that was not found.
    explicit XmlNode(const QDomNode& node = QDomNode());
    // A new parentless object holding the same node handle.
    XmlNode(const XmlNode& other);
    XmlNode& operator=(const XmlNode& other);
    ~XmlNode() override;

    // Node-style resolution: a path without any "/" is this node itself; otherwise each part
    // after the first "/" moves to the first child element of that tag name (an empty part:
    // the first child element of any name). Null when a step finds nothing.
    QDomNode findNode(const QString& path) const;

    // The node value of the found node's first child; `def` when the node is missing or has
    // no child.
    QString readString(const QString& path, const QString& def) const;

    // Appends each direct child whose node name equals `name` (case-sensitive), in document
    // order. Always true.
    bool childrenNamed(const QString& name, QVector<XmlNode>& out) const;

    QDomNode node() const { return m_node; }

protected:
    QDomNode ownNode() const override { return m_node; }

private:
    QDomNode m_node;
};
