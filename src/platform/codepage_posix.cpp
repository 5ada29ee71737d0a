#include "platform/codepage.h"

#include <QByteArray>
#include <QString>

namespace platform {

std::string toAnsiCodePage(const std::wstring& text)
{
    // QString replaces invalid code points and the local codec replaces unmappable
    // characters, so no input is rejected outright.
    return QString::fromStdWString(text).toLocal8Bit().toStdString();
}

}  // namespace platform
