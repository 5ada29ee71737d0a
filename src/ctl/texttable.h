// Plain-text tables for people: columns padded to their widest cell, the first row a header.
// Thread-safe (no state).
#pragma once

#include <QString>
#include <QStringList>
#include <QVector>

// The rows as lines, each starting with `indent` spaces; cells in columns listed in
// `rightAligned` are aligned right (numbers).
QString textTable(const QVector<QStringList>& rows, int indent = 2,
                  const QVector<int>& rightAligned = {});
