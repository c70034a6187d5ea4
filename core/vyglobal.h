#ifndef VYGLOBAL_H
#define VYGLOBAL_H

#include "vycore_export.h"

#include <QFlags>
#include <QMessageBox>
#include <QString>
#include <QStringList>
#include <QVariant>

class QDate;
class QSqlRecord;
class QWidget;

namespace vy {

// Result flag bits; bits without a meaning here are stored and returned unchanged.
enum ResultFlag {
    DilutionResult = 0x2,
    LowerReportLimit = 0x4,
    UpperReportLimit = 0x8,
    LowerMarkLimit = 0x10,
    UpperMarkLimit = 0x20,
    ReplicationDiff = 0x400,
    ManualTest = 0x1000,
    ManualInput = 0x8000,
    NoHighlight = 0x10000
};
Q_DECLARE_FLAGS(ResultFlags, ResultFlag)

// Only statim and quality-control samples carry a prefix.
enum SampleType { NormalSample = 0, StatimSample = 1, QcSample = 2, CalibratorSample = 3 };

} // namespace vy

Q_DECLARE_OPERATORS_FOR_FLAGS(vy::ResultFlags)

// The library's free functions and small guards, one group per source file: crc16.cpp,
// dilution.cpp, samplenumbering.cpp, scripts.cpp and messagebox.cpp.

// Frame and block check of the device modules: CRC-16 with polynomial 0x1021, initial value
// 0xFFFF, no reflection, no final XOR. Sent high byte first.
VYCORE_EXPORT quint16 crc16(const void *data, int length);

// Dilution and volume texts (dilution.cpp)
VYCORE_EXPORT QString normalizedDilution(const QString &text);
VYCORE_EXPORT double fraction(const QString &text, bool *ok = nullptr);
VYCORE_EXPORT QStringList dilutionList();
VYCORE_EXPORT QString humanReadableVolume(int volume);
VYCORE_EXPORT QString humanReadableVolume(int liquid, int volume, bool plain);

// Sample numbering and prefixes (samplenumbering.cpp)
// The largest sample number of the day in table patient of the profile's data database, plus
// one; 1 for a day without samples (numbers below 1 and texts without leading digits count as
// none). 0 is no number, with a warning saying why: the read failed, the calling thread is not
// the one that owns the data database connection (the thread that made the profile), or the
// day's largest number leaves no next one within int.
VYCORE_EXPORT int nextSampleNo(const QDate &day);
// The profile's prefix for statim ("S") and quality-control ("QC") samples, else a null string.
VYCORE_EXPORT QString samplePrefix(vy::SampleType type);
// Sets the field's value and marks it generated, so the next insert or update writes it. A
// field the record lacks leaves the record unchanged.
VYCORE_EXPORT void setGeneratedValue(QSqlRecord &record, const QString &field,
                                     const QVariant &value);

// Codec, translations and scripts (scripts.cpp)
// Makes UTF-8 the codec of narrow literals and tr(); call it first at start-up. Qt 5 already
// reads both as UTF-8, so nothing is left for it to change.
VYCORE_EXPORT void setDefaultCodec();
// For each base name of settings.ini's settings/translations (default "qt", "vy" and the
// settings/company value), loads <name>_<settings/language> (default zh_CN) from the first of
// ".", "..", "../translations" and Qt's translations directory that has it, and installs it with
// the application object as its owner. Later files take precedence over earlier ones.
VYCORE_EXPORT void installTranslators();
// The value of a program run in a fresh script engine; numbers come back as doubles.
VYCORE_EXPORT QVariant eval(const QString &program);
// The value of a UTF-8 script file, or an invalid variant after a script error, which is shown
// in a critical message box.
VYCORE_EXPORT QVariant load_script(const QString &fileName);

// Message boxes and guards (messagebox.cpp)

// Message boxes: modal, parented to the window of the active modal widget or else of the active
// window, titled with the application name, with the window flags of a fixed-size dialog. A
// default button other than NoButton is made the box's default; with NoButton Qt chooses. An
// override arrow cursor is pushed while the box is up, so a wait cursor does not hide it.
// Without a QApplication (none at all, or a QCoreApplication only), or when called on a thread
// other than the application's, nothing is shown: the text goes to the warning log and the
// default button is returned (NoButton when none was given).
VYCORE_EXPORT QMessageBox::StandardButton
information(const QString &text, QMessageBox::StandardButtons buttons = QMessageBox::Ok,
            QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);
VYCORE_EXPORT QMessageBox::StandardButton
question(const QString &text,
         QMessageBox::StandardButtons buttons = QMessageBox::Yes | QMessageBox::No,
         QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);
VYCORE_EXPORT QMessageBox::StandardButton
warning(const QString &text, QMessageBox::StandardButtons buttons = QMessageBox::Ok,
        QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);
VYCORE_EXPORT QMessageBox::StandardButton
critical(const QString &text, QMessageBox::StandardButtons buttons = QMessageBox::Ok,
         QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);

// The window that should parent a dialog: the window of the active modal widget, else the
// active window, else null (always null without a QApplication).
VYCORE_EXPORT QWidget *topLevelWidget();

// Blocks the calling thread for msecs milliseconds (nothing for zero or less); no events are
// processed meanwhile.
VYCORE_EXPORT void sleep(int msecs);

// Pushes QCursor(shape) on the application's override-cursor stack for its lifetime. Inert on
// any thread but the application object's, and without a QGuiApplication. The thread test is
// repeated at destruction, so a guard must end on the thread where it began.
class VYCORE_EXPORT WaitCursor
{
public:
    explicit WaitCursor(Qt::CursorShape shape = Qt::WaitCursor);
    ~WaitCursor();

private:
    // A copy would pop a cursor it never pushed.
    Q_DISABLE_COPY(WaitCursor)
};

// Sets a flag for its lifetime and then restores the value it had before, whatever the flag
// holds by then. No locking: a guarded flag belongs to one thread.
class VYCORE_EXPORT BoolLocker
{
public:
    BoolLocker(bool &variable, bool value);
    ~BoolLocker();

private:
    Q_DISABLE_COPY(BoolLocker)
    bool *m_variable;
    bool m_saved;
};

#endif // VYGLOBAL_H
