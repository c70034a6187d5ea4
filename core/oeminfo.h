#ifndef OEMINFO_H
#define OEMINFO_H

#include "vycore_export.h"

#include <QObject>
#include <QString>

// Brand identifier, product names and about-box template, translatable in the "OemInfo"
// context so that a translation file can rebrand the application.
class VYCORE_EXPORT OemInfo : public QObject
{
    Q_OBJECT

public:
    explicit OemInfo(QObject *parent = nullptr);
    ~OemInfo() override;

    static QString oemIdText();
    static QString organizationName();
    static QString vyApplicationName();
    // Rich text with %1 the heading, %2 the release, %3 the full and %4 the file version.
    static QString vyAboutText();
    static QString reportDesignerApplicationName();
};

#endif // OEMINFO_H
