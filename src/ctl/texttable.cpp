/*
 * Formats rows as aligned text columns in two passes. The first pass finds each column's widest
 * cell, even across rows of different lengths. The second pads every cell to that width with two
 * spaces between cells, leaving the last cell of a line unpadded unless it is right-aligned.
 */
#include "ctl/texttable.h"

QString textTable(const QVector<QStringList>& rows, int indent, const QVector<int>& rightAligned)
{
    QVector<int> widths;
    for (const QStringList& row : rows) {
        for (int i = 0; i < row.size(); ++i) {
            if (widths.size() <= i) {
                widths.append(0);
            }
            widths[i] = qMax(widths[i], int(row.at(i).size()));
        }
    }
    QString text;
    for (const QStringList& row : rows) {
        QString line(indent, QLatin1Char(' '));
        for (int i = 0; i < row.size(); ++i) {
            const bool last = i + 1 == row.size();
            if (rightAligned.contains(i)) {
                line += row.at(i).rightJustified(widths.at(i));
            } else {
                line += last ? row.at(i) : row.at(i).leftJustified(widths.at(i));
            }
            if (!last) {
                line += QStringLiteral("  ");
            }
        }
        text += line + QLatin1Char('\n');
    }
    return text;
}
