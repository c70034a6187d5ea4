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

// The typed settings, one entry per setting: X(type, name). The name is also the key in the
// profile table; each entry gives a getter `type name(const type &defaultValue)` and a setter
// `void set_name(const type &value, bool save)`.
#define VYCORE_PROFILE_SETTINGS(X) \
    X(QString, statim_sample_prefix) \
    X(QString, qc_sample_prefix) \
    X(QString, calibrator_prefix) \
    X(QString, result_is_preparing) \
    X(QString, result_can_not_be_calculated) \
    X(QString, result_is_incubating) \
    X(QString, result_is_analysing) \
    X(QString, result_not_clotted) \
    X(QString, dilution_result_flag) \
    X(QString, lower_report_limit_flag) \
    X(QString, upper_report_limit_flag) \
    X(QString, lower_mark_limit_flag) \
    X(QString, upper_mark_limit_flag) \
    X(QString, manual_input_flag) \
    X(QString, replication_diff_flag) \
    X(QColor, color_of_waiting) \
    X(QColor, color_of_dispensing) \
    X(QColor, color_of_incubating) \
    X(QColor, color_of_analysing) \
    X(QColor, color_of_null_result) \
    X(QColor, color_of_lower_report) \
    X(QColor, color_of_upper_report) \
    X(QColor, color_of_lower_mark) \
    X(QColor, color_of_upper_mark) \
    X(QString, analysis_display_assay) \
    X(QString, patient_display_fields) \
    X(int, max_qc_file) \
    X(int, qc_method) \
    X(QString, hospital) \
    X(bool, is_touch_screen)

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

#define VYCORE_PROFILE_DECLARE(Type, name) \
    Type name(const Type &defaultValue); \
    void set_##name(const Type &value, bool save);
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
