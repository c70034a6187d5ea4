#ifndef PROFILE_H
#define PROFILE_H

#include "vycore_export.h"

#include <QColor>
#include <QDir>
#include <QObject>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <memory>

class ProfilePrivate;

// The typed settings in one table, one row per setting: R(X, type, name, default), where R hands
// the row to X in one of the two forms below. The name is also the key in the profile table.
// The default is the one the library itself reads the setting with (texts translated in the
// context "Profile" at the time of the call; the non-ASCII ones are written as UTF-8 bytes), and
// the empty value of the type for the settings only applications read.
#define VYCORE_PROFILE_SETTING_ROWS(R, X) \
    R(X, QString, statim_sample_prefix, QStringLiteral("S")) \
    R(X, QString, qc_sample_prefix, QStringLiteral("QC")) \
    R(X, QString, calibrator_prefix, QString()) \
    R(X, QString, result_is_preparing, QString()) \
    R(X, QString, result_can_not_be_calculated, Profile::tr("---.-")) \
    R(X, QString, result_is_incubating, QString()) \
    R(X, QString, result_is_analysing, QString()) \
    R(X, QString, result_not_clotted, Profile::tr("\xe4\xb8\x8d\xe5\x87\x9d") /* 不凝 */) \
    R(X, QString, dilution_result_flag, Profile::tr("!")) \
    R(X, QString, lower_report_limit_flag, Profile::tr("<")) \
    R(X, QString, upper_report_limit_flag, Profile::tr(">")) \
    R(X, QString, lower_mark_limit_flag, Profile::tr("\xe2\x86\x93") /* ↓ */) \
    R(X, QString, upper_mark_limit_flag, Profile::tr("\xe2\x86\x91") /* ↑ */) \
    R(X, QString, manual_input_flag, Profile::tr("M")) \
    R(X, QString, replication_diff_flag, QString()) \
    R(X, QColor, color_of_waiting, QColor()) \
    R(X, QColor, color_of_dispensing, QColor()) \
    R(X, QColor, color_of_incubating, QColor()) \
    R(X, QColor, color_of_analysing, QColor()) \
    R(X, QColor, color_of_null_result, QColor(Qt::red)) \
    R(X, QColor, color_of_lower_report, QColor(Qt::red)) \
    R(X, QColor, color_of_upper_report, QColor(Qt::red)) \
    R(X, QColor, color_of_lower_mark, QColor(255, 170, 0, 255)) \
    R(X, QColor, color_of_upper_mark, QColor(255, 170, 0, 255)) \
    R(X, QString, analysis_display_assay, QString()) \
    R(X, QString, patient_display_fields, QString()) \
    R(X, int, max_qc_file, 0) \
    R(X, int, qc_method, 0) \
    R(X, QString, hospital, QString()) \
    R(X, bool, is_touch_screen, false)

// X(type, name) for every setting. Each gives a getter `type name(const type &defaultValue)`, a
// setter `void set_name(const type &value, bool save)` and `static type default_name()`.
#define VYCORE_PROFILE_SETTINGS(X) VYCORE_PROFILE_SETTING_ROWS(VYCORE_PROFILE_ROW_NAME, X)
// X(type, name, default) for every setting; the default is an expression of the type.
#define VYCORE_PROFILE_SETTINGS_WITH_DEFAULTS(X) \
    VYCORE_PROFILE_SETTING_ROWS(VYCORE_PROFILE_ROW_DEFAULT, X)
#define VYCORE_PROFILE_ROW_NAME(X, Type, name, defaultValue) X(Type, name)
#define VYCORE_PROFILE_ROW_DEFAULT(X, Type, name, defaultValue) X(Type, name, defaultValue)

/// The application profile: the installation's databases and its key/value settings.
///
/// Finds the installation's profile database (`profile.db`, or the name given, in the current
/// directory, the executable's directory and `release`; `settings.ini` group `db` can rename
/// the four files), opens the four databases under the connection names "profile.db",
/// "data.db", "qc.db" and "syslog.db", and caches the key/value rows of table
/// `profile(name text primary key, value)`. The library creates no table.
///
/// Shared store: `db/data` and `db/qc` may name a PostgreSQL database instead of a file, as
/// `postgresql://user@host:port/dbname` (or `postgresql://user@/dbname?host=/socket/dir`; further
/// query items are libpq connection parameters), so that the desktops of a laboratory keep one
/// results store. The password never stands in settings.ini: libpq reads it from `~/.pgpass`
/// or PGPASSWORD, and an address carrying one is refused at start-up. The profile and system-log
/// databases stay local SQLite files. A server that cannot be reached, a wrong database or a
/// refused login is shown in the box of a database that does not open, with the server's
/// words. Connections get connect_timeout=10 and application_name=vycore unless the address
/// sets them, and db/busy_timeout as the server's lock_timeout.
///
/// Threads: reads are served from the cache under a shared lock and may come from any thread;
/// a change with save true is written on the object's own thread (queued there when made
/// elsewhere); what is still queued when the profile or the application object ends is written
/// then, in the order of the changes. The database connections belong to the thread that made
/// the profile. Statements wait for a lock that another connection holds for settings.ini's
/// db/busy_timeout milliseconds (default 30000) and then fail.
///
/// Failures: start-up problems are shown through warning() (a message box under a
/// QApplication, else the log) and start-up goes on; without an installation that is
/// "找不到配置文件 profile.db", and every setting then reads its default. A database that stays
/// locked past the wait is reported as locked. Failed writes are logged (category vy.profile).
///
/// ## Typed settings
///
/// Each setting `name` of type `Type` below has a getter `Type name(const Type &defaultValue)`
/// (the cached value, else \a defaultValue), a setter `void set_name(const Type &value, bool
/// save)` (as setValue()) and `static Type default_name()`, the default the library itself
/// reads it with. The name is also the key in table profile. Translated defaults are
/// translated in the context "Profile" at the time of the call; settings marked
/// "apps" are read only by applications and default to the empty value of the type.
///
/// | Setting | Type | Default | Meaning |
/// |---|---|---|---|
/// | statim_sample_prefix | QString | "S" | Prefix of statim sample numbers (samplePrefix()). |
/// | qc_sample_prefix | QString | "QC" | Prefix of quality-control sample numbers. |
/// | calibrator_prefix | QString | "" | Prefix of calibrator sample numbers (apps). |
/// | result_is_preparing | QString | "" | Text while the test is prepared (apps). |
/// | result_can_not_be_calculated | QString | "---.-" (tr) | Text of a result without a value. |
/// | result_is_incubating | QString | "" | Text while the sample incubates (apps). |
/// | result_is_analysing | QString | "" | Text while the sample is analysed (apps). |
/// | result_not_clotted | QString | "不凝" (tr) | Text of a not-clotted result. |
/// | dilution_result_flag | QString | "!" (tr) | Prefix marker of vy::DilutionResult. |
/// | lower_report_limit_flag | QString | "<" (tr) | Prefix marker of vy::LowerReportLimit. |
/// | upper_report_limit_flag | QString | ">" (tr) | Prefix marker of vy::UpperReportLimit. |
/// | lower_mark_limit_flag | QString | "↓" (tr) | Suffix marker of vy::LowerMarkLimit. |
/// | upper_mark_limit_flag | QString | "↑" (tr) | Suffix marker of vy::UpperMarkLimit. |
/// | manual_input_flag | QString | "M" (tr) | Prefix marker of vy::ManualInput. |
/// | replication_diff_flag | QString | "" | Prefix marker of vy::ReplicationDiff. |
/// | color_of_waiting | QColor | none | Colour of a waiting test (apps). |
/// | color_of_dispensing | QColor | none | Colour of a test being dispensed (apps). |
/// | color_of_incubating | QColor | none | Colour of an incubating test (apps). |
/// | color_of_analysing | QColor | none | Colour of a test being analysed (apps). |
/// | color_of_null_result | QColor | red | Colour of a result without a value. |
/// | color_of_lower_report | QColor | red | Colour of a result below the report limit. |
/// | color_of_upper_report | QColor | red | Colour of a result above the report limit. |
/// | color_of_lower_mark | QColor | orange 255,170,0 | Colour of a result below the mark limit. |
/// | color_of_upper_mark | QColor | orange 255,170,0 | Colour of a result above the mark limit. |
/// | analysis_display_assay | QString | "" | Assays shown in the analysis view (apps). |
/// | patient_display_fields | QString | "" | Patient fields shown (apps). |
/// | max_qc_file | int | 0 | Number of quality-control files (apps). |
/// | qc_method | int | 0 | Quality-control method (apps). |
/// | hospital | QString | "" | The hospital's name, for reports (apps). |
/// | is_touch_screen | bool | false | Whether the analyser has a touch screen (apps). |
class VYCORE_EXPORT Profile : public QObject
{
    Q_OBJECT

public:
    /// A profile of the installation's `profile.db`; starts up at once (see the class
    /// description). Blocks while the databases are found and opened; may show message boxes.
    explicit Profile(QObject *parent = nullptr);
    /// A profile whose profile database is named \a profileName.
    explicit Profile(const QString &profileName, QObject *parent = nullptr);
    /// Writes what is still queued, then closes the connections.
    ~Profile() override;

    /// The process-wide profile, made on the first call (which belongs on the GUI thread, as
    /// start-up may show message boxes) and destroyed at the end of the process. Result
    /// parsing and formatting call it too.
    static Profile &instance();

    /// The connection "profile.db".
    QSqlDatabase database() const;
    /// The connection "data.db": patients, results and curves.
    QSqlDatabase dataDatabase() const;
    /// The connection "qc.db": quality control.
    QSqlDatabase qcDatabase() const;
    /// The connection "syslog.db": the system log.
    QSqlDatabase syslogDatabase() const;

    /// The current directory at start-up, not the directory where the databases were found.
    QDir workdir() const;

    /// The cached value of \a key, else \a defaultValue. An unknown key becomes known to
    /// keys() with no value. Any thread; never blocks on the database.
    QVariant value(const QString &key, const QVariant &defaultValue = QVariant());
    /// The first valid value among the keys, in order, else \a defaultValue; keys after the
    /// first valid one are not consulted.
    QVariant value2(const QString &key1, const QString &key2,
                    const QVariant &defaultValue = QVariant());
    /// As value2(), with three keys.
    QVariant value3(const QString &key1, const QString &key2, const QString &key3,
                    const QVariant &defaultValue = QVariant());
    /// Changes the cache; with \a save true also emits valueChanged(), which writes the row
    /// on the profile's thread (an invalid value deletes it). Any thread; does not wait for the
    /// write.
    void setValue(const QString &key, const QVariant &value, bool save);
    /// Drops the key and emits keyRemoved(), which deletes the row, whether or not it was
    /// known.
    void remove(const QString &key);
    /// Every key known: those of table profile and those asked for since.
    QStringList keys() const;

    /// The default of the typed setting named \a key (see the table above), as a variant of
    /// the setting's type; an invalid variant for any other key.
    static QVariant defaultValue(const QString &key);

    // The typed settings of the table above; the reference lists them in the class description.

#define VYCORE_PROFILE_DECLARE(Type, name) \
    Type name(const Type &defaultValue); \
    void set_##name(const Type &value, bool save); \
    static Type default_##name();
    VYCORE_PROFILE_SETTINGS(VYCORE_PROFILE_DECLARE)
#undef VYCORE_PROFILE_DECLARE

Q_SIGNALS:
    /// A value was changed with save true; connected to the slot that writes the row.
    void valueChanged(const QString &key, const QVariant &value);
    /// A key was removed; connected to the slot that deletes the row.
    void keyRemoved(const QString &key);

private Q_SLOTS:
    void saveValue(const QString &key, const QVariant &value);
    void removeKey(const QString &key);

private:
    Q_DISABLE_COPY(Profile)
    void init(const QString &profileName);

    const std::unique_ptr<ProfilePrivate> d;
};

#endif // PROFILE_H
