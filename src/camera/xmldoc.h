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
    // The deepest element nesting a settings document may have, far beyond any real one. The
    // DOM parser, the tree's teardown and save() recurse once per level: a text nested tens of
    // thousands of levels deep would overflow the stack.
    static constexpr int kMaxDepth = 256;

    XmlDoc();
    ~XmlDoc() override;

    // Whether `xml` parses as a whole, holds a root element and nests its elements at most
    // kMaxDepth deep. A streaming check that does not recurse: safe on any text.
    static bool isWellFormed(const QString& xml);

    // Parses `xml` as the document's new content, without namespace processing, once it has
    // passed isWellFormed. On failure logs "Load xml failed" and returns false; the content is
    // then not to be used.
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
