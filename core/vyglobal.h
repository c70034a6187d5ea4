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

/// \file vyglobal.h
/// The library's free functions and small guards: the frame check, dilution and volume texts,
/// sample numbering, codec, translations and scripts, message boxes and guards.

/// Result flags and sample types.
namespace vy {

/// Result flag bits (AnalysisResult::flags()); bits without a meaning here are stored and
/// returned unchanged.
enum ResultFlag {
    DilutionResult = 0x2, ///< Measured diluted; marker dilution_result_flag ("!").
    LowerReportLimit = 0x4, ///< Below the lower report limit; marker "<", kind LessThan.
    UpperReportLimit = 0x8, ///< Above the upper report limit; marker ">", kind GreaterThan.
    LowerMarkLimit = 0x10, ///< Below the lower mark (reference) limit; suffix "↓".
    UpperMarkLimit = 0x20, ///< Above the upper mark (reference) limit; suffix "↑".
    ReplicationDiff = 0x400, ///< Replicates differ too much; marker replication_diff_flag.
    ManualTest = 0x1000, ///< The test was run by hand.
    ManualInput = 0x8000, ///< The value was typed in; marker "M".
    NoHighlight = 0x10000 ///< AnalysisResult::foregroundRole() gives no colour for a limit.
};
Q_DECLARE_FLAGS(ResultFlags, ResultFlag)

/// Kinds of sample. Only statim and quality-control samples carry a prefix (samplePrefix()).
enum SampleType {
    NormalSample = 0, ///< A routine sample.
    StatimSample = 1, ///< An urgent sample.
    QcSample = 2, ///< A quality-control sample.
    CalibratorSample = 3 ///< A calibrator.
};

} // namespace vy

Q_DECLARE_OPERATORS_FOR_FLAGS(vy::ResultFlags)

// The library's free functions and small guards, one group per source file: crc16.cpp,
// dilution.cpp, samplenumbering.cpp, scripts.cpp and messagebox.cpp.

/// Frame and block check of the device modules over \a length bytes of \a data: CRC-16 with
/// polynomial 0x1021, initial value 0xFFFF, no reflection, no final XOR. Sent high byte first.
/// Any thread.
VYCORE_EXPORT quint16 crc16(const void *data, int length);

// Dilution and volume texts (dilution.cpp)
/// The dilution "n/d" of a text such as " 1 : 10 " (':' or '/', blanks allowed, leading zeros
/// kept); a null string when the text is no such ratio or either number is 0.
VYCORE_EXPORT QString normalizedDilution(const QString &text);
/// The quotient of the first "a/b" or "a:b" in \a text (signed decimals allowed); 0 with
/// \a ok false when there is none. A zero denominator gives an infinity or NaN, not an error.
VYCORE_EXPORT double fraction(const QString &text, bool *ok = nullptr);
/// The dilutions offered for choice, "1/1" to "4/5".
VYCORE_EXPORT QStringList dilutionList();
/// \a volume in microlitres as a text: "n uL", above 1000 "n mL", above 1000000 "n L"
/// (four significant digits).
VYCORE_EXPORT QString humanReadableVolume(int volume);
/// As humanReadableVolume(int), except for liquid code 4096 (dispensed by the litre) when
/// \a plain is false: litres with one decimal, "<0.1 L" below 100000 microlitres.
VYCORE_EXPORT QString humanReadableVolume(int liquid, int volume, bool plain);

/// Sample numbering and prefixes (samplenumbering.cpp)
/// The largest sample number of the day in table patient of the profile's data database, plus
/// one; 1 for a day without samples (numbers below 1 and texts without leading digits count as
/// none). 0 is no number, with a warning saying why: the read failed, the calling thread is not
/// the one that owns the data database connection (the thread that made the profile), or the
/// day's largest number leaves no next one within int.
VYCORE_EXPORT int nextSampleNo(const QDate &day);
/// Reserves the next sample number of the day for the caller alone, also against other
/// processes and other desktops writing into the same data database: the largest number of the
/// day in table patient or in table sample_reservation, plus one, recorded in
/// sample_reservation in the same transaction. Use it to register samples whenever more than one
/// program writes the data database (desktops sharing a PostgreSQL store, or several programs on
/// one SQLite file); nextSampleNo() only reads, so two callers may get the same number from it.
///
/// The data database needs the table sample_reservation (date, sampleNo integer) with a unique
/// key on (date, sampleNo); the library creates no table (vyctl init does). The transaction
/// takes the engine's lock for the day first (SQLite's write lock, a PostgreSQL advisory lock),
/// so callers queue rather than collide; should a row of the number be there all the same, the
/// unique key refuses it and the call tries the next number, at most a few times.
///
/// 0 is no number, with a warning saying why: the statements failed (no table, the database
/// busy past its timeout), no free number was found within the tries, the calling thread is
/// not the one that owns the data database connection, or the next number would leave int.
/// On the thread that made the profile, like nextSampleNo(); not inside a transaction of the
/// caller's own on that connection.
VYCORE_EXPORT int reserveSampleNo(const QDate &day);
/// The profile's prefix for statim ("S") and quality-control ("QC") samples, else a null string.
VYCORE_EXPORT QString samplePrefix(vy::SampleType type);
/// Sets the field's value and marks it generated, so the next insert or update writes it. A
/// field the record lacks leaves the record unchanged.
VYCORE_EXPORT void setGeneratedValue(QSqlRecord &record, const QString &field,
                                     const QVariant &value);

// Codec, translations and scripts (scripts.cpp)
/// Makes UTF-8 the codec of narrow literals and tr(); call it first at start-up. Qt 5 already
/// reads both as UTF-8, so nothing is left for it to change.
VYCORE_EXPORT void setDefaultCodec();
/// For each base name of settings.ini's settings/translations (default "qt", "vy" and the
/// settings/company value), loads `name_language` (language: settings/language, default zh_CN,
/// so the library speaks Chinese unless `language=en` is set) from the first of ".", "..",
/// "../translations" (all relative to the **current directory**, not the executable's) and Qt's
/// translations directory that has it, and installs it with the application object as its
/// owner. Later files take precedence over earlier ones. A missing file is skipped (logged on
/// vy.translation); settings.ini is read from the current directory. Call it on the
/// application's thread after making the application object.
VYCORE_EXPORT void installTranslators();
/// The value of a program run in a fresh script engine; numbers come back as doubles (inside
/// arrays and objects too), undefined and null as an invalid variant, arrays as lists, objects
/// as maps, and an error value as a map of its fileName, lineNumber and message. Blocks while
/// the script runs.
///
/// The engine is QtScript in a Qt 5 build and QJSEngine (ECMAScript 7) in a Qt 6 build. The
/// results above are the same; what differs is the engines' own: the words of their error
/// messages ("SyntaxError: Parse error" against "SyntaxError: Expected token `)'",
/// "ReferenceError: Can't find variable: x" against "ReferenceError: x is not defined"), the
/// further members QtScript gives an error value (sourceId, expression offsets), and the newer
/// language QJSEngine accepts (let, arrow functions, classes), which QtScript refuses.
VYCORE_EXPORT QVariant eval(const QString &program);
/// The value of a UTF-8 script file, as eval() gives it, or an invalid variant after a script
/// error, which is shown in a critical message box as "Name: message" (in the engine's words,
/// see eval()).
VYCORE_EXPORT QVariant load_script(const QString &fileName);

// Message boxes and guards (messagebox.cpp)

/// Shows an information box with \a text and returns the button pressed.
///
/// All four message boxes (information(), question(), warning(), critical()) are modal, parented to
/// the window of the active modal widget or else of the active window, titled with the application
/// name, with the window flags of a fixed-size dialog. A default button other than NoButton is made
/// the box's default; with NoButton Qt chooses. An override arrow cursor is pushed while the box is
/// up, so a wait cursor does not hide it. Without a QApplication (none at all, or a
/// QCoreApplication only), or when called on a thread other than the application's, nothing is
/// shown: the text goes to the warning log and the default button is returned (NoButton when none
/// was given).
VYCORE_EXPORT QMessageBox::StandardButton
information(const QString &text, QMessageBox::StandardButtons buttons = QMessageBox::Ok,
            QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);
/// A question box (Yes and No by default); otherwise as information().
VYCORE_EXPORT QMessageBox::StandardButton
question(const QString &text,
         QMessageBox::StandardButtons buttons = QMessageBox::Yes | QMessageBox::No,
         QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);
/// A warning box; otherwise as information(). The profile's start-up problems are shown with it.
VYCORE_EXPORT QMessageBox::StandardButton
warning(const QString &text, QMessageBox::StandardButtons buttons = QMessageBox::Ok,
        QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);
/// A critical box; otherwise as information().
VYCORE_EXPORT QMessageBox::StandardButton
critical(const QString &text, QMessageBox::StandardButtons buttons = QMessageBox::Ok,
         QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);

/// The window that should parent a dialog: the window of the active modal widget, else the
/// active window, else null (always null without a QApplication).
VYCORE_EXPORT QWidget *topLevelWidget();

/// Blocks the calling thread for \a msecs milliseconds (nothing for zero or less); no events are
/// processed meanwhile.
VYCORE_EXPORT void sleep(int msecs);

/// Pushes QCursor(shape) on the application's override-cursor stack for its lifetime. Inert on
/// any thread but the application object's, and without a QGuiApplication. The thread test is
/// repeated at destruction, so a guard must end on the thread where it began.
class VYCORE_EXPORT WaitCursor
{
public:
    /// Pushes the cursor (see the class description).
    explicit WaitCursor(Qt::CursorShape shape = Qt::WaitCursor);
    ~WaitCursor();

private:
    // A copy would pop a cursor it never pushed.
    Q_DISABLE_COPY(WaitCursor)
};

/// Sets a flag for its lifetime and then restores the value it had before, whatever the flag
/// holds by then. No locking: a guarded flag belongs to one thread.
class VYCORE_EXPORT BoolLocker
{
public:
    /// Sets \a variable to \a value; the destructor restores its value from now. The
    /// variable must outlive the guard.
    BoolLocker(bool &variable, bool value);
    ~BoolLocker();

private:
    Q_DISABLE_COPY(BoolLocker)
    bool *m_variable;
    bool m_saved;
};

#endif // VYGLOBAL_H
