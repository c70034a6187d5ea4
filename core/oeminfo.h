#ifndef OEMINFO_H
#define OEMINFO_H

#include "vycore_export.h"

#include <QObject>
#include <QString>

/// Brand identifier, product names and about-box template.
///
/// Every text is translatable in the "OemInfo" context, so that a translation file can rebrand
/// the application; each call translates with the translators installed then (see
/// installTranslators()). Any thread.
class VYCORE_EXPORT OemInfo : public QObject
{
    Q_OBJECT

public:
    /// An object without state; the texts are static.
    explicit OemInfo(QObject *parent = nullptr);
    ~OemInfo() override;

    /// The brand identifier ("0001" untranslated).
    static QString oemIdText();
    /// The organization's name, e.g. for QCoreApplication::setOrganizationName().
    static QString organizationName();
    /// The application's name, for window titles and message boxes.
    static QString vyApplicationName();
    /// Rich text for the about box with %1 the heading, %2 the release, %3 the full and %4 the
    /// file version; fill it with QString::arg().
    static QString vyAboutText();
    /// The report designer's application name.
    static QString reportDesignerApplicationName();
};

#endif // OEMINFO_H
