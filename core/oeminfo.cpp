/*
 * Hands out the brand identifier, names and about-box template as fixed texts, each passed through
 * tr() on every call so that an installed translation can replace it.
 */
#include "oeminfo.h"

OemInfo::OemInfo(QObject *parent)
    : QObject(parent)
{ }

OemInfo::~OemInfo() = default;

QString OemInfo::oemIdText()
{
    return tr("0001");
}

QString OemInfo::organizationName()
{
    return tr("Velmora");
}

QString OemInfo::vyApplicationName()
{
    return tr("Velmora全自动凝血测试软件");
}

QString OemInfo::vyAboutText()
{
    // tr() only translates, so the %1 to %4 markers come back unfilled.
    return tr("<h2>%1</h2>\n"
              "<table width=480>\n"
              "<tr>\n"
              "  <td>发布版本: %2</td>\n"
              "  <td>完整版本: %3</td>\n"
              "  <td>文件版本: %4</td>\n"
              "</tr>\n"
              "</table>");
}

QString OemInfo::reportDesignerApplicationName()
{
    return tr("ReportDesigner");
}
