// XmlDoc: one parsed XML document with path-based readers over its DOM, used to read camera
// settings documents. Created, loaded, read and destroyed within one parsing call; one thread.
#pragma once

#include "camera/xmlnode.h"
#include "camera/xmlnodereadwrite.h"

#include <QDomDocument>
#include <QObject>
#include <QString>
#include <QVector>

class XmlDoc : public QObject, public XmlNodeReadWrite<XmlNode>
{
    Q_OBJECT

public:
    XmlDoc();
    ~XmlDoc() override;

    // Parses `xml` as the document's new content, without namespace processing. On failure
    // logs "Load xml failed" and returns false; the content is then not to be used.
    bool load(const QString& xml);

    // The whole document as text, UTF-8 declared, no indentation. Always true.
    bool save(QString& out);

    // Document-style resolution: needs at least "/x/y"; the first part after the leading "/"
    // stands for the root element whatever its name, each further part moves to the first
    // direct child of that node name. Null when not found.
    QDomNode findNode(const QString& path) const;

    // Missing: `def`. Present without any child (an empty element): "", not `def`.
    // Otherwise the node value of its first child.
    QString readString(const QString& path, const QString& def) const;

    // Appends every child node (elements, comments, text) of the node at `path`, in document
    // order. A missing path appends nothing. Always true.
    bool childNodes(const QString& path, QVector<XmlNode>& out) const;

    // Removes the node at `path` from its parent; false when the path is not found.
    bool removeNode(const QString& path);

protected:
    QDomNode ownNode() const override { return m_doc; }

private:
    Q_DISABLE_COPY(XmlDoc)

    QDomDocument m_doc;
};
