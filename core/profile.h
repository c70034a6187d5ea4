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

// The application profile: finds the installation's profile database, opens the four
// databases under the connection names "profile.db", "data.db", "qc.db" and "syslog.db", and
// caches the key/value rows of table profile. Reads are served from the cache under a shared
// lock and may come from any thread; a change with save true is written on the object's own
// thread (queued there when made elsewhere); what is still queued when the profile or the
// application object ends is written then, in the order of the changes. Statements wait for a
// lock that another connection holds for settings.ini's db/busy_timeout milliseconds (default
// 30000) and then fail. Start-up problems are shown through warning() and start-up goes on; a
// database that stays locked past that wait is reported as locked.
class VYCORE_EXPORT Profile : public QObject
{
    Q_OBJECT

public:
    explicit Profile(QObject *parent = nullptr);
    explicit Profile(const QString &profileName, QObject *parent = nullptr);
    ~Profile() override;

    // The process-wide profile, made on the first call (which belongs on the GUI thread, as
    // start-up may show message boxes) and destroyed at the end of the process.
    static Profile &instance();

    QSqlDatabase database() const;
    QSqlDatabase dataDatabase() const;
    QSqlDatabase qcDatabase() const;
    QSqlDatabase syslogDatabase() const;

    // The current directory at start-up, not the directory where the databases were found.
    QDir workdir() const;

    // The cached value, else defaultValue. An unknown key becomes known to keys() with no value.
    QVariant value(const QString &key, const QVariant &defaultValue = QVariant());
    // The first valid value among the keys, in order, else defaultValue; keys after the first
    // valid one are not consulted.
    QVariant value2(const QString &key1, const QString &key2,
                    const QVariant &defaultValue = QVariant());
    QVariant value3(const QString &key1, const QString &key2, const QString &key3,
                    const QVariant &defaultValue = QVariant());
    // Changes the cache; with save true also emits valueChanged, which writes the row (an
    // invalid value deletes it).
    void setValue(const QString &key, const QVariant &value, bool save);
    // Drops the key and emits keyRemoved, which deletes the row, whether or not it was known.
    void remove(const QString &key);
    QStringList keys() const;

    // The default of the typed setting named key from the table above, as a variant of the
    // setting's type; an invalid variant for any other key.
    static QVariant defaultValue(const QString &key);

#define VYCORE_PROFILE_DECLARE(Type, name) \
    Type name(const Type &defaultValue); \
    void set_##name(const Type &value, bool save); \
    static Type default_##name();
    VYCORE_PROFILE_SETTINGS(VYCORE_PROFILE_DECLARE)
#undef VYCORE_PROFILE_DECLARE

Q_SIGNALS:
    void valueChanged(const QString &key, const QVariant &value);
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
